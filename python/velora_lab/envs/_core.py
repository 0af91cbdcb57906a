"""What the single and the vector environment share: options, spaces, observation, reward.

Every computation here works on a batch of cars (leading axis N): the action scaling, the vector
observation, the reward and the termination are the batched functions of the native
``RaceEnvCore``. The single environment calls the same functions with N = 1, so both give the
same numbers bit for bit.
"""

from __future__ import annotations

import math
import numbers
import os
import threading
from typing import Any, Callable, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
from gymnasium import spaces

from .. import _native
from ..config import MODEL_NAMES, MODELS, TRACK_NAMES, ConfigError, RunConfig, examples_dir
from ..diagnostics import flush_diagnostics, set_diagnostic_handler
from ..offtrack import DEFAULT_MARGIN, OffTrackRule
from ..realism import (
    COLOURS,
    EXTRA_ROWS,
    Detections,
    Layer,
    Profile,
    check_randomize,
    read_sensor,
    sensing,
)
from ..runlog import INPUT_FIELDS
from ..tracks.check import check_track

# The configuration readers, held as plain callables: their results are JSON data.
_run_config: Callable[..., Any] = RunConfig
_examples_dir: Callable[[], str] = examples_dir

F64 = npt.NDArray[np.float64]
F32 = npt.NDArray[np.float32]
I64 = npt.NDArray[np.int64]
B = npt.NDArray[np.bool_]

ENV_SIMULATION = "simulation_env.json"
OBS_TYPES = ("vector", "dict")
RENDER_MODES = ("rgb_array", "human")

# Bounds of the observation; values beyond them (a spinning car, a blown-up state) are clipped
# so that every observation lies in the space.
VELOCITY_BOUND = 100.0  # m/s, observed vx and vy
YAW_RATE_BOUND = 50.0  # rad/s, observed r
CURVATURE_BOUND = 10.0  # 1/m, local path curvature in the dict observation
PATH_MARGIN = 10.0
COVARIANCE_BOUND = 1e4  # m^2, a detection's covariance entries in the dict observation  # m added to the path length for the bounds of the path coordinates

# Input field order of the simulator: D, Delta, l_f, r_f, l_r, r_r.
INPUT_SIZE = 6


# Environments route the lines through one handler, installed while any environment's call
# runs on any thread and removed after the last: calls on several threads at once can then never
# leave it installed, whatever order they finish in. Each thread counts into its innermost
# block's counter the lines delivered to it.
_route_lock = threading.RLock()
_route_depth = 0
_route_previous: Optional[Callable[[str], object]] = None
_route_local = threading.local()


def _route(line: str) -> None:
    counter: Optional[DiagnosticCount] = getattr(_route_local, "counter", None)
    if counter is not None:
        counter.count += 1
    forward = _route_previous
    if forward is not None:
        forward(line)


class DiagnosticCount:
    """Within ``with``: the simulator's diagnostic lines ("model type: ...", "dist too large:
    ...") go to the diagnostics handler in place (``velora_lab.set_diagnostic_handler``) and
    are counted in ``count``; with none in place they are dropped, so that they never reach
    standard output. The count is complete when the block exits. Blocks may nest."""

    def __init__(self) -> None:
        self.count = 0
        self._outer: Optional[DiagnosticCount] = None

    def __enter__(self) -> "DiagnosticCount":
        global _route_depth, _route_previous
        self.count = 0
        with _route_lock:
            if _route_depth == 0:
                _route_previous = set_diagnostic_handler(_route)
            _route_depth += 1
        self._outer = getattr(_route_local, "counter", None)
        _route_local.counter = self
        return self

    def __exit__(self, *exc: object) -> None:
        global _route_depth, _route_previous
        try:
            flush_diagnostics()  # the block's last lines, to this counter
        finally:
            _route_local.counter = self._outer
            self._outer = None
            with _route_lock:
                _route_depth -= 1
                if _route_depth == 0:
                    try:
                        set_diagnostic_handler(_route_previous)
                    finally:
                        _route_previous = None

    def flush(self) -> int:
        """Delivers the lines printed so far; returns the count."""
        flush_diagnostics()
        return self.count


def _number(name: str, value: Any, low: float, accepts: str, *, above: bool = False) -> float:
    ok = isinstance(value, numbers.Real) and not isinstance(value, bool)
    v = float(value) if ok else math.nan
    if not (math.isfinite(v) and (v > low if above else v >= low)):
        raise ValueError("%s must be %s, not %r" % (name, accepts, value))
    return v


def _count(name: str, value: Any, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError("%s must be a whole number of at least %d, not %r" % (name, low, value))
    return int(value)


OPTIONS = (
    "track",
    "model",
    "simulation",
    "sensor",
    "obs_type",
    "path_points",
    "path_spacing",
    "cones_per_side",
    "half_width",
    "off_track_margin",
    "off_track_penalty",
    "max_steer",
    "sensor_profile",
    "randomize",
)


def check_option_names(options: Dict[str, Any], extra: Sequence[str] = ()) -> None:
    """A misspelt option is a ValueError naming it and the options there are."""
    unknown = sorted(set(options) - set(OPTIONS) - set(extra))
    if unknown:
        raise ValueError(
            "unknown option %r: velora/Race-v0 accepts %s"
            % (unknown[0], ", ".join(list(OPTIONS) + list(extra) + ["render_mode"]))
        )


def reset_options(options: Any, accepted: Sequence[str]) -> Dict[str, Any]:
    """The options of a reset as a new dict; anything but a mapping of the accepted names is
    refused before the environment changes."""
    if options is None:
        return {}
    if not isinstance(options, Mapping):
        raise TypeError("options must be a dict or None, not %s" % type(options).__name__)
    unknown = sorted(str(k) for k in options if k not in accepted)
    if unknown:
        raise ValueError(
            "unknown reset option %s: reset accepts %s"
            % (
                ", ".join(map(repr, unknown)),
                ", ".join(map(repr, accepted[:-1])) + " and %r" % (accepted[-1],),
            )
        )
    return dict(options)


class EnvSettings:
    """The checked options of an environment and everything derived from them."""

    def __init__(
        self,
        track: str = "circuit",
        model: str = "bicycle",
        simulation: Optional[str] = None,
        sensor: Optional[str] = None,
        obs_type: str = "vector",
        path_points: int = 20,
        path_spacing: float = 2.0,
        cones_per_side: int = 10,
        half_width: Optional[float] = None,
        off_track_margin: float = DEFAULT_MARGIN,
        off_track_penalty: float = 10.0,
        max_steer: float = 0.45,
        render_mode: Optional[str] = None,
        sensor_profile: Profile = None,
        randomize: Optional[Mapping[str, Any]] = None,
    ) -> None:
        for name, value in (("track", track), ("model", model)):
            if not isinstance(value, str) or not value:
                raise ValueError("%s must be a bundled name or a file name, not %r" % (name, value))
        for name, file in (("simulation", simulation), ("sensor", sensor)):
            if file is not None and (not isinstance(file, str) or not file):
                raise ValueError("%s must be a file name or None, not %r" % (name, file))
        if obs_type not in OBS_TYPES:
            raise ValueError("obs_type must be 'vector' or 'dict', not %r" % (obs_type,))
        if render_mode is not None and render_mode not in RENDER_MODES:
            raise ValueError(
                "render_mode must be 'rgb_array', 'human' or None, not %r" % (render_mode,)
            )
        self.obs_type = obs_type
        self.render_mode = render_mode
        self.path_points = _count("path_points", path_points, 1)
        self.path_spacing = _number(
            "path_spacing", path_spacing, 0.0, "a positive number of metres", above=True
        )
        self.cones_per_side = _count("cones_per_side", cones_per_side, 1)
        self.off_track_margin = _number(
            "off_track_margin", off_track_margin, 0.0, "a number of metres >= 0"
        )
        self.off_track_penalty = _number(
            "off_track_penalty", off_track_penalty, 0.0, "a number >= 0"
        )
        self.max_steer = _number(
            "max_steer", max_steer, 0.0, "an angle in (0, pi/2] radians", above=True
        )
        if self.max_steer > math.pi / 2:
            raise ValueError("max_steer must be an angle in (0, pi/2] radians, not %r" % max_steer)
        self.simulation_path = simulation
        self.sensor_path = sensor
        # The realism layer (``velora_lab.realism``): checked here, built per fleet.
        self.sensor_profile = sensor_profile
        self.sensing = sensing(sensor_profile)
        if self.sensing:
            try:
                self.sensor_description = read_sensor(sensor_profile)
            except ValueError as e:
                raise ValueError("sensor_profile: %s" % e) from None
        self.randomize = check_randomize(randomize)
        self.model_name = model
        self.half_width_option: Optional[float] = None
        if half_width is not None:
            self.half_width_option = _number(
                "half_width", half_width, 0.0, "a positive number of metres", above=True
            )
        self._load(track)
        self._check_path_sampling()
        self._build_spaces()
        self._build_core()

    def _load(self, track: str) -> None:
        """Reads and checks the files; a bad one is a ValueError naming the option."""
        sim = self.simulation_path
        try:
            if sim is None:
                sim = os.path.join(_examples_dir(), ENV_SIMULATION)
        except ConfigError as e:
            raise ValueError("simulation: %s" % e) from None
        try:
            cfg = _run_config(track, self.model_name, sim, self.sensor_path)
        except ConfigError as e:
            text = str(e)
            option = next(
                (
                    o
                    for o, word in (
                        ("track", "track"),
                        ("model", "model"),
                        ("simulation", "simulation"),
                        ("sensor", "sensor"),
                    )
                    if text.startswith(word) or text.startswith("unknown " + word)
                ),
                None,
            )
            if option is None:
                raise ValueError(text) from None
            accepts = {
                "track": " (accepts %s or a track file)" % ", ".join(TRACK_NAMES),
                "model": " (accepts %s or a model file)" % ", ".join(MODEL_NAMES),
            }.get(option, "")
            raise ValueError("%s: %s%s" % (option, text, accepts)) from None
        # The same track check as `velora drive`: a track it refuses cannot be raced here.
        problems = check_track(cfg.track)
        if problems:
            raise ValueError(
                "track: track file %s fails the track check: %s" % (cfg.track_path, problems[0])
            )
        self.config: Any = cfg
        self.track_name = track
        self.model_type: str = cfg.model["ModelType"]
        self.Ts = float(cfg.simulation["Ts"])
        self.dS = float(cfg.simulation["dS"])
        self.ExtS = float(cfg.simulation["ExtS"])
        # Half the track width, from its inner and outer lines unless given.
        self.half_width = self.half_width_option or float(cfg.half_width)
        self.cone_range = float(cfg.sensor["cone_range"])
        self.cone_count = len(cfg.track["X_Red"]) + len(cfg.track["X_Blue"])
        # Scale of each action component to its Input field, as the model declares it: the
        # bicycle's (D, steering), D driving the rear axle with Cm1*D - Cm2*D*vx newtons; the
        # four-wheel model's (steering, l_f, r_f, l_r, r_r), a quarter of Cm1 per wheel.
        action = MODELS[self.model_type]["action"]
        self.action_fields = np.array(
            [INPUT_FIELDS.index(field) for field, _, _ in action], dtype=np.intp
        )
        self.action_scale = np.array(
            [factor * self._scale_by(by, cfg.model) for _, by, factor in action]
        )

    def _scale_by(self, by: str, model: Mapping[str, Any]) -> float:
        """The value an action component is scaled by: one, the max_steer setting or a key of
        the model file."""
        if not by:
            return 1.0
        if by == "max_steer":
            return self.max_steer
        return float(model[by])

    def retarget(self, track: Any) -> "EnvSettings":
        """A copy of these settings on another track (reset option); the spaces stay. These
        settings are left as they are, also when the track is refused."""
        if not isinstance(track, str) or not track:
            raise ValueError(
                "options['track'] must be a bundled name (%s) or a track file, not %r"
                % (", ".join(TRACK_NAMES), track)
            )
        other = EnvSettings.__new__(EnvSettings)
        other.__dict__.update(self.__dict__)
        other._load(track)
        other._check_path_sampling()
        if self.obs_type == "dict" and other._cone_rows(other.cone_count) > self.cone_slots:
            raise ValueError(
                "options['track']: track %r has %d cones, more than the %d of the dict "
                "observation; make the environment with this track instead"
                % (track, other.cone_count, self.cone_slots)
            )
        other.observation_space = self.observation_space
        other.path_rows = self.path_rows
        other.cone_slots = self.cone_slots
        other._build_core()
        return other

    def _cone_rows(self, count: int) -> int:
        """Rows of the dict observation's cones for a track of ``count`` cones: with a sensing
        profile, room for the false detections too (those of the realism layer)."""
        return count + EXTRA_ROWS if self.sensing else count

    def layer(self, n: int) -> Layer:
        """The realism layer of n cars on these settings' car and track."""
        return Layer(self.sensor_profile, self.config.model, self.config.track, self.Ts, n)

    def _build_core(self) -> None:
        # The arithmetic of every step, for N cars at once (the single environment: N = 1). Its
        # termination is this rule's ``left``, the end of a run in ``velora_lab.rollout``.
        self.off_track = OffTrackRule(self.half_width, self.off_track_margin)
        self.core = _native.RaceEnvCore(
            self.sample_rows.astype(np.int64),
            self.cones_per_side,
            self.obs_low64,
            self.obs_high64,
            self.action_fields.astype(np.int64),
            self.action_scale.astype(np.float64),
            half_width=self.off_track.half_width,
            off_track_margin=self.off_track.margin,
            off_track_penalty=self.off_track_penalty,
        )

    def _check_path_sampling(self) -> None:
        # Rows of the simulator's local path (every dS metres over ExtS) that hold the K
        # samples of the observation: the nearest row to every path_spacing metres.
        points = int(math.ceil(self.ExtS / self.dS))
        rows = np.rint(np.arange(self.path_points) * (self.path_spacing / self.dS)).astype(np.intp)
        if self.ExtS <= 0 or rows[-1] >= points:
            raise ValueError(
                "path_points and path_spacing: %d points every %g m need %g m of local path, "
                "but the simulation file gives ExtS %g m with dS %g m"
                % (
                    self.path_points,
                    self.path_spacing,
                    (self.path_points - 1) * self.path_spacing + self.dS,
                    self.ExtS,
                    self.dS,
                )
            )
        self.sample_rows = rows
        self.max_path_rows = points + 1

    def _build_spaces(self) -> None:
        K, C = self.path_points, self.cones_per_side
        shape = (len(MODELS[self.model_type]["action"]),)
        self.action_space = spaces.Box(-1.0, 1.0, shape=shape, dtype=np.float32)
        path_bound = (K - 1) * self.path_spacing + PATH_MARGIN
        cone_bound = max(self.cone_range, 0.0)
        if self.sensing:
            d = self.sensor_description
            reach = d["max_range"] + abs(d["mount_x"]) + abs(d["mount_y"])
            cone_bound = max(cone_bound, reach)
        # The vector observation's bounds; with the dict observation the native core is built
        # with them too (it then scales actions and rewards only).
        low = np.concatenate(
            [
                [-VELOCITY_BOUND, -VELOCITY_BOUND, -YAW_RATE_BOUND],
                np.full(2 * K, -path_bound),
                np.tile([-cone_bound, -cone_bound], C),
                np.zeros(C),
                np.tile([-cone_bound, -cone_bound], C),
                np.zeros(C),
            ]
        )
        high = np.concatenate(
            [
                [VELOCITY_BOUND, VELOCITY_BOUND, YAW_RATE_BOUND],
                np.full(2 * K, path_bound),
                np.tile([cone_bound, cone_bound], C),
                np.ones(C),
                np.tile([cone_bound, cone_bound], C),
                np.ones(C),
            ]
        )
        self.obs_low = low.astype(np.float32)
        self.obs_high = high.astype(np.float32)
        # The float32 bounds, widened back: clipping in float64 to them stays in the space.
        self.obs_low64 = self.obs_low.astype(np.float64)
        self.obs_high64 = self.obs_high.astype(np.float64)
        if self.obs_type == "vector":
            self.observation_space: spaces.Space[Any] = spaces.Box(
                self.obs_low, self.obs_high, dtype=np.float32
            )
            self.path_rows = self.max_path_rows
            self.cone_slots = self.cone_count
        else:
            P, M = self.max_path_rows, self._cone_rows(self.cone_count)
            # The cone rows of the dict observation: those of the first track, kept by a
            # retarget to a track with fewer cones (the rest masked out).
            self.cone_slots = M
            full_bound = self.ExtS + PATH_MARGIN
            v = np.array([VELOCITY_BOUND, VELOCITY_BOUND, YAW_RATE_BOUND], dtype=np.float32)
            p = np.tile(np.array([full_bound, full_bound, math.pi, CURVATURE_BOUND]), (P, 1))
            top_colour = float(len(COLOURS) - 1) if self.sensing else 1.0
            c = np.tile(np.array([cone_bound, cone_bound, top_colour]), (M, 1))
            c_low = c.copy()
            c_low[:, :2] *= -1.0
            c_low[:, 2] = 0.0
            self.observation_space = spaces.Dict(
                {
                    "velocity": spaces.Box(-v, v, dtype=np.float32),
                    "path": spaces.Box(
                        (-p).astype(np.float32), p.astype(np.float32), dtype=np.float32
                    ),
                    "path_mask": spaces.MultiBinary(P),
                    "cones": spaces.Box(
                        c_low.astype(np.float32), c.astype(np.float32), dtype=np.float32
                    ),
                    "cones_mask": spaces.MultiBinary(M),
                }
            )
            if self.sensing:
                # The detections' covariances (var x, cov xy, var y; m^2) and the age of the
                # sensor's last frame in steps (-1 before the first).
                self.observation_space.spaces["cones_covariance"] = spaces.Box(
                    -COVARIANCE_BOUND, COVARIANCE_BOUND, shape=(M, 3), dtype=np.float32
                )
                self.observation_space.spaces["frame_age"] = spaces.Box(
                    -1, 2**31 - 1, shape=(1,), dtype=np.int64
                )
            self.path_rows = P

    # -- actions -------------------------------------------------------------------------
    def inputs(self, actions: Any, n: int) -> F64:
        """(n, 6) simulator inputs from n actions: clipped to [-1, 1] and scaled; NaN refused."""
        a = np.asarray(actions, dtype=np.float64)
        width = self.action_fields.shape[0]
        if a.shape != (n, width):
            expected = "(%d,)" % width if n == 1 else "(%d, %d)" % (n, width)
            got = a.shape[1:] if n == 1 and a.ndim == 2 else a.shape
            raise ValueError("action must have shape %s, not %s" % (expected, got))
        u: F64 = self.core.inputs(np.ascontiguousarray(a))
        return u

    # -- observations --------------------------------------------------------------------
    def observation_one(self, path: F64, cones: F64, observed: F64) -> Any:
        """The observation of one car from its arrays (path (n, 5), cones (m, 3), observed
        state (8,)): ``observation`` with N = 1."""
        obs = self.observation(
            path[None],
            np.array([path.shape[0]], dtype=np.int64),
            cones[None],
            np.array([cones.shape[0]], dtype=np.int64),
            observed[None],
        )
        if isinstance(obs, dict):
            return {k: v[0] for k, v in obs.items()}
        return obs[0]

    def observation(
        self,
        paths: F64,
        path_len: I64,
        cones: F64,
        cone_count: I64,
        observed: F64,
        detections: Optional[Detections] = None,
    ) -> Any:
        """The observations of N cars from their arrays (path (N, P, 5), cones (N, M, 3),
        observed state (N, 8)); a (N, D) float32 array or a dict of (N, ...) arrays. With
        ``detections`` (a sensing profile) the cones are the sensor's detections; the vector
        observation keeps those reported yellow or blue."""
        if detections is not None:
            cones, cone_count = detections.cones, detections.counts
        if self.obs_type == "vector":
            return self.core.observations(paths, path_len, cones, cone_count, observed)
        n = observed.shape[0]
        velocity = observed[:, 3:6]
        P, M = self.path_rows, self.cone_slots
        space = self.observation_space
        assert isinstance(space, spaces.Dict)
        path = np.zeros((n, P, 4))
        rows = min(P, paths.shape[1])
        path[:, :rows] = paths[:, :rows, 0:4]
        path_mask = (np.arange(P)[None, :] < path_len[:, None]).astype(np.int8)
        path[path_mask == 0] = 0.0
        cone_arr = np.zeros((n, M, 3))
        rows = min(M, cones.shape[1])
        cone_arr[:, :rows] = cones[:, :rows]
        cone_mask = (np.arange(M)[None, :] < cone_count[:, None]).astype(np.int8)
        cone_arr[cone_mask == 0] = 0.0
        result: Dict[str, Any] = {}
        for key, value in (("velocity", velocity), ("path", path), ("cones", cone_arr)):
            box = space[key]
            assert isinstance(box, spaces.Box)
            v = np.nan_to_num(value, nan=0.0)
            result[key] = np.clip(v, box.low, box.high).astype(np.float32)
        result["path_mask"] = path_mask
        result["cones_mask"] = cone_mask
        if detections is not None:
            cov = np.zeros((n, M, 3))
            rows = min(M, detections.covariance.shape[1])
            cov[:, :rows] = detections.covariance[:, :rows]
            cov[cone_mask == 0] = 0.0
            bound = COVARIANCE_BOUND
            result["cones_covariance"] = np.clip(cov, -bound, bound).astype(np.float32)
            result["frame_age"] = detections.age.astype(np.int64).reshape(n, 1)
        return result

    # -- reward and termination ----------------------------------------------------------
    def outcome(
        self, s_prev: F64, s: F64, lateral: F64, finite: B, track_length: float
    ) -> Tuple[F64, B, B]:
        """(reward, terminated, outside) of N cars after a step.

        Reward: progress along the centre line (s - s_prev, unwrapped over the lap) minus
        off_track_penalty while outside the half width; terminated when the car has left the
        track (``velora_lab.offtrack``) or its state is not finite (reward then
        -off_track_penalty).
        """
        result: Tuple[F64, B, B] = self.core.outcomes(
            np.ascontiguousarray(s_prev, dtype=np.float64),
            np.ascontiguousarray(s, dtype=np.float64),
            np.ascontiguousarray(lateral, dtype=np.float64),
            np.ascontiguousarray(finite, dtype=np.bool_),
            float(track_length),
        )
        return result


def start_state(full_path_first: Tuple[float, float, float]) -> F64:
    """The true state (8,) at the track's start: on the centre line at s = 0, along it, still."""
    x, y, yaw = full_path_first
    return np.array([x, y, yaw, 0.0, 0.0, 0.0, 0.0, 0.0])


class CentreLine:
    """The sampled centre line (world frame) for placing a car given by its pose."""

    def __init__(self, xs: Sequence[float], ys: Sequence[float], ds: float, length: float) -> None:
        self.xy = np.column_stack([np.asarray(xs, dtype=np.float64), np.asarray(ys)])
        self.ds = ds
        self.length = length

    def place(self, pose: Any, limit: float) -> F64:
        """The true state (8,) of a pose (X, Y, phi[, vx]); s from the nearest sample, so that
        the first projection needs no search over the whole lap."""
        try:
            p = np.asarray(pose, dtype=np.float64)
        except (TypeError, ValueError):
            p = np.zeros(0)
        if p.ndim != 1 or p.shape[0] not in (3, 4) or not np.isfinite(p).all():
            raise ValueError(
                "options['pose'] must be (X, Y, phi) or (X, Y, phi, vx) in finite numbers, "
                "not %r" % (pose,)
            )
        if p.shape[0] == 4 and p[3] < 0:
            raise ValueError("options['pose']: vx must be >= 0, not %r" % float(p[3]))
        d2 = (self.xy[:, 0] - p[0]) ** 2 + (self.xy[:, 1] - p[1]) ** 2
        k = int(np.argmin(d2))
        dist = math.sqrt(float(d2[k]))
        if not dist <= limit + self.ds:
            raise ValueError(
                "options['pose'] lies %.2f m from the centre line; a car must start on the "
                "track (within %.2f m)" % (dist, limit)
            )
        vx = float(p[3]) if p.shape[0] == 4 else 0.0
        return np.array([p[0], p[1], p[2], vx, 0.0, 0.0, k * self.ds, 0.0])
