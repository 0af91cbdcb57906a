"""The closed loop: the simulator, the driver and the lap bookkeeping of a run."""

from __future__ import annotations

import json
import math
import random
import time
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence

from .config import SEED_MAX, SEED_MIN, RunConfig
from .driver import CarParams, Driver, DriverConfig
from .offtrack import DEFAULT_MARGIN, OffTrackRule
from .realism import Layer, Profile
from .rollout import (
    COMPLETED,
    OFF_TRACK,
    ControllerFailure,
    ControllerPolicy,
    DriverPolicy,
    Outcome,
    RealismPolicy,
    Recorder,
    Termination,
    nonfinite_field,
    rollout,
)
from .runlog import StepLog

try:
    from . import _native
except ImportError:  # not built: the package still imports (and says so when a run starts)
    _native = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from velora import Input, Simulator

__all__ = ["ControllerFailure", "RunResult", "draw_seed", "drive", "nonfinite_field"]


class RunResult(Outcome):
    """What a run produced: lap times and the trace of the true state, for the supervisor.
    ``nonfinite``: stopped because the true state holds NaN or infinity, (field, value) of
    the first one."""

    def __init__(self) -> None:
        super().__init__()
        self.completed = False
        self.lost = False  # stopped because the car left the track (``off_track``)
        self.off_track: Optional[OffTrackRule] = None  # the rule that said so
        self.interrupted = False  # stopped by Ctrl-C, with what was driven until then
        self.log = StepLog()  # every step: observation, input, true state, laps, tyre forces
        self.sim_time = 0.0
        self.wall_time = 0.0
        self.trace_x: List[float] = []
        self.trace_y: List[float] = []
        self.trace_v: List[float] = []
        self.seed: Optional[int] = None  # seed of the sensor noise, to repeat the run
        self.realism: Optional[Layer] = None  # the realism layer, when one was on
        # Completed laps when the sample was taken: -1 on the way to the first crossing of the
        # start line (the run-up, which times no lap), 0 in the first timed lap, and so on.
        self.trace_lap: List[int] = []
        self.trace_dist: List[float] = []  # distance driven since the last start-line crossing, m

    @property
    def best_lap(self) -> Optional[float]:
        return min(self.lap_times) if self.lap_times else None


def draw_seed() -> int:
    """A fresh seed of the sensor noise, one that names a run of its own (see config.SEED_MIN)."""
    return random.SystemRandom().randint(SEED_MIN, SEED_MAX)


def make_simulator(velora: ModuleType, cfg: RunConfig, seed: Optional[int] = None) -> Simulator:
    """A simulator of ``cfg``'s files with the car standing at the origin."""
    sim: Simulator
    if cfg.texts is None:
        sim = velora.Simulator(cfg.path_to_json(velora))
    else:
        from . import world

        sim = world.from_contents(**{which: json.loads(text) for which, text in cfg.texts.items()})
    if seed is not None:
        sim.setNoiseSeed(seed)
    state = velora.State()  # at the origin, heading along +x, standing still
    sim.setInitState(state)
    return sim


class _DriveRecorder(Recorder):
    """The run's log, its trace, the lap callbacks and the progress calls."""

    def __init__(
        self,
        res: RunResult,
        policy: Any,
        Ts: float,
        laps: int,
        on_lap: Optional[Callable[[int, float], object]],
        on_progress: Optional[Callable[[RunResult], object]],
        progress_every: float,
    ) -> None:
        self.res = res
        self.observed = policy.observed
        self.Ts = Ts
        self.laps = laps
        self.on_lap = on_lap
        self.on_progress = on_progress
        self.progress_every = progress_every
        self.next_progress = time.perf_counter() + progress_every
        self.count_now = 0
        self.shown = 0
        self.dist = 0.0
        self.last_x = self.last_y = 0.0

    def stepped(
        self,
        out: Outcome,
        sim: Simulator,
        observation: Any,
        before: List[float],
        u: Input,
        count: int,
    ) -> bool:
        res = self.res
        x, y, _phi, vx, vy, _r, s, offset = before
        res.log.record(
            (res.steps - 1) * self.Ts,
            self.observed(observation),
            s,
            offset,
            u,
            _native.true_state(sim),
            count,
            _native.tire_forces(sim),
        )
        self.dist += math.hypot(x - self.last_x, y - self.last_y)
        self.last_x, self.last_y = x, y
        if count != self.count_now:
            self.count_now = count
            self.dist = 0.0
            if self.on_lap:
                while self.shown < len(res.lap_times):
                    self.shown += 1
                    self.on_lap(self.shown, res.lap_times[self.shown - 1])
        res.trace_x.append(x)
        res.trace_y.append(y)
        res.trace_v.append(math.hypot(vx, vy))
        res.trace_lap.append(len(res.lap_times) if self.count_now > 0 else -1)
        res.trace_dist.append(self.dist)
        if (
            self.on_progress
            and res.steps % 64 == 0
            and len(res.lap_times) < self.laps  # the run ends here: no progress line
        ):
            now = time.perf_counter()
            if now >= self.next_progress:
                self.next_progress = now + self.progress_every
                res.sim_time = res.steps * self.Ts
                self.on_progress(res)
        return False


def drive(
    velora: ModuleType,
    cfg: RunConfig,
    laps: int = 3,
    seed: Optional[int] = None,
    driver_config: Optional[DriverConfig] = None,
    max_sim_time: Optional[float] = None,
    on_lap: Optional[Callable[[int, float], object]] = None,
    on_progress: Optional[Callable[[RunResult], object]] = None,
    progress_every: float = 2.0,
    result: Optional[RunResult] = None,
    controller: Optional[Any] = None,
    off_track_margin: float = DEFAULT_MARGIN,
    sensor_profile: Profile = None,
) -> RunResult:
    """Drive ``laps`` timed laps; calls ``on_lap(n, time)`` as each completes.

    The example driver (with ``driver_config``) drives, or ``controller``: an object made by a
    controller factory, ``factory(model_params, Ts, **params)``, whose ``step(path, cones,
    observed, u)`` is given ``Simulator.getObserver()``'s records and writes the input into
    ``u``, as in a sweep. What the controller raises is a ControllerFailure; ``result`` keeps
    what was driven until then.

    The sensor noise is seeded with ``seed``, or with a freshly drawn one (``draw_seed``); the
    result's ``seed`` repeats the run.

    Stops early, with ``completed`` False, after ``max_sim_time`` simulated seconds (by
    default 120 s per lap), with ``lost`` True when the car has left the track (farther than
    the track's half width + ``off_track_margin`` from the centre line, the rule of
    ``velora_lab.offtrack``), or with ``nonfinite`` set when the car's state is no longer
    finite.
    ``result``, a fresh RunResult, is filled instead of a new one: a caller that catches
    KeyboardInterrupt keeps what was driven.
    ``on_progress(result)`` is called every ``progress_every`` wall-clock seconds.
    ``sensor_profile`` (``velora_lab.realism``) puts the realism layer on the car, seeded with
    ``seed``: its sensor frames are taken at every step (``result.realism`` is the layer), and
    actuator keys of the car file delay the inputs; the log records the profile.
    """
    Ts = float(cfg.simulation["Ts"])
    rule = OffTrackRule(cfg.half_width, off_track_margin)
    if seed is None:
        seed = draw_seed()
    sim = make_simulator(velora, cfg, seed)
    policy: Any
    if controller is not None:
        policy = ControllerPolicy(controller, keep_observed=True)
    else:
        policy = DriverPolicy(Driver(CarParams(cfg.model), Ts, driver_config or DriverConfig()))
    layer = Layer(sensor_profile, cfg.model, cfg.track, Ts)
    if layer.active:
        layer.reset([0], [seed])
        policy = RealismPolicy(policy, layer)
    res = RunResult() if result is None else result
    res.realism = layer if layer.active else None
    res.seed = seed
    res.off_track = rule
    if max_sim_time is None:
        max_sim_time = 120.0 * laps + 10.0
    termination = Termination(int(math.ceil(max_sim_time / Ts)), rule, laps)
    recorder = _DriveRecorder(res, policy, Ts, laps, on_lap, on_progress, progress_every)
    start = time.perf_counter()
    rollout(sim, policy, termination, velora.Input(), (recorder,), out=res)
    res.completed = res.status == COMPLETED
    res.lost = res.status == OFF_TRACK
    res.sim_time = res.steps * Ts
    res.wall_time = time.perf_counter() - start
    return res


def lap_summary(lap_times: Sequence[float]) -> List[str]:
    """Summary lines of a run's laps. The first lap starts from standstill, the later ones cross
    the start line at speed: the flying laps are compared among themselves (spread: their
    standard deviation, as in a sweep's summary)."""
    if not lap_times:
        return []
    lines = ["best lap: %.2f s" % min(lap_times), "standing-start lap: %.2f s" % lap_times[0]]
    flying = list(lap_times[1:])
    if flying:
        mean = sum(flying) / len(flying)
        sd = (
            math.sqrt(sum((t - mean) ** 2 for t in flying) / (len(flying) - 1))
            if len(flying) > 1
            else 0.0
        )
        lines.append(
            "flying lap%s: %d, best %.2f s, mean %.2f s, spread %.2f s (standard deviation)"
            % ("" if len(flying) == 1 else "s", len(flying), min(flying), mean, sd)
        )
    return lines
