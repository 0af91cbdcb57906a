"""The ``velora`` command line: one program, one subcommand per job, one module per command.

    velora drive ...              velora tracks import|export|check|generate ...
    velora race ...
    velora check FILE...          velora replay LOG / velora plot LOG
    velora sweep SWEEP_FILE       velora learn ...
    velora score [CONTROLLER] / velora score --verify RESULT LOGS
    velora --version

``COMMANDS`` is the table of the subcommands, in the order of the help, with the line each shows
there; the module ``velora_lab.cli.<name>`` of a command has ``add_parser(sub)``, which sets the
function that runs it. Only the module of the command that runs is imported: the others would
load the sweep runner, the trainer and the track tools for nothing on every start. ``main`` runs
every command behind one guard. Errors are one line on standard error; the exit status is 2 for bad input,
1 for a failed run, 130 after Ctrl-C.
"""

from __future__ import annotations

import importlib
import os
import sys
import traceback
from typing import List, Optional, Sequence, Tuple

from .._version import __version__
from .args import Parser

# name -> its line in the help; the command itself is velora_lab.cli.<name>.
COMMANDS: Tuple[Tuple[str, str], ...] = (
    ("drive", "drive timed laps with the example driver (or your controller) and draw the run"),
    ("race", "race several cars on one track and draw the race"),
    ("check", "check configuration files before a run"),
    ("tracks", "import, export, check and generate track files"),
    ("replay", "re-simulate a logged run and check it is bit-identical"),
    ("plot", "draw a logged run"),
    ("sweep", "run a sweep of episodes over tracks, models, settings and seeds"),
    ("score", "score a controller on the benchmark suite, or verify a posted result"),
    ("learn", "train a driving policy (evolution strategies, NumPy only) and save it"),
)


def _command_of(argv: Sequence[str]) -> Optional[str]:
    """The subcommand named in argv: the first word that is not an option (the program's own
    options take no value)."""
    for a in argv:
        if a == "--":
            return None
        if not a.startswith("-"):
            return a
    return None


def build_parser(argv: Sequence[str] = ()) -> Parser:
    """The parser; the command named in argv gets its full parser, the others a stub that
    only lists them in the help."""
    chosen = _command_of(argv)
    p = Parser(prog="velora", description="velora: a small, fast race-car simulator.")
    p.add_argument("--version", action="version", version="velora %s" % __version__)
    p.add_argument(
        "--debug",
        action="store_true",
        help="show the traceback of an internal error (before or after the command)",
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for name, summary in COMMANDS:
        if name == chosen:
            importlib.import_module("%s.%s" % (__name__, name)).add_parser(sub)
        else:
            sub.add_parser(name, help=summary, add_help=False)
    return p


def _internal_error(e: BaseException) -> str:
    """One line for an exception nothing else caught."""
    text = str(e).splitlines()[0].strip() if str(e).strip() else ""
    if len(text) > 200:
        text = text[:197] + "..."
    return "%s: %s" % (type(e).__name__, text) if text else type(e).__name__


def main(argv: Optional[List[str]] = None) -> int:
    """The console script: every subcommand behind one guard, so that whatever escapes a
    command is one line on standard error (exit 1), Ctrl-C one line (exit 130), and the
    traceback is shown only with --debug."""
    argv = list(sys.argv[1:] if argv is None else argv)
    # Known before parsing, so a failure while the parser is built is guarded as well.
    debug = "--debug" in argv
    try:
        parser = build_parser(argv)
        args, extra = parser.parse_known_args(argv)
        # --debug after the subcommand is the global option too.
        extra = [a for a in extra if a != "--debug"]
        if extra:
            # Named by the subcommand that was given them, as its own errors are.
            getattr(args, "parser", parser).error("unrecognized arguments: %s" % " ".join(extra))
        status: int = args.func(args)
        return status
    except KeyboardInterrupt:
        if debug:
            traceback.print_exc()
        # On a new line: a progress line may be open on a terminal.
        sys.stderr.write("%svelora: interrupted\n" % ("\n" if sys.stderr.isatty() else ""))
        return 130
    except BrokenPipeError:
        # The reader of standard output went away (`velora ... | head`): nothing to report to
        # it, and the interpreter must not fail again flushing the dead pipe at exit.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        return 1
    except Exception as e:
        if debug:
            traceback.print_exc()
        sys.stderr.write(
            "velora: internal error: %s \u2014 run with --debug for the traceback\n"
            % _internal_error(e)
        )
        return 1


__all__ = ["COMMANDS", "build_parser", "main"]
