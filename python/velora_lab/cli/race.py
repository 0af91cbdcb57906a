"""``velora race``: several cars on one track, head to head, with standings, a results table, a
picture and a log that ``velora replay`` re-simulates.

velora race [--track T] [--cars N] [--controller MODULE:CALLABLE ...] [--contacts impulse]
            [--laps N] [--seed S] [--sensor-profile P] [--log FILE.npz] [--output PNG]
            [--no-plot]
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence

from .. import plot, racing
from .._extras import MissingExtra, require
from .._files import replace_atomically
from ..config import TRACK_NAMES, ConfigError, RunConfig, describe_simulator_error
from ..controllers import DEFAULT_CONTROLLER, resolve_controller
from ..diagnostics import silence_diagnostics
from ..racelog import check_race_log_path, save_race_log
from ..realism import PROFILES, read_sensor, sensing
from ..run import draw_seed
from ..runlog import LogError
from .args import check_picture_path, check_run_track, positive_float, positive_int, run_seed
from .drive import controller_param

CONTACTS = ("impulse", "freeze", "off")
PROG = "velora race"


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "race",
        description="Race several cars on one track: the example drivers (the faster ones start "
        "at the back of the grid) or your controllers. Prints the standings as laps complete "
        "and a results table; draws the track with every car's line, the positions over time "
        "and where contacts happened.",
    )
    p.add_argument(
        "--track",
        default="circuit",
        help="bundled track (%s) or a track JSON file (default: circuit)" % ", ".join(TRACK_NAMES),
    )
    p.add_argument("--cars", type=positive_int, default=4, help="cars on the grid (default: 4)")
    p.add_argument(
        "--controller",
        action="append",
        default=None,
        metavar="MODULE:CALLABLE",
        help="a car's controller: CALLABLE(model_params, Ts, **params) returns an object with "
        "step(path, cones, observed, u) (and, to see the other cars, step_race(path, observed, "
        "opponents, mask, u)); repeat for car 0, 1, ...; one given drives every car. It runs as "
        "a script would: name only code you trust (default: the example drivers, %s)"
        % DEFAULT_CONTROLLER,
    )
    p.add_argument(
        "--controller-param",
        type=controller_param,
        action="append",
        default=None,
        metavar="KEY=VALUE",
        help="a keyword parameter of every controller (or a setting of every example driver)",
    )
    p.add_argument(
        "--contacts",
        choices=CONTACTS,
        default="impulse",
        help="car-to-car contacts: impulse (cars bounce), freeze (cars in contact are out) or "
        "off (cars pass through each other) (default: impulse)",
    )
    p.add_argument("--laps", type=positive_int, default=1, help="laps of the race (default: 1)")
    p.add_argument(
        "--seed",
        type=run_seed,
        default=None,
        help="seed of the race (noise, grid), 1 to 2147483646 (default: a fresh one, printed)",
    )
    p.add_argument(
        "--sensor-profile",
        default=None,
        metavar="PROFILE",
        help="put a perception sensor on every car: %s or a sensor description file; the "
        "controllers' step() sees its detections (see examples/README.md; default: the core's "
        "ideal sensor)" % ", ".join(PROFILES),
    )
    p.add_argument(
        "--max-time",
        type=positive_float,
        default=None,
        help="end the race after this many simulated seconds (default: 120 per lap)",
    )
    p.add_argument(
        "--output",
        default="velora_race.png",
        help="PNG file of the race (default: velora_race.png)",
    )
    p.add_argument("--no-plot", action="store_true", help="do not draw the race")
    p.add_argument(
        "--log",
        default=None,
        metavar="FILE",
        help="write every step, the options and the seed to FILE (.npz) for velora replay and "
        "velora plot",
    )
    p.set_defaults(func=run_race, parser=p)
    return p


def _controllers(
    names: Optional[Sequence[str]], params: Dict[str, Any], n: int, cfg: RunConfig
) -> List[Any]:
    """One controller per car; ConfigError in one line."""
    Ts = float(cfg.simulation["Ts"])
    names = list(names or [DEFAULT_CONTROLLER])
    if len(names) == 1:
        names = names * n
    if len(names) != n:
        raise ConfigError(
            "--controller given %d times for %d cars: give one for every car, or one for all"
            % (len(names), n)
        )
    settings = racing.race_driver_settings(n)
    out: List[Any] = []
    for i, name in enumerate(names):
        if name == DEFAULT_CONTROLLER:
            try:
                out += racing.race_drivers(dict(cfg.model), Ts, [dict(settings[i], **params)])
            except (TypeError, ValueError) as e:
                raise ConfigError("--controller-param: %s" % str(e).splitlines()[0]) from None
            continue
        factory = resolve_controller(name)
        try:
            made = factory(dict(cfg.model), Ts, **params)
        except Exception as e:
            raise ConfigError(
                "controller %s cannot be made: %s: %s"
                % (name, type(e).__name__, str(e).splitlines()[0] if str(e) else "")
            ) from None
        if not callable(getattr(made, "step", None)) and not callable(
            getattr(made, "step_race", None)
        ):
            raise ConfigError(
                "controller %s gave a %s, which has no step(path, cones, observed, u)"
                % (name, type(made).__name__)
            )
        out.append(made)
    return out


def _gap(r: Dict[str, Any]) -> str:
    # Finishers: seconds behind the winner; the others: metres behind the leader.
    if str(r["status"]) == "finished":
        t = r.get("time_gap")
        if isinstance(t, (int, float)) and math.isfinite(t) and t > 0.0:
            return "+%.2f s" % t
        return "-"
    g = r.get("gap")
    if isinstance(g, (int, float)) and math.isfinite(g) and g > 0.0:
        return "+%.1f m" % g
    return "-"


def _row_text(r: Dict[str, Any]) -> str:
    best = r.get("best_lap")
    times = " ".join("%.2f" % t for t in r["lap_times"]) or "-"
    return "%3s  car %-3d %4d  %-22s %8s %10s %5d %5d %5d  %s" % (
        r["position"],
        int(r["car"]),
        int(r["laps"]),
        times if len(times) <= 22 else times[:19] + "...",
        "-" if best is None else "%.2f" % float(best),
        _gap(r),
        int(r["overtakes"]),
        int(r["contacts"]),
        int(r["cones_down"]),
        str(r["status"]) + (" (%s)" % r["reason"] if r.get("reason") else ""),
    )


def results_table(rows: Sequence[Dict[str, Any]]) -> List[str]:
    """The results table's lines, in finishing order."""
    head = "pos  car    laps  lap times (s)          best (s)        gap  pass  hits cones  status"
    order = sorted(rows, key=lambda r: int(r["position"]))
    return [head] + [_row_text(r) for r in order]


def run_race(args: argparse.Namespace) -> int:
    err = sys.stderr
    params: Dict[str, Any] = dict(args.controller_param or [])
    try:
        cfg = RunConfig(args.track, "bicycle", None, None)
        check_run_track(cfg)
        if args.log is not None:
            try:
                check_race_log_path(args.log)
            except LogError as e:
                raise ConfigError(str(e)) from None
            if not os.path.isdir(os.path.dirname(os.path.abspath(args.log))):
                raise ConfigError(
                    "log directory does not exist: %s" % os.path.dirname(os.path.abspath(args.log))
                )
        if not args.no_plot:
            check_picture_path(args.output)
        if args.cars > 64:
            raise ConfigError("--cars: a race holds at most 64 cars, not %d" % args.cars)
        controllers = _controllers(args.controller, params, args.cars, cfg)
        profile: Any = None
        if args.sensor_profile is not None:
            try:
                described = read_sensor(args.sensor_profile)
            except ValueError as e:
                text = str(e)
                text = (
                    text[len("sensor_profile: ") :] if text.startswith("sensor_profile: ") else text
                )
                raise ConfigError("--sensor-profile: %s" % text) from None
            # A bundled profile by name, a file by its contents: the log replays without it.
            profile = args.sensor_profile if args.sensor_profile in PROFILES else described
    except ConfigError as e:
        err.write("%s: error: %s\n" % (PROG, e))
        return 2
    try:
        # The race builds on the compiled companion: loaded here, so that the command line
        # starts (and says what is missing) without it.
        world = importlib.import_module("velora_lab.race")
    except ImportError as e:
        err.write(
            "%s: error: cannot import the velora module (%s); run `pip install .` first\n"
            % (PROG, e)
        )
        return 1
    seed = args.seed if args.seed is not None else draw_seed()
    options: Dict[str, Any] = {
        "track": args.track,
        "cars": args.cars,
        "contacts": args.contacts,
        "laps": args.laps,
        "time_limit": args.max_time if args.max_time is not None else 120.0 * args.laps,
        "seed": seed,
    }
    if sensing(profile):
        options["sensor_profile"] = profile
    try:
        with silence_diagnostics():
            race = world.Race(**options)
            race.reset(seed=seed)
    except (RuntimeError, ValueError, TypeError) as e:
        err.write("%s: error: %s\n" % (PROG, describe_simulator_error(e)))
        return 2
    names = list(args.controller or [DEFAULT_CONTROLLER])
    print(
        "velora: race of %d cars, %d lap%s on %s, contacts %s, seed %d%s"
        % (
            args.cars,
            args.laps,
            "" if args.laps == 1 else "s",
            os.path.basename(cfg.track_path),
            args.contacts,
            seed,
            ", sensor profile %s" % args.sensor_profile if sensing(profile) else "",
        ),
        flush=True,
    )
    shown = [False]

    def on_lap(r: Dict[str, Any]) -> None:
        if shown[0]:
            err.write("\n")
            shown[0] = False
        print(
            "car %d: lap %d in %.2f s, position %d"
            % (int(r["car"]), int(r["laps"]), float(r["lap_times"][-1]), int(r["position"])),
            flush=True,
        )

    def on_progress(t: float, rows: List[Dict[str, Any]]) -> None:
        order = sorted(rows, key=lambda r: int(r["position"]))
        line = "  ... %.0f s raced, order %s" % (t, " ".join(str(int(r["car"])) for r in order))
        if err.isatty():
            shown[0] = True
            err.write("\r" + line)
        else:
            err.write(line + "\n")
        err.flush()

    record = racing.RaceRecord(args.cars)
    started = time.perf_counter()
    interrupted = False
    failure: Optional[str] = None
    try:
        with silence_diagnostics():
            standings = racing.drive_race(
                race, controllers, record=record, on_lap=on_lap, on_progress=on_progress
            )
    except KeyboardInterrupt:
        # Keep what was driven: its table, log and picture follow as after any race.
        interrupted = True
        err.write("\n%s: interrupted after %.1f s raced\n" % (PROG, float(race.time)))
        shown[0] = False
        standings = sorted(race.standings(), key=lambda r: int(r["car"]))
        _trim(record)
    except Exception as e:  # a controller failed: what was raced is kept, as after Ctrl-C
        text = str(e).splitlines()[0] if str(e) else ""
        failure = "the race stopped after %.1f s: %s%s" % (
            float(race.time),
            type(e).__name__,
            ": " + text if text else "",
        )
        standings = sorted(race.standings(), key=lambda r: int(r["car"]))
        _trim(record)
    wall = time.perf_counter() - started
    if shown[0]:
        err.write("\n")
    for line in results_table(standings):
        print(line)
    print(
        "%d steps, %.1f s raced in %.2f s" % (len(record), float(race.time), wall),
        flush=True,
    )
    meta = {
        "options": options,
        "track_name": args.track,
        "config_track": json.dumps(cfg.track),
        "controllers": names,
        "controller_params": params,
        "standings": _plain(standings),
        "interrupted": interrupted,
    }
    status = 130 if interrupted else 0
    if failure is not None:
        err.write("%s: error: %s\n" % (PROG, failure))
        status = 1
    if args.log is not None and len(record):
        try:
            save_race_log(args.log, record.arrays(), meta)
        except (LogError, OSError) as e:
            err.write(
                "%s: error: cannot write %s: %s\n"
                % (PROG, args.log, getattr(e, "strerror", None) or e)
            )
            return 1
        print("log: %s" % args.log, flush=True)
    if args.no_plot or not len(record):
        return status
    try:
        require("matplotlib", "plot", "drawing the race")
    except MissingExtra as e:
        err.write("%s: no picture: %s (or use --no-plot)\n" % (PROG, e))
        return status
    title = "%s, %d cars, contacts %s, seed %d" % (
        os.path.basename(cfg.track_path),
        args.cars,
        args.contacts,
        seed,
    )
    arrays = record.arrays()
    try:
        replace_atomically(
            args.output, lambda tmp: plot.plot_race(cfg.track, arrays, standings, tmp, title)
        )
    except OSError as e:
        err.write("%s: error: cannot write %s: %s\n" % (PROG, args.output, e.strerror or e))
        return 1
    print("picture: %s" % args.output)
    return status


def _trim(record: racing.RaceRecord) -> None:
    """A record stopped in the middle of a step: only the steps written whole."""
    k = min(
        len(record.time),
        len(record.inputs),
        len(record.observed),
        len(record.states),
        len(record.positions),
    )
    del record.time[k:], record.inputs[k:], record.observed[k:], record.states[k:]
    del record.positions[k:]


def _plain(rows: Sequence[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The standings as JSON data."""
    out = []
    for r in rows:
        out.append(
            {
                k: ([float(x) for x in v] if isinstance(v, (list, tuple)) else v)
                for k, v in r.items()
                if isinstance(v, (int, float, str, list, tuple, type(None)))
            }
        )
    return out
