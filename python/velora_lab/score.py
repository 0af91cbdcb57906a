"""A benchmark of fixed scenarios, scored as student-racing events are, with results anyone can
verify by re-simulating the logs.

Suites
    ``time-trial``    one car alone: ``LAPS`` timed laps from a standing start on the bundled
                      tracks and on generated ones (fixed generator seeds: a mid-size, a tight
                      and a fast one), with the ideal sensor (no noise, no wrong colours), with
                      both car models where the track suits them.
    ``head-to-head``  races against the example driver: empty in this version (no racing
                      world yet); its scenarios go in SUITES and score through ``score_run``.
A scenario is data (``Scenario``): a realistic sensor profile is one more ``SENSORS`` entry
and more scenarios, nothing else changes.

Scoring (per scenario)
    time = the sum of the ``LAPS`` lap times (the first from a standing start, as in a
    trackdrive) + ``CONE_PENALTY`` s per cone down (no cone contact is simulated yet: 0).
    A run that does not complete its laps does not finish (DNF), with its reason: "off track"
    (farther than half the width + the off-track margin from the centre line), "timeout"
    (``max_time`` simulated seconds), "non-finite" (the car's state), "controller error".
The total is the sum of the finished scenarios' times; two results compare by finished
scenarios first (more is better), then by total time.

Verification
    The result file holds the velora version, the digest of the scenario set (sha256 of the
    canonical JSON of the scenario definitions, with the contents of every file a run reads),
    every score and the sha256 of every run log. ``verify`` checks the version, the digest
    and each log's digest, re-simulates each log's inputs under the scenario's own rules
    (``runlog.replay``: every true state bit for bit) and recomputes the score from the
    replayed run; the user's controller is never run again, so anyone's result can be checked.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
from types import ModuleType
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ._files import FileTooLarge, NotARegularFile, read_regular_file
from ._version import __version__
from .config import ConfigError, RunConfig, examples_dir
from .controllers import DEFAULT_CONTROLLER, resolve_controller
from .diagnostics import diagnostic_handler
from .driver import DriverConfig
from .offtrack import DEFAULT_MARGIN, OffTrackRule
from .replay import check_logged_config
from .rollout import COMPLETED, NONFINITE, OFF_TRACK, TIMEOUT, ControllerFailure, Termination
from .run import RunResult, drive
from .runlog import LogError, load_log, make_meta, replay, save_log
from .tracks.generate import random_track

FORMAT = "velora-score 1"
LAPS = 2
CONE_PENALTY = 2.0  # s per cone down
MAX_RESULT_BYTES = 16 * 1024 * 1024

# Why a run did not finish.
DNF_REASONS = {
    OFF_TRACK: "off track",
    TIMEOUT: "timeout",
    NONFINITE: "non-finite",
}
CONTROLLER_ERROR = "controller error"

# Sensor profiles: the ideal one sees the true state and every cone's true colour.
SENSORS: Dict[str, Dict[str, float]] = {
    "ideal": {
        "noise_x": 0.0,
        "noise_y": 0.0,
        "noise_phi": 0.0,
        "noise_vx": 0.0,
        "noise_vy": 0.0,
        "noise_r": 0.0,
        "cone_range": 15.0,
        "noise_cone_x": 0.0,
        "noise_cone_y": 0.0,
        "wrong_color_probability": 0.0,
    },
}

# Generated tracks: velora_lab.tracks.generate.random_track's arguments, fixed seeds.
GENERATED: Dict[str, Dict[str, Any]] = {
    "gen101": {"seed": 101, "length": [150.0, 300.0], "width": 3.5, "min_radius": 8.0},
    "gen202-tight": {"seed": 202, "length": [120.0, 180.0], "width": 3.5, "min_radius": 5.0},
    "gen303-fast": {"seed": 303, "length": [350.0, 500.0], "width": 4.0, "min_radius": 20.0},
}


class ScoreError(Exception):
    """Input that cannot be scored or verified (a result file, a scenario name); one line."""


class Scenario:
    """One fixed run: a track (a bundled name or a GENERATED name), a model, a sensor profile,
    the laps, the noise seed and the rules of its end."""

    def __init__(
        self,
        name: str,
        suite: str,
        track: str,
        model: str,
        seed: int,
        sensor: str = "ideal",
        laps: int = LAPS,
        off_track_margin: float = DEFAULT_MARGIN,
    ) -> None:
        self.name = name
        self.suite = suite
        self.track = track
        self.model = model
        self.seed = seed
        self.sensor = sensor
        self.laps = laps
        self.max_time = 120.0 * laps + 10.0  # as velora drive gives a run
        self.off_track_margin = off_track_margin

    def files(self) -> Dict[str, str]:
        """The contents of the four files the run reads."""
        ex = examples_dir()

        def read(path: str) -> str:
            with open(path, "rb") as f:
                return f.read().decode("utf-8")

        if self.track in GENERATED:
            g = GENERATED[self.track]
            data = random_track(
                int(g["seed"]), (g["length"][0], g["length"][1]), g["width"], g["min_radius"]
            )
            track = json.dumps(data, separators=(",", ":")) + "\n"
        else:
            track = read(os.path.join(ex, "tracks", self.track + ".json"))
        return {
            "simulation": read(os.path.join(ex, "simulation.json")),
            "model": read(os.path.join(ex, self.model + ".json")),
            "track": track,
            "sensor": json.dumps(SENSORS[self.sensor], indent=2, sort_keys=True) + "\n",
        }

    def definition(self, files: Dict[str, str]) -> Dict[str, Any]:
        d: Dict[str, Any] = {
            "name": self.name,
            "suite": self.suite,
            "track": self.track,
            "generated": GENERATED.get(self.track),
            "model": self.model,
            "sensor": self.sensor,
            "seed": self.seed,
            "laps": self.laps,
            "max_time": self.max_time,
            "off_track_margin": self.off_track_margin,
            "cone_penalty": CONE_PENALTY,
            "files": files,
        }
        return d

    def materialise(self, files: Dict[str, str]) -> RunConfig:
        """The run of the scenario's files, held in memory and checked as for any run (named
        after the track, model and sensor, as a log records them)."""
        names = {
            "simulation": "simulation.json",
            "model": self.model + ".json",
            "track": self.track + ".json",
            "sensor": "sensor-%s.json" % self.sensor,
        }
        return RunConfig.from_texts(names, files)


def _time_trials() -> List[Scenario]:
    found = []
    seed = 1000
    for track, models in (
        ("circuit", ("bicycle", "four_wheel")),
        ("oval", ("bicycle", "four_wheel")),
        ("gen101", ("bicycle", "four_wheel")),
        ("gen202-tight", ("bicycle",)),
        ("gen303-fast", ("bicycle",)),
    ):
        for model in models:
            seed += 1
            found.append(Scenario("tt-%s-%s" % (track, model), "time-trial", track, model, seed))
    return found


SUITES: Dict[str, List[Scenario]] = {
    "time-trial": _time_trials(),
    # Races against the example driver need the racing world: none in this version.
    "head-to-head": [],
}
SUITE_NAMES = ("time-trial", "head-to-head", "all")


def scenarios(suite: str = "all", names: Optional[Sequence[str]] = None) -> List[Scenario]:
    """The scenarios of ``suite`` (``all``: every suite), or those of them named in ``names``;
    ScoreError for a name that is not one."""
    if suite not in SUITE_NAMES:
        raise ScoreError("unknown suite %r: give one of %s" % (suite, ", ".join(SUITE_NAMES)))
    pool = [s for k, v in SUITES.items() if suite in (k, "all") for s in v]
    if names is None:
        return pool
    by_name = {s.name: s for s in pool}
    chosen = []
    for n in names:
        if n not in by_name:
            raise ScoreError(
                "no scenario %r in the %s suite (there are: %s)"
                % (n, suite, ", ".join(by_name) or "none")
            )
        if by_name[n] not in chosen:
            chosen.append(by_name[n])
    return chosen


def canonical(value: Any) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def suite_digest(chosen: Sequence[Scenario], files: Sequence[Dict[str, str]]) -> str:
    """sha256 of the canonical JSON of the scenarios' definitions, files included."""
    defs = [s.definition(f) for s, f in zip(chosen, files)]
    return hashlib.sha256(canonical(defs)).hexdigest()


def file_digest(path: str) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def score_run(
    scenario: Scenario, status: str, lap_times: Sequence[float], steps: int, failed: bool
) -> Dict[str, Any]:
    """The score of a run from how it ended: its entry in the result file (without the log)."""
    laps = [float(t) for t in lap_times][: scenario.laps]
    cones = 0  # no cone contact is simulated yet
    finished = not failed and status == COMPLETED and len(laps) == scenario.laps
    reason: Optional[str] = None
    if not finished:
        reason = CONTROLLER_ERROR if failed else DNF_REASONS.get(status, status or "stopped")
    return {
        "scenario": scenario.name,
        "finished": finished,
        "reason": reason,
        "laps": laps,
        "cones": cones,
        "time": (math.fsum(laps) + CONE_PENALTY * cones) if finished else None,
        "steps": int(steps),
    }


def total(entries: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    times = [e["time"] for e in entries if e["finished"]]
    return {"finished": len(times), "scenarios": len(entries), "time": math.fsum(times)}


class ControllerRefused(ConfigError):
    """The controller's factory raised for one scenario's car (a policy trained for another
    model, say): that scenario is a did-not-finish, the others still run."""


def make_controller(
    name: str, params: Dict[str, Any], cfg: RunConfig
) -> Tuple[Optional[Any], Optional[DriverConfig]]:
    """The controller of one scenario (None and the driver's settings for the example
    driver); ConfigError in one line, ControllerRefused when the factory raised."""
    if name == DEFAULT_CONTROLLER:
        try:
            return None, DriverConfig(**params)
        except (TypeError, ValueError) as e:
            raise ConfigError(
                "controller parameter: %s (the example driver takes: %s)"
                % (str(e).splitlines()[0], ", ".join(sorted(vars(DriverConfig()))))
            ) from None
    factory = resolve_controller(name)
    try:
        made = factory(dict(cfg.model), float(cfg.simulation["Ts"]), **params)
    except Exception as e:
        raise ControllerRefused(
            "controller %s cannot be made: %s: %s"
            % (name, type(e).__name__, str(e).splitlines()[0] if str(e) else "")
        ) from None
    if not callable(getattr(made, "step", None)):
        raise ConfigError(
            "controller %s gave an object without step(path, cones, observed, u)" % name
        )
    return made, None


def _ignore(line: str) -> None:
    """The simulator's diagnostic lines are not the score's business."""


def run_suite(
    velora: ModuleType,
    chosen: Sequence[Scenario],
    controller: str,
    params: Dict[str, Any],
    logs_dir: str,
    on_done: Optional[Callable[[Dict[str, Any]], object]] = None,
    on_failure: Optional[Callable[[str, str], object]] = None,
) -> Dict[str, Any]:
    """Drive every scenario, write its log into ``logs_dir`` (``NAME.npz``) and return the
    result (see the module). ``on_done(entry)`` follows each scenario; ``on_failure(name,
    text)`` says what the controller raised (not part of the result: verifying it would mean
    running the controller's code again). A controller made for no scenario's car is a
    ConfigError before anything runs; one refused by some is their did-not-finish."""
    files = [s.files() for s in chosen]
    cfgs = [s.materialise(texts) for s, texts in zip(chosen, files)]
    made_for: List[Any] = []
    for cfg in cfgs:
        try:
            made_for.append(make_controller(controller, params, cfg))
        except ControllerRefused as e:
            made_for.append(e)
    if made_for and all(isinstance(m, ControllerRefused) for m in made_for):
        raise made_for[0]
    entries = []
    for scenario, cfg, made_or_refused in zip(chosen, cfgs, made_for):
        res = RunResult()
        failed = isinstance(made_or_refused, ControllerRefused)
        if failed:
            if on_failure is not None:
                on_failure(scenario.name, str(made_or_refused))
        else:
            made, driver_config = made_or_refused
            with diagnostic_handler(_ignore):
                try:
                    drive(
                        velora,
                        cfg,
                        laps=scenario.laps,
                        seed=scenario.seed,
                        driver_config=driver_config,
                        max_sim_time=scenario.max_time,
                        result=res,
                        controller=made,
                        off_track_margin=scenario.off_track_margin,
                    )
                except ControllerFailure as e:
                    failed = True
                    if on_failure is not None:
                        on_failure(scenario.name, "the controller %s %s" % (controller, e))
        entry = score_run(scenario, res.status, res.lap_times, res.steps, failed)
        entry["log"] = None
        entry["log_sha256"] = None
        if len(res.log):
            path = os.path.join(logs_dir, scenario.name + ".npz")
            meta = make_meta(
                cfg,
                scenario.seed,
                res.lap_times,
                scenario.laps,
                res.status == COMPLETED,
                res.status == OFF_TRACK,
                False,
                controller,
                params,
            )
            save_log(path, res.log.arrays(), meta)
            entry["log"] = os.path.basename(path)
            entry["log_sha256"] = file_digest(path)
        entries.append(entry)
        if on_done is not None:
            on_done(entry)
    return {
        "format": FORMAT,
        "version": __version__,
        "controller": controller,
        "controller_params": params,
        "scenarios_sha256": suite_digest(chosen, files),
        "scores": entries,
        "total": total(entries),
    }


def format_table(result: Dict[str, Any]) -> List[str]:
    """The per-scenario table and the total, as printed."""
    head = "%-26s %9s %9s %5s %10s  %s" % ("scenario", "lap 1", "lap 2", "cones", "time", "")
    lines = [head, "-" * len(head)]
    for e in result["scores"]:
        laps = ["%9.2f" % t for t in e["laps"]] + ["%9s" % "-"] * 2
        lines.append(
            "%-26s %s %s %5d %10s  %s"
            % (
                e["scenario"],
                laps[0],
                laps[1],
                e["cones"],
                "%.2f" % e["time"] if e["finished"] else "DNF",
                "" if e["finished"] else e["reason"],
            )
        )
    t = result["total"]
    lines.append("-" * len(head))
    lines.append(
        "total: %.2f s over %d of %d scenarios finished"
        % (t["time"], t["finished"], t["scenarios"])
    )
    return [ln.rstrip() for ln in lines]


# --- verification ---------------------------------------------------------------------------

_LOG_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*\.npz$")
_HEX = re.compile(r"^[0-9a-f]{64}$")


class Differs(Exception):
    """A result that does not hold: the scenario (or "" for the whole result) and why."""

    def __init__(self, scenario: str, why: str) -> None:
        super().__init__(why)
        self.scenario = scenario
        self.why = why


def read_result(path: str) -> Dict[str, Any]:
    """A result file's JSON, its shape checked; ScoreError in one line."""
    try:
        raw = read_regular_file(path, MAX_RESULT_BYTES)
        data = json.loads(raw.decode("utf-8"))
    except FileNotFoundError:
        raise ScoreError("result file not found: %s" % path) from None
    except IsADirectoryError:
        raise ScoreError("result file is a directory: %s" % path) from None
    except (NotARegularFile, FileTooLarge) as e:
        raise ScoreError("result file %s: %s" % (path, e.strerror)) from None
    except OSError as e:
        raise ScoreError("cannot read result file %s: %s" % (path, e.strerror or e)) from None
    except (ValueError, UnicodeDecodeError, RecursionError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise ScoreError("result file %s is not valid JSON: %s" % (path, msg)) from None
    if not isinstance(data, dict) or data.get("format") != FORMAT:
        raise ScoreError("%s is not a velora score result (format %s)" % (path, _short(_get(data))))
    want = {
        "version": str,
        "controller": str,
        "controller_params": dict,
        "scenarios_sha256": str,
        "scores": list,
        "total": dict,
    }
    for k, t in want.items():
        if not isinstance(data.get(k), t):
            raise ScoreError("%s: %s is missing or not a %s" % (path, k, t.__name__))
    names = []
    for i, entry in enumerate(data["scores"]):
        if not isinstance(entry, dict) or not isinstance(entry.get("scenario"), str):
            raise ScoreError("%s: scores[%d] is not a scenario's score" % (path, i))
        log = entry.get("log")
        if log is not None and not (isinstance(log, str) and _LOG_NAME.match(log)):
            raise ScoreError("%s: scores[%d].log is not a log file name" % (path, i))
        digest = entry.get("log_sha256")
        if log is not None and not (isinstance(digest, str) and _HEX.match(digest)):
            raise ScoreError("%s: scores[%d].log_sha256 is not a sha256 digest" % (path, i))
        names.append(entry["scenario"])
    if len(set(names)) != len(names):
        raise ScoreError("%s: a scenario is scored twice" % path)
    return data


def _get(data: Any) -> Any:
    return data.get("format") if isinstance(data, dict) else type(data).__name__


def verify(
    velora: ModuleType,
    result: Dict[str, Any],
    logs_dir: str,
    on_done: Optional[Callable[[str], object]] = None,
) -> None:
    """Confirm ``result`` (read by read_result) from the logs in ``logs_dir``; Differs names
    the first scenario (or "" for the whole result) that does not hold."""
    if result["version"] != __version__:
        raise Differs(
            "", "the result was made by velora %s, this is %s" % (result["version"], __version__)
        )
    pool = {s.name: s for s in scenarios("all")}
    chosen = []
    for e in result["scores"]:
        if e["scenario"] not in pool:
            raise Differs(e["scenario"], "not a scenario of velora %s" % __version__)
        chosen.append(pool[e["scenario"]])
    files = [s.files() for s in chosen]
    if suite_digest(chosen, files) != result["scenarios_sha256"]:
        raise Differs("", "the scenario set's digest differs from this version's scenarios")
    entries = []
    for scenario, texts, claimed in zip(chosen, files, result["scores"]):
        cfg = scenario.materialise(texts)
        entry = _rescore(velora, scenario, texts, cfg, claimed, result, logs_dir)
        if canonical(entry) != canonical(claimed):
            field = next(
                (k for k in sorted(set(entry) | set(claimed)) if entry.get(k) != claimed.get(k)),
                "score",
            )
            raise Differs(
                scenario.name,
                "%s: the result says %s, the replayed run gives %s"
                % (field, _short(claimed.get(field)), _short(entry.get(field))),
            )
        entries.append(entry)
        if on_done is not None:
            on_done(scenario.name)
    if canonical(total(entries)) != canonical(result["total"]):
        raise Differs("", "the total differs from the sum of the scores")


def _short(v: Any) -> str:
    text = json.dumps(v)
    return text if len(text) <= 60 else text[:57] + "..."


def _rescore(
    velora: ModuleType,
    scenario: Scenario,
    texts: Dict[str, str],
    cfg: RunConfig,
    claimed: Dict[str, Any],
    result: Dict[str, Any],
    logs_dir: str,
) -> Dict[str, Any]:
    name = scenario.name
    if claimed.get("log") is None:
        # Only a controller that failed before its first step leaves no log.
        entry = score_run(scenario, TIMEOUT, [], 0, True)
        entry["log"] = entry["log_sha256"] = None
        return entry
    path = os.path.join(logs_dir, claimed["log"])
    if not os.path.isfile(path):
        raise Differs(name, "its log %s is missing" % path)
    try:
        entry_log = {"log": claimed["log"], "log_sha256": file_digest(path)}
    except OSError as e:
        raise ScoreError("cannot read %s: %s" % (path, e.strerror or e)) from None
    if entry_log["log_sha256"] != claimed["log_sha256"]:
        raise Differs(name, "its log %s is not the one the result was made with" % path)
    try:
        log = load_log(path)
        check_logged_config(log, path)
    except LogError as e:
        raise Differs(name, str(e)) from None
    for which, text in texts.items():
        if log.config_text(which) != text:
            raise Differs(name, "the log's %s file is not the scenario's" % which)
    named = log.controller()
    if log.meta["seed"] != scenario.seed or named != (
        result["controller"],
        result["controller_params"],
    ):
        raise Differs(name, "the log's seed or controller is not the result's")
    out = RunResult()
    failed = False
    termination = Termination(
        int(math.ceil(scenario.max_time / float(cfg.simulation["Ts"]))),
        OffTrackRule(cfg.half_width, scenario.off_track_margin),
        scenario.laps,
    )
    with diagnostic_handler(_ignore):
        try:
            mismatch, _ = replay(log, termination=termination, out=out)
        except ControllerFailure as e:
            # The logged inputs ran out where the run ended and no rule ended it: the
            # controller failed there.
            if not (isinstance(e.error, IndexError) and e.step == log.steps):
                raise Differs(name, "the replay failed: %s" % e) from None
            mismatch, failed = None, True
    if mismatch is not None:
        raise Differs(
            name,
            "step %d of its log differs from the re-simulation (%s)"
            % (mismatch.step, mismatch.field),
        )
    if out.steps != log.steps:
        raise Differs(name, "the run ended after %d of the log's %d steps" % (out.steps, log.steps))
    if [float(t) for t in log.lap_times] != [float(t) for t in out.lap_times]:
        raise Differs(name, "the lap times its log records are not those of the replayed run")
    entry = score_run(scenario, out.status, out.lap_times, out.steps, failed)
    entry.update(entry_log)
    return entry


__all__ = [
    "CONE_PENALTY",
    "Differs",
    "GENERATED",
    "LAPS",
    "SENSORS",
    "SUITES",
    "Scenario",
    "ScoreError",
    "format_table",
    "read_result",
    "run_suite",
    "scenarios",
    "score_run",
    "suite_digest",
    "total",
    "verify",
]
