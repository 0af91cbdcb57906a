"""A small driving stack: pure pursuit on the local path and a curvature speed profile.

It works only from what a car would perceive: the local path ahead in the car's frame, the
observed cones and the noisy state estimate, as the arrays of ``velora_lab.observe(sim)`` (the
records of ``Simulator.getObserver()`` are accepted too). It never reads the simulator's true
state.
"""

from __future__ import annotations

import math
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    List,
    Mapping,
    Optional,
    Protocol,
    Sequence,
    Tuple,
    TypeVar,
    Union,
)

if TYPE_CHECKING:
    import velora

import numpy as np
import numpy.typing as npt

MODEL_TYPES = ("bicycle", "four_wheel")


class _InputFields(Protocol):
    D: float
    Delta: float
    l_f: float
    r_f: float
    l_r: float
    r_r: float


# What the driver writes its input into: a velora.Input, or its own record when no simulator is
# driven.
_U = TypeVar("_U", bound=_InputFields)

# Path rows the driver turns into Python numbers first: enough to hold the look-ahead point
# with the default settings (10 m every 0.5 m).
_HEAD_ROWS = 32

# Columns of one row of the opponents observation of velora_lab.Race, in the car's frame.
OPP_X, OPP_Y, OPP_YAW, OPP_VX, OPP_VY, OPP_GAP = range(6)


_native_speed: Optional[Callable[[npt.NDArray[np.float64], float, float, float], float]] = None


def _slowest_corner_speed() -> Callable[[npt.NDArray[np.float64], float, float, float], float]:
    # velora_lab._native.slowest_corner_speed, imported on first use: the driver module itself
    # imports without the extension.
    global _native_speed
    if _native_speed is None:
        from .._native import slowest_corner_speed

        _native_speed = slowest_corner_speed
    return _native_speed


class DriverConfig:
    """Tuning of the driver; the defaults suit the bundled car."""

    def __init__(self, **kw: float) -> None:
        self.v_max = 22.0  # m/s, top speed the driver aims for
        self.v_min = 3.0  # m/s, never plan slower than this (starts, hairpins)
        self.a_lat = 13.0  # m/s^2, corner speeds: ~85 % of the bundled car's grip
        self.a_brake = 7.0  # m/s^2, deceleration used to plan braking points
        self.a_drive_max = 12.0  # m/s^2, cap of the longitudinal controller's demand
        self.preview = 60.0  # m of the local path used for the speed plan
        self.sample = 0.5  # m between the path points the driver reads
        self.lookahead_min = 2.5  # m, pure-pursuit look-ahead at standstill
        self.lookahead_gain = 0.25  # s, look-ahead grows with speed
        self.lookahead_max = 10.0  # m
        self.max_steer = 0.45  # rad
        self.kp = 2.5  # 1/s, speed error to acceleration
        self.ki = 0.6  # 1/s^2
        self.integral_limit = 3.0  # m/s^2 of integral action at most
        # Four-wheel model: share of braking on the front axle. Braking on steered front wheels
        # pushes the nose wide, and the rear motors can recuperate: lean on the rear.
        self.brake_front_share = 0.3
        # Racecraft, read from the opponents observation (velora_lab.Race): a car ahead within
        # pass_gap metres along the centre line and less than clear_width to the side slows
        # the driver to its speed follow_min behind it; the driver moves pass_offset metres to the
        # side with room, at most offset_rate m/s sideways. A car alongside (within
        # alongside_gap) keeps the driver on its own side; a car behind within yield_gap that
        # closes in or pulls out makes the driver give yield_offset metres on the other side.
        self.follow_min = 6.0  # m, the gap kept behind a car followed at its speed
        self.follow_gain = 0.8  # 1/s, gap error to speed
        self.pass_gap = 25.0  # m
        self.pass_offset = 0.9  # m: two cars side by side, each clear of the cone lines
        self.clear_width = 1.45  # m, side distance at which a car ahead is out of the way
        self.offset_rate = 1.0  # m/s
        self.alongside_gap = (
            4.5  # m: a car this close along the track, and to one side, is alongside
        )
        self.yield_gap = 12.0  # m
        # Two cars abreast before a narrow point: one this much faster (m/s) that gets ahead
        # by then passes and the slower lifts to let it by; a narrow point further than
        # merge_horizon seconds away leaves both free for now.
        self.pass_dv = 1.0  # m/s
        self.merge_horizon = 3.0  # s
        self.yield_lift = 3.0  # m/s: the most a car lifts for one coming up behind
        self.yield_offset = 0.9  # m
        # The line's offset is never more than the room the car has: its body (car_width by
        # car_length) stays edge_margin inside the cone lines (half_width from the centre,
        # cones of cone_radius), less the corners' reach: pure pursuit cuts a corner by about
        # track_gain * curvature * look-ahead^2, and a long body sweeps curvature * length^2 / 8
        # to the outside. The cones within room_ahead metres of a point count at that point.
        self.half_width = 1.75  # m: the bundled tracks'
        self.cone_radius = 0.114  # m
        self.car_width = 1.4  # m: the bundled cars'
        self.car_length = 2.9  # m
        self.edge_margin = 0.2  # m
        self.track_gain = 0.1
        self.room_ahead = 3.0  # m
        for k, v in kw.items():
            if not hasattr(self, k):
                raise TypeError("unknown driver setting: %s" % k)
            setattr(self, k, float(v))


class CarParams:
    """The car data a team knows about its own vehicle (read from the model file)."""

    def __init__(self, model: Mapping[str, Any]) -> None:
        self.model_type = model["ModelType"]
        if self.model_type not in MODEL_TYPES:
            raise ValueError(
                "unknown ModelType %r (expected bicycle or four_wheel)" % self.model_type
            )
        self.m = float(model["m"])
        self.lf = float(model["lf"])
        self.lr = float(model["lr"])
        self.Cm1 = float(model["Cm1"])
        self.Cm2 = float(model["Cm2"])
        self.Cr0 = float(model["Cr0"])
        self.Cr2 = float(model["Cr2"])
        if self.m <= 0 or self.lf + self.lr <= 0 or self.Cm1 <= 0:
            raise ValueError("model needs a positive mass, wheelbase and drive gain Cm1")
        self.wheelbase = self.lf + self.lr


class _Command:
    """The fields of a ``velora.Input``, for the driver to write when no simulator is driven."""

    __slots__ = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")

    def __init__(self) -> None:
        self.D = self.Delta = self.l_f = self.r_f = self.l_r = self.r_r = 0.0

    def row(self) -> List[float]:
        return [self.D, self.Delta, self.l_f, self.r_f, self.l_r, self.r_r]


class _EnvLayout:
    """What ``Driver.act`` needs of a ``velora/Race-v0`` environment: its observation type and
    path points, and the Input field and scale of each action component."""

    def __init__(self, settings: Any) -> None:
        self.obs_type: str = settings.obs_type
        self.path_points = int(settings.path_points)
        self.fields = [int(f) for f in settings.action_fields]
        self.scale = [float(v) for v in settings.action_scale]


def _env_settings(env: Any) -> Any:
    settings = getattr(getattr(env, "unwrapped", env), "settings", None)
    if settings is None or not hasattr(settings, "action_scale"):
        raise TypeError(
            "for_env: expected a velora/Race-v0 environment (single or vector), got %s"
            % type(env).__name__
        )
    return settings


def _path_of_points(xy: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """A local path (k, 4) of x, y, 0 and the curvature of the circle through each point and
    its neighbours (the end points take their neighbour's): the vector observation's points
    in the layout the driver reads."""
    k = xy.shape[0]
    path = np.zeros((k, 4))
    path[:, 0:2] = xy
    if k >= 3:
        a, b, c = xy[:-2], xy[1:-1], xy[2:]
        ab, bc, ac = b - a, c - b, c - a
        cross = ab[:, 0] * bc[:, 1] - ab[:, 1] * bc[:, 0]
        lengths = np.hypot(*ab.T) * np.hypot(*bc.T) * np.hypot(*ac.T)
        # Repeated points (a path shorter than the observation) bend nothing.
        safe = np.where(lengths > 0.0, lengths, 1.0)
        curvature = np.where(lengths > 0.0, 2.0 * cross / safe, 0.0)
        path[1:-1, 3] = curvature
        path[0, 3], path[-1, 3] = curvature[0], curvature[-1]
    return path


def _normals(xy: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    # Unit left normals of a polyline (k, 2), from each point's neighbours.
    k = xy.shape[0]
    if k < 2:
        return np.tile([0.0, 1.0], (k, 1))
    t = np.gradient(xy, axis=0)
    length = np.hypot(t[:, 0], t[:, 1])
    length[length == 0.0] = 1.0
    return np.stack([-t[:, 1] / length, t[:, 0] / length], axis=1)


def _shifted(xy: npt.NDArray[np.float64], offset: float) -> npt.NDArray[np.float64]:
    """The polyline moved ``offset`` metres to its left (negative: right)."""
    if offset == 0.0 or xy.shape[0] == 0:
        return xy
    out: npt.NDArray[np.float64] = xy + offset * _normals(xy)
    return out


def _lateral(path: npt.NDArray[np.float64], x: float, y: float) -> float:
    """Signed distance (left positive) of the point (x, y) from the path, at its nearest
    point; both in the car's frame."""
    xy = path[:, 0:2]
    if xy.shape[0] == 0:
        return y
    d2 = (xy[:, 0] - x) ** 2 + (xy[:, 1] - y) ** 2
    j = int(np.argmin(d2))
    n = _normals(xy)[j]
    return float((x - xy[j, 0]) * n[0] + (y - xy[j, 1]) * n[1])


class Driver:
    """Turns one observation into one control input.

    ``step(path, cones, observed, u)`` fills the ``velora.Input`` ``u``: ``D`` and ``Delta``
    for the single-track model, the four wheel forces ``l_f``, ``r_f``, ``l_r``, ``r_r`` and
    ``Delta`` for the four-wheel model.

    With ``velora/Race-v0``, ``Driver.for_env(env)`` makes the driver for the environment's
    car and ``act(obs)`` turns its observation (``"dict"`` or ``"vector"``) into an action of
    its action space::

        driver = Driver.for_env(env)
        obs, info = env.reset(seed=1)
        obs, reward, terminated, truncated, info = env.step(driver.act(obs))
    """

    def __init__(self, car: CarParams, Ts: float, config: Optional[DriverConfig] = None) -> None:
        self.car = car
        self.Ts = float(Ts)
        self.cfg = config or DriverConfig()
        self.integral = 0.0
        self.v_target = 0.0
        self.steer = 0.0
        self._brake_a = math.nan
        self._brake: npt.NDArray[np.floating[Any]] = np.zeros(0)
        self._layout: Optional[_EnvLayout] = None
        # Racecraft: the line's current and wanted side offset (m, left positive) and the
        # speed cap behind a car followed (inf: none).
        self.offset = 0.0
        self.offset_goal = 0.0
        self.v_cap = math.inf

    @classmethod
    def for_env(cls, env: Any, config: Optional[DriverConfig] = None) -> "Driver":
        """The driver of a ``velora/Race-v0`` environment's car (its model file and sample
        time), ready for ``act``."""
        settings = _env_settings(env)
        driver = cls(CarParams(settings.config.model), settings.Ts, config)
        driver._layout = _EnvLayout(settings)
        return driver

    def act(self, obs: Any) -> npt.NDArray[np.float32]:
        """The action (float32, in [-1, 1]) for one observation of the environment the driver
        was made for with ``for_env``: the dict observation's path with its curvature, or the
        vector observation's path points (curvature from each point and its neighbours), and
        the observed speed."""
        layout = self._layout
        if layout is None:
            raise RuntimeError(
                "Driver.act needs the environment's layout: make the driver with "
                "Driver.for_env(env)"
            )
        if layout.obs_type == "dict":
            n = int(np.count_nonzero(obs["path_mask"]))
            path = np.asarray(obs["path"], dtype=np.float64)[:n]
            vx = float(obs["velocity"][0])
        else:
            o = np.asarray(obs, dtype=np.float64)
            k = layout.path_points
            path = _path_of_points(o[3 : 3 + 2 * k].reshape(k, 2))
            vx = float(o[0])
        u = _Command()
        self._act(self._picked(path), vx, u)
        row = u.row()
        action = np.array([row[f] / g for f, g in zip(layout.fields, layout.scale)])
        clipped: npt.NDArray[np.float32] = np.clip(action, -1.0, 1.0).astype(np.float32)
        return clipped

    # -- perception of the path -------------------------------------------------------
    def read_path(
        self, path: npt.NDArray[np.float64]
    ) -> Tuple[List[float], List[float], List[float]]:
        """(x, y, curvature) lists of every ``sample`` metres of the local path (an (n, 5)
        array), up to ``preview``."""
        picked = self._picked(path)
        if picked is None:
            return [], [], []
        xs, ys = picked[:, 0:2].T.tolist()
        ks: List[float] = picked[:, 3].tolist()
        return xs, ys, ks

    def _picked(self, path: npt.NDArray[np.float64]) -> Optional[npt.NDArray[np.float64]]:
        # The rows read_path reads, as a view of the path.
        n = path.shape[0]
        if n < 2:
            return None
        last, stride = self._row_slice(path, n)
        return path[0:last:stride]

    def _row_slice(self, head: npt.NDArray[np.float64], n: int) -> Tuple[int, int]:
        # (stop, stride) of the rows read of a path of n >= 2 rows, from its first two rows:
        # a point every ``sample`` metres up to ``preview``.
        (x0, y0), (x1, y1) = head[0:2, 0:2].tolist()
        ds = math.hypot(x1 - x0, y1 - y0) or 0.08
        stride = max(1, int(round(self.cfg.sample / ds)))
        last = min(n, int(self.cfg.preview / ds) + 1)
        return last, stride

    def choose_rows(self, head: npt.NDArray[np.float64], n: int) -> npt.NDArray[np.int64]:
        """The indices of the local-path rows ``step`` reads from a path of ``n`` rows whose
        first rows are ``head``: the chooser of ``velora_lab.observe_rows``, for ``step_rows``."""
        if n < 2:
            return np.zeros(0, dtype=np.int64)
        last, stride = self._row_slice(head, n)
        # The indices path[0:last:stride] takes, by the same slicing rules.
        rows = range(n)[0:last:stride]
        return np.arange(rows.start, rows.stop, rows.step, dtype=np.int64)

    # -- planning ------------------------------------------------------------------------
    def speed_target(
        self, ks: Union[Sequence[float], npt.NDArray[np.float64]], spacing: float
    ) -> float:
        """Fastest speed from which every corner ahead can still be reached braking at a_brake."""
        cfg = self.cfg
        if isinstance(ks, np.ndarray) and ks.dtype == np.float64 and ks.ndim == 1:
            # The same arithmetic in one native pass (_speed_target_numpy is its reference).
            best = _slowest_corner_speed()(ks, spacing, cfg.a_lat, cfg.a_brake)
            if not best < cfg.v_max:  # also NaN: no corner below v_max
                best = cfg.v_max
            return max(best, cfg.v_min)
        return self._speed_target_numpy(ks, spacing)

    def _speed_target_numpy(
        self, ks: Union[Sequence[float], npt.NDArray[np.float64]], spacing: float
    ) -> float:
        cfg = self.cfg
        ak = np.abs(np.asarray(ks, dtype=np.float64))
        # Points i where the path curves; NaN curvature is no corner.
        i = (ak >= 1e-6).nonzero()[0]
        v_corner = np.sqrt(cfg.a_lat / ak[i])
        # The speed from which braking at a_brake over i points reaches each corner's speed:
        # sqrt(v_corner^2 + 2 a_brake i spacing), the products taken in that order.
        v = np.sqrt(v_corner * v_corner + self._braking(ak.shape[0])[i] * spacing)
        # The slowest of these below v_max. The least number in v is it when it lies below
        # v_max (fmin passes over NaN, which is below nothing); otherwise none is.
        best = float(np.fmin.reduce(v)) if v.size else cfg.v_max
        if not best < cfg.v_max:
            best = cfg.v_max
        return max(best, cfg.v_min)

    def _braking(self, n: int) -> npt.NDArray[np.floating[Any]]:
        # (2 a_brake) i for i = 0, 1, ...: the same numbers as multiplying the indices each
        # step, made once.
        a_brake = self.cfg.a_brake
        if self._brake_a != a_brake or self._brake.shape[0] < n:
            self._brake = 2.0 * a_brake * np.arange(max(n, 256))
            self._brake_a = a_brake
        return self._brake

    def steering(self, xs: Sequence[float], ys: Sequence[float], vx: float) -> float:
        """Pure pursuit: the arc through the car's reference point, tangent to its heading,
        that reaches the path point one look-ahead away; steered as a kinematic bicycle."""
        if not xs:
            return 0.0
        ld = self._lookahead(vx)
        tx, ty = xs[-1], ys[-1]
        for x, y in zip(xs, ys):
            if math.hypot(x, y) >= ld:
                tx, ty = x, y
                break
        return self._pursue(tx, ty)

    def _lookahead(self, vx: float) -> float:
        cfg = self.cfg
        return min(
            cfg.lookahead_max, max(cfg.lookahead_min, cfg.lookahead_min + cfg.lookahead_gain * vx)
        )

    def _pursue(self, tx: float, ty: float) -> float:
        # The steering angle towards the target point (tx, ty) in the car frame.
        d2 = tx * tx + ty * ty
        if d2 < 1e-9:
            return 0.0
        kappa = 2.0 * ty / d2
        # The reference point runs on radius 1/kappa, the rear axle on sqrt(1/kappa^2 - lr^2).
        lr_k = min(abs(self.car.lr * kappa), 0.99)
        delta = math.atan(self.car.wheelbase * kappa / math.sqrt(1.0 - lr_k * lr_k))
        max_steer = self.cfg.max_steer
        return max(-max_steer, min(max_steer, delta))

    def _steering_rows(
        self, picked: npt.NDArray[np.float64], head: List[List[float]], vx: float
    ) -> float:
        # steering() on the rows of read_path, whose first rows are ``head`` as lists: the
        # look-ahead point is nearly always among them, so the rest is read only when not.
        ld = self._lookahead(vx)
        hypot = math.hypot
        for x, y in head:
            if hypot(x, y) >= ld:
                return self._pursue(x, y)
        rest: List[List[float]] = picked[len(head) :, 0:2].tolist()
        for x, y in rest:
            if hypot(x, y) >= ld:
                return self._pursue(x, y)
        tx, ty = (rest or head)[-1]
        return self._pursue(tx, ty)

    def _act_racing(self, picked: npt.NDArray[np.float64], vx: float) -> None:
        # The speed plan capped behind a car followed, and pure pursuit of the path shifted
        # sideways by the racing offset.
        head: List[List[float]] = picked[:_HEAD_ROWS, 0:2].tolist()
        if len(head) > 1:
            (x0, y0), (x1, y1) = head[0], head[1]
            spacing = math.hypot(x1 - x0, y1 - y0)
        else:
            spacing = self.cfg.sample
        self.v_target = min(self.speed_target(picked[:, 3], spacing), self.v_cap)
        xy = picked[:, 0:2]
        room_right, room_left = self._room(picked, vx, spacing)
        offsets = np.clip(self.offset, -room_right, room_left)
        shifted = xy + offsets[:, None] * _normals(xy)
        xs, ys = shifted.T.tolist()
        self.steer = self.steering(xs, ys, vx)

    def _room(
        self, picked: npt.NDArray[np.float64], vx: float, spacing: float
    ) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        # How far (m) the line may leave the path to the right and to the left at each point
        # with the body clear of the cones: the side room of a straight, less the reach of
        # the tightest corner within room_ahead metres. Pure pursuit cuts to a corner's
        # inside, so less counts on its outside.
        cfg = self.cfg
        straight = cfg.half_width - cfg.cone_radius - 0.5 * cfg.car_width - cfg.edge_margin
        k = np.nan_to_num(picked[:, 3])
        left = np.maximum(k, 0.0)  # left turns: the left is the inside
        right = np.maximum(-k, 0.0)
        span = int(cfg.room_ahead / spacing) if spacing > 0.0 else 0
        for j in range(1, min(span, k.shape[0] - 1) + 1):
            np.maximum(left[:-j], left[j:], out=left[:-j])
            np.maximum(right[:-j], right[j:], out=right[:-j])
        ld = self._lookahead(vx)
        cut = cfg.track_gain * ld * ld
        sweep = 0.125 * cfg.car_length * cfg.car_length
        outer = 0.5 * cut + sweep  # at speed the car also runs a little wide
        room_left = np.maximum(straight - left * (cut + sweep) - right * outer, 0.0)
        room_right = np.maximum(straight - right * (cut + sweep) - left * outer, 0.0)
        return room_right, room_left

    # -- control ---------------------------------------------------------------------------
    def longitudinal_force(self, v_target: float, vx: float) -> float:
        """PI control of the observed speed, with feed-forward of the driving resistance."""
        cfg, car = self.cfg, self.car
        err = v_target - vx
        a = cfg.kp * err + self.integral
        a = max(-cfg.a_drive_max, min(cfg.a_drive_max, a))
        # Integrate only while the demand is not saturated, so the integral cannot wind up.
        if abs(a) < cfg.a_drive_max:
            self.integral += cfg.ki * err * self.Ts
            self.integral = max(-cfg.integral_limit, min(cfg.integral_limit, self.integral))
        v = max(vx, 0.0)
        return car.m * a + car.Cr0 + car.Cr2 * v * v

    def step(
        self,
        path: Union[npt.NDArray[np.float64], velora.Path],
        cones: Union[npt.NDArray[np.float64], velora.Cones, None],
        observed: Union[npt.NDArray[np.float64], velora.State],
        u: velora.Input,
    ) -> velora.Input:
        """Compute the input for one observation into ``u``: the local path (n, 5), the cones
        (m, 3) and the observed state (8,) as ``velora_lab.observe`` returns them, or the
        records of ``getObserver``."""
        del cones  # the local path carries everything this driver needs
        if not isinstance(path, np.ndarray):
            from .._native import to_numpy

            path = to_numpy(path)
        if not isinstance(observed, np.ndarray):
            from .._native import to_numpy

            observed = to_numpy(observed)
        return self._act(self._picked(path), float(observed[3]), u)

    def step_rows(
        self,
        rows: npt.NDArray[np.float64],
        n: int,
        observed: npt.NDArray[np.float64],
        u: velora.Input,
    ) -> velora.Input:
        """``step`` on the rows of the local path that ``choose_rows`` chose, as
        ``velora_lab.observe_rows(sim, driver.choose_rows)`` returns them with ``n``, the full
        path's number of rows: the same input as ``step`` on the whole observation."""
        return self._act(None if n < 2 else rows, float(observed[3]), u)

    def step_race(
        self,
        path: npt.NDArray[np.float64],
        observed: npt.NDArray[np.float64],
        opponents: Optional[npt.NDArray[np.float64]],
        mask: Optional[npt.NDArray[np.bool_]],
        u: _U,
    ) -> _U:
        """``step`` with racecraft: ``opponents`` (K, 6) and ``mask`` (K,) are one car's rows
        of ``Race.observe()``: relative x, y, yaw, velocity x, y and the gap along the centre
        line of the nearest other cars. Without opponents (None, or none in the mask) and
        with the line back on the path, the input is the one ``step`` gives, bit for bit."""
        picked = self._picked(path)
        vx = float(observed[3])
        rows = None
        if opponents is not None and mask is not None:
            seen = np.asarray(mask, dtype=bool)
            if seen.any():
                rows = np.asarray(opponents, dtype=np.float64)[seen]
        if rows is None and self.offset == 0.0 and self.offset_goal == 0.0:
            self.v_cap = math.inf
            return self._act(picked, vx, u)
        self._plan_racecraft(picked, rows, vx)
        return self._act(picked, vx, u, racing=True)

    def _plan_racecraft(
        self,
        picked: Optional[npt.NDArray[np.float64]],
        rows: Optional[npt.NDArray[np.float64]],
        vx: float,
    ) -> None:
        # Sets offset_goal and v_cap from the other cars, then moves offset towards the goal.
        # Every car ahead in the way caps the speed. The line: a car alongside comes first
        # (stay on this side of it), then the nearest car ahead (move to the side with room to
        # pass), then a car behind that is closing or has pulled out to pass (give it room on
        # the other side).
        cfg = self.cfg
        goal = 0.0
        cap = math.inf
        if rows is not None and picked is not None:
            own = _lateral(picked, 0.0, 0.0)
            if self.offset == 0.0 and self.offset_goal == 0.0:
                # Racecraft takes over from the plain line (or a grid slot off the centre):
                # the line starts where the car is, not with a swerve back to the path.
                self.offset = own
            gaps = rows[:, OPP_GAP]
            sides = np.array([_lateral(picked, float(r[OPP_X]), float(r[OPP_Y])) for r in rows])
            apart = np.abs(sides - own)
            # Every car ahead in the driver's way caps its speed: at most the speed from which
            # braking at a_brake brings the driver to its speed follow_min behind it, and
            # below its speed inside that.
            # Where the track ahead has no room for two abreast (corners), the cars must be
            # in line by the narrow point: a car ahead within pass_gap is in the way whatever
            # its side, and of two cars alongside the one that will not be ahead by then
            # drops back a car length (the faster car brakes into the corner behind and
            # passes on the straights; the slower one lifts to let a pass be completed).
            spacing = float(np.hypot(*(picked[1, 0:2] - picked[0, 0:2])))
            room_right, room_left = self._room(picked, vx, spacing)
            narrow = np.flatnonzero(room_right + room_left < cfg.clear_width)
            to_narrow = float(narrow[0]) * spacing if narrow.shape[0] else math.inf
            # The line (pure pursuit) turns in one look-ahead before the narrow point.
            t_narrow = max(to_narrow - self._lookahead(vx), 0.0) / max(vx, 1.0)
            merge = cfg.car_length + 1.0
            # The speed the driver would go unhindered, for the passes it can make.
            v_free = max(vx, 0.5 * (vx + self.speed_target(picked[:, 3], spacing)))
            for k in range(rows.shape[0]):
                gap = float(gaps[k])
                rel = float(rows[k, OPP_VX])
                v_other = vx + rel
                if -cfg.yield_gap < gap <= -cfg.alongside_gap:
                    # A clearly faster car coming up in the other lane before a narrow point:
                    # lift a little, if that lets it be a car length ahead by then.
                    if (
                        apart[k] >= cfg.clear_width
                        and rel >= cfg.pass_dv
                        and t_narrow <= cfg.merge_horizon
                    ):
                        v = v_other + (gap - merge) / max(t_narrow, self.Ts)
                        if v >= vx - cfg.yield_lift:
                            cap = min(cap, max(0.0, v))
                    continue
                if not -cfg.alongside_gap < gap < cfg.pass_gap:
                    continue
                if apart[k] < cfg.clear_width:
                    if gap <= 0.0:
                        continue
                    room = gap - cfg.follow_min
                    if room > 0.0:
                        v = v_other + math.sqrt(2.0 * cfg.a_brake * room)
                        if not math.isinf(to_narrow):
                            # Into a corner the car ahead brakes too: the whole braking
                            # curve down to its speed has to fit in the room.
                            v = min(v, math.sqrt(max(v_other, 0.0) ** 2 + 2.0 * cfg.a_brake * room))
                    else:
                        v = v_other + cfg.follow_gain * room
                elif t_narrow > cfg.merge_horizon:
                    continue  # room to run abreast for now
                else:
                    ahead_by = -(gap + rel * t_narrow)  # at the narrow point, at these speeds
                    if rel <= -cfg.pass_dv and ahead_by > 0.0:
                        continue  # clearly faster and getting ahead: commit, the other lifts
                    if (
                        v_free - v_other >= cfg.pass_dv
                        and t_narrow >= 1.0
                        and (v_free - v_other) * t_narrow - gap > merge
                    ):
                        # Held back, but a car length ahead by then unhindered (a second or
                        # more before it: no lunge at the last moment): go.
                        continue
                    if rel < cfg.pass_dv and ahead_by > 1.0:
                        continue  # clearly ahead by the narrow point
                    v = v_other + (gap - merge) / max(t_narrow, self.Ts)
                    if gap > merge:  # and no later than braking at a_brake allows
                        reach = max(v_other, 0.0) ** 2 + 2.0 * cfg.a_brake * (gap - merge)
                        v = min(v, math.sqrt(reach))
                cap = min(cap, max(0.0, v))
            beside = np.flatnonzero((np.abs(gaps) < cfg.alongside_gap) & (apart >= 0.5))
            ahead = np.flatnonzero((gaps > 0.0) & (gaps < cfg.pass_gap))
            behind = np.flatnonzero((gaps <= 0.0) & (gaps > -cfg.yield_gap))
            if beside.shape[0]:
                k = int(beside[np.argmin(np.abs(gaps[beside]))])
                goal = (1.0 if own >= sides[k] else -1.0) * cfg.pass_offset
            elif ahead.shape[0]:
                k = int(ahead[np.argmin(gaps[ahead])])
                lat = float(sides[k])
                if abs(lat) > 0.2:
                    goal = -cfg.pass_offset if lat > 0.0 else cfg.pass_offset
                else:
                    # Straight behind: the left, as a car caught gives room on its right.
                    goal = cfg.pass_offset
                # Not into the other side while a car there is alongside or just ahead.
                if goal * self.offset < 0.0 or (self.offset == 0.0 and goal != 0.0):
                    there = (sides * goal > 0.2) & (gaps > -cfg.alongside_gap)
                    if (there & (gaps < float(gaps[k]) + cfg.car_length + 1.0)).any():
                        goal = self.offset_goal
            elif behind.shape[0]:
                k = int(behind[np.argmax(gaps[behind])])
                lat = float(sides[k])
                # With cars close behind, no swerve back across both sides of the track.
                hold = math.copysign(cfg.yield_offset, self.offset) if self.offset else 0.0
                if float(rows[k, OPP_VX]) > 0.0 or abs(lat - own) > 0.3:
                    goal = -cfg.yield_offset if lat >= own else cfg.yield_offset
                    # Not onto a car on that side: hold this side.
                    there = (sides * goal > 0.2) & (np.abs(gaps) < cfg.yield_gap)
                    if there.any():
                        goal = hold
                else:
                    goal = hold
        self.offset_goal = goal
        self.v_cap = cap
        step = cfg.offset_rate * self.Ts
        self.offset += max(-step, min(step, goal - self.offset))
        if abs(self.offset) < 1e-9:
            self.offset = 0.0

    def _act(
        self, picked: Optional[npt.NDArray[np.float64]], vx: float, u: _U, racing: bool = False
    ) -> _U:
        # read_path, speed_target and steering on the rows read_path reads (None when the
        # path has fewer than two rows), without turning every row into Python floats.
        if picked is None:
            self.v_target = 0.0
            self.steer = 0.0
        elif racing:
            self._act_racing(picked, vx)
        else:
            head: List[List[float]] = picked[:_HEAD_ROWS, 0:2].tolist()
            if len(head) > 1:
                (x0, y0), (x1, y1) = head[0], head[1]
                spacing = math.hypot(x1 - x0, y1 - y0)
            else:
                spacing = self.cfg.sample
            self.v_target = self.speed_target(picked[:, 3], spacing)
            self.steer = self._steering_rows(picked, head, vx)
        force = self.longitudinal_force(self.v_target, vx)
        car = self.car
        v = max(vx, 0.0)
        drive_limit = max(car.Cm1 - car.Cm2 * v, 0.1 * car.Cm1)
        u.Delta = self.steer
        if car.model_type == "bicycle":
            u.D = max(-1.0, min(1.0, force / drive_limit))
            return u
        # Four-wheel car: the motors share the drive by static axle load; braking leans on
        # the front axle. Left and right wheels get the same force: no torque vectoring.
        if force >= 0.0:
            force = min(force, drive_limit)
            front = car.lr / car.wheelbase
        else:
            force = max(force, -car.m * 1.5 * 9.8)
            front = self.cfg.brake_front_share
        u.D = 0.0
        u.l_f = u.r_f = 0.5 * front * force
        u.l_r = u.r_r = 0.5 * (1.0 - front) * force
        return u


class BatchDriver:
    """N example drivers, one per car of a ``velora_lab.BatchSimulator``.

    ``step(batch.observe())`` gives the inputs (N, 6) for ``batch.step``: car i's row is the
    input a lone ``Driver`` computes from car i's observation, bit for bit. The batch must
    return the local paths (``local_path=True``). ``BatchDriver.for_env(vector_env)`` drives a
    vector environment of ``velora/Race-v0`` instead: ``act(obs)`` gives its (N, width) action.
    """

    def __init__(
        self,
        cars: Union[CarParams, Sequence[CarParams]],
        Ts: float,
        n: Optional[int] = None,
        config: Optional[DriverConfig] = None,
    ) -> None:
        if isinstance(cars, CarParams):
            if n is None or isinstance(n, bool) or not isinstance(n, int) or n < 1:
                raise ValueError(
                    "n: expected a number of cars >= 1 with one CarParams, got %r" % (n,)
                )
            cars = [cars] * n
        elif n is not None and n != len(cars):
            raise ValueError("n: %r cars asked for, but cars holds %d" % (n, len(cars)))
        if not cars:
            raise ValueError("cars: expected at least one CarParams")
        self.drivers = [Driver(car, Ts, config) for car in cars]

    @classmethod
    def for_env(cls, env: Any, config: Optional[DriverConfig] = None) -> "BatchDriver":
        """The drivers of a vector environment of ``velora/Race-v0``, ready for ``act``."""
        n = int(getattr(env, "num_envs", 0))
        if n < 1:
            raise TypeError(
                "for_env: expected a vector environment of velora/Race-v0, got %s"
                % type(env).__name__
            )
        out = cls.__new__(cls)
        out.drivers = [Driver.for_env(env, config) for _ in range(n)]
        return out

    def __len__(self) -> int:
        return len(self.drivers)

    def step(self, observation: Any) -> npt.NDArray[np.float64]:
        """Inputs (N, 6) float64 (D, Delta, l_f, r_f, l_r, r_r) from a ``BatchObservation``."""
        n = len(self.drivers)
        states = np.asarray(observation.states)
        lengths = np.asarray(observation.path_lengths)
        if states.shape != (n, 8) or lengths.shape != (n,):
            raise ValueError(
                "observation: expected the BatchObservation of %d cars with local paths "
                "(local_path=True), got states %s and path_lengths %s"
                % (n, states.shape, lengths.shape)
            )
        paths = observation.paths
        out = np.empty((n, 6))
        u = _Command()
        for i, driver in enumerate(self.drivers):
            driver._act(driver._picked(paths[i, : int(lengths[i])]), float(states[i, 3]), u)
            out[i] = u.row()
        return out

    def act(self, obs: Any) -> npt.NDArray[np.float32]:
        """Actions (N, width) for one observation of the vector environment of ``for_env``."""
        if isinstance(obs, dict):
            rows = [{k: v[i] for k, v in obs.items()} for i in range(len(self.drivers))]
            return np.stack([d.act(o) for d, o in zip(self.drivers, rows)])
        return np.stack([d.act(o) for d, o in zip(self.drivers, obs)])
