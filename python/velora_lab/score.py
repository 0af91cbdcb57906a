"""A benchmark of fixed scenarios, scored as student-racing events are, with results anyone can
verify by re-simulating the logs.

Suites
    ``time-trial``    one car alone: ``LAPS`` timed laps from a standing start on the bundled
                      tracks and on generated ones (fixed generator seeds: a mid-size, a tight
                      and a fast one), with the ideal sensor (no noise, no wrong colours), with
                      both car models where the track suits them; and on a subset of them with
                      a realistic sensor: the bundled state noise (``SENSORS["noisy"]``) and the
                      ``REALISTIC`` perception profile of ``velora_lab.realism``.
    ``head-to-head``  races (``RaceScenario``) of the controller's car against example drivers:
                      ``LAPS`` laps from a fixed grid slot, contacts ``impulse``, cones knocked
                      down counted; the opponents drive with the settings of the bundled field
                      (``velora_lab.racing``).
A scenario is data (``Scenario``, ``RaceScenario``): one more profile, track or grid is one
more entry, nothing else changes.

Scoring (per scenario)
    time = the sum of the ``LAPS`` lap times (the first from a standing start, as in a
    trackdrive; in a race, from the grid: the race's own finishing time) + ``CONE_PENALTY`` s
    per cone down (a time trial simulates no cone contact: 0). A run that does not complete
    its laps does not finish (DNF), with its reason: "off track" (farther than half the width
    + the off-track margin from the centre line), "timeout" (``max_time`` simulated seconds;
    in a race the race's "time limit"), "non-finite" (the car's state), "frozen" (a race's
    contact with contacts ``freeze``), "controller error". A race also records the car's
    finishing position (the race's scoring table: finishers by time, then the others; none
    when its controller failed and the race stopped) and its contacts with other cars.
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

import numpy as np

from ._files import FileTooLarge, NotARegularFile, read_regular_file
from ._version import __version__
from .config import ConfigError, RunConfig, examples_dir
from .controllers import DEFAULT_CONTROLLER, resolve_controller
from .diagnostics import diagnostic_handler
from .driver import CarParams, Driver, DriverConfig
from .offtrack import DEFAULT_MARGIN, OffTrackRule
from .racelog import RaceLog, load_race_log, save_race_log
from .racing import RaceRecord, drive_race, race_driver_settings, race_inputs
from .realism import read_sensor
from .replay import check_logged_config
from .rollout import COMPLETED, NONFINITE, OFF_TRACK, TIMEOUT, ControllerFailure, Termination
from .run import RunResult, drive
from .runlog import LogError, load_log, make_meta, replay, save_log
from .tracks.generate import random_track

try:
    from . import race as _race
except ImportError:  # not built: the scores of a result file still read (and say what is missing)
    _race = None  # type: ignore[assignment]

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
    # The bundled sensor's (examples/sensor.json): the state estimate of a real car is noisy.
    "noisy": {
        "noise_x": 0.03,
        "noise_y": 0.03,
        "noise_phi": 0.005,
        "noise_vx": 0.05,
        "noise_vy": 0.03,
        "noise_r": 0.01,
        "cone_range": 15.0,
        "noise_cone_x": 0.05,
        "noise_cone_y": 0.05,
        "wrong_color_probability": 0.02,
    },
}
# The perception profile of the realistic time trials (examples/sensors/): a camera, the
# sensor most cars carry, with its misses, confused colours, false cones and latency.
REALISTIC = "camera"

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
        profile: Optional[str] = None,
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
        # A bundled perception profile of velora_lab.realism, or None: the core's sensor.
        self.profile = profile

    def files(self) -> Dict[str, str]:
        """The contents of the four files the run reads (and of its perception profile's)."""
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
        found = {
            "simulation": read(os.path.join(ex, "simulation.json")),
            "model": read(os.path.join(ex, self.model + ".json")),
            "track": track,
            "sensor": json.dumps(SENSORS[self.sensor], indent=2, sort_keys=True) + "\n",
        }
        if self.profile is not None:
            found["sensor_profile"] = read(os.path.join(ex, "sensors", self.profile + ".json"))
        return found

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
        # Only where there is one: the ideal scenarios' definitions (and digests) stay as
        # earlier results recorded them.
        if self.profile is not None:
            d["sensor_profile"] = self.profile
        return d

    def profile_content(self, files: Dict[str, str]) -> Optional[Dict[str, Any]]:
        """The perception profile of the scenario's files, every key (None: no profile)."""
        if self.profile is None:
            return None
        return read_sensor(json.loads(files["sensor_profile"]))

    def materialise(self, files: Dict[str, str]) -> RunConfig:
        """The run of the scenario's files, held in memory and checked as for any run (named
        after the track, model and sensor, as a log records them)."""
        names = {
            "simulation": "simulation.json",
            "model": self.model + ".json",
            "track": self.track + ".json",
            "sensor": "sensor-%s.json" % self.sensor,
        }
        return RunConfig.from_texts(names, {k: files[k] for k in names})


# The settings of a race scenario besides its track, cars, laps and seed (velora_lab.Race's
# keywords), given explicitly: a changed default of the race changes the digest.
RACE_SETTINGS: Dict[str, Any] = {
    "contacts": "impulse",
    "grid": "grid",
    "rolling_speed": 0.0,
    "opponents": 3,
    "opponent_range": 50.0,
    "opponent_noise": 0.0,
    "cone_contact": True,
    "restitution": 0.2,
    "friction": 0.4,
}


class RaceScenario(Scenario):
    """A race of the controller's car against example drivers: ``drivers`` holds one entry per
    car of the grid (car 0 on pole), the example driver's settings (DriverConfig keywords) or
    None for the controller's car."""

    def __init__(
        self,
        name: str,
        track: str,
        seed: int,
        drivers: Sequence[Optional[Dict[str, float]]],
        model: str = "bicycle",
        laps: int = LAPS,
    ) -> None:
        super().__init__(name, "head-to-head", track, model, seed, "ideal", laps)
        self.drivers = [None if d is None else dict(d) for d in drivers]
        self.cars = len(self.drivers)
        self.controller_car = self.drivers.index(None)
        self.max_time = 120.0 * laps  # the race's time limit, as velora race gives a race

    def definition(self, files: Dict[str, str]) -> Dict[str, Any]:
        d = super().definition(files)
        d.update(
            cars=self.cars,
            controller_car=self.controller_car,
            drivers=self.drivers,
            race=RACE_SETTINGS,
        )
        return d

    def options(self, files: Dict[str, str]) -> Dict[str, Any]:
        """velora_lab.Race's keywords of the race, as its log records them (the track by its
        name: the log holds its contents beside)."""
        options = dict(RACE_SETTINGS)
        options.update(
            track=self.track,
            cars=[json.loads(files["model"])] * self.cars,
            laps=self.laps,
            time_limit=self.max_time,
            seed=self.seed,
            simulation=json.loads(files["simulation"]),
            sensor=json.loads(files["sensor"]),
            off_track_margin=self.off_track_margin,
        )
        return options

    def race(self, files: Dict[str, str]) -> Any:
        """The race, reset and ready to start (one thread: a handful of cars)."""
        if _race is None:
            raise ConfigError("races need the compiled velora_lab._native; run `pip install .`")
        options = dict(self.options(files), track=json.loads(files["track"]))
        made = _race.Race(threads=1, **options)
        made.reset(seed=self.seed)
        return made

    def opponents(self, cfg: RunConfig) -> List[Optional[Driver]]:
        """Fresh example drivers for the other cars (None in the controller's slot)."""
        car = CarParams(dict(cfg.model))
        Ts = float(cfg.simulation["Ts"])
        return [None if d is None else Driver(car, Ts, DriverConfig(**d)) for d in self.drivers]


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


def _realistic_trials() -> List[Scenario]:
    found = []
    seed = 1100
    for track, model in (
        ("circuit", "bicycle"),
        ("oval", "four_wheel"),
        ("gen202-tight", "bicycle"),
    ):
        seed += 1
        found.append(
            Scenario(
                "tt-%s-%s-%s" % (track, model, REALISTIC),
                "time-trial",
                track,
                model,
                seed,
                sensor="noisy",
                profile=REALISTIC,
            )
        )
    return found


def _head_to_head() -> List[RaceScenario]:
    """One on one from the back against the example driver on pole; on pole ahead of the
    bundled four-car field (the controller's car in place of its fastest); and from the back
    of that field, behind its slower cars, on the fast generated track."""
    field: List[Optional[Dict[str, float]]] = list(race_driver_settings(4)[:3])
    return [
        RaceScenario("h2h-circuit-2", "circuit", 2001, [{}, None]),
        RaceScenario("h2h-circuit-4", "circuit", 2002, [None] + field),
        RaceScenario("h2h-gen303-fast-4", "gen303-fast", 2003, field + [None]),
    ]


SUITES: Dict[str, List[Scenario]] = {
    "time-trial": _time_trials() + _realistic_trials(),
    "head-to-head": list(_head_to_head()),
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


def score_race(scenario: RaceScenario, race: Any, steps: int, failed: bool) -> Dict[str, Any]:
    """The score of the controller's car of ``race`` (driven to its end, or stopped where the
    controller failed): its entry in the result file (without the log)."""
    k = scenario.controller_car
    row = next(r for r in race.scores() if int(r["car"]) == k)
    record = race.cars()[k]
    finished = not failed and bool(row["finished"])
    reason: Optional[str] = None
    if not finished:
        reason = CONTROLLER_ERROR if failed else str(row["reason"] or "stopped")
    return {
        "scenario": scenario.name,
        "finished": finished,
        "reason": reason,
        "laps": [float(t) for t in record["lap_times"]][: scenario.laps],
        "cones": int(row["cones"]),
        "time": float(row["total"]) if finished else None,
        "steps": int(steps),
        "position": None if failed else int(row["place"]),
        "cars": scenario.cars,
        "contacts": int(record["contacts"]),
    }


def _no_run(scenario: Scenario) -> Dict[str, Any]:
    """The score of a scenario whose controller failed before its first step: no log."""
    if isinstance(scenario, RaceScenario):
        entry: Dict[str, Any] = {
            "scenario": scenario.name,
            "finished": False,
            "reason": CONTROLLER_ERROR,
            "laps": [],
            "cones": 0,
            "time": None,
            "steps": 0,
            "position": None,
            "cars": scenario.cars,
            "contacts": 0,
        }
    else:
        entry = score_run(scenario, TIMEOUT, [], 0, True)
    entry["log"] = entry["log_sha256"] = None
    return entry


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


_INPUT_FIELDS = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")


class _Guarded:
    """The controller's car in a race: what its controller raises, or an input that is no
    number, is a ControllerFailure at that step (the drivers around it are ours)."""

    def __init__(self, controller: Any) -> None:
        self.controller = controller
        self.steps = 0

    def _checked(self, call: Callable[..., object], *args: Any) -> None:
        u = args[-1]
        try:
            call(*args)
            for f in _INPUT_FIELDS:
                setattr(u, f, float(getattr(u, f)))
        except Exception as e:
            raise ControllerFailure(e, self.steps) from None
        self.steps += 1

    def step(self, path: Any, cones: Any, observed: Any, u: Any) -> None:
        self._checked(self.controller.step, path, cones, observed, u)


class _GuardedRacer(_Guarded):
    """A controller that sees the other cars (``step_race``)."""

    def step_race(self, path: Any, observed: Any, opponents: Any, mask: Any, u: Any) -> None:
        self._checked(self.controller.step_race, path, observed, opponents, mask, u)


class _Idle:
    """A stand-in for the controller's car where only the other cars' inputs are wanted."""

    def step(self, path: Any, cones: Any, observed: Any, u: Any) -> None:
        pass


def _controllers(scenario: RaceScenario, cfg: RunConfig, own: Any) -> List[Any]:
    return [own if d is None else d for d in scenario.opponents(cfg)]


def _run_race(
    scenario: RaceScenario,
    texts: Dict[str, str],
    cfg: RunConfig,
    made: Any,
    driver_config: Optional[DriverConfig],
    controller: str,
    params: Dict[str, Any],
    logs_dir: str,
    on_failure: Optional[Callable[[str, str], object]],
) -> Dict[str, Any]:
    """Race the scenario with the controller's car driven by ``made`` (None: the example
    driver with ``driver_config``), write the race log, and score it."""
    if made is None:
        own: Any = Driver(CarParams(dict(cfg.model)), float(cfg.simulation["Ts"]), driver_config)
    else:
        own = _GuardedRacer(made) if callable(getattr(made, "step_race", None)) else _Guarded(made)
    race = scenario.race(texts)
    record = RaceRecord(scenario.cars)
    failed = False
    with diagnostic_handler(_ignore):
        try:
            drive_race(race, _controllers(scenario, cfg, own), record=record)
        except ControllerFailure as e:
            failed = True
            if on_failure is not None:
                on_failure(scenario.name, "the controller %s %s" % (controller, e))
    if not len(record):
        return _no_run(scenario)
    entry = score_race(scenario, race, len(record), failed)
    path = os.path.join(logs_dir, scenario.name + ".npz")
    names = [DEFAULT_CONTROLLER if d is not None else controller for d in scenario.drivers]
    meta = {
        "scenario": scenario.name,
        "options": scenario.options(texts),
        "track_name": scenario.track,
        "config_track": texts["track"],
        "controllers": names,
        "controller_params": params,
        "driver_settings": scenario.drivers,
        "controller_car": scenario.controller_car,
        "standings": [_plain(r) for r in sorted(race.standings(), key=lambda r: int(r["car"]))],
        "interrupted": False,
    }
    save_race_log(path, record.arrays(), meta)
    entry["log"] = os.path.basename(path)
    entry["log_sha256"] = file_digest(path)
    return entry


def _plain(row: Dict[str, Any]) -> Dict[str, Any]:
    """A standings row as JSON data."""
    return {
        k: [float(x) for x in v] if isinstance(v, (list, tuple)) else v
        for k, v in row.items()
        if isinstance(v, (int, float, str, list, tuple, type(None)))
    }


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
    for scenario, texts, cfg, made_or_refused in zip(chosen, files, cfgs, made_for):
        if isinstance(made_or_refused, ControllerRefused):
            if on_failure is not None:
                on_failure(scenario.name, str(made_or_refused))
            entries.append(_no_run(scenario))
            if on_done is not None:
                on_done(entries[-1])
            continue
        made, driver_config = made_or_refused
        if isinstance(scenario, RaceScenario):
            entries.append(
                _run_race(
                    scenario,
                    texts,
                    cfg,
                    made,
                    driver_config,
                    controller,
                    params,
                    logs_dir,
                    on_failure,
                )
            )
            if on_done is not None:
                on_done(entries[-1])
            continue
        res = RunResult()
        failed = False
        profile = scenario.profile_content(texts)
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
                    sensor_profile=profile,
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
                sensor_profile=profile,
            )
            if scenario.profile is not None:
                meta["sensor_profile_name"] = scenario.profile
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
    head = "%-30s %9s %9s %5s %10s  %s" % ("scenario", "lap 1", "lap 2", "cones", "time", "")
    lines = [head, "-" * len(head)]
    for e in result["scores"]:
        laps = ["%9.2f" % t for t in e["laps"]] + ["%9s" % "-"] * 2
        notes = [] if e["finished"] else [str(e["reason"])]
        if "cars" in e:  # a race: where the car finished, and its contacts
            if e.get("position") is not None:
                notes.append("position %d of %d" % (e["position"], e["cars"]))
            notes.append("%d contact%s" % (e["contacts"], "" if e["contacts"] == 1 else "s"))
        lines.append(
            "%-30s %s %s %5d %10s  %s"
            % (
                e["scenario"],
                laps[0],
                laps[1],
                e["cones"],
                "%.2f" % e["time"] if e["finished"] else "DNF",
                ", ".join(notes),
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
        return _no_run(scenario)
    path = os.path.join(logs_dir, claimed["log"])
    if not os.path.isfile(path):
        raise Differs(name, "its log %s is missing" % path)
    try:
        entry_log = {"log": claimed["log"], "log_sha256": file_digest(path)}
    except OSError as e:
        raise ScoreError("cannot read %s: %s" % (path, e.strerror or e)) from None
    if entry_log["log_sha256"] != claimed["log_sha256"]:
        raise Differs(name, "its log %s is not the one the result was made with" % path)
    if isinstance(scenario, RaceScenario):
        try:
            race_log = load_race_log(path)
        except LogError as e:
            raise Differs(name, str(e)) from None
        entry = _rerace(scenario, texts, cfg, race_log, result)
        entry.update(entry_log)
        return entry
    try:
        log = load_log(path)
        check_logged_config(log, path)
    except LogError as e:
        raise Differs(name, str(e)) from None
    for which in ("simulation", "model", "track", "sensor"):
        if log.config_text(which) != texts[which]:
            raise Differs(name, "the log's %s file is not the scenario's" % which)
    profile = scenario.profile_content(texts)
    logged = log.meta.get("sensor_profile")
    if (profile is None) != (logged is None) or (
        profile is not None and logged != json.dumps(profile, sort_keys=True)
    ):
        raise Differs(name, "the log's sensor profile is not the scenario's")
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


def _rerace(
    scenario: RaceScenario,
    texts: Dict[str, str],
    cfg: RunConfig,
    log: RaceLog,
    result: Dict[str, Any],
) -> Dict[str, Any]:
    """The race of ``scenario`` raced again with the controller's logged inputs and fresh
    example drivers for the other cars; its score, or Differs at the first thing that is not
    the log's."""
    name = scenario.name
    meta = log.meta
    if (
        meta.get("scenario") != name
        or canonical(meta.get("options")) != canonical(scenario.options(texts))
        or meta.get("config_track") != texts["track"]
        or log.cars != scenario.cars
    ):
        raise Differs(name, "the log's race is not the scenario's")
    names = [
        DEFAULT_CONTROLLER if d is not None else result["controller"] for d in scenario.drivers
    ]
    if meta.get("controllers") != names or meta.get("controller_params") != result.get(
        "controller_params"
    ):
        raise Differs(name, "the log's seed or controller is not the result's")
    a = log.arrays
    k_own = scenario.controller_car
    with diagnostic_handler(_ignore):
        race = scenario.race(texts)
        drivers = _controllers(scenario, cfg, _Idle())
        contacts: List[List[float]] = []
        obs = race.observe()
        for k in range(log.steps):
            if race.done:
                raise Differs(
                    name, "the race ended after %d of the log's %d steps" % (k, log.steps)
                )
            if float(race.time) != float(a["time"][k]):
                raise Differs(name, "step %d of its log is not at the race's time" % k)
            logged = np.ascontiguousarray(a["input"][k], dtype=np.float64)
            theirs = race_inputs(drivers, obs)
            for i in range(scenario.cars):
                if i != k_own and _bits(theirs[i]) != _bits(logged[i]):
                    raise Differs(
                        name,
                        "step %d: car %d's logged inputs are not the example driver's" % (k, i),
                    )
            obs = race.step(logged)
            for key, got in (("state", race.states()), ("observed", obs["states"])):
                if _bits(np.asarray(got, dtype=np.float64)) != _bits(a[key][k]):
                    raise Differs(
                        name,
                        "step %d of its log differs from the re-simulation (%s)" % (k, key),
                    )
            places = [int(r["position"]) for r in sorted(race.standings(), key=_car)]
            if places != [int(p) for p in a["position"][k]]:
                raise Differs(
                    name, "step %d of its log differs from the re-simulation (position)" % k
                )
            for c in race.last_contacts():
                contacts.append(
                    [float(c["time"]), float(c["a"]), float(c["b"]), float(c["x"]), float(c["y"])]
                )
    if _bits(np.array(contacts, dtype=np.float64).reshape(-1, 5)) != _bits(a["contacts"]):
        raise Differs(name, "the contacts its log records are not those of the replayed race")
    # A log that stops before the race's end is where the controller failed.
    return score_race(scenario, race, log.steps, not race.done)


def _car(row: Dict[str, Any]) -> int:
    return int(row["car"])


def _bits(a: Any) -> bytes:
    """The exact bits of an array of floats (NaN included)."""
    return np.ascontiguousarray(a, dtype=np.float64).tobytes()


__all__ = [
    "CONE_PENALTY",
    "Differs",
    "GENERATED",
    "LAPS",
    "RACE_SETTINGS",
    "REALISTIC",
    "RaceScenario",
    "SENSORS",
    "SUITES",
    "Scenario",
    "ScoreError",
    "format_table",
    "read_result",
    "run_suite",
    "scenarios",
    "score_race",
    "score_run",
    "suite_digest",
    "total",
    "verify",
]
