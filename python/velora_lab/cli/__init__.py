"""The ``velora`` command line: one program, one subcommand per job, one module per command.

    velora drive ...              velora tracks import|export|check|generate ...
    velora race ...
    velora check FILE...          velora replay LOG / velora plot LOG
    velora sweep SWEEP_FILE       velora learn ...
    velora score [CONTROLLER] / velora score --verify RESULT LOGS
    velora --version

``COMMANDS`` is the table of the subcommands, in the order of the help; each module there has
``add_parser(sub)``, which sets the function that runs the command. ``main`` runs every command
behind one guard. Errors are one line on standard error; the exit status is 2 for bad input,
1 for a failed run, 130 after Ctrl-C.
"""

from __future__ import annotations

import os
import sys
import traceback
from types import ModuleType
from typing import List, Optional, Tuple

from .._version import __version__
from . import check, drive, learn, plot, race, replay, score, sweep, tracks
from .args import Parser

# name -> the module that builds and runs it; the summary is each parser's help.
COMMANDS: Tuple[Tuple[str, ModuleType], ...] = (
    ("drive", drive),
    ("race", race),
    ("check", check),
    ("tracks", tracks),
    ("replay", replay),
    ("plot", plot),
    ("sweep", sweep),
    ("score", score),
    ("learn", learn),
)


def build_parser() -> Parser:
    p = Parser(prog="velora", description="velora: a small, fast race-car simulator.")
    p.add_argument("--version", action="version", version="velora %s" % __version__)
    p.add_argument(
        "--debug",
        action="store_true",
        help="show the traceback of an internal error (before or after the command)",
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    for _name, module in COMMANDS:
        module.add_parser(sub)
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
        parser = build_parser()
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
