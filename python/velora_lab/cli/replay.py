"""``velora replay LOG``: a logged run re-simulated and compared bit for bit."""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import Any, Optional

from .._version import __version__
from ..config import ConfigError
from ..controllers import DEFAULT_CONTROLLER
from ..diagnostics import silence_diagnostics
from ..racelog import is_race_log, replay_race
from ..replay import check_logged_config, checked_track, logged_controller
from ..rollout import ControllerFailure
from ..runlog import STATE_FIELDS, LogError, replay
from .plot import default_png, draw, draw_race, open_log, open_race_log, race_track


def run_replay(args: argparse.Namespace) -> int:
    prog = "velora replay"
    output: Optional[str] = None
    if not args.no_plot:
        output = args.output or (default_png(args.log) if args.plot else None)
    if is_race_log(args.log):
        return _replay_race(prog, args, output)
    log = open_log(prog, args.log, output)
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
    controller = None
    named = log.controller()
    # A log may come from anyone: the code it names runs only when the user asks for it.
    # The bundled example driver is ours, and runs again unasked.
    own = named is not None and named[0] != DEFAULT_CONTROLLER
    if named is not None and not args.inputs_only and (args.rerun_controller or not own):
        try:
            controller = logged_controller(log)
        except ConfigError as e:
            sys.stderr.write("%s: error: %s (or replay without --rerun-controller)\n" % (prog, e))
            return 2
    logged_version = log.meta.get("version")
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
    if mismatch is None and logged_version != __version__:
        sys.stderr.write(
            "%s: warning: the log was written by velora %s, this is %s\n"
            % (prog, logged_version, __version__)
        )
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
        if logged_version != __version__:
            # Versions may round differently in the last bits (their math changed): the version
            # is the news, in the one line, not a bare mismatch.
            sys.stderr.write(
                "%s: error: the log was written by velora %s, this is %s, whose results differ "
                "in the last bits: step %d (t = %.2f s) differs (%s); replay it with velora %s\n"
                % (
                    prog,
                    logged_version,
                    __version__,
                    k,
                    float(log.time[k]),
                    mismatch.field,
                    logged_version,
                )
            )
        else:
            sys.stderr.write(
                "%s: error: step %d (t = %.2f s) differs from the log: %s logged %r, replayed %r\n"
                % (prog, k, float(log.time[k]), mismatch.field, mismatch.logged, mismatch.replayed)
            )
        note = "replay differs from step %d (%s)" % (k, mismatch.field)
        status = 1
    if output is not None:
        drawn = draw(prog, log, checked_track(log, args.log), output, note)
        status = status or drawn
    return status


def _replay_race(prog: str, args: argparse.Namespace, output: Optional[str]) -> int:
    """A race log: the race made again from its options and seed, stepped through the logged
    inputs (the controllers are not run again), every observed state compared bit for bit."""
    log = open_race_log(prog, args.log, output)
    if log is None:
        return 2
    try:
        world = importlib.import_module("velora_lab.race")
    except ImportError as e:
        sys.stderr.write("%s: error: cannot import the velora module (%s)\n" % (prog, e))
        return 1
    if log.meta.get("version") != __version__:
        sys.stderr.write(
            "%s: warning: the log was written by velora %s, this is %s\n"
            % (prog, log.meta.get("version"), __version__)
        )
    try:
        # The logged track's contents, not a file of that name that may have changed since.
        options = dict(log.options(), track=race_track(log, args.log))
    except LogError as e:
        sys.stderr.write("%s: error: %s\n" % (prog, e))
        return 2
    try:
        with silence_diagnostics():
            race = world.Race(**options)
            mismatch = replay_race(log, race)
    except (RuntimeError, ValueError, TypeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        sys.stderr.write("%s: error: the log's race is refused: %s\n" % (prog, msg))
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\n%s: interrupted\n" % prog)
        return 130
    status = 0
    note = ""
    if mismatch is None:
        print(
            "%s: %d steps of %d cars replayed, every true and observed state identical"
            % (args.log, log.steps, log.cars)
        )
    else:
        k = mismatch.step
        sys.stderr.write(
            "%s: error: step %d (t = %.2f s) differs from the log: car %d %s logged %r, "
            "replayed %r\n"
            % (
                prog,
                k,
                float(log.arrays["time"][k]),
                mismatch.car,
                mismatch.field,
                mismatch.logged,
                mismatch.replayed,
            )
        )
        note = "replay differs from step %d" % k
        status = 1
    if output is not None:
        status = status or draw_race(prog, log, args.log, output, note)
    return status


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "replay",
        description=(
            "Re-simulate a run logged by velora drive --log from the log's configuration, seed "
            "and inputs; check that every true state (%s) is bit-identical to the log (exit "
            "status 1 naming the first step that differs). The example driver drives again and "
            "its inputs are compared too; so is your controller's with --rerun-controller. A "
            "configuration velora check refuses is not replayed (exit status 2). A race logged by "
            "velora race --log is raced again from its options, seed, track and inputs, and "
            "every car's true and observed state compared." % ", ".join(STATE_FIELDS)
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
