"""``velora tracks …``: subcommands that make and check track files."""


def _run_generate(args):
    from .generate import run

    return run(args)


def add_tracks_parser(sub):
    from .generate import add_arguments

    p = sub.add_parser(
        "tracks", help="make and check track files", description="Make and check track files."
    )
    tsub = p.add_subparsers(dest="tracks_command", metavar="TRACKS_COMMAND", parser_class=type(p))
    tsub.required = True
    g = tsub.add_parser(
        "generate",
        help="build a track from control points, or rewrite the bundled tracks",
        description="Build a track from control points, or rewrite the bundled tracks.",
    )
    add_arguments(g)
    g.set_defaults(func=_run_generate, parser=g)
    return p
