"""``velora sweep SWEEP_FILE [--output FILE] [--backend local|ray] [--workers N] [--address A]``.

SWEEP_FILE is a file or the name of a bundled sweep (``velora sweep speed_gains``).
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from ..config import ConfigError
from ..sweep.ray_backend import require_ray
from ..sweep.results import read_rows
from ..sweep.runner import run_sweep
from ..sweep.summary import group_rows, plot, table
from ..sweep.sweep_file import find_sweep_file, load_sweep
from .args import first_line, whole_number


def _workers(text: str) -> int:
    v = whole_number(text)
    if not 1 <= v <= 4096:
        raise argparse.ArgumentTypeError("must be between 1 and 4096, not %d" % v)
    return v


def add_parser(sub: Any) -> Any:
    p = sub.add_parser(
        "sweep",
        description="Run every episode of a sweep file (TOML or JSON) that the results file "
        "does not hold yet, print a table per combination and draw the lap times.",
    )
    p.add_argument(
        "sweep_file",
        metavar="SWEEP_FILE",
        help="the sweep file (.toml or .json), or the name of a bundled sweep (speed_gains, "
        "car_mass); it names Python code that runs, like a script: run only files you trust",
    )
    p.add_argument(
        "--output",
        default=None,
        help="results file, CSV or (with pyarrow) Parquet when the name ends in .parquet; "
        "rows already in it are skipped; one sweep at a time writes it (default: next to the "
        "sweep file, with its name and .csv; for a bundled sweep, in the current directory)",
    )
    p.add_argument(
        "--backend", choices=("local", "ray"), default="local", help="where episodes run"
    )
    p.add_argument(
        "--workers",
        type=_workers,
        default=None,
        help="worker processes (local, default: the cores) or CPUs of a Ray started here",
    )
    p.add_argument(
        "--address",
        default=None,
        metavar="HOST:PORT",
        help="a running Ray cluster (ray backend; default: start Ray on this machine)",
    )
    p.add_argument("--no-plot", action="store_true", help="do not draw the summary picture")
    p.set_defaults(func=run_sweep_command, parser=p)
    return p


def run_sweep_command(args: argparse.Namespace) -> int:
    prog = "velora sweep"
    err = sys.stderr
    if args.address and args.backend != "ray":
        err.write("%s: error: --address needs --backend ray\n" % prog)
        return 2

    def warn(text: str) -> None:
        err.write("%s: warning: %s\n" % (prog, text))
        err.flush()

    try:
        sweep_file, bundled = find_sweep_file(args.sweep_file)
    except ConfigError as e:
        err.write("%s: error: %s\n" % (prog, first_line(e)))
        return 2
    output = args.output
    if output is None:
        # A bundled sweep's results go to the current directory, not into the installed package.
        stem = os.path.splitext(os.path.basename(sweep_file) if bundled else sweep_file)[0]
        output = stem + ".csv"
    try:
        import velora  # noqa: F401  (the workers need it: say so before starting them)
    except ImportError as e:
        err.write(
            "%s: error: cannot import the velora module (%s); run `pip install .` first\n"
            % (prog, first_line(e))
        )
        return 1
    try:
        sweep = load_sweep(sweep_file)
        if args.backend == "ray":
            require_ray()
        print(
            "sweep: %d episodes (%d combinations x %d seeds) -> %s"
            % (
                len(sweep.episodes),
                len({ep.combo for ep in sweep.episodes}),
                len({ep.seed for ep in sweep.episodes}),
                output,
            ),
            flush=True,
        )
        outcome = run_sweep(sweep, output, args.backend, args.workers, args.address, warn=warn)
    except KeyboardInterrupt:  # before the first episode ran: nothing to keep
        err.write("%s: interrupted before the sweep started\n" % prog)
        return 130
    except ConfigError as e:
        err.write("%s: error: %s\n" % (prog, first_line(e)))
        return 2
    except (OSError, RuntimeError) as e:
        err.write("%s: error: %s\n" % (prog, first_line(e)))
        return 1
    if outcome.skipped:
        print("sweep: %d episodes already in %s, skipped" % (outcome.skipped, output))
    if outcome.written:
        extra = ""
        if outcome.backend == "ray":
            extra = " (Ray start-up %.1f s)" % outcome.startup
        print(
            "sweep: %d episodes in %.1f s on %d %s worker%s%s, %d not ok"
            % (
                outcome.written,
                outcome.wall,
                outcome.workers,
                outcome.backend,
                "" if outcome.workers == 1 else "s",
                extra,
                outcome.failed,
            )
        )
    try:
        rows = read_rows(output, warn)
    except OSError as e:
        err.write("%s: error: cannot read %s: %s\n" % (prog, output, e.strerror or e))
        return 1
    except ConfigError as e:
        err.write("%s: error: %s\n" % (prog, first_line(e)))
        return 1
    groups = group_rows(rows, sweep.combo_columns, [ep.combo for ep in sweep.episodes])
    if groups:
        print(table(groups, sweep.combo_columns))
    if outcome.interrupted:
        err.write(
            "%s: interrupted; %d episodes are in %s, run again to do the rest\n"
            % (prog, len(rows), output)
        )
        return 130
    if not args.no_plot and groups:
        png = os.path.splitext(output)[0] + ".png"
        try:
            plot(groups, sweep.combo_columns, png, os.path.basename(sweep_file))
        except ImportError:
            err.write(
                "%s: warning: no picture without matplotlib: pip install 'velora-sim[plot]'\n"
                % prog
            )
        except (OSError, RuntimeError, ValueError) as e:
            err.write("%s: error: cannot draw %s: %s\n" % (prog, png, first_line(e)))
            return 1
        else:
            print("picture: %s" % png)
    return 0
