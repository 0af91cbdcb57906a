"""The realism layer: a perception sensor with misses, colour confusion, noise, false cones and
latency, and actuators with lag, on top of a car's simulator. Off by default.

Each car's layer draws from an engine of its own, seeded from the car's noise seed at every
reset, so the simulator's own numbers are those of a car without the layer, and the same seed
replays the same detections. Profile ``None`` or ``"ideal"`` is the core's own sensor: the
layer then leaves the observation alone (the pinned results stay bit for bit); actuators are on
only when the car description sets one of their keys.

Colour codes of the detection arrays: 0 yellow (the core's "red"), 1 blue, 2 unknown,
3 orange, 4 big orange.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .config import ACTUATOR_KEYS, MODEL_KEYS, examples_dir

try:
    from . import _native
except ImportError:  # not built: the package still imports (and says so when a run starts)
    _native = None  # type: ignore[assignment]

PROFILES: Tuple[str, ...] = ("ideal", "camera", "lidar", "camera+lidar")
COLOURS: Tuple[str, ...] = ("yellow", "blue", "unknown", "orange", "big_orange")
UNKNOWN = 2
# Rows for false detections beyond a track's cones in the detection arrays (as the native
# layer allocates them).
EXTRA_ROWS = 64

F64 = npt.NDArray[np.float64]
I64 = npt.NDArray[np.int64]

Profile = Union[str, "os.PathLike[str]", Mapping[str, Any], None]
Index = Union[Sequence[int], I64]


class Detections(NamedTuple):
    """What the sensors of k cars deliver at one step."""

    cones: F64  # (k, R, 3): x, y in the car frame, colour code; rows past the count zeroed
    covariance: F64  # (k, R, 3): var x, cov xy, var y, m^2
    counts: I64  # (k,)
    age: I64  # (k,) steps since the capture of the last delivered frame, -1 before the first
    fresh: npt.NDArray[np.bool_]  # (k,) a frame arrived at this step
    truth: I64  # (k, R) index of the true cone (red first, then blue), -1 for a false one


def profile_source(profile: Profile) -> Union[str, Dict[str, Any]]:
    """The file path or dict of a profile given by bundled name, path or dict."""
    if isinstance(profile, Mapping):
        return dict(profile)
    if isinstance(profile, os.PathLike):
        profile = os.fspath(profile)
    if not isinstance(profile, str) or not profile:
        raise ValueError(
            "sensor_profile must be one of %s, a sensor file or a dict, not %r"
            % (", ".join(PROFILES), profile)
        )
    if profile in PROFILES:
        return os.path.join(examples_dir(), "sensors", profile + ".json")
    if os.path.exists(profile) or profile.endswith(".json"):
        return profile
    raise ValueError(
        "sensor_profile: unknown profile %r; give one of %s, a sensor file or a dict"
        % (profile, ", ".join(PROFILES))
    )


def read_sensor(profile: Profile) -> Dict[str, Any]:
    """Every key of a sensor description; ValueError in one line naming the file and key."""
    result: Dict[str, Any] = _native.read_sensor(profile_source(profile))
    return result


def sensing(profile: Profile) -> bool:
    """Whether the profile replaces the core's sensor (anything but None and ``"ideal"``)."""
    return profile is not None and profile != "ideal"


def true_cones(track: Mapping[str, Any]) -> F64:
    """(M, 3) true cones of a track file's content: the red list (colour 0), then blue (1)."""
    red = np.column_stack(
        [np.asarray(track["X_Red"], float), np.asarray(track["Y_Red"], float)]
    ).reshape(-1, 2)
    blue = np.column_stack(
        [np.asarray(track["X_Blue"], float), np.asarray(track["Y_Blue"], float)]
    ).reshape(-1, 2)
    rows = np.zeros((red.shape[0] + blue.shape[0], 3))
    rows[: red.shape[0], :2] = red
    rows[red.shape[0] :, :2] = blue
    rows[red.shape[0] :, 2] = 1.0
    return rows


class Layer:
    """The realism layer of n cars on one track. ``active`` is False when it changes nothing:
    no sensing profile and no actuator key; callers then skip it altogether."""

    def __init__(
        self,
        profile: Profile,
        model: Mapping[str, Any],
        track: Mapping[str, Any],
        dt: float,
        n: int = 1,
    ) -> None:
        self.profile = profile
        self.sensing = sensing(profile)
        source = profile_source(profile if self.sensing else "ideal")
        car = {k: model[k] for k in ACTUATOR_KEYS if k in model}
        self.native = _native.Realism(source, car, true_cones(track), float(dt), n=n)
        self.acting = not self.native.actuators_off
        self.active = self.sensing or self.acting
        self.rows = int(self.native.rows)

    def reset(self, index: Index, seeds: Sequence[int]) -> None:
        self.native.reset(np.asarray(index, dtype=np.int64), np.asarray(seeds, dtype=np.int64))

    def actuate(self, inputs: F64) -> F64:
        """The inputs the cars receive for their commands (n, 6)."""
        if not self.acting:
            return inputs
        out: F64 = self.native.actuate(np.ascontiguousarray(inputs, dtype=np.float64))
        return out

    def observe(self, states: F64, index: Optional[Index] = None) -> Detections:
        """The detections of the cars in ``index`` (all by default) at their true states."""
        idx = None if index is None else np.asarray(index, dtype=np.int64)
        raw = self.native.observe(np.ascontiguousarray(states, dtype=np.float64), idx)
        return Detections(*raw)


# -- randomised cars -------------------------------------------------------------------------
# A distribution per car or tyre parameter (a key of the model file):
#   {"Cm1": {"uniform": [2800, 3200]},
#    "Df": {"normal": [mean, sd], "bounds": [low, high]}}
# Values are drawn per episode from the episode's seed, keys in sorted order, so a run with the
# same seed draws the same car.

DISTRIBUTIONS = ("uniform", "normal")
# Redraws of a bounded normal before it falls back to clipping (never reached with sane bounds).
MAX_REDRAWS = 1000


def _pair(key: str, name: str, value: Any, ordered: bool = True) -> Tuple[float, float]:
    """Two finite numbers (low <= high when ``ordered``); ValueError naming key and member."""
    numbers = (
        isinstance(value, (list, tuple))
        and len(value) == 2
        and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value)
    )
    if numbers:
        a, b = float(value[0]), float(value[1])
        if np.isfinite(a) and np.isfinite(b) and (a <= b or not ordered):
            return a, b
    raise ValueError(
        "randomize: %s.%s must be two finite numbers%s, not %r"
        % (key, name, " (low <= high)" if ordered else "", value)
    )


def check_randomize(spec: Optional[Mapping[str, Any]]) -> Dict[str, Dict[str, Tuple[float, float]]]:
    """The checked distributions of a randomize table; ValueError in one line naming the key."""
    if spec is None:
        return {}
    if not isinstance(spec, Mapping):
        raise ValueError("randomize must be a dict of parameter: distribution, not %r" % (spec,))
    checked: Dict[str, Dict[str, Tuple[float, float]]] = {}
    for key in sorted(spec, key=str):
        entry = spec[key]
        if key not in MODEL_KEYS:
            raise ValueError(
                "randomize: %r is not a car or tyre parameter (%s)" % (key, ", ".join(MODEL_KEYS))
            )
        if not isinstance(entry, Mapping) or len([d for d in DISTRIBUTIONS if d in entry]) != 1:
            raise ValueError(
                'randomize: %s must be {"uniform": [low, high]} or '
                '{"normal": [mean, sd], "bounds": [low, high]}, not %r' % (key, entry)
            )
        extra = sorted(set(entry) - {"uniform", "normal", "bounds"})
        if extra:
            raise ValueError("randomize: %s has an unknown member %r" % (key, extra[0]))
        if "uniform" in entry:
            if "bounds" in entry:
                raise ValueError("randomize: %s.bounds goes with normal only" % key)
            checked[key] = {"uniform": _pair(key, "uniform", entry["uniform"])}
            continue
        mean, sd = _pair(key, "normal", entry["normal"], ordered=False)
        if sd < 0:
            raise ValueError(
                "randomize: %s.normal standard deviation must be >= 0, not %r" % (key, sd)
            )
        if "bounds" not in entry:
            raise ValueError("randomize: %s.normal needs bounds [low, high]" % key)
        checked[key] = {"normal": (mean, sd), "bounds": _pair(key, "bounds", entry["bounds"])}
    return checked


def draw_car(spec: Mapping[str, Mapping[str, Tuple[float, float]]], seed: int) -> Dict[str, float]:
    """The values of one episode's car: each parameter of the checked ``spec`` drawn, in sorted
    key order, from a generator seeded with ``seed``."""
    rng = np.random.default_rng(int(seed))
    values: Dict[str, float] = {}
    for key in sorted(spec):
        entry = spec[key]
        if "uniform" in entry:
            low, high = entry["uniform"]
            values[key] = float(rng.uniform(low, high))
            continue
        mean, sd = entry["normal"]
        low, high = entry["bounds"]
        value = float(rng.normal(mean, sd))
        tries = 1
        while not low <= value <= high and tries < MAX_REDRAWS:
            value = float(rng.normal(mean, sd))
            tries += 1
        values[key] = min(max(value, low), high)
    return values


def randomized_model(model: Mapping[str, Any], values: Mapping[str, float]) -> Dict[str, Any]:
    """The model file's content with the drawn values; ValueError for a key it lacks."""
    unknown = sorted(k for k in values if k not in model)
    if unknown:
        raise ValueError("randomize: %r is not a key of the model file" % unknown[0])
    out = dict(model)
    out.update(values)
    return out
