"""What every command of the command line shares: the parser that refuses in one line, the
option types, and the one-line error. At the bottom of the command line's imports: it imports
no command, and nothing outside ``velora_lab.cli`` imports it."""

from __future__ import annotations

import argparse
import os
import sys
from typing import NoReturn

from ..config import ConfigError, RunConfig, check_seed
from ..tracks.check import check_track


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, not argparse's usage block.
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def whole_number(text: str) -> int:
    """An option's value as an int, or argparse's one-line refusal."""
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None


def number(text: str) -> float:
    """An option's value as a float, or argparse's one-line refusal."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text) from None


def positive_int(text: str) -> int:
    v = whole_number(text)
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % v)
    return v


def run_seed(text: str) -> int:
    """The sensor-noise seed of a run (1 to 2147483646)."""
    v = whole_number(text)
    try:
        return check_seed(v)
    except ConfigError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def positive_float(text: str) -> float:
    v = number(text)
    if not v > 0 or v == float("inf"):
        raise argparse.ArgumentTypeError("must be a positive number")
    return v


def first_line(e: BaseException) -> str:
    """An exception as one line: its message's first line, or its type's name."""
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def error(prog: str, message: str, status: int = 2) -> int:
    """``PROG: error: MESSAGE`` on standard error; returns ``status`` (2: bad input)."""
    sys.stderr.write("%s: error: %s\n" % (prog, message))
    return status


def check_run_track(cfg: RunConfig) -> None:
    """ConfigError in one line when the run's track fails the track check."""
    problems = check_track(cfg.track)
    if problems:
        raise ConfigError("track file %s fails the track check: %s" % (cfg.track_path, problems[0]))


def check_picture_path(output: str) -> None:
    """ConfigError in one line unless a picture can go to ``output``: a .png in a directory
    that exists (checked before the run, so a long run is not lost to a typo)."""
    out_dir = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(out_dir):
        raise ConfigError("output directory does not exist: %s" % out_dir)
    if not output.lower().endswith(".png"):
        raise ConfigError("output must be a .png file: %s" % output)
