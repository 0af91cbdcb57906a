"""The vector environment of ``velora/Race-v0``: N cars stepped together.

Gives the same observations, rewards, flags and infos as a ``SyncVectorEnv`` over N
``RaceEnv``s with the same seeds and actions, bit for bit: both compute with the batched
functions of ``_core`` (the single environment with N = 1) on the same simulator numbers, and
the autoreset follows Gymnasium's next-step rule.
"""

from __future__ import annotations

from typing import Any, Dict, List, Mapping, Optional, Sequence, Set, Tuple, Union

import gymnasium as gym
import numpy as np
import velora
from gymnasium.utils import seeding
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

from .. import _native
from .. import world as world_module
from ..config import ACTUATOR_KEYS
from ..realism import (
    Detections,
    Layer,
    check_randomize,
    draw_car,
    profile_source,
    randomized_model,
)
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


# A car's model for its next episode: the content of a model file (a randomised car), or None
# for the car of the settings' files.
Models = Optional[Sequence[Optional[Mapping[str, Any]]]]


class _Fleet:
    """N lone simulators from one set of files: the fleet where the batch is not built, and
    the one of randomised cars, whose simulators are made anew per episode."""

    # Whether the fleet runs the realism layer itself (the batch does; else the environment's
    # ``Layer`` runs beside it).
    realism = False
    sensing = False

    def __init__(self, settings: EnvSettings, n: int, threads: int) -> None:
        del threads
        self.n = n
        self.settings = settings
        paths = settings.config.path_to_json(velora)
        self.lines = DiagnosticCount()
        with self.lines:
            self.sims = [velora.Simulator(paths) for _ in range(n)]
        self.rows = settings.max_path_rows
        self.cones = settings.cone_count

    def restart(
        self, index: I64, states: F64, seeds: Sequence[int], models: Models = None
    ) -> Tuple[Observed, I64]:
        """Full reset of the cars in ``index`` and their first observation; others untouched.
        With the diagnostic lines each car printed (a new car's making included)."""
        with self.lines:
            return self._restart(index, states, seeds, models)

    def _restart(
        self, index: I64, states: F64, seeds: Sequence[int], models: Models = None
    ) -> Tuple[Observed, I64]:
        out = _empty(len(index), self.rows, self.cones)
        counts = np.zeros(len(index), dtype=np.int64)
        cfg = self.settings.config
        for j, i in enumerate(index):
            before = self.lines.flush()
            if models is not None:
                # As the single environment: the drawn car made for the episode, else the
                # files' car (a fresh one: a full reset leaves nothing of the last episode).
                model = models[j]
                self.sims[i] = (
                    velora.Simulator(cfg.path_to_json(velora))
                    if model is None
                    else world_module.from_contents(cfg.simulation, model, cfg.sensor, cfg.track)
                )
            reset_sim(self.sims[i], states[j], seeds[j])
            _put(out, j, *_observe(self.sims[i]))
            counts[j] = self.lines.flush() - before
        return out, counts

    def advance(
        self, inputs: F64, again: I64, states: F64, seeds: Sequence[int], models: Models = None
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
                part, counts[again] = self._restart(again, states, seeds, models)
                _replace(out, again, part)
        return out, counts

    def detections(self, index: I64) -> Optional[Detections]:
        """The detections of the cars in ``index`` at the latest observation (a fleet that
        runs the realism layer with a sensing profile), else None."""
        return None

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
        self.settings = settings
        # Cars that hold a drawn car (randomize) rather than the files' one.
        self.drawn: Set[int] = set()
        self._file_car: Optional[velora.Simulator] = None
        self._seen: Optional[List[Any]] = None

    def take_realism(self, settings: EnvSettings, layer: Layer) -> None:
        """Runs ``layer``'s settings inside the batch: each car's layer steps and observes
        with the car, on the batch's threads (each from its own engine, as ``Layer``)."""
        model = settings.config.model
        car = {k: model[k] for k in ACTUATOR_KEYS if k in model}
        source = profile_source(settings.sensor_profile if layer.sensing else "ideal")
        with self.lines:
            self.batch.set_realism(source, car, float(settings.Ts), np.zeros(self.n, np.int64))
        self.realism = True
        self.sensing = layer.sensing

    def detections(self, index: I64) -> Optional[Detections]:
        if not self.sensing or self._seen is None:
            return None
        cones, cov, counts, age = (a[index] for a in self._seen)
        truth = np.full(cones.shape[:2], -1, dtype=np.int64)
        return Detections(
            cones, cov, counts.astype(np.int64), age.astype(np.int64), age == 0, truth
        )

    def _keep_seen(self, index: Optional[I64] = None) -> None:
        """The batch's latest detections, of every car or of the cars in ``index``."""
        seen = self.batch.detections()
        assert seen is not None
        if index is None or self._seen is None:
            self._seen = [np.asarray(a) for a in seen]
            return
        for whole, part in zip(self._seen, seen):
            whole[index] = part[index]

    def _restart(
        self, index: I64, states: F64, seeds: Sequence[int], models: Models = None
    ) -> Tuple[Observed, I64]:
        if models is not None:
            return self._restart_some(index, states, seeds, models)
        if len(index) == self.n:
            before = self.lines.flush()
            self.batch.reset(
                np.ascontiguousarray(states, dtype=np.float64),
                seeds=np.asarray(seeds, dtype=np.int64),
            )
            if self.realism:
                self.batch.reset_realism(None, np.asarray(seeds, dtype=np.int64))
            out = _fields(self.batch.observe())
            if self.realism:
                self._keep_seen()
            return out, _per_car(self.lines.flush() - before, out[5])
        if self.realism:
            return self._restart_some(index, states, seeds)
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

    def _restart_some(
        self, index: I64, states: F64, seeds: Sequence[int], models: Models = None
    ) -> Tuple[Observed, I64]:
        """Cars restarted one by one in the batch (with the realism layer, or with a car of
        its own per episode): each car made (``models``), reset, its layer reset and observed,
        with the lines it printed; the others' cars and layers untouched."""
        out = _empty(len(index), self.rows, self.cones)
        counts = np.zeros(len(index), dtype=np.int64)
        cfg = self.settings.config
        for j, i in enumerate(np.asarray(index, dtype=np.int64).tolist()):
            before = self.lines.flush()
            if models is not None:
                model = models[j]
                if model is not None:
                    sim = world_module.from_contents(cfg.simulation, model, cfg.sensor, cfg.track)
                    self.batch.set_car(i, sim)
                    self.drawn.add(i)
                elif i in self.drawn:
                    self.batch.set_car(i, self.file_car())
                    self.drawn.discard(i)
            one = np.array([i], dtype=np.int64)
            seed = np.array([seeds[j]], dtype=np.int64)
            self.batch.reset(np.ascontiguousarray(states[j : j + 1], dtype=np.float64), one, seed)
            if self.realism:
                self.batch.reset_realism(one, seed)
            r = self.batch.observe(index=one)
            path = r.paths[i, : int(r.path_lengths[i])]
            _put(out, j, path, r.cones[i, : int(r.cone_counts[i])], r.states[i], bool(r.far[i]))
            if self.realism:
                self._keep_seen(one)
            counts[j] = self.lines.flush() - before
        return out, counts

    def file_car(self) -> velora.Simulator:
        """The car of the settings' files (made once), for a car that drove a drawn one."""
        if self._file_car is None:
            self._file_car = velora.Simulator(self.settings.config.path_to_json(velora))
        return self._file_car

    def advance(
        self, inputs: F64, again: I64, states: F64, seeds: Sequence[int], models: Models = None
    ) -> Tuple[Observed, I64]:
        with self.lines:
            before = self.lines.flush()
            out = _fields(self.batch.step_observe(inputs))
            if self.realism:
                self._keep_seen()
            counts = _per_car(self.lines.flush() - before, out[5])
            if len(again):
                part, counts[again] = self._restart(again, states, seeds, models)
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


def attach_layer(fleet: _Fleet, settings: EnvSettings, layer: Optional[Layer]) -> Optional[Layer]:
    """The layer the environment runs beside the fleet: None where the fleet (the batch)
    runs it itself."""
    if layer is not None and isinstance(fleet, _BatchFleet):
        fleet.take_realism(settings, layer)
        return None
    return layer


def make_fleet(settings: EnvSettings, n: int, threads: int, lone: bool = False) -> _Fleet:
    """The batch, or lone simulators. ``lone``: randomised cars, each made per episode (the
    batch takes them car by car)."""
    del lone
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
    ``randomize`` (an option, or ``options={"randomize": ...}`` at a reset of every car) draws
    each car per episode from its noise seed, as ``RaceEnv`` does; each car is made from its
    drawn values and put in the batch, with ``info["randomized"]`` gathered as
    ``SyncVectorEnv`` gathers it.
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
            # Checked here, as the single environment's first reset would: a key the car file
            # lacks is refused when the environment is made.
            randomized_model(
                self.settings.config.model, dict.fromkeys(self.settings.randomize, 0.0)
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
        # Randomised cars differ in their car files: lone simulators, made per episode.
        self._lone = bool(self.settings.randomize)
        self._build(self.settings)
        n = num_envs
        self._randomized: List[Optional[Dict[str, float]]] = [None] * n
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
        self.fleet = make_fleet(settings, self.num_envs, self._threads, lone=self._lone)
        self._layer = attach_layer(self.fleet, settings, make_layer(settings, self.num_envs))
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
        options = reset_options(options, ("pose", "track", "reset_mask", "randomize"))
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
        spec = settings.randomize
        if "randomize" in options:
            spec = check_randomize(options["randomize"])
            randomized_model(settings.config.model, dict.fromkeys(spec, 0.0))
        lone = self._lone or bool(spec)
        if lone and not self._lone and index.shape[0] != n:
            raise ValueError(
                "options['randomize'] turns every car into a randomised one: no reset_mask, or "
                "give randomize when making the environment"
            )
        if "track" in options or lone != self._lone:
            if index.shape[0] != n:
                raise ValueError("options['track'] changes the track of every car: no reset_mask")
            if "track" in options:
                settings = self.settings.retarget(options["track"])
            fleet = make_fleet(settings, n, self._threads, lone=lone)
            world = (
                fleet,
                _Track(settings),
                attach_layer(fleet, settings, make_layer(settings, n)),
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
            self._lone = lone
        self._rngs = rngs
        obs, info = self._reset_cars(index, start, spec)
        if mask is None:
            self._autoreset[:] = False
        else:
            self._autoreset[index] = False
        self._started = True
        self._last_obs = obs
        return _copy(obs), info

    def _models(self, index: I64, noise: Sequence[int], spec: Any) -> Models:
        """The cars of the episodes the cars in ``index`` start (None on the batch): each
        drawn from its episode's noise seed, as the single environment draws it."""
        if not self._lone:
            return None
        models: List[Optional[Mapping[str, Any]]] = []
        for i, seed in zip(index.tolist(), noise):
            values = draw_car(spec, seed) if spec else None
            self._randomized[i] = values
            models.append(
                None if values is None else randomized_model(self.settings.config.model, values)
            )
        return models

    def _reset_cars(self, index: I64, start: F64, spec: Any) -> Tuple[Any, Dict[str, Any]]:
        noise = []
        for i in index:
            rng = self._rngs[i]
            assert rng is not None
            noise.append(int(rng.integers(1, 2**31 - 1)))
        models = self._models(index, noise, spec)
        result, lines = self.fleet.restart(
            index, np.tile(start, (index.shape[0], 1)), noise, models
        )
        seen = self.fleet.detections(index)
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
        # An autoreset is a reset without options: the environment's own randomize.
        models = self._models(again, noise, self.settings.randomize)
        result, lines = self.fleet.advance(inputs, again, starts, noise, models)
        seen = self.fleet.detections(np.arange(n))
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
        for i in index.tolist():
            values = self._randomized[i]
            if values is not None:
                # As SyncVectorEnv gathers the single environment's dict item.
                self._add_info(info, {"randomized": dict(values)}, i)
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
