"""``velora/Race-v0``: one car on a track, driven through Gymnasium."""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, List, Optional, Tuple

import gymnasium as gym
import numpy as np
import velora

from .. import _native
from .. import world as world_module
from ..realism import Detections, Layer, check_randomize, draw_car, randomized_model
from ._core import (
    F64,
    CentreLine,
    DiagnosticCount,
    EnvSettings,
    check_option_names,
    reset_options,
    start_state,
)
from .render import Renderer

DEFAULT_MAX_EPISODE_STEPS = 2250  # 3 laps of 30 s at the default Ts of 0.04 s


# The observation straight from the simulator's arrays: local path (n, 5), cones (m, 3) with
# the reported colour (0 red, 1 blue), the red list first, observed state (8,) from X on, and far.
_observe: Callable[[velora.Simulator], Tuple[F64, F64, F64, bool]] = _native.observe
_lap_count: Callable[[velora.Simulator], int] = _native.lap_count


def track_length(settings: EnvSettings) -> float:
    """Length of the closed centre line of the track file (its polyline, back to the start)."""
    xs = np.asarray(settings.config.track["X"], dtype=np.float64)
    ys = np.asarray(settings.config.track["Y"], dtype=np.float64)
    return float(np.hypot(np.diff(xs, append=xs[:1]), np.diff(ys, append=ys[:1])).sum())


class World:
    """A simulator on the settings' files with its track's start and centre line: what a
    change of track replaces, built whole before the environment takes it."""

    def __init__(self, settings: EnvSettings) -> None:
        with DiagnosticCount():
            self.sim = velora.Simulator(settings.config.path_to_json(velora))
        self.track_length = track_length(settings)
        full = self.sim.getFullPath().points
        self.start = start_state((full[0].x, full[0].y, full[0].yaw))
        self.centre = CentreLine(
            [p.x for p in full], [p.y for p in full], settings.dS, self.track_length
        )
        # The realism layer, only where it changes something: otherwise today's path exactly.
        layer = settings.layer(1)
        self.layer: Optional[Layer] = layer if layer.active else None


def true_state(sim: velora.Simulator) -> F64:
    st = sim.getSimulationContext()[0]
    return np.array([st.X, st.Y, st.phi, st.vx, st.vy, st.r, st.s, st.l])


class RaceEnv(gym.Env[Any, Any]):
    """One car racing on a velora track.

    Options (all keyword arguments of ``gymnasium.make("velora/Race-v0", ...)``):

    - ``track``: ``"circuit"`` (default), ``"oval"`` or a track file.
    - ``model``: ``"bicycle"`` (default), ``"four_wheel"`` or a model file.
    - ``simulation``, ``sensor``: the simulation and sensor files. The default simulation file
      (``simulation_env.json`` of the bundled examples) asks for a short local path, ``dS``
      2 m over ``ExtS`` 40 m: the 20 points the observation uses, not 1,126.
    - ``max_episode_steps``: truncation, applied by Gymnasium's time limit; default 2250
      steps, 3 laps of 30 s at the default ``Ts`` of 0.04 s.
    - ``obs_type``: ``"vector"`` (default) or ``"dict"``; ``path_points`` K (20),
      ``path_spacing`` (2.0 m), ``cones_per_side`` C (10).
    - ``half_width`` (default: half the mean distance of the track's inner and outer lines),
      ``off_track_margin`` (1.0 m), ``off_track_penalty`` (10.0), ``max_steer`` (0.45 rad).
    - ``render_mode``: ``"rgb_array"``, ``"human"`` or None.
    - ``sensor_profile``: the realism layer's perception sensor (``velora_lab.realism``):
      ``"camera"``, ``"lidar"``, ``"camera+lidar"``, a sensor file or a dict; None or
      ``"ideal"`` (default) is the core's sensor, bit for bit today's environment. With one,
      the cones are the sensor's detections, drawn from an engine seeded with the car's noise
      seed: colour 0 yellow, 1 blue, 2 unknown, 3 orange, 4 big orange (the vector observation
      keeps yellow and blue); the dict observation adds ``cones_covariance`` (var x, cov xy,
      var y per cone) and ``frame_age`` (steps since the capture of the last frame, -1 before
      the first), ``info["frame_age"]`` too. Actuator keys of the car file (see
      ``examples/README.md``) delay and smooth the inputs.
    - ``randomize``: a distribution per car or tyre parameter, ``{"Cm1": {"uniform": [lo,
      hi]}, "Df": {"normal": [mean, sd], "bounds": [lo, hi]}}``, drawn at every reset from the
      episode's noise seed (``options={"randomize": ...}`` for one reset); the drawn values are
      in ``info["randomized"]``, and a car file with them replays the episode exactly.

    A bad option is a ValueError naming it and what it accepts, raised at construction.

    Actions, a float32 Box in [-1, 1] (clipped; NaN is a ValueError):

    - single-track model: (D, steering). D is the simulator's drive command unchanged: the
      rear axle pushes with Cm1*D - Cm2*D*vx newtons (Cm1 of the car file, 3000 N for the
      bundled car). Steering times ``max_steer`` is the front wheel angle Delta in radians.
    - four-wheel model: (steering, l_f, r_f, l_r, r_r). Steering as above; each wheel
      component times Cm1/4 of the car file (750 N for the bundled car) is that wheel's
      longitudinal force in newtons: full throttle on all four wheels is the single-track
      car's drive force at standstill.

    Observations, from what the simulator's observer gives (never the true state):

    - ``"vector"``: float32 of length 3 + 2K + 6C: the observed vx, vy (m/s, bounds +-100)
      and r (rad/s, +-50); the local path at K points every ``path_spacing`` metres from the
      car's projection on the centre line, (x, y) in the car frame (bounds +-((K-1) *
      path_spacing + 10) m); then for the red and for the blue cones in turn the nearest C
      seen cones, (x, y) in the car frame (bounds +-cone_range of the sensor file), nearest
      first, zero-padded, followed by C mask entries (1 for a cone, 0 for padding). A cone
      counts as red or blue as the sensor reports it, colour errors included. The default
      is 103 values.
    - ``"dict"``: ``velocity`` (3,) as above; ``path`` (P, 4) the whole local path, x, y
      (bounds +-(ExtS + 10) m), yaw (+-pi) and curvature (+-10 1/m), with ``path_mask``
      (P,); ``cones`` (M, 3) every seen cone, x, y and side (0 red, 1 blue), with
      ``cones_mask`` (M,). P is the longest local path the simulation file allows, M the
      size of the track's cone map; the colour is the reported one, as above.

    Values beyond the bounds are clipped, NaN becomes 0 (and ends the episode, see below).

    Reward: the progress along the centre line since the last step in metres (across the
    start line too), minus ``off_track_penalty`` for every step that ends with |l| beyond
    ``half_width``. ``terminated`` when the car has left the track, |l| beyond ``half_width +
    off_track_margin`` (the rule of ``velora_lab.offtrack``, ``settings.off_track``), or the
    state is not finite (reward then -``off_track_penalty``, ``info["nonfinite"]`` True).

    ``info``: ``lap_count`` (start-line crossings; the first one starts the clock),
    ``lap_times`` (tuple of seconds), ``s`` and ``l`` (true progress and distance from the
    centre line), ``far`` (the projection searched the whole centre line), ``nonfinite``,
    ``diagnostics`` (the simulator's diagnostic lines printed in this step or reset, such as
    "dist too large: ..."). Those lines never reach standard output: they go to the handler
    of ``velora_lab.set_diagnostic_handler`` when one is set and are dropped otherwise.

    ``reset(seed=..., options={"pose": (X, Y, phi[, vx]), "track": ...})`` restarts
    everything: state, laps, counters and the noise, reseeded from the environment's
    random generator. The default start is the centre line's start point, along it, at
    rest. The same seed and actions give the same episode, bit for bit. Options are checked
    before anything changes: a refused one (ValueError or TypeError) leaves the environment
    exactly as it was, the seed given with it not taken. ``track`` keeps the spaces: with the
    dict observation it may have fewer cones than the environment's first track (the rows
    beyond are masked out), not more.
    """

    metadata: Dict[str, Any] = {"render_modes": ["rgb_array", "human"], "render_fps": 25}

    def __init__(self, render_mode: Optional[str] = None, **options: Any) -> None:
        check_option_names(options)
        self.settings = EnvSettings(render_mode=render_mode, **options)
        self.render_mode = render_mode
        self.metadata = dict(self.metadata, render_fps=max(1, int(round(1.0 / self.settings.Ts))))
        self.action_space = self.settings.action_space
        self.observation_space = self.settings.observation_space
        self._renderer: Optional[Renderer] = None
        self._lines = DiagnosticCount()
        self._build(self.settings)
        self._state: Optional[F64] = None
        self._path_xy = np.zeros((0, 2))
        self._s_prev = 0.0
        self._needs_reset = True
        self._action_shape = (self.settings.action_fields.shape[0],)
        self._lap_count = -1
        self._lap_times: Tuple[float, ...] = ()
        self._detections: Optional[Detections] = None
        self._randomized: Optional[Dict[str, float]] = None

    def _build(self, settings: EnvSettings) -> None:
        self._commit(settings, World(settings))

    def _commit(self, settings: EnvSettings, world: World) -> None:
        self.sim = world.sim
        self._file_sim = world.sim  # the car of the files, when no randomised one drives
        self._layer = world.layer
        self.settings = settings
        self.track_length = world.track_length
        self._start = world.start
        self._centre = world.centre
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None

    def reset(
        self, *, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Any, Dict[str, Any]]:
        # Every option is checked, and a new track built, before anything changes: a refused
        # option leaves the environment as it was.
        options = reset_options(options, ("pose", "track", "randomize"))
        settings, world = self.settings, None
        spec = settings.randomize
        if "randomize" in options:
            spec = check_randomize(options["randomize"])
        if "track" in options:
            settings = self.settings.retarget(options["track"])
            world = World(settings)
        start = self._start if world is None else world.start
        if options.get("pose") is not None:
            centre = self._centre if world is None else world.centre
            start = centre.place(options["pose"], settings.off_track.limit)
        super().reset(seed=seed)
        if world is not None:
            self._commit(settings, world)
        noise_seed = int(self.np_random.integers(1, 2**31 - 1))
        self._randomized = None
        self.sim = self._file_sim
        if spec:
            # The episode's car, drawn from its noise seed: the same seed draws the same car.
            self._randomized = draw_car(spec, noise_seed)
            cfg = self.settings.config
            with self._lines:
                self.sim = world_module.from_contents(
                    cfg.simulation,
                    randomized_model(cfg.model, self._randomized),
                    cfg.sensor,
                    cfg.track,
                )
        with self._lines:
            reset_sim(self.sim, start, noise_seed)
            if self._layer is not None:
                self._layer.reset([0], [noise_seed])
            observation = self._observe()
        self._lap_count = -1  # lap times are read afresh after a reset
        obs, info, _ = self._observe_step(observation, first=True)
        self._needs_reset = False
        return obs, info

    def step(self, action: Any) -> Tuple[Any, float, bool, bool, Dict[str, Any]]:
        if self._needs_reset:
            raise RuntimeError("velora/Race-v0: call reset() before step()")
        a = np.asarray(action, dtype=np.float64)
        if a.shape != self._action_shape:
            raise ValueError("action must have shape %s, not %s" % (self._action_shape, a.shape))
        with self._lines:
            observation = self._advance(a)
        obs, info, (reward, terminated) = self._observe_step(observation, first=False)
        if terminated:
            self._needs_reset = True
        return obs, reward, terminated, False, info

    def _advance(self, action: F64) -> Tuple[Any, F64, F64, bool]:
        """One step with ``action`` (float64, checked shape), then ``_observe``."""
        core = self.settings.core
        if self._layer is not None:
            inputs = self._layer.actuate(self.settings.inputs(action[None], 1))
            self.sim.simTimeStep(_native.input_from_numpy(inputs[0]))
            return self._observe()
        if self.settings.obs_type == "vector":
            result: Tuple[Any, F64, F64, bool] = core.step(self.sim, action)
            return result
        core.drive(self.sim, action)
        return self._observe()

    def _observe(self) -> Tuple[Any, F64, F64, bool]:
        """(observation, path, observed state, far) of the simulator's next observation."""
        self._detections = None
        if self._layer is not None and self._layer.sensing:
            path, cones, observed, far = _observe(self.sim)
            seen = self._layer.observe(true_state(self.sim)[None])
            self._detections = seen
            obs = self.settings.observation(
                path[None],
                np.array([path.shape[0]], dtype=np.int64),
                cones[None],
                np.array([cones.shape[0]], dtype=np.int64),
                observed[None],
                detections=seen,
            )
            one = {k: v[0] for k, v in obs.items()} if isinstance(obs, dict) else obs[0]
            return one, path, observed, far
        if self.settings.obs_type == "vector":
            result: Tuple[Any, F64, F64, bool] = self.settings.core.observe(self.sim)
            return result
        path, cones, observed, far = _observe(self.sim)
        return self.settings.observation_one(path, cones, observed), path, observed, far

    def _outcome(self, s_prev: float, s: float, lateral: float, finite: bool) -> Tuple[float, bool]:
        """(reward, terminated): the vector environment's batched outcome with N = 1."""
        result: Tuple[float, bool] = self.settings.core.outcome(
            s_prev, s, lateral, finite, self.track_length
        )
        return result

    def _observe_step(
        self, observation: Tuple[Any, F64, F64, bool], first: bool
    ) -> Tuple[Any, Dict[str, Any], Tuple[float, bool]]:
        obs, path, observed, far = observation
        values: List[float] = observed.tolist()
        # The observed state carries the true s and l of the projection (no noise on them),
        # and is finite exactly when the true state is: the noise is finite. A finite sum
        # means finite terms; only a sum that is not needs the terms looked at.
        finite = math.isfinite(sum(values)) or all(map(math.isfinite, values))
        s, lateral = values[6], values[7]
        reward, terminated = self._outcome(s if first else self._s_prev, s, lateral, finite)
        self._s_prev = s
        self._state = None
        self._path_xy = path[:, 0:2]
        # Lap times change only with the lap count: read them when it does.
        count = _lap_count(self.sim)
        if count != self._lap_count:
            self._lap_count = count
            self._lap_times = tuple(self.sim.getLapInfo()[1])
        info = {
            "lap_count": count,
            "lap_times": self._lap_times,
            "s": s,
            "l": lateral,
            "far": bool(far),
            "nonfinite": not finite,
            "diagnostics": self._lines.count,
        }
        if self._detections is not None:
            info["frame_age"] = int(self._detections.age[0])
        if self._randomized is not None:
            info["randomized"] = dict(self._randomized)
        if first:
            return obs, info, (0.0, False)
        return obs, info, (reward, terminated)

    def render(self) -> Any:
        if self.render_mode is None:
            gym.logger.warn("velora/Race-v0: render() without a render_mode does nothing")
            return None
        if self._renderer is None:
            cfg = self.settings.config
            self._renderer = Renderer(
                cfg.track, float(cfg.model["car_l"]), float(cfg.model["car_w"])
            )
        if self._state is None:
            self._state = true_state(self.sim)
        if self.render_mode == "rgb_array":
            return self._renderer.rgb(self._state, self._path_xy)
        self._renderer.show(self._state, self._path_xy)
        return None

    def close(self) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None
        super().close()


def reset_sim(sim: velora.Simulator, start: F64, noise_seed: int) -> None:
    """A full reset: state and last state, laps, lap times and counters through the context,
    then the noise engine reseeded."""
    st = velora.State()
    st.X, st.Y, st.phi, st.vx, st.vy, st.r, st.s, st.l = (float(v) for v in start)
    sim.setSimulationContextWrap(st, st, 0, [], 0, 0)
    sim.setNoiseSeed(noise_seed)
