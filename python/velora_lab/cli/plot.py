"""``velora plot LOG``: a logged run drawn again (and the drawing ``velora replay`` shares)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable, Dict, Optional

from .. import plot
from .._extras import MissingExtra, require
from .._files import replace_atomically
from ..controllers import DEFAULT_CONTROLLER
from ..racelog import RaceLog, is_race_log, load_race_log
from ..replay import checked_track
from ..runlog import LogError, RunLog, load_log


def default_png(log_path: str) -> str:
    return os.path.splitext(log_path)[0] + ".png"


def _drawn(prog: str, output: str, what: str, make: Callable[[], Callable[[str], None]]) -> int:
    """Draw into ``output`` what ``make()`` returns (a drawing of a file name), under a
    temporary name so an interrupted drawing leaves no torn picture; exit status 0, or one line
    and 1 (130 after Ctrl-C)."""
    try:
        require("matplotlib", "plot", "drawing the %s" % what)
        replace_atomically(output, make())
    except MissingExtra as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 1
    except KeyboardInterrupt:
        # The picture was drawn under a temporary name, now gone: no torn file is left.
        sys.stderr.write("\n%s: interrupted; %s not written\n" % (prog, output))
        return 130
    except OSError as e:
        sys.stderr.write("%s: error: cannot write %s: %s\n" % (prog, output, e.strerror or e))
        return 1
    except (LogError, RuntimeError, ValueError, KeyError, TypeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        sys.stderr.write("%s: error: cannot draw the %s: %s\n" % (prog, what, msg))
        return 1
    print("picture: %s" % output)
    return 0


def draw(prog: str, log: RunLog, track: Dict[str, Any], output: str, note: str = "") -> int:
    """Draw a logged run; exit status 0, or 1 with one line when it cannot be drawn."""

    def make() -> Callable[[str], None]:
        title = "%s, %s model, seed %s, velora %s" % (
            log.meta.get("track_name", "?"),
            log.model_type(),
            log.meta.get("seed"),
            log.meta.get("version"),
        )
        ctl = log.controller()
        if ctl is not None and ctl[0] != DEFAULT_CONTROLLER:
            title += ", controller %s" % ctl[0]
        full = title + (" - " + note if note else "")
        return lambda tmp: plot.plot_log(track, log, tmp, full)

    return _drawn(prog, output, "run", make)


def _check_output(prog: str, output: Optional[str]) -> Optional[str]:
    if output is None:
        return None
    if not output.lower().endswith(".png"):
        return "%s: error: output must be a .png file: %s" % (prog, output)
    d = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(d):
        return "%s: error: output directory does not exist: %s" % (prog, d)
    return None


def open_log(prog: str, log_path: str, output: Optional[str]) -> Optional[RunLog]:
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


def open_race_log(prog: str, log_path: str, output: Optional[str]) -> Optional[RaceLog]:
    """``open_log`` for a race log."""
    bad = _check_output(prog, output)
    if bad:
        sys.stderr.write(bad + "\n")
        return None
    try:
        return load_race_log(log_path)
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return None


def race_track(log: RaceLog, name: str) -> Dict[str, Any]:
    """The race log's track, checked as a run log's is; LogError in one line."""
    text = log.meta.get("config_track")
    if not isinstance(text, str):
        raise LogError("%s: the race log holds no track" % name)
    reader: Any = _TrackText(text)
    return checked_track(reader, name)


class _TrackText:
    """What ``checked_track`` reads of a log: the track's text."""

    def __init__(self, text: str) -> None:
        self.text = text

    def config_text(self, which: str) -> str:
        return self.text


def draw_race(prog: str, log: RaceLog, name: str, output: str, note: str = "") -> int:
    """Draw a logged race; exit status 0, or 1 with one line when it cannot be drawn."""

    def make() -> Callable[[str], None]:
        track = race_track(log, name)
        options = log.options()
        title = "%s, %d cars, contacts %s, seed %s, velora %s" % (
            log.meta.get("track_name", "?"),
            log.cars,
            options.get("contacts"),
            options.get("seed"),
            log.meta.get("version"),
        )
        full = title + (" - " + note if note else "")
        standings = log.meta.get("standings") or []
        return lambda tmp: plot.plot_race(track, log.arrays, standings, tmp, full)

    return _drawn(prog, output, "race", make)


def run_plot(args: argparse.Namespace) -> int:
    prog = "velora plot"
    output = args.output or default_png(args.log)
    if is_race_log(args.log):
        race_log = open_race_log(prog, args.log, output)
        return 2 if race_log is None else draw_race(prog, race_log, args.log, output)
    log = open_log(prog, args.log, output)
    if log is None:
        return 2
    try:
        track = checked_track(log, args.log)
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 2
    return draw(prog, log, track, output)


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "plot",
        description="Draw a run logged by velora drive --log, or a race logged by velora race "
        "--log.",
    )
    p.add_argument("log", help="run log (.npz, or .parquet with pyarrow)")
    p.add_argument("-o", "--output", default=None, help="PNG file (default: the log's name .png)")
    p.set_defaults(func=run_plot, parser=p)
    return p
