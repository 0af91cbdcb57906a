"""The closed loop: the simulator, the driver and the lap bookkeeping of a run."""

from __future__ import annotations

import math
import random
import time
from types import ModuleType
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple

import numpy as np

from .config import SEED_MAX, SEED_MIN, RunConfig
from .driver import CarParams, Driver, DriverConfig
from .runlog import StepLog

if TYPE_CHECKING:
    from velora import Input, Simulator


class ControllerFailure(Exception):
    """The controller raised ``error`` at step ``step``; the run's result holds the steps
    before."""

    def __init__(self, error: BaseException, step: int) -> None:
        text = str(error).splitlines()[0] if str(error) else ""
        super().__init__(
            "failed at step %d: %s%s" % (step, type(error).__name__, ": " + text if text else "")
        )
        self.error = error
        self.step = step


class RunResult:
    """What a run produced: lap times and the trace of the true state, for the supervisor."""

    def __init__(self) -> None:
        self.lap_times: List[float] = []
        self.completed = False
        self.lost = False  # stopped because the car was far off the track
        self.interrupted = False  # stopped by Ctrl-C, with what was driven until then
        self.log = StepLog()  # every step: observation, input, true state, laps, tyre forces
        # Stopped because the true state holds NaN or infinity: (field, value) of the first one.
        self.nonfinite: Optional[Tuple[str, float]] = None
        self.steps = 0
        self.sim_time = 0.0
        self.wall_time = 0.0
        self.max_offset = 0.0  # largest distance from the centre line, m
        self.trace_x: List[float] = []
        self.trace_y: List[float] = []
        self.trace_v: List[float] = []
        self.seed: Optional[int] = None  # seed of the sensor noise, to repeat the run
        # Completed laps when the sample was taken: -1 on the way to the first crossing of the
        # start line (the run-up, which times no lap), 0 in the first timed lap, and so on.
        self.trace_lap: List[int] = []
        self.trace_dist: List[float] = []  # distance driven since the last start-line crossing, m

    @property
    def best_lap(self) -> Optional[float]:
        return min(self.lap_times) if self.lap_times else None


STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")


def nonfinite_field(state: Any) -> Optional[Tuple[str, float]]:
    """(name, value) of the first field of ``state`` (a record, or its eight values in field
    order) that is NaN or infinite, or None."""
    values = (
        state if isinstance(state, (list, tuple)) else [getattr(state, n) for n in STATE_FIELDS]
    )
    for name, v in zip(STATE_FIELDS, values):
        if not math.isfinite(v):
            return name, v
    return None


def draw_seed() -> int:
    """A fresh seed of the sensor noise, one that names a run of its own (see config.SEED_MIN)."""
    return random.SystemRandom().randint(SEED_MIN, SEED_MAX)


def make_simulator(velora: ModuleType, cfg: RunConfig, seed: Optional[int] = None) -> Simulator:
    """A simulator of ``cfg``'s files with the car standing at the origin."""
    sim: Simulator = velora.Simulator(cfg.path_to_json(velora))
    if seed is not None:
        sim.setNoiseSeed(seed)
    state = velora.State()  # at the origin, heading along +x, standing still
    sim.setInitState(state)
    return sim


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
) -> RunResult:
    """Drive ``laps`` timed laps; calls ``on_lap(n, time)`` as each completes.

    The example driver (with ``driver_config``) drives, or ``controller``: an object made by a
    controller factory, ``factory(model_params, Ts, **params)``, whose ``step(path, cones,
    observed, u)`` is given ``Simulator.getObserver()``'s records and writes the input into
    ``u``, as in a sweep. What the controller raises propagates; ``result`` keeps what was
    driven until then.

    The sensor noise is seeded with ``seed``, or with a freshly drawn one (``draw_seed``); the
    result's ``seed`` repeats the run.

    Stops early, with ``completed`` False, after ``max_sim_time`` simulated seconds (by
    default 120 s per lap), with ``lost`` True when the car is far off the track, or with
    ``nonfinite`` set when the car's state is no longer finite.
    ``result``, a fresh RunResult, is filled instead of a new one: a caller that catches
    KeyboardInterrupt keeps what was driven.
    ``on_progress(result)`` is called every ``progress_every`` wall-clock seconds.
    """
    from ._native import lap_count, observe_rows, tire_forces, true_state

    Ts = float(cfg.simulation["Ts"])
    if seed is None:
        seed = draw_seed()
    sim = make_simulator(velora, cfg, seed)
    driver = Driver(CarParams(cfg.model), Ts, driver_config or DriverConfig())
    u: Input = velora.Input()
    res = RunResult() if result is None else result
    res.seed = seed
    if max_sim_time is None:
        max_sim_time = 120.0 * laps + 10.0
    max_steps = int(math.ceil(max_sim_time / Ts))
    # Far off the track the car will not find its way back; stop instead of driving blind.
    lost_distance = 3.0 * cfg.half_width + 2.0

    start = time.perf_counter()
    next_progress = start + progress_every
    lap_count_now, dist = 0, 0.0
    last_x = last_y = 0.0
    record = res.log.record
    hypot, isfinite = math.hypot, math.isfinite
    # The driver reads about one local-path row in nine: only those are computed.
    choose_rows, step_rows = driver.choose_rows, driver.step_rows
    own = controller is not None
    step: Callable[..., object] = controller.step if controller is not None else driver.step
    get_observer = sim.getObserver
    while res.steps < max_steps:
        if own:
            path, cones, state, _far = get_observer()
            observed = np.array(
                (state.X, state.Y, state.phi, state.vx, state.vy, state.r, state.s, state.l)
            )
        else:
            rows, _cones, observed, _far, _index, n = observe_rows(sim, choose_rows)
        # Supervisor's view, not the driver's: the true state, whose distance l from the
        # centre line the observation has just written, and the lap counter.
        before: List[float] = true_state(sim).tolist()
        # A finite sum has finite terms; only one that is not needs the fields looked at.
        if not isfinite(sum(before)):
            bad = nonfinite_field(before)
            if bad is not None:
                res.nonfinite = bad
                break
        x, y, _phi, vx, vy, _r, s, offset = before
        if offset > res.max_offset:
            res.max_offset = offset
        if not offset < lost_distance:  # also NaN: a car whose state blew up
            res.lost = True
            break
        if own:
            try:
                step(path, cones, state, u)
            except (Exception, SystemExit) as e:  # the user's code: its failure ends the run
                raise ControllerFailure(e, res.steps) from e
        else:
            step_rows(rows, n, observed, u)
        sim.simTimeStep(u)
        count = lap_count(sim)
        record(res.steps * Ts, observed, s, offset, u, true_state(sim), count, tire_forces(sim))
        res.steps += 1

        dist += hypot(x - last_x, y - last_y)
        last_x, last_y = x, y
        if count != lap_count_now:
            lap_count_now = count
            dist = 0.0
            times = sim.getLapInfo()[1]
            if len(times) > len(res.lap_times):
                for t in times[len(res.lap_times) :]:
                    res.lap_times.append(t)
                    if on_lap:
                        on_lap(len(res.lap_times), t)
        res.trace_x.append(x)
        res.trace_y.append(y)
        res.trace_v.append(hypot(vx, vy))
        res.trace_lap.append(len(res.lap_times) if lap_count_now > 0 else -1)
        res.trace_dist.append(dist)
        if len(res.lap_times) >= laps:
            res.completed = True
            break
        if on_progress and res.steps % 64 == 0:
            now = time.perf_counter()
            if now >= next_progress:
                next_progress = now + progress_every
                res.sim_time = res.steps * Ts
                on_progress(res)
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
