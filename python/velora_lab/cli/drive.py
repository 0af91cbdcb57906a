"""``velora drive``: timed laps with the example driver (or the user's controller), drawn.

velora drive [--track circuit|oval|FILE] [--model bicycle|four_wheel|FILE]
             [--laps N] [--seed N] [--output PNG] [--no-plot] [--log FILE]
             [--controller MODULE:CALLABLE] [--controller-param KEY=VALUE ...]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
from typing import Any, Dict, Optional, TextIO, Tuple

from .. import plot
from .._extras import MissingExtra, require
from .._files import replace_atomically
from ..config import MODEL_NAMES, TRACK_NAMES, ConfigError, RunConfig, describe_simulator_error
from ..controllers import DEFAULT_CONTROLLER, resolve_controller
from ..diagnostics import diagnostic_handler
from ..driver import DriverConfig
from ..offtrack import DEFAULT_MARGIN
from ..realism import PROFILES, read_sensor
from ..run import ControllerFailure, RunResult, draw_seed, drive, lap_summary
from ..runlog import LogError, check_log_path, make_meta, save_log
from .args import (
    check_picture_path,
    check_run_track,
    number,
    positive_float,
    positive_int,
    run_seed,
)


def _margin(text: str) -> float:
    v = number(text)
    if not 0 <= v < float("inf"):
        raise argparse.ArgumentTypeError("must be a number of metres >= 0")
    return v


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "drive",
        description="Drive timed laps with the example driver, or with your own controller, "
        "and draw the run. Ctrl-C stops the drive and still writes the summary, the log and "
        "the picture of what was driven; a second Ctrl-C stops at once.",
    )
    p.add_argument(
        "--track",
        default="circuit",
        help="bundled track (%s) or a track JSON file (default: circuit)" % ", ".join(TRACK_NAMES),
    )
    p.add_argument(
        "--model",
        default="bicycle",
        help="bundled model (%s) or a model JSON file (default: bicycle)" % ", ".join(MODEL_NAMES),
    )
    p.add_argument("--laps", type=positive_int, default=3, help="timed laps to drive (default: 3)")
    p.add_argument(
        "--seed",
        type=run_seed,
        default=None,
        help="seed of the sensor noise, 1 to 2147483646, for a repeatable run (default: a fresh "
        "one, printed)",
    )
    p.add_argument(
        "--output", default="velora_run.png", help="PNG file of the run (default: velora_run.png)"
    )
    p.add_argument("--no-plot", action="store_true", help="do not draw the run")
    p.add_argument(
        "--log",
        default=None,
        metavar="FILE",
        help="write every step, the configuration, seed and version to FILE (.npz; .parquet "
        "when pyarrow is installed) for velora replay and velora plot",
    )
    p.add_argument(
        "--simulation", default=None, help="simulation JSON file (default: the bundled one)"
    )
    p.add_argument("--sensor", default=None, help="sensor JSON file (default: the bundled one)")
    p.add_argument(
        "--sensor-profile",
        default=None,
        metavar="PROFILE",
        help="put a perception sensor on the car: %s or a sensor description file "
        "(see examples/README.md; default: the core's ideal sensor)" % ", ".join(PROFILES),
    )
    p.add_argument(
        "--controller",
        default=None,
        metavar="MODULE:CALLABLE",
        help="drive with your controller: CALLABLE(model_params, Ts, **params) returns an "
        "object with step(path, cones, observed, u), as in sweep files; MODULE is looked up "
        "in the current directory first, as python -m does. It runs as a script would: name "
        "only code you trust (default: the example driver, %s)" % DEFAULT_CONTROLLER,
    )
    p.add_argument(
        "--controller-param",
        type=controller_param,
        action="append",
        default=None,
        metavar="KEY=VALUE",
        help="a keyword parameter of the controller (or a setting of the example driver), "
        "repeatable; VALUE is read as JSON when it parses (3, 0.5, true, [1, 2]), else as text",
    )
    p.add_argument(
        "--max-time",
        type=positive_float,
        default=None,
        help="give up after this many simulated seconds (default: 120 per lap)",
    )
    p.add_argument(
        "--off-track-margin",
        type=_margin,
        default=DEFAULT_MARGIN,
        metavar="METRES",
        help="the car has left the track, and the run stops, once it is farther than half "
        "the track width + METRES from the centre line, as in sweeps and the environments "
        "(default: %g)" % DEFAULT_MARGIN,
    )
    p.set_defaults(func=run_drive, parser=p)
    return p


def _progress(res: RunResult, laps: int, stream: TextIO) -> None:
    line = "  ... %.0f s simulated, %d of %d laps" % (res.sim_time, len(res.lap_times), laps)
    if stream.isatty():
        stream.write("\r" + line)
    else:
        stream.write(line + "\n")
    stream.flush()


def controller_param(text: str) -> Tuple[str, Any]:
    """``key=value`` of --controller-param: the value as JSON (numbers, true, lists, ...) when
    it parses as JSON, else as the text itself."""
    key, sep, value = text.partition("=")
    key = key.strip()
    if not sep or not key.isidentifier():
        raise argparse.ArgumentTypeError("%r is not key=value with a name as the key" % text)
    try:
        parsed: Any = json.loads(value)
    except (ValueError, RecursionError):
        parsed = value
    return key, parsed


class _Interrupts:
    """Ctrl-C during a run: while driving, the first one stops the drive (KeyboardInterrupt,
    caught to keep what was driven); once the run is being written down, the first one is only
    noted, so that the log, the summary and the picture still come, and a second one stops at
    once (KeyboardInterrupt: files are written under a temporary name, so none is torn)."""

    def __init__(self, prog: str, stream: TextIO) -> None:
        self.prog = prog
        self.stream = stream
        self.count = 0
        self.finishing = False
        self._previous: Any = None
        self._installed = False

    def __call__(self, signum: int, frame: Any) -> None:
        self.count += 1
        if self.finishing and self.count == 1:
            self.stream.write(
                "\n%s: interrupted: writing what was driven (Ctrl-C again to stop at once)\n"
                % self.prog
            )
            self.stream.flush()
            return
        raise KeyboardInterrupt

    def __enter__(self) -> _Interrupts:
        # Only the main thread receives signals; an ignored SIGINT (a background job) stays so.
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if previous is not signal.SIG_IGN:
                self._previous = signal.signal(signal.SIGINT, self)
                self._installed = True
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._previous)


class _DiagnosticCount:
    """The simulator's diagnostic lines during a run, counted for the summary instead of
    printed: one "dist too large" per projection far from the centre line."""

    def __init__(self) -> None:
        self.far = 0
        self.other: Dict[str, int] = {}

    def __call__(self, line: str) -> None:
        if line.startswith("dist too large"):
            self.far += 1
        elif not line.startswith("model type: "):  # the first line of the run names the model
            self.other[line] = self.other.get(line, 0) + 1


def _make_controller(
    name: Optional[str], params: Dict[str, Any], cfg: RunConfig
) -> Tuple[Optional[Any], Optional[DriverConfig]]:
    """The user's controller, or the example driver's settings; ConfigError in one line."""
    Ts = float(cfg.simulation["Ts"])
    if name is None or name == DEFAULT_CONTROLLER:
        try:
            return None, DriverConfig(**params)
        except (TypeError, ValueError) as e:
            raise ConfigError(
                "--controller-param: %s (the example driver takes: %s)"
                % (str(e).splitlines()[0], ", ".join(sorted(vars(DriverConfig()))))
            ) from None
    factory = resolve_controller(name)
    try:
        made = factory(dict(cfg.model), Ts, **params)
    except Exception as e:
        raise ConfigError(
            "controller %s cannot be made with %s: %s: %s"
            % (
                name,
                ", ".join("%s=%s" % kv for kv in sorted(params.items())) or "no parameters",
                type(e).__name__,
                str(e).splitlines()[0] if str(e) else "",
            )
        ) from None
    if not callable(getattr(made, "step", None)):
        raise ConfigError(
            "controller %s gave a %s, which has no step(path, cones, observed, u)"
            % (name, type(made).__name__)
        )
    return made, None


def run_drive(args: argparse.Namespace) -> int:
    prog = "velora drive"
    err = sys.stderr
    params: Dict[str, Any] = dict(args.controller_param or [])
    draw = not args.no_plot
    try:
        cfg = RunConfig(args.track, args.model, args.simulation, args.sensor)
        check_run_track(cfg)
        if args.log is not None:
            try:
                check_log_path(args.log)
            except LogError as e:
                raise ConfigError(str(e)) from None
        if draw:
            check_picture_path(args.output)
        controller, driver_config = _make_controller(args.controller, params, cfg)
        if args.sensor_profile is not None:
            try:
                read_sensor(args.sensor_profile)
            except ValueError as e:
                raise ConfigError("--sensor-profile: %s" % e) from None
    except ConfigError as e:
        err.write("%s: error: %s\n" % (prog, e))
        return 2

    try:
        import velora
    except ImportError as e:
        err.write(
            "%s: error: cannot import the velora module (%s); run `pip install .` first\n"
            % (prog, e)
        )
        return 1

    # Drawn here rather than by the simulator from the clock, so that the run can be repeated.
    seed = args.seed if args.seed is not None else draw_seed()
    controller_name = args.controller or DEFAULT_CONTROLLER
    print(
        "velora: %d lap%s on %s with the %s model, seed %d%s"
        % (
            args.laps,
            "" if args.laps == 1 else "s",
            os.path.basename(cfg.track_path),
            cfg.model["ModelType"],
            seed,
            "" if controller is None else ", controller %s" % controller_name,
        ),
        flush=True,
    )
    shown = [False]

    def on_lap(n: int, t: float) -> None:
        if shown[0]:
            err.write("\n")
            shown[0] = False
        print("lap %d: %.2f s" % (n, t), flush=True)

    def on_progress(res: RunResult) -> None:
        shown[0] = err.isatty()
        _progress(res, args.laps, err)

    res = RunResult()
    diagnostics = _DiagnosticCount()
    failure: Optional[str] = None
    started = time.perf_counter()
    with _Interrupts(prog, err) as interrupts:
        try:
            try:
                with diagnostic_handler(diagnostics):
                    drive(
                        velora,
                        cfg,
                        laps=args.laps,
                        seed=seed,
                        driver_config=driver_config,
                        max_sim_time=args.max_time,
                        on_lap=on_lap,
                        on_progress=on_progress,
                        result=res,
                        controller=controller,
                        off_track_margin=args.off_track_margin,
                        sensor_profile=args.sensor_profile,
                    )
            finally:
                interrupts.finishing = True
        except KeyboardInterrupt:
            interrupts.finishing = True
            # Keep what was driven: its summary, log and picture follow as after any run.
            res.interrupted = True
            err.write("\n%s: interrupted after %.1f s simulated\n" % (prog, _sync(res, cfg)))
            shown[0] = False
        except ControllerFailure as e:
            failure = "the controller %s %s" % (controller_name, e)
            _sync(res, cfg)
        except (RuntimeError, ValueError, TypeError) as e:
            # Files the checks above accepted can still be refused by the simulator itself.
            err.write("%s: error: %s\n" % (prog, describe_simulator_error(e)))
            return 1
        if res.wall_time == 0.0:
            res.wall_time = time.perf_counter() - started
        if shown[0]:  # end the progress line a terminal shows
            err.write("\n")
        try:
            status = _finish(args, cfg, res, seed, controller_name, params, diagnostics, failure)
        except KeyboardInterrupt:
            err.write(
                "\n%s: stopped at the second Ctrl-C: what was not written by then is not written\n"
                % prog
            )
            return 130
    # A Ctrl-C while the run was written down: everything is written, the run says so.
    return 130 if interrupts.count and status == 0 else status


def _sync(res: RunResult, cfg: RunConfig) -> float:
    """The counters of a run stopped in the middle of a step: what the log holds."""
    res.steps = len(res.log)
    res.sim_time = res.steps * float(cfg.simulation["Ts"])
    return res.sim_time


def _finish(
    args: argparse.Namespace,
    cfg: RunConfig,
    res: RunResult,
    seed: int,
    controller_name: str,
    params: Dict[str, Any],
    diagnostics: _DiagnosticCount,
    failure: Optional[str],
) -> int:
    """The summary, the log and the picture of a run; the exit status."""
    prog = "velora drive"
    err = sys.stderr
    for line in lap_summary(res.lap_times):
        print(line)
    print(
        "largest distance from the centre line: %.2f m (half the track width: %.2f m; "
        "left the track beyond %.2f m, --off-track-margin %g m)"
        % (
            res.max_offset,
            cfg.half_width,
            cfg.half_width + args.off_track_margin,
            args.off_track_margin,
        )
    )
    if diagnostics.far:
        print(
            "the car was more than %g m from the centre line on %d step%s"
            % (
                float(cfg.simulation["max_dist_proj"]),
                diagnostics.far,
                "" if diagnostics.far == 1 else "s",
            )
        )
    for line, count in diagnostics.other.items():
        err.write(
            "%s: simulator: %s%s\n" % (prog, line, "" if count == 1 else " (%d times)" % count)
        )
    print(
        "%d steps, %.1f s simulated in %.2f s (%.0fx real time)"
        % (res.steps, res.sim_time, res.wall_time, res.sim_time / max(res.wall_time, 1e-9))
    )
    status = 0
    if res.interrupted:
        status = 130
    elif failure is not None:
        err.write("%s: error: %s\n" % (prog, failure))
        status = 1
    elif res.nonfinite is not None:
        err.write(
            "%s: error: the car's state became non-finite after %d steps (%s = %r); "
            "the run is stopped\n" % (prog, res.steps, res.nonfinite[0], res.nonfinite[1])
        )
        status = 1
    elif res.lost:
        err.write(
            "%s: error: the car left the track after %.1f s, %d steps (%d of %d laps)\n"
            % (prog, res.sim_time, res.steps, len(res.lap_times), args.laps)
        )
        status = 1
    elif not res.completed:
        err.write(
            "%s: error: only %d of %d laps completed in %.0f s\n"
            % (prog, len(res.lap_times), args.laps, res.sim_time)
        )
        status = 1
    elif res.off_track is not None and res.off_track.outside(res.max_offset):
        # Beyond the edges but within the margin: the run went on (see velora_lab.offtrack).
        err.write(
            "%s: warning: the car left the track (%.2f m from the centre line)\n"
            % (prog, res.max_offset)
        )
        status = 1
    meta = make_meta(
        cfg,
        seed,
        res.lap_times,
        args.laps,
        res.completed,
        res.lost,
        res.interrupted,
        controller_name,
        params,
        sensor_profile=args.sensor_profile,
    )
    if args.log is not None:
        if not len(res.log):
            err.write("%s: no step was driven: no log written\n" % prog)
        else:
            try:
                save_log(args.log, res.log.arrays(), meta)
            except LogError as e:
                err.write("%s: error: %s\n" % (prog, e))
                return 1
            except OSError as e:
                err.write("%s: error: cannot write %s: %s\n" % (prog, args.log, e.strerror or e))
                return 1
            print("log: %s" % args.log, flush=True)
    if args.no_plot:
        return status
    if not len(res.log):
        err.write("%s: no step was driven: no picture drawn\n" % prog)
        return status
    try:
        require("matplotlib", "plot", "drawing the run")
    except MissingExtra as e:
        # The laps are driven and reported; only the picture is missing.
        err.write("%s: no picture: %s (or use --no-plot)\n" % (prog, e))
        return status
    title = "%s, %s model, seed %d" % (
        os.path.basename(cfg.track_path),
        cfg.model["ModelType"],
        seed,
    )
    if controller_name != DEFAULT_CONTROLLER:
        title += ", controller %s" % controller_name
    try:
        replace_atomically(args.output, lambda tmp: plot.plot_run(cfg.track, res, tmp, title, meta))
    except OSError as e:
        err.write("%s: error: cannot write %s: %s\n" % (prog, args.output, e.strerror or e))
        return 1
    except (RuntimeError, ValueError) as e:
        err.write(
            "%s: error: cannot draw the run: %s\n"
            % (prog, str(e).splitlines()[0] if str(e) else type(e).__name__)
        )
        return 1
    print("picture: %s" % args.output)
    return status
