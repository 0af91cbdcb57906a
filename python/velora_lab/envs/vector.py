"""The vector environment of ``velora/Race-v0``: N cars stepped together.

Gives the same observations, rewards, flags and infos as a ``SyncVectorEnv`` over N
``RaceEnv``s with the same seeds and actions, bit for bit: both compute with the batched
functions of ``_core`` (the single environment with N = 1) on the same simulator numbers, and
the autoreset follows Gymnasium's next-step rule.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import gymnasium as gym
import numpy as np
import velora
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from .. import _native
from ..realism import Detections, Layer
from ._core import (
    F64,
    I64,
    CentreLine,
    DiagnosticCount,
    EnvSettings,
    check_option_names,
    reset_options,
    start_state,
)
from .race import (
    DEFAULT_MAX_EPISODE_STEPS,
    RaceEnv,
    _observe,
    reset_sim,
    track_length,
    true_state,
)
from .render import Renderer

# paths (k, P, 5), path lengths (k,), cones (k, M, 3), cone counts (k,), observed states
# (k, 8) (whose s and l are the true ones of the projection), far (k,).
Observed = Tuple[F64, I64, F64, I64, F64, np.ndarray]


def _empty(k: int, rows: int, cones: int) -> Observed:
    return (
        np.zeros((k, rows, 5)),
        np.zeros(k, dtype=np.int64),
        np.zeros((k, cones, 3)),
        np.zeros(k, dtype=np.int64),
        np.zeros((k, 8)),
        np.zeros(k, dtype=bool),
    )


def _put(out: Observed, j: int, path: F64, cones: F64, observed: F64, far: bool) -> None:
    m = min(path.shape[0], out[0].shape[1])
    out[0][j, :m] = path[:m]
    out[1][j] = m
    c = min(cones.shape[0], out[2].shape[1])
    out[2][j, :c] = cones[:c]
    out[3][j] = c
    out[4][j] = observed
    out[5][j] = far


class _Fleet:
    """N lone simulators from one set of files: the fleet where the batch is not built."""

    def __init__(self, settings: EnvSettings, n: int, threads: int) -> None:
        del threads
        self.n = n
        paths = settings.config.path_to_json(velora)
        self.lines = DiagnosticCount()
        with self.lines:
            self.sims = [velora.Simulator(paths) for _ in range(n)]
        self.rows = settings.max_path_rows
        self.cones = settings.cone_count

    def restart(self, index: I64, states: F64, seeds: Sequence[int]) -> Tuple[Observed, I64]:
        """Full reset of the cars in ``index`` and their first observation; others untouched.
        With the diagnostic lines each car printed."""
        with self.lines:
            return self._restart(index, states, seeds)

    def _restart(self, index: I64, states: F64, seeds: Sequence[int]) -> Tuple[Observed, I64]:
        out = _empty(len(index), self.rows, self.cones)
        counts = np.zeros(len(index), dtype=np.int64)
        for j, i in enumerate(index):
            before = self.lines.flush()
            reset_sim(self.sims[i], states[j], seeds[j])
            _put(out, j, *_observe(self.sims[i]))
            counts[j] = self.lines.flush() - before
        return out, counts

    def advance(
        self, inputs: F64, again: I64, states: F64, seeds: Sequence[int]
    ) -> Tuple[Observed, I64]:
        """Every car not in ``again`` stepped with its input row and observed; the cars in
        ``again`` restarted instead. Rows in car order, with each car's diagnostic lines."""
        out = _empty(self.n, self.rows, self.cones)
        counts = np.zeros(self.n, dtype=np.int64)
        restart = set(int(i) for i in again)
        with self.lines:
            for i in range(self.n):
                if i in restart:
                    continue
                before = self.lines.flush()
                u = velora.Input()
                u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r = inputs[i].tolist()
                self.sims[i].simTimeStep(u)
                _put(out, i, *_observe(self.sims[i]))
                counts[i] = self.lines.flush() - before
            if len(again):
                part, counts[again] = self._restart(again, states, seeds)
                _replace(out, again, part)
        return out, counts

    def lap_counts(self, index: I64) -> I64:
        return np.array([self.sims[i].getLapInfo()[0] for i in index], dtype=np.int64)

    def lap_times(self, i: int) -> List[float]:
        return list(self.sims[i].getLapInfo()[1])

    def true_state(self, i: int) -> F64:
        return true_state(self.sims[i])

    def true_states(self, index: I64) -> F64:
        """(k, 8) true states of the cars in ``index``."""
        return np.array([self.true_state(int(i)) for i in index]).reshape(-1, 8)


class _BatchFleet(_Fleet):
    """The fleet on ``velora_lab.BatchSimulator``: every car stepped and observed in one call.

    The batch steps all cars, so a car that restarts is stepped along and then overwritten: a
    lone simulator is reset and observed as that car, and its context, noise included,
    becomes the car's. The context is all a car carries from step to step (the tyre forces
    and the last state are rewritten by every step before they are read), and batch cars
    equal lone simulators bit for bit, so this is exact. A reset of every car is the batch's
    own reset and one observe: the same numbers in two calls.
    """

    def __init__(self, settings: EnvSettings, n: int, threads: int) -> None:
        native = _native
        paths = settings.config.path_to_json(velora)
        self.n = n
        self.lines = DiagnosticCount()
        with self.lines:
            self.batch = native.BatchSimulator(paths, n=n, threads=threads)
            self.lone = velora.Simulator(paths)
        self.noise_state = native.noise_state
        self.rows = int(self.batch.max_path_points)
        self.cones = int(self.batch.max_cones)

    def _restart(self, index: I64, states: F64, seeds: Sequence[int]) -> Tuple[Observed, I64]:
        if len(index) == self.n:
            before = self.lines.flush()
            self.batch.reset(
                np.ascontiguousarray(states, dtype=np.float64),
                seeds=np.asarray(seeds, dtype=np.int64),
            )
            out = _fields(self.batch.observe())
            return out, _per_car(self.lines.flush() - before, out[5])
        out = _empty(len(index), self.rows, self.cones)
        counts = np.zeros(len(index), dtype=np.int64)
        contexts: List[Any] = []
        for j in range(len(index)):
            before = self.lines.flush()
            reset_sim(self.lone, states[j], seeds[j])
            _put(out, j, *_observe(self.lone))
            counts[j] = self.lines.flush() - before
            context = tuple(self.lone.getSimulationContext())
            contexts.append(context + (self.noise_state(self.lone),))
        self.batch.set_contexts(contexts, index=np.asarray(index, dtype=np.int64))
        return out, counts

    def advance(
        self, inputs: F64, again: I64, states: F64, seeds: Sequence[int]
    ) -> Tuple[Observed, I64]:
        with self.lines:
            before = self.lines.flush()
            out = _fields(self.batch.step_observe(inputs))
            counts = _per_car(self.lines.flush() - before, out[5])
            if len(again):
                part, counts[again] = self._restart(again, states, seeds)
                _replace(out, again, part)
        return out, counts

    def lap_times(self, i: int) -> List[float]:
        return list(self.batch.lap_times(i))

    def lap_counts(self, index: I64) -> I64:
        counts: I64 = self.batch.lap_counts()[index]
        return counts

    def true_state(self, i: int) -> F64:
        states: F64 = np.asarray(self.batch.states(), dtype=np.float64)
        row: F64 = states[i]
        return row

    def true_states(self, index: I64) -> F64:
        states: F64 = np.asarray(self.batch.states(), dtype=np.float64)[index]
        return states


class _Track:
    """The start and centre line of the settings' track."""

    def __init__(self, settings: EnvSettings) -> None:
        self.length = track_length(settings)
        with DiagnosticCount():
            probe = velora.Simulator(settings.config.path_to_json(velora))
        full = probe.getFullPath().points
        self.start = start_state((full[0].x, full[0].y, full[0].yaw))
        self.centre = CentreLine([p.x for p in full], [p.y for p in full], settings.dS, self.length)


def _per_car(total: int, far: np.ndarray) -> I64:
    """The diagnostic lines of one batch call, per car. The lines do not name their car, but
    the core prints them per car alike: one "dist too large" line exactly when a car's
    projection searched the whole centre line (``far``), and otherwise the same lines for
    every car of one set of files (the batch's cars share theirs). What a lone simulator of
    the car would have printed, so the counts equal those of ``RaceEnv``s."""
    counts = far.astype(np.int64)
    rest = total - int(counts.sum())
    each = rest // counts.shape[0]
    counts += each
    counts[0] += rest - each * counts.shape[0]
    return counts


def _fields(r: Any) -> Observed:
    return (r.paths, r.path_lengths, r.cones, r.cone_counts, r.states, r.far)


def _replace(out: Observed, index: I64, part: Observed) -> None:
    for whole, rows in zip(out, part):
        if whole.ndim == 3:
            whole[index] = 0.0
            whole[index, : rows.shape[1]] = rows
        else:
            whole[index] = rows


def make_layer(settings: EnvSettings, n: int) -> Optional[Layer]:
    """The realism layer of n cars, or None where it would change nothing."""
    layer = settings.layer(n)
    return layer if layer.active else None


def make_fleet(settings: EnvSettings, n: int, threads: int) -> _Fleet:
    if _USE_BATCH:
        return _BatchFleet(settings, n, threads)
    return _Fleet(settings, n, threads)


# The batch; False gives the lone simulators (the same numbers, one call per car).
_USE_BATCH = True


class RaceVectorEnv(VectorEnv[Any, Any, Any]):
    """``num_envs`` cars of ``velora/Race-v0`` stepped in one call.

    Takes the options of ``RaceEnv`` plus ``num_envs``, ``max_episode_steps`` (default 2250)
    and ``threads`` (0: every core). Autoreset is Gymnasium's next-step mode: the step after
    an episode ends resets that car and returns its first observation with reward 0.
    ``reset(seed=...)`` seeds car i with seed + i (or the i-th of a list);
    ``options={"reset_mask": mask}`` resets only the cars of the boolean mask; ``pose`` and
    ``track`` as in ``RaceEnv``, checked before anything changes (a refused option or seed
    leaves the environment exactly as it was).
    ``info`` holds arrays of the single environment's items with their ``_key`` masks,
    ``diagnostics`` (each car's diagnostic lines, routed as in ``RaceEnv``) among them.
    """

    metadata: Dict[str, Any] = {
        "render_modes": ["rgb_array"],
        "render_fps": 25,
        "autoreset_mode": AutoresetMode.NEXT_STEP,
    }

    def __init__(
        self,
        num_envs: int = 1,
        max_episode_steps: Optional[int] = None,
        render_mode: Optional[str] = None,
        threads: int = 0,
        **options: Any,
    ) -> None:
        self._renderer: Optional[Renderer] = None
        if isinstance(num_envs, bool) or not isinstance(num_envs, int) or num_envs < 1:
            raise ValueError("num_envs must be a whole number of at least 1, not %r" % (num_envs,))
        if max_episode_steps is None:
            max_episode_steps = DEFAULT_MAX_EPISODE_STEPS
        if (
            isinstance(max_episode_steps, bool)
            or not isinstance(max_episode_steps, int)
            or max_episode_steps < 1
        ):
            raise ValueError(
                "max_episode_steps must be a whole number of at least 1, not %r"
                % (max_episode_steps,)
            )
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 0:
            raise ValueError("threads must be a whole number >= 0, not %r" % (threads,))
        if render_mode not in (None, "rgb_array"):
            raise ValueError("render_mode must be 'rgb_array' or None, not %r" % (render_mode,))
        check_option_names(options, ("num_envs", "max_episode_steps", "threads"))
        self.settings = EnvSettings(render_mode=render_mode, **options)
        if self.settings.randomize:
            raise ValueError(
                "randomize: the vector environment's cars share one car file; randomise with "
                "gymnasium.make_vec(..., vectorization_mode='sync')"
            )
        self.num_envs = num_envs
        self.render_mode = render_mode
        self.max_episode_steps = max_episode_steps
        self.metadata = dict(self.metadata, render_fps=max(1, int(round(1.0 / self.settings.Ts))))
        self.single_action_space = self.settings.action_space
        self.single_observation_space = self.settings.observation_space
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self._threads = threads
        self._build(self.settings)
        n = num_envs
        self._rngs: List[Optional[np.random.Generator]] = [None] * n
        self._steps = np.zeros(n, dtype=np.int64)
        self._autoreset = np.zeros(n, dtype=bool)
        self._s_prev = np.zeros(n)
        self._last_obs: Any = None
        self._paths = np.zeros((n, 0, 5))
        self._path_len = np.zeros(n, dtype=np.int64)
        self._lap_counts = np.full(n, -1, dtype=np.int64)
        self._lap_times = np.empty(n, dtype=object)
        self._started = False

    def _build(self, settings: EnvSettings) -> None:
        self.settings = settings
        self.fleet = make_fleet(settings, self.num_envs, self._threads)
        self._layer = make_layer(settings, self.num_envs)
        self._set_track(_Track(settings))

    def _set_track(self, track: "_Track") -> None:
        self._track = track
        self.track_length = track.length
        self._start = track.start
        self._centre = track.centre

    # -- reset ---------------------------------------------------------------------------
    def reset(
        self,
        *,
        seed: Optional[Union[int, Sequence[Optional[int]]]] = None,
        options: Optional[Dict[str, Any]] = None,
    ) -> Tuple[Any, Dict[str, Any]]:
        n = self.num_envs
        if seed is None:
            seeds: List[Optional[int]] = [None] * n
        elif isinstance(seed, (int, np.integer)) and not isinstance(seed, bool):
            seeds = [int(seed) + i for i in range(n)]
        else:
            seeds = list(seed)  # type: ignore[arg-type]
            if len(seeds) != n:
                raise ValueError(
                    "seed: a list of seeds needs num_envs=%d entries, not %d" % (n, len(seeds))
                )
        # Every option and seed is checked, and a new track built, before anything changes: a
        # refused one leaves the environment as it was.
        options = reset_options(options, ("pose", "track", "reset_mask"))
        mask = options.pop("reset_mask", None)
        if mask is None:
            index = np.arange(n)
        else:
            m = np.asarray(mask)
            if m.dtype != np.bool_ or m.shape != (n,) or not m.any():
                raise ValueError(
                    "options['reset_mask'] must be a bool array of shape (%d,) with a True entry"
                    % n
                )
            index = np.flatnonzero(m)
        settings, world = self.settings, None
        if "track" in options:
            if index.shape[0] != n:
                raise ValueError("options['track'] changes the track of every car: no reset_mask")
            settings = self.settings.retarget(options["track"])
            world = (
                make_fleet(settings, n, self._threads),
                _Track(settings),
                make_layer(settings, n),
            )
        track = self._track if world is None else world[1]
        start = track.start
        if options.get("pose") is not None:
            start = track.centre.place(options["pose"], settings.off_track.limit)
        rngs = list(self._rngs)
        for i in index:
            if seeds[i] is not None or rngs[i] is None:
                rngs[i] = seeding.np_random(seeds[i])[0]
        if world is not None:
            self.settings, self.fleet, self._layer = settings, world[0], world[2]
            self._set_track(world[1])
        self._rngs = rngs
        obs, info = self._reset_cars(index, start)
        if mask is None:
            self._autoreset[:] = False
        else:
            self._autoreset[index] = False
        self._started = True
        self._last_obs = obs
        return _copy(obs), info

    def _reset_cars(self, index: I64, start: F64) -> Tuple[Any, Dict[str, Any]]:
        noise = []
        for i in index:
            rng = self._rngs[i]
            assert rng is not None
            noise.append(int(rng.integers(1, 2**31 - 1)))
        result, lines = self.fleet.restart(index, np.tile(start, (index.shape[0], 1)), noise)
        seen = None
        if self._layer is not None:
            self._layer.reset(index, noise)
            if self._layer.sensing:
                seen = self._layer.observe(self.fleet.true_states(index), index)
        self._steps[index] = 0
        self._lap_counts[index] = -1  # lap times are read afresh after a reset
        obs, info, _, _ = self._outcome(index, result, lines, np.ones(index.shape[0], bool), seen)
        return obs, info

    # -- step ----------------------------------------------------------------------------
    def step(self, actions: Any) -> Tuple[Any, F64, np.ndarray, np.ndarray, Dict[str, Any]]:
        if not self._started:
            raise RuntimeError("velora/Race-v0: call reset() before step()")
        n = self.num_envs
        inputs = self.settings.inputs(actions, n)
        if self._layer is not None:
            inputs = self._layer.actuate(inputs)
        again = np.flatnonzero(self._autoreset)
        going = np.flatnonzero(~self._autoreset)
        first = self._autoreset.copy()
        noise = []
        for i in again:
            rng = self._rngs[i]
            assert rng is not None
            noise.append(int(rng.integers(1, 2**31 - 1)))
        starts = np.tile(self._start, (again.shape[0], 1))
        result, lines = self.fleet.advance(inputs, again, starts, noise)
        seen = None
        if self._layer is not None:
            # A restarted car's layer starts afresh, as the single environment's reset does.
            if again.shape[0]:
                self._layer.reset(again, noise)
            if self._layer.sensing:
                seen = self._layer.observe(self.fleet.true_states(np.arange(n)))
        self._steps[again] = 0
        self._lap_counts[again] = -1
        self._steps[going] += 1
        obs, info, reward, terminated = self._outcome(np.arange(n), result, lines, first, seen)
        truncated = ~first & (self._steps >= self.max_episode_steps)
        self._autoreset = terminated | truncated
        self._last_obs = obs
        return _copy(obs), reward, terminated, truncated, info

    def _outcome(
        self,
        index: I64,
        result: Observed,
        lines: I64,
        first: np.ndarray,
        seen: Optional[Detections] = None,
    ) -> Tuple[Any, Dict[str, Any], F64, np.ndarray]:
        paths, plen, cones, ccount, observed, far = result
        # As the single environment: the observed state is finite exactly when the true one is.
        finite: np.ndarray = np.asarray(np.isfinite(observed).all(axis=1))
        obs = self.settings.observation(paths, plen, cones, ccount, observed, detections=seen)
        s, lateral = observed[:, 6], observed[:, 7]
        s_prev = np.where(first, s, self._s_prev[index])
        reward, terminated, _ = self.settings.outcome(s_prev, s, lateral, finite, self.track_length)
        reward = np.where(first, 0.0, reward)
        terminated = terminated & ~first
        self._s_prev[index] = s
        if index.shape[0] == self.num_envs:
            # Every step's arrays are new: keep them for render() rather than copy them.
            self._paths = paths
        else:
            if self._paths.shape[1] != paths.shape[1]:
                self._paths = np.zeros((self.num_envs,) + paths.shape[1:])
            else:
                self._paths = self._paths.copy()
            self._paths[index] = paths
        self._path_len[index] = plen
        counts = self.fleet.lap_counts(index)  # every car's in one call
        # Lap times change only with the lap count: read a car's when its count does.
        changed = np.flatnonzero(counts != self._lap_counts[index])
        for k in changed.tolist():
            i = int(index[k])
            self._lap_times[i] = tuple(self.fleet.lap_times(i))
        self._lap_counts[index] = counts
        times = self._lap_times[index]
        info: Dict[str, Any] = {}
        mask = np.ones(index.shape[0], dtype=bool)
        items = (
            ("lap_count", counts),
            ("lap_times", times),
            ("s", s.astype(np.float64)),
            ("l", lateral.astype(np.float64)),
            ("far", far.astype(bool)),
            ("nonfinite", ~finite),
            ("diagnostics", lines),
        ) + ((("frame_age", seen.age.astype(np.int64)),) if seen is not None else ())
        for key, value in items:
            info[key] = value
            info["_" + key] = mask.copy()
        if index.shape[0] != self.num_envs:
            obs, info = _scatter(self, index, obs, info)
        return obs, info, reward.astype(np.float64), terminated.astype(bool)

    def render(self) -> Any:
        """Frames of every car (rgb_array), as a tuple like ``SyncVectorEnv.render``."""
        if self.render_mode is None:
            gym.logger.warn("velora/Race-v0: render() without a render_mode does nothing")
            return None
        if self._renderer is None:
            cfg = self.settings.config
            self._renderer = Renderer(
                cfg.track, float(cfg.model["car_l"]), float(cfg.model["car_w"])
            )
        r = self._renderer
        return tuple(
            r.rgb(self.fleet.true_state(i), self._paths[i, : self._path_len[i], 0:2])
            for i in range(self.num_envs)
        )

    def close_extras(self, **kwargs: Any) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None


def _copy(obs: Any) -> Any:
    if isinstance(obs, dict):
        return {k: v.copy() for k, v in obs.items()}
    return obs.copy()


def _scatter(
    env: RaceVectorEnv, index: I64, obs: Any, info: Dict[str, Any]
) -> Tuple[Any, Dict[str, Any]]:
    """Observations and infos of a partial reset at their cars' rows; the other rows' infos
    are masked out, as Gymnasium's vector environments do."""
    n = env.num_envs
    last = env._last_obs
    if isinstance(obs, dict):
        full: Any = {}
        for k, v in obs.items():
            base = last[k].copy() if last is not None else np.zeros((n,) + v.shape[1:], v.dtype)
            base[index] = v
            full[k] = base
    else:
        full = last.copy() if last is not None else np.zeros((n,) + obs.shape[1:], obs.dtype)
        full[index] = obs
    out: Dict[str, Any] = {}
    for key, value in info.items():
        if key.startswith("_"):
            m = np.zeros(n, dtype=bool)
            m[index] = True
            out[key] = m
        else:
            arr = np.zeros(n, dtype=value.dtype) if value.dtype != object else np.full(n, None)
            arr[index] = value
            out[key] = arr
    return full, out


__all__ = ["RaceEnv", "RaceVectorEnv"]
