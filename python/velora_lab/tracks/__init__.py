"""Track files: importing them from cone maps, exporting, checking and generating them
(``velora tracks`` is their command line, in ``velora_lab.cli.tracks``)."""
