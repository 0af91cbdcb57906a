"""``velora score``: the benchmark suite, scored, and the verification of a posted result.

velora score [CONTROLLER] [--suite time-trial|head-to-head|all] [--output result.json]
             [--logs DIR] [--controller-param KEY=VALUE ...] [--scenarios NAME,...]
velora score --verify RESULT LOGS
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import tempfile
from typing import Any, Dict, List

from .._files import replace_atomically
from ..config import ConfigError
from ..controllers import DEFAULT_CONTROLLER, resolve_controller
from ..runlog import LogError
from ..score import (
    CONE_PENALTY,
    LAPS,
    REALISTIC,
    SUITE_NAMES,
    Differs,
    ScoreError,
    format_table,
    read_result,
    run_suite,
    scenarios,
    verify,
)
from .args import error, first_line
from .drive import controller_param

PROG = "velora score"
# A dependency of the package, untyped: taken as a module object, as the sweep's bar does.
_tqdm: Any = importlib.import_module("tqdm")


def _names(text: str) -> List[str]:
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError("give scenario names separated by commas")
    return names


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p: argparse.ArgumentParser = sub.add_parser(
        "score",
        description="Drive the fixed scenarios of the benchmark (time trials of %d laps on the "
        "bundled and on generated tracks, with the ideal sensor and with a realistic one, the "
        "%s profile; head-to-head races of %d laps against the example driver, contacts "
        "impulse; fixed seeds and grids) and score them as student-racing events do: the sum "
        "of the lap times + %g s per cone down, or DNF with its reason (a race also records "
        "the car's finishing position and contacts); the total is the sum over the finished "
        "scenarios. The result file (JSON) holds the version, the scenario set's digest, every "
        "score and the logs' digests; --verify re-simulates the logs (races: the example "
        "drivers drive again) and confirms every score bit for bit (exit status 1 naming the "
        "first scenario that differs). The exit status is 0 once every scenario is scored, "
        "DNFs included." % (LAPS, REALISTIC, LAPS, CONE_PENALTY),
    )
    p.add_argument(
        "controller",
        nargs="?",
        default=None,
        metavar="CONTROLLER",
        help="MODULE:CALLABLE as for velora drive --controller (default: the example driver, "
        "%s); it runs as a script would: name only code you trust" % DEFAULT_CONTROLLER,
    )
    p.add_argument(
        "--suite",
        choices=SUITE_NAMES,
        default="all",
        help="the scenarios to drive (default: all)",
    )
    p.add_argument("--output", default=None, metavar="FILE", help="write the result (JSON) here")
    p.add_argument(
        "--logs",
        default=None,
        metavar="DIR",
        help="write every run's log here (NAME.npz), for --verify (default: not kept)",
    )
    p.add_argument(
        "--controller-param",
        type=controller_param,
        action="append",
        default=None,
        metavar="KEY=VALUE",
        help="a keyword parameter of the controller, repeatable (as for velora drive)",
    )
    p.add_argument(
        "--scenarios",
        type=_names,
        default=None,
        metavar="NAME,...",
        help="only these scenarios of the suite (a result of a subset verifies as such)",
    )
    p.add_argument(
        "--verify",
        nargs=2,
        default=None,
        metavar=("RESULT", "LOGS"),
        help="re-simulate the logs in LOGS and confirm every score of RESULT bit for bit",
    )
    p.set_defaults(func=run_score, parser=p)
    return p


def _velora() -> Any:
    try:
        import velora
    except ImportError as e:
        sys.stderr.write("%s: error: cannot import the velora module (%s)\n" % (PROG, e))
        return None
    return velora


def _bar(total: int) -> Any:
    return _tqdm.tqdm(total=total, file=sys.stderr, unit="scenario", leave=False, disable=None)


def run_score(args: argparse.Namespace) -> int:
    if args.verify is not None:
        if args.controller or args.output or args.logs or args.controller_param or args.scenarios:
            return error(PROG, "--verify takes only RESULT and LOGS")
        return _run_verify(args.verify[0], args.verify[1])
    name = args.controller or DEFAULT_CONTROLLER
    params: Dict[str, Any] = dict(args.controller_param or [])
    try:
        chosen = scenarios(args.suite, args.scenarios)
        if name != DEFAULT_CONTROLLER:
            resolve_controller(name)
        for path, what in ((args.logs, "logs"), (args.output, "output")):
            if path is None:
                continue
            d = path if what == "logs" else os.path.dirname(os.path.abspath(path))
            if what == "logs" and not os.path.exists(d):
                # A new logs directory is made, as any output is; its parent must exist.
                parent = os.path.dirname(os.path.abspath(d))
                if os.path.isdir(parent):
                    try:
                        os.mkdir(d)
                    except OSError as e:
                        raise ScoreError(
                            "cannot make the logs directory %s: %s" % (d, e.strerror or e)
                        ) from None
            if not os.path.isdir(d):
                raise ScoreError("%s directory does not exist: %s" % (what, d))
        if args.output is not None and os.path.isdir(args.output):
            raise ScoreError("output is a directory, not a result file: %s" % args.output)
        json.dumps(params, allow_nan=False)
    except (ScoreError, ConfigError) as e:
        return error(PROG, str(e))
    except ValueError:
        return error(PROG, "--controller-param values must be finite JSON values")
    velora = _velora()
    if velora is None:
        return 1
    print(
        "velora score: %d scenario%s, controller %s"
        % (len(chosen), "" if len(chosen) == 1 else "s", name),
        flush=True,
    )
    bar = _bar(len(chosen))

    def done(entry: Dict[str, Any]) -> None:
        bar.set_postfix_str(entry["scenario"], refresh=False)
        bar.update(1)

    def failure(scenario: str, text: str) -> None:
        bar.clear()
        sys.stderr.write("%s: %s: %s\n" % (PROG, scenario, text))
        bar.refresh()

    logs_dir = args.logs
    try:
        if logs_dir is None:
            with tempfile.TemporaryDirectory(prefix="velora-score-logs-") as tmp:
                result = run_suite(velora, chosen, name, params, tmp, done, failure)
        else:
            result = run_suite(velora, chosen, name, params, logs_dir, done, failure)
    except ConfigError as e:
        bar.close()
        return error(PROG, str(e))
    except (LogError, OSError) as e:
        bar.close()
        return error(PROG, "cannot write a log: %s" % first_line(e), 1)
    except (RuntimeError, ValueError, TypeError) as e:
        bar.close()
        return error(PROG, "the simulator refused a scenario: %s" % first_line(e), 1)
    bar.close()
    for line in format_table(result):
        print(line)
    if logs_dir is None:
        print("logs: not kept (--logs DIR keeps them, for --verify)")
    else:
        print("logs: %s" % logs_dir)
    if args.output is not None:
        text = json.dumps(result, indent=1, sort_keys=True) + "\n"

        def write(tmp: str) -> None:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)

        try:
            replace_atomically(args.output, write)
        except OSError as e:
            return error(PROG, "cannot write %s: %s" % (args.output, e.strerror or e), 1)
        print("result: %s" % args.output)
    return 0


def _run_verify(result_path: str, logs_dir: str) -> int:
    try:
        result = read_result(result_path)
        if not os.path.isdir(logs_dir):
            raise ScoreError("logs directory does not exist: %s" % logs_dir)
    except ScoreError as e:
        return error(PROG, str(e))
    velora = _velora()
    if velora is None:
        return 1
    bar = _bar(len(result["scores"]))

    def done(name: str) -> None:
        bar.set_postfix_str(name, refresh=False)
        bar.update(1)

    try:
        verify(velora, result, logs_dir, done)
    except Differs as e:
        bar.close()
        where = "scenario %s: " % e.scenario if e.scenario else ""
        return error(PROG, "%s does not verify: %s%s" % (result_path, where, e.why), 1)
    except (ScoreError, ConfigError) as e:
        bar.close()
        return error(PROG, str(e))
    bar.close()
    t = result["total"]
    print(
        "%s: verified: %d scenario%s re-simulated bit for bit, every score confirmed "
        "(total %.2f s, %d of %d finished)"
        % (
            result_path,
            len(result["scores"]),
            "" if len(result["scores"]) == 1 else "s",
            t["time"],
            t["finished"],
            t["scenarios"],
        )
    )
    return 0
