"""``velora tracks …``: subcommands that import, export, check and generate track files.

Errors are one line on standard error naming the file; exit status 2 for bad input.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, Dict, Tuple

from .._files import read_regular_file, write_text_atomically
from ..config import MAX_FILE_BYTES, TRACK_KEYS, TRACK_NAMES, ConfigError, resolve
from ..tracks import generate as gen
from ..tracks.check import (
    MAX_POINTS,
    OPTIONAL_KEYS,
    PAIRS,
    _is_number,
    check_track,
    format_table,
    measure_track,
    unknown_keys,
)
from ..tracks.cones import TrackFileError, read_cone_map
from ..tracks.importer import FRAME_KEY, import_cone_map, source_frame, track_to_cone_map
from .args import number, whole_number

# The longest random track `tracks generate` makes: beyond it the search would run for
# minutes (a track of 10 km already has 20,000 centre-line points).
MAX_GENERATED_LENGTH = 10_000.0
# The most control points `tracks generate --points` takes.
MAX_CONTROL_POINTS = 10_000


def track_path(name: str) -> str:
    """A bundled track's name (``circuit``, ``oval``) or a path, as ``--track`` takes them."""
    if name in TRACK_NAMES and not os.path.exists(name):
        try:
            return resolve(name, TRACK_NAMES, os.path.join("tracks", "%s.json"), "track")
        except ConfigError as e:
            raise TrackFileError(str(e)) from None
    return name


def _err(prog: str, message: str) -> int:
    sys.stderr.write("%s: error: %s\n" % (prog, message))
    return 2


def _output_dir_ok(path: str) -> None:
    d = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(d):
        raise TrackFileError("output directory does not exist: %s" % d)


def write_track_file(data: Dict[str, Any], path: str) -> None:
    write_text_atomically(path, json.dumps(data, separators=(",", ":")) + "\n")


def _write_and_report(prog: str, data: Dict[str, Any], output: str) -> int:
    """Write a made track and say what it holds; exit status 1 with one line if it cannot."""
    try:
        write_track_file(data, output)
    except OSError as e:
        sys.stderr.write("%s: error: cannot write %s: %s\n" % (prog, output, e.strerror or e))
        return 1
    print(
        "%s: %.1f m, %d blue and %d red cones"
        % (output, gen.track_length(data), len(data["X_Blue"]), len(data["X_Red"]))
    )
    return 0


def load_track_file(path: str) -> Dict[str, Any]:
    """A track file's JSON object (a bundled track by name too); TrackFileError in one line
    when it cannot be read."""
    name = path
    path = track_path(path)
    try:
        data = json.loads(read_regular_file(path, MAX_FILE_BYTES).decode("utf-8"))
    except FileNotFoundError:
        raise TrackFileError("%s: no such file" % name) from None
    except IsADirectoryError:
        raise TrackFileError("%s: is a directory" % name) from None
    except OSError as e:
        raise TrackFileError("%s: cannot read: %s" % (name, e.strerror or e)) from None
    except RecursionError:
        raise TrackFileError("%s: nests arrays or objects too deeply to be read" % name) from None
    except (ValueError, UnicodeDecodeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise TrackFileError("%s: not valid JSON: %s" % (name, msg)) from None
    if not isinstance(data, dict):
        raise TrackFileError("%s: does not hold a JSON object" % name)
    return data


# --- import ---------------------------------------------------------------------------------


def _run_import(args: argparse.Namespace) -> int:
    prog = "velora tracks import"
    try:
        _output_dir_ok(args.output)
        cmap = read_cone_map(args.csv)
        data, warnings = import_cone_map(cmap, check=not args.no_check)
        for w in warnings:
            sys.stderr.write("%s: warning: %s\n" % (prog, w))
    except TrackFileError as e:
        return _err(prog, str(e))
    return _write_and_report(prog, data, args.output)


# --- export ---------------------------------------------------------------------------------


def _run_export(args: argparse.Namespace) -> int:
    prog = "velora tracks export"
    try:
        _output_dir_ok(args.output)
        data = load_track_file(args.track)
        unknown = unknown_keys(data, TRACK_KEYS + OPTIONAL_KEYS)
        for a, b in PAIRS:
            for k in (a, b):
                named = [u for u in unknown.values() if "%r)" % k in u]
                if k not in data and named:
                    raise TrackFileError("%s: %s" % (args.track, named[0]))
            va, vb = data.get(a), data.get(b)
            if not isinstance(va, list) or not isinstance(vb, list) or len(va) != len(vb):
                raise TrackFileError(
                    "%s: %s and %s are not arrays of one length" % (args.track, a, b)
                )
            if len(va) > MAX_POINTS:
                raise TrackFileError(
                    "%s: %s holds %d points, more than %d" % (args.track, a, len(va), MAX_POINTS)
                )
            for v in va + vb:
                if not _is_number(v):
                    raise TrackFileError(
                        "%s: %s or %s holds an entry that is not a finite number"
                        % (args.track, a, b)
                    )
        if not data["X_i"] or not data["X_o"]:
            raise TrackFileError("%s: the inner or outer line is empty" % args.track)
        if FRAME_KEY in data and not args.track_frame and source_frame(data) is None:
            raise TrackFileError(
                '%s: %s must be an object {"x", "y", "heading"} of finite numbers, '
                "not %s (or give --track-frame)"
                % (args.track, FRAME_KEY, json.dumps(data[FRAME_KEY])[:60])
            )
        text = track_to_cone_map(data, original_frame=not args.track_frame)
        write_text_atomically(args.output, text)
    except TrackFileError as e:
        return _err(prog, str(e))
    except OSError as e:
        sys.stderr.write("%s: error: cannot write %s: %s\n" % (prog, args.output, e.strerror or e))
        return 1
    print("%s: %d cones" % (args.output, text.count("\n") - 1))
    return 0


# --- check ----------------------------------------------------------------------------------


def _run_check(args: argparse.Namespace) -> int:
    prog = "velora tracks check"
    status = 0
    for path in args.tracks:
        try:
            data = load_track_file(path)
        except TrackFileError as e:
            _err(prog, str(e))
            status = 2
            continue
        problems, figures, warnings = measure_track(data)
        print(path)
        print(format_table(figures, problems, warnings))
        for w in warnings:
            sys.stderr.write("%s: %s: warning: %s\n" % (prog, path, w))
        for p in problems:
            sys.stderr.write("%s: %s: %s\n" % (prog, path, p))
        if problems:
            status = 2
    return status


# --- generate -------------------------------------------------------------------------------


def _length_range(text: str) -> Tuple[float, float]:
    parts = text.split(":")
    try:
        lo, hi = (float(parts[0]), float(parts[1])) if len(parts) == 2 else (None, None)
    except ValueError:
        lo = hi = None
    if lo is None or hi is None or not (0 < lo <= hi < math.inf):
        raise argparse.ArgumentTypeError("%r is not MIN:MAX with 0 < MIN <= MAX (metres)" % text)
    if hi > MAX_GENERATED_LENGTH:
        raise argparse.ArgumentTypeError(
            "%r: a generated track is at most %g m long" % (text, MAX_GENERATED_LENGTH)
        )
    return lo, hi


def _positive(text: str) -> float:
    v = number(text)
    if not 0 < v < math.inf:
        raise argparse.ArgumentTypeError("must be a positive number, not %s" % text)
    return v


def _seed(text: str) -> int:
    v = whole_number(text)
    if not 0 <= v < 2**64:
        raise argparse.ArgumentTypeError("must be between 0 and 2**64 - 1")
    return v


def _run_generate(args: argparse.Namespace) -> int:
    prog = "velora tracks generate"
    if args.bundled or args.check:
        return int(gen.run(argparse.Namespace(check=args.check, points=None, width=3.5, out=None)))
    if not args.output:
        return _err(
            prog, "give -o FILE for the new track (or --bundled to rebuild the bundled ones)"
        )
    try:
        _output_dir_ok(args.output)
        if args.points:
            try:
                raw = json.loads(read_regular_file(args.points, MAX_FILE_BYTES).decode("utf-8"))
                if not isinstance(raw, list) or len(raw) > MAX_CONTROL_POINTS:
                    raise ValueError(
                        "not a list of at most %d [x, y] control points" % MAX_CONTROL_POINTS
                    )
                pts = [tuple(map(float, p)) for p in raw]
                if not all(len(p) == 2 and all(abs(v) <= 1e6 for v in p) for p in pts):
                    raise ValueError("control points must be [x, y] pairs within 1000 km")
                data = gen.build_track(pts, args.width)
            except RecursionError:
                raise TrackFileError(
                    "%s: nests arrays or objects too deeply to be read" % args.points
                ) from None
            except OSError as e:
                raise TrackFileError(
                    "%s: cannot read: %s" % (args.points, e.strerror or e)
                ) from None
            except (ValueError, TypeError, OverflowError) as e:
                msg = str(e).splitlines()[0] if str(e) else type(e).__name__
                raise TrackFileError("%s: %s" % (args.points, msg)) from None
        else:
            try:
                data = gen.random_track(args.seed, args.length, args.width, args.min_radius)
            except ValueError as e:
                raise TrackFileError(str(e)) from None
        problems = check_track(data)
        if problems:
            raise TrackFileError("the generated track fails: %s" % problems[0])
    except TrackFileError as e:
        return _err(prog, str(e))
    return _write_and_report(prog, data, args.output)


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "tracks",
        description="Import, export, check and generate track files.",
    )
    tsub = p.add_subparsers(dest="tracks_command", metavar="TRACKS_COMMAND", parser_class=type(p))
    tsub.required = True

    i = tsub.add_parser(
        "import",
        help="build a track from a cone-map CSV",
        description=(
            "Build a track file from a cone-map CSV (tag,x,y,direction,x_variance,y_variance,"
            "xy_covariance; tags blue, yellow, orange, big_orange, car_start). Blue cones are "
            "the left boundary; yellow cones, the right boundary, become the red cones of the "
            "track file. The track is moved so that its start line (big orange cones, else "
            "car_start, else the first cones) lies on the simulator's start line, the car at "
            "the origin heading along +x; the move is stored as the member source_frame. "
            "Orange and big orange cones join the side they stand on; sparse and unequal "
            "sides are accepted, gaps wider than 10 m are warnings, exact repeats of a cone "
            "are merged with a warning. At most 20000 cones, for a track 10 m to 100 km long."
        ),
    )
    i.add_argument("csv", help="cone-map CSV file")
    i.add_argument("-o", "--output", required=True, help="track JSON file to write")
    i.add_argument(
        "--no-check", action="store_true", help="write the track even if it fails the track check"
    )
    i.set_defaults(func=_run_import, parser=i)

    e = tsub.add_parser(
        "export",
        help="write a track's cones as a cone-map CSV",
        description=(
            "Write a track's cones as a cone-map CSV: blue cones as blue, red cones as yellow, "
            "a big orange cone at each end of the start line and the car's start pose. An "
            "imported track is written back in the cone map's own frame."
        ),
    )
    e.add_argument("track", help="track JSON file or bundled name (circuit, oval)")
    e.add_argument("-o", "--output", required=True, help="CSV file to write")
    e.add_argument(
        "--track-frame",
        action="store_true",
        help="write the positions of the track file, not those of the cone map it came from",
    )
    e.set_defaults(func=_run_export, parser=e)

    c = tsub.add_parser(
        "check",
        help="check that track files are circuits the simulator can drive",
        description=(
            "Check track files: closed centre line, no crossing lines, tightest radius, width, "
            "cone spacing and sides, start at the origin heading along +x. Prints a table per "
            "file; exit status 2 and one line per problem when one fails."
        ),
    )
    c.add_argument(
        "tracks", nargs="+", metavar="track", help="track JSON file or bundled name (circuit, oval)"
    )
    c.set_defaults(func=_run_check, parser=c)

    g = tsub.add_parser(
        "generate",
        help="generate a random track, or rebuild the bundled tracks",
        description=(
            "Generate a random closed track, reproducible by seed; with --bundled rebuild "
            "the bundled tracks from their control points (with --check only validate them)."
        ),
    )
    g.add_argument("--seed", type=_seed, default=0, help="random seed (default: 0)")
    g.add_argument(
        "--length",
        type=_length_range,
        default=(150.0, 300.0),
        metavar="MIN:MAX",
        help="centre-line length in m, at most 10000 (default: 150:300)",
    )
    g.add_argument("--width", type=_positive, default=3.5, help="track width in m (default: 3.5)")
    g.add_argument(
        "--min-radius",
        type=_positive,
        default=8.0,
        help="tightest radius of the centre line in m (default: 8)",
    )
    g.add_argument("-o", "--output", help="track JSON file to write")
    g.add_argument("--points", help="JSON list of [x, y] control points instead of a random track")
    g.add_argument("--bundled", action="store_true", help="rebuild the bundled tracks")
    g.add_argument("--check", action="store_true", help="with --bundled: only validate them")
    g.set_defaults(func=_run_generate, parser=g)
    return p
