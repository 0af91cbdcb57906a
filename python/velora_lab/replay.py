"""``velora replay`` and ``velora plot``: a logged run re-simulated bit for bit, or redrawn."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, Dict, Optional

from . import plot
from ._extras import MissingExtra, require
from ._files import replace_atomically
from .config import TRACK_KEYS, ConfigError, check_model, check_sensor, check_simulation
from .controllers import resolve_controller
from .driver import DriverConfig
from .rollout import ControllerFailure
from .runlog import MAX_TRACK_POINTS, STATE_FIELDS, LogError, RunLog, load_log, replay
from .sweep.sweep_file import DEFAULT_CONTROLLER


def _logged_json(log: RunLog, which: str, name: str) -> Any:
    try:
        return json.loads(log.config_text(which))
    except (ValueError, RecursionError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise LogError(
            "%s: the logged %s file is not valid JSON: %s" % (name, which, msg)
        ) from None


def _finite_number(v: Any) -> bool:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:  # an integer beyond the range of a double
        return False


def checked_track(log: RunLog, name: str) -> Dict[str, Any]:
    """The log's track once it can be drawn and simulated: every line an array of at most
    MAX_TRACK_POINTS finite numbers, x and y of equal length, a centre line of three distinct
    points or more; LogError in one line. (The full track check of velora check, quadratic in
    the points, ran when the track was driven.)"""
    track = _logged_json(log, "track", name)
    if not isinstance(track, dict):
        raise LogError("%s: the logged track is not a JSON object" % name)
    for k in TRACK_KEYS:
        v = track.get(k)
        if not isinstance(v, list):
            raise LogError("%s: the logged track's %s is not an array of numbers" % (name, k))
        if len(v) > MAX_TRACK_POINTS:
            raise LogError(
                "%s: the logged track's %s has %d points, more than the %d a logged track "
                "may have" % (name, k, len(v), MAX_TRACK_POINTS)
            )
        for i, e in enumerate(v):
            if not _finite_number(e):
                raise LogError(
                    "%s: the logged track's %s[%d] is not a finite number" % (name, k, i)
                )
    for x, y in zip(TRACK_KEYS[0::2], TRACK_KEYS[1::2]):
        if len(track[x]) != len(track[y]):
            raise LogError("%s: the logged track's %s and %s differ in length" % (name, x, y))
    if len(set(zip(track["X"], track["Y"]))) < 3:
        raise LogError(
            "%s: the logged track's centre line has fewer than three distinct points" % name
        )
    return track


def check_logged_config(log: RunLog, name: str) -> None:
    """Refuse, in one line, a log whose configuration ``velora check`` refuses: re-simulating
    it would compare NaN with NaN or integrate only part of each step."""
    try:
        check_simulation(_logged_json(log, "simulation", name), "in the log")
        check_model(_logged_json(log, "model", name), "in the log")
        check_sensor(_logged_json(log, "sensor", name), "in the log")
    except ConfigError as e:
        raise LogError("%s: %s; not replayed" % (name, e)) from None
    checked_track(log, name)


def _default_png(log_path: str) -> str:
    return os.path.splitext(log_path)[0] + ".png"


def _draw(prog: str, log: RunLog, track: Dict[str, Any], output: str, note: str = "") -> int:
    """Draw a logged run; exit status 0, or 1 with one line when it cannot be drawn."""
    try:
        require("matplotlib", "plot", "drawing the run")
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
        # Under a temporary name: an interrupted drawing leaves no torn picture.
        replace_atomically(output, lambda tmp: plot.plot_log(track, log, tmp, full))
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


def _logged_controller(log: RunLog) -> Optional[Any]:
    """The controller the log names, made again as for the run (None when the log names
    none); ConfigError in one line."""
    named = log.controller()
    if named is None:
        return None
    name, params = named
    model = json.loads(log.config_text("model"))
    Ts = float(json.loads(log.config_text("simulation"))["Ts"])
    if name == DEFAULT_CONTROLLER:
        try:
            DriverConfig(**params)
        except (TypeError, ValueError) as e:
            raise ConfigError("the logged driver settings are refused: %s" % e) from None
    factory = resolve_controller(name)
    try:
        made = factory(dict(model), Ts, **params)
    except Exception as e:
        raise ConfigError(
            "the logged controller %s cannot be made again: %s: %s"
            % (name, type(e).__name__, str(e).splitlines()[0] if str(e) else "")
        ) from None
    if not callable(getattr(made, "step", None)):
        raise ConfigError("the logged controller %s gave an object without step()" % name)
    return made


def run_replay(args: argparse.Namespace) -> int:
    prog = "velora replay"
    output: Optional[str] = None
    if not args.no_plot:
        output = args.output or (_default_png(args.log) if args.plot else None)
    log = _open(prog, args.log, output)
    if log is None:
        return 2
    try:
        check_logged_config(log, args.log)
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 2
    try:
        import velora  # noqa: F401
    except ImportError as e:
        sys.stderr.write("%s: error: cannot import the velora module (%s)\n" % (prog, e))
        return 1
    from . import __version__

    controller = None
    named = log.controller()
    # A log may come from anyone: the code it names runs only when the user asks for it.
    # The bundled example driver is ours, and runs again unasked.
    own = named is not None and named[0] != DEFAULT_CONTROLLER
    if named is not None and not args.inputs_only and (args.rerun_controller or not own):
        try:
            controller = _logged_controller(log)
        except ConfigError as e:
            sys.stderr.write("%s: error: %s (or replay without --rerun-controller)\n" % (prog, e))
            return 2
    if log.meta.get("version") != __version__:
        sys.stderr.write(
            "%s: warning: the log was written by velora %s, this is %s\n"
            % (prog, log.meta.get("version"), __version__)
        )
    try:
        mismatch, _ = replay(log, controller)
    except ControllerFailure as e:  # the user's controller failed in the replay
        msg = str(e.error).splitlines()[0] if str(e.error) else ""
        sys.stderr.write(
            "%s: error: the controller failed in the replay at step %d: %s%s\n"
            % (prog, e.step, type(e.error).__name__, ": " + msg if msg else "")
        )
        return 1
    except (RuntimeError, ValueError, TypeError) as e:
        # The logged files are refused by this simulator (a log from elsewhere, or edited).
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        sys.stderr.write("%s: error: the log's configuration is refused: %s\n" % (prog, msg))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\n%s: interrupted\n" % prog)
        return 130
    except Exception as e:  # the user's controller failed in the replay
        msg = str(e).splitlines()[0] if str(e) else ""
        sys.stderr.write(
            "%s: error: the controller failed in the replay: %s%s\n"
            % (prog, type(e).__name__, ": " + msg if msg else "")
        )
        return 1
    status = 0
    note = ""
    if mismatch is None:
        if controller is not None:
            how = ", and every input the controller gave again"
        elif own and not args.inputs_only:
            how = " (--rerun-controller also runs %s again)" % named[0]  # type: ignore[index]
        else:
            how = ""
        print("%s: %d steps replayed, every true state identical%s" % (args.log, log.steps, how))
    else:
        k = mismatch.step
        sys.stderr.write(
            "%s: error: step %d (t = %.2f s) differs from the log: %s logged %r, replayed %r\n"
            % (prog, k, float(log.time[k]), mismatch.field, mismatch.logged, mismatch.replayed)
        )
        note = "replay differs from step %d (%s)" % (k, mismatch.field)
        status = 1
    if output is not None:
        drawn = _draw(prog, log, checked_track(log, args.log), output, note)
        status = status or drawn
    return status


def run_plot(args: argparse.Namespace) -> int:
    prog = "velora plot"
    output = args.output or _default_png(args.log)
    log = _open(prog, args.log, output)
    if log is None:
        return 2
    try:
        track = checked_track(log, args.log)
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 2
    return _draw(prog, log, track, output)


def add_replay_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "replay",
        help="re-simulate a logged run and check it is bit-identical",
        description=(
            "Re-simulate a run logged by velora drive --log from the log's configuration, seed "
            "and inputs; check that every true state (%s) is bit-identical to the log (exit "
            "status 1 naming the first step that differs). The example driver drives again and "
            "its inputs are compared too; so is your controller's with --rerun-controller. A "
            "configuration velora check refuses is not replayed (exit status 2)."
            % ", ".join(STATE_FIELDS)
        ),
    )
    p.add_argument("log", help="run log (.npz, or .parquet with pyarrow)")
    p.add_argument("-o", "--output", default=None, help="also draw the run to this PNG file")
    p.add_argument(
        "--plot", action="store_true", help="also draw the run (to the log's name with .png)"
    )
    runs = p.add_mutually_exclusive_group()
    runs.add_argument(
        "--rerun-controller",
        action="store_true",
        help="run the controller the log names (module:callable) again and compare its "
        "inputs too: this runs that module's code, so only for logs you trust (the example "
        "driver runs again without asking)",
    )
    runs.add_argument(
        "--inputs-only",
        action="store_true",
        help="replay the logged inputs, running no controller",
    )
    # Drawing is asked for with --plot or --output; kept for the scripts that said so.
    p.add_argument("--no-plot", action="store_true", help=argparse.SUPPRESS)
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
