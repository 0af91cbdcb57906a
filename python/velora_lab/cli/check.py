"""``velora check FILES...``: refuse before a run what the simulator would run wrongly.

Each file's kind (paths, simulation, model, sensor or track file) is told by its keys.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional

from ..config import (
    MODEL_NAMES,
    TRACK_NAMES,
    ConfigError,
    check_model,
    check_paths,
    check_sensor,
    check_simulation,
    examples_dir,
    load_json,
    load_model,
    load_sensor,
    load_simulation,
    load_track,
)
from ..tracks.check import check_track

KINDS = ("paths", "simulation", "model", "sensor", "track")


def detect_kind(data: Any) -> Optional[str]:
    """The kind of a configuration file from its keys, or None."""
    if not isinstance(data, dict):
        return None
    for kind, key in (
        ("paths", "simulation_path"),
        ("model", "ModelType"),
        ("model", "Cm1"),  # one whose ModelType is misspelt, to be named as such
        ("simulation", "Ts"),
        ("sensor", "noise_x"),
        ("track", "X_Red"),
        ("track", "X"),
    ):
        if key in data:
            return kind
    return None


def check_track_data(data: Any, path: str) -> None:
    """The companion's refusals of a track, from the file reader and the track check."""
    load_track(path)
    problems = check_track(data)
    if problems:
        raise ConfigError("track file %s fails the track check: %s" % (path, problems[0]))


def bundled_path(name: str) -> str:
    """The file of a bundled track or model named ``name``, as ``--track`` and ``--model`` take
    them; any other name is a path. A file of that name in the current directory wins."""
    if os.path.exists(name):
        return name
    if name in TRACK_NAMES:
        return os.path.join(examples_dir(), "tracks", name + ".json")
    if name in MODEL_NAMES:
        return os.path.join(examples_dir(), name + ".json")
    return name


def check_file(path: str) -> str:
    """The kind of the file at ``path`` (or of a bundled track or model named so) if it
    passes, else ConfigError in one line."""
    path = bundled_path(path)
    data = load_json(path, "configuration")
    kind = detect_kind(data)
    if kind is None:
        raise ConfigError(
            "%s: not a paths, simulation, model, sensor or track file (none of their keys)" % path
        )
    if kind == "paths":
        files = check_paths(data, path)
        load_simulation(files["simulation"])
        load_model(files["model"])
        load_sensor(files["sensor"])
        check_track_data(load_json(files["track"], "track"), files["track"])
    elif kind == "simulation":
        check_simulation(data, path)
    elif kind == "model":
        check_model(data, path)
    elif kind == "sensor":
        check_sensor(data, path)
    else:
        check_track_data(data, path)
    return kind


def run_check(args: argparse.Namespace) -> int:
    status = 0
    for path in args.files:
        try:
            kind = check_file(path)
        except ConfigError as e:
            sys.stderr.write("velora check: error: %s\n" % e)
            status = 2
        else:
            print("%s: fine (%s file)" % (path, kind))
    return status


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "check",
        description="Check configuration files (paths, simulation, model, sensor, track; the "
        "kind is told by the keys) for what the simulator would run wrongly: sample times it "
        "integrates only in part, non-finite values, a car without mass, missing files.",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help="JSON files to check")
    p.set_defaults(func=run_check, parser=p)
    return p
