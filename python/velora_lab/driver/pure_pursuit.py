"""A small driving stack: pure pursuit on the local path and a curvature speed profile.

It works only from what a car would perceive: the local path ahead in the car's frame, the
observed cones and the noisy state estimate, as the arrays of ``velora_lab.observe(sim)`` (the
records of ``Simulator.getObserver()`` are accepted too). It never reads the simulator's true
state.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, List, Mapping, Optional, Sequence, Tuple, Union

if TYPE_CHECKING:
    import velora

import numpy as np
import numpy.typing as npt

MODEL_TYPES = ("bicycle", "four_wheel")

# Path rows the driver turns into Python numbers first: enough to hold the look-ahead point
# with the default settings (10 m every 0.5 m).
_HEAD_ROWS = 32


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


class Driver:
    """Turns one observation into one control input.

    ``step(path, cones, observed, u)`` fills the ``velora.Input`` ``u``: ``D`` and ``Delta``
    for the single-track model, the four wheel forces ``l_f``, ``r_f``, ``l_r``, ``r_r`` and
    ``Delta`` for the four-wheel model.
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

    def _act(
        self, picked: Optional[npt.NDArray[np.float64]], vx: float, u: velora.Input
    ) -> velora.Input:
        # read_path, speed_target and steering on the rows read_path reads (None when the
        # path has fewer than two rows), without turning every row into Python floats.
        if picked is None:
            self.v_target = 0.0
            self.steer = 0.0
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
