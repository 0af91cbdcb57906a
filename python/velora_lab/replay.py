"""``velora replay`` and ``velora plot``: a logged run re-simulated bit for bit, or redrawn."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional

from .runlog import STATE_FIELDS, LogError, RunLog, load_log


def _default_png(log_path: str) -> str:
    return os.path.splitext(log_path)[0] + ".png"


def _draw(prog: str, log: RunLog, output: str, note: str = "") -> int:
    """Draw a logged run; exit status 0, or 1 with one line when it cannot be drawn."""
    from ._extras import MissingExtra, require

    try:
        require("matplotlib", "plot", "drawing the run")
        from .plot import plot_log

        title = "%s, %s model, seed %s, velora %s" % (
            log.meta.get("track_name", "?"),
            log.model_type(),
            log.meta.get("seed"),
            log.meta.get("version"),
        )
        plot_log(log.track(), log, output, title + (" - " + note if note else ""))
    except MissingExtra as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 1
    except OSError as e:
        sys.stderr.write("%s: error: cannot write %s: %s\n" % (prog, output, e.strerror or e))
        return 1
    except (LogError, RuntimeError, ValueError, KeyError, TypeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        sys.stderr.write("%s: error: cannot draw the run: %s\n" % (prog, msg))
        return 1
    print("picture: %s" % output)
    return 0


def _check_output(prog: str, output: Optional[str]) -> Optional[str]:
    if output is None:
        return None
    if not output.lower().endswith(".png"):
        return "%s: error: output must be a .png file: %s" % (prog, output)
    d = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(d):
        return "%s: error: output directory does not exist: %s" % (prog, d)
    return None


def _open(prog: str, log_path: str, output: Optional[str]) -> Optional[RunLog]:
    """The log, once the picture's name is known to be writable; None after one line on
    stderr (exit status 2)."""
    bad = _check_output(prog, output)
    if bad:
        sys.stderr.write(bad + "\n")
        return None
    try:
        return load_log(log_path)
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return None


def run_replay(args: argparse.Namespace) -> int:
    prog = "velora replay"
    output = None if args.no_plot else (args.output or _default_png(args.log))
    log = _open(prog, args.log, output)
    if log is None:
        return 2
    try:
        import velora  # noqa: F401
    except ImportError as e:
        sys.stderr.write("%s: error: cannot import the velora module (%s)\n" % (prog, e))
        return 1
    from . import __version__
    from .runlog import replay

    if log.meta.get("version") != __version__:
        sys.stderr.write(
            "%s: warning: the log was written by velora %s, this is %s\n"
            % (prog, log.meta.get("version"), __version__)
        )
    try:
        mismatch, _ = replay(log)
    except (RuntimeError, ValueError, TypeError) as e:
        # The logged files are refused by this simulator (a log from elsewhere, or edited).
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        sys.stderr.write("%s: error: the log's configuration is refused: %s\n" % (prog, msg))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\n%s: interrupted\n" % prog)
        return 130
    status = 0
    note = ""
    if mismatch is None:
        print("%s: %d steps replayed, every true state identical" % (args.log, log.steps))
    else:
        k = mismatch.step
        sys.stderr.write(
            "%s: error: step %d (t = %.2f s) differs from the log: %s logged %r, replayed %r\n"
            % (prog, k, float(log.time[k]), mismatch.field, mismatch.logged, mismatch.replayed)
        )
        note = "replay differs from step %d (%s)" % (k, mismatch.field)
        status = 1
    if output is not None:
        drawn = _draw(prog, log, output, note)
        status = status or drawn
    return status


def run_plot(args: argparse.Namespace) -> int:
    prog = "velora plot"
    output = args.output or _default_png(args.log)
    log = _open(prog, args.log, output)
    if log is None:
        return 2
    return _draw(prog, log, output)


def add_replay_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "replay",
        help="re-simulate a logged run and check it is bit-identical",
        description=(
            "Re-simulate a run logged by velora drive --log from the log's configuration, seed "
            "and inputs; check that every true state (%s) is bit-identical to the log (exit "
            "status 1 naming the first step that differs) and draw the run."
            % ", ".join(STATE_FIELDS)
        ),
    )
    p.add_argument("log", help="run log (.npz, or .parquet with pyarrow)")
    p.add_argument("-o", "--output", default=None, help="PNG file (default: the log's name .png)")
    p.add_argument("--no-plot", action="store_true", help="only check, do not draw")
    p.set_defaults(func=run_replay, parser=p)
    return p


def add_plot_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "plot",
        help="draw a logged run",
        description="Draw a run logged by velora drive --log.",
    )
    p.add_argument("log", help="run log (.npz, or .parquet with pyarrow)")
    p.add_argument("-o", "--output", default=None, help="PNG file (default: the log's name .png)")
    p.set_defaults(func=run_plot, parser=p)
    return p
