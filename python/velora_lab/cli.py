"""The ``velora`` command line: one program, one subcommand per job.

    velora drive [--track circuit|oval|FILE] [--model bicycle|four_wheel|FILE]
                 [--laps N] [--seed N] [--output PNG] [--no-plot]
    velora tracks generate ...
    velora --version

Errors are one line on standard error; the exit status is 2 for bad input, 1 for a failed run.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import traceback
from typing import TYPE_CHECKING, List, NoReturn, Optional, TextIO

from ._extras import MissingExtra, require
from .config import (
    MODEL_NAMES,
    TRACK_NAMES,
    ConfigError,
    RunConfig,
    check_seed,
    describe_simulator_error,
)

if TYPE_CHECKING:
    from .run import RunResult


class _Parser(argparse.ArgumentParser):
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


def _positive_int(text: str) -> int:
    v = whole_number(text)
    if v < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % v)
    return v


def _seed(text: str) -> int:
    v = whole_number(text)
    try:
        return check_seed(v)
    except ConfigError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _positive_float(text: str) -> float:
    v = number(text)
    if not v > 0 or v == float("inf"):
        raise argparse.ArgumentTypeError("must be a positive number")
    return v


def add_drive_parser(sub: argparse._SubParsersAction[_Parser]) -> argparse.ArgumentParser:
    p = sub.add_parser(
        "drive",
        help="drive timed laps with the example driver and draw the run",
        description="Drive timed laps with the example driver and draw the run.",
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
    p.add_argument("--laps", type=_positive_int, default=3, help="timed laps to drive (default: 3)")
    p.add_argument(
        "--seed",
        type=_seed,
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
        "--max-time",
        type=_positive_float,
        default=None,
        help="give up after this many simulated seconds (default: 120 per lap)",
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


def run_drive(args: argparse.Namespace) -> int:
    prog = "velora drive"
    err = sys.stderr
    try:
        cfg = RunConfig(args.track, args.model, args.simulation, args.sensor)
        from .tracks.check import check_track

        problems = check_track(cfg.track)
        if problems:
            raise ConfigError(
                "track file %s fails the track check: %s" % (cfg.track_path, problems[0])
            )
        if args.log is not None:
            from .runlog import LogError, check_log_path

            try:
                check_log_path(args.log)
            except LogError as e:
                raise ConfigError(str(e)) from None
        if not args.no_plot:
            # Before the run, so a missing extra does not cost the laps just driven.
            try:
                require("matplotlib", "plot", "drawing the run")
            except MissingExtra as e:
                err.write("%s: error: %s (or use --no-plot)\n" % (prog, e))
                return 1
            out_dir = os.path.dirname(os.path.abspath(args.output))
            if not os.path.isdir(out_dir):
                raise ConfigError("output directory does not exist: %s" % out_dir)
            if not args.output.lower().endswith(".png"):
                raise ConfigError("output must be a .png file: %s" % args.output)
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

    from .run import draw_seed, drive

    # Drawn here rather than by the simulator from the clock, so that the run can be repeated.
    seed = args.seed if args.seed is not None else draw_seed()
    print(
        "velora: %d lap%s on %s with the %s model, seed %d"
        % (
            args.laps,
            "" if args.laps == 1 else "s",
            os.path.basename(cfg.track_path),
            cfg.model["ModelType"],
            seed,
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

    from .run import RunResult

    res = RunResult()
    started = time.perf_counter()
    try:
        drive(
            velora,
            cfg,
            laps=args.laps,
            seed=seed,
            max_sim_time=args.max_time,
            on_lap=on_lap,
            on_progress=on_progress,
            result=res,
        )
    except (RuntimeError, ValueError, TypeError) as e:
        # Files the checks above accepted can still be refused by the simulator itself.
        err.write("%s: error: %s\n" % (prog, describe_simulator_error(e)))
        return 1
    except KeyboardInterrupt:
        # Keep what was driven: its summary, log and picture follow as after any run.
        res.interrupted = True
        res.steps = len(res.log)
        res.sim_time = res.steps * float(cfg.simulation["Ts"])
        res.wall_time = time.perf_counter() - started
        err.write("\n%s: interrupted after %.1f s simulated\n" % (prog, res.sim_time))
        shown[0] = False
    if shown[0]:
        err.write("\n")

    best = res.best_lap
    if best is not None:
        print("best lap: %.2f s" % best)
    print(
        "largest distance from the centre line: %.2f m (half the track width: %.2f m)"
        % (res.max_offset, cfg.half_width)
    )
    print(
        "%d steps, %.1f s simulated in %.2f s (%.0fx real time)"
        % (res.steps, res.sim_time, res.wall_time, res.sim_time / max(res.wall_time, 1e-9))
    )
    status = 0
    if res.interrupted:
        status = 130
    elif res.nonfinite is not None:
        err.write(
            "%s: error: the car's state became non-finite after %d steps (%s = %r); "
            "the run is stopped\n" % (prog, res.steps, res.nonfinite[0], res.nonfinite[1])
        )
        status = 1
    elif res.lost:
        err.write(
            "%s: error: the car left the track after %.1f s (%d of %d laps)\n"
            % (prog, res.sim_time, len(res.lap_times), args.laps)
        )
        status = 1
    elif not res.completed:
        err.write(
            "%s: error: only %d of %d laps completed in %.0f s\n"
            % (prog, len(res.lap_times), args.laps, res.sim_time)
        )
        status = 1
    elif res.max_offset >= cfg.half_width:
        err.write(
            "%s: warning: the car left the track (%.2f m from the centre line)\n"
            % (prog, res.max_offset)
        )
        status = 1
    from .runlog import LogError, make_meta, save_log

    meta = make_meta(cfg, seed, res.lap_times, args.laps, res.completed, res.lost, res.interrupted)
    if args.log is not None:
        try:
            save_log(args.log, res.log.arrays(), meta)
        except LogError as e:
            err.write("%s: error: %s\n" % (prog, e))
            return 1
        except OSError as e:
            err.write("%s: error: cannot write %s: %s\n" % (prog, args.log, e.strerror or e))
            return 1
        print("log: %s" % args.log)
    if not args.no_plot:
        from .plot import plot_run

        try:
            plot_run(
                cfg.track,
                res,
                args.output,
                "%s, %s model, seed %d"
                % (os.path.basename(cfg.track_path), cfg.model["ModelType"], seed),
                meta,
            )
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


def build_parser() -> argparse.ArgumentParser:
    from . import __version__
    from .sweep.cli import add_sweep_parser
    from .tracks.cli import add_tracks_parser

    p = _Parser(prog="velora", description="velora: a small, fast race-car simulator.")
    p.add_argument("--version", action="version", version="velora %s" % __version__)
    p.add_argument(
        "--debug",
        action="store_true",
        help="show the traceback of an internal error (before or after the command)",
    )
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True
    add_drive_parser(sub)
    from .check_cli import add_check_parser

    add_check_parser(sub)
    add_tracks_parser(sub)
    from .replay import add_plot_parser, add_replay_parser

    add_replay_parser(sub)
    add_plot_parser(sub)
    add_sweep_parser(sub)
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


if __name__ == "__main__":
    sys.exit(main())
