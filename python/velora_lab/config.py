"""Finding and checking the configuration files of a run."""

from __future__ import annotations

import json
import math
import os
from types import ModuleType
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence

if TYPE_CHECKING:
    import velora

# A parsed JSON object of a configuration or track file.
JsonObject = Dict[str, Any]

SIMULATION_KEYS = (
    "Ts",
    "dS",
    "ExtS",
    "g",
    "R_in",
    "R_out",
    "max_dist_proj",
    "E_long",
    "E_eps",
    "maxAlpha",
    "initial_velocity",
    "s_trust_region",
    "vx_zero",
)
MODEL_KEYS = (
    "Cm1",
    "Cm2",
    "Cr0",
    "Cr1",
    "Cr2",
    "Br",
    "Cr",
    "Dr",
    "Bf",
    "Cf",
    "Df",
    "m",
    "Iz",
    "lf",
    "lr",
    "car_l",
    "car_w",
)
SENSOR_KEYS = (
    "noise_x",
    "noise_y",
    "noise_phi",
    "noise_vx",
    "noise_vy",
    "noise_r",
    "cone_range",
    "noise_cone_x",
    "noise_cone_y",
    "wrong_color_probability",
)
TRACK_KEYS = ("X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue")

TRACK_NAMES = ("circuit", "oval")
MODEL_NAMES = ("bicycle", "four_wheel")

# The start line a Simulator counts laps on until setStartLine moves it, as (right end, left
# end): the one place the companion knows it (the plot draws it, the track generator puts the
# origin on it).
START_LINE = ((0.0, 2.0), (0.0, -2.0))

# setNoiseSeed takes a seed modulo 2**31 - 1 and turns 0 into 1, so outside this range two
# seeds give the same run; inside it every seed is a run of its own.
SEED_MIN = 1
SEED_MAX = 2**31 - 2


class ConfigError(Exception):
    """A configuration file or option that cannot be used; the message is one line."""


def check_seed(seed: int) -> int:
    """``seed`` if it names a noise sequence of its own, else ConfigError naming the range."""
    if isinstance(seed, bool) or not isinstance(seed, int) or not SEED_MIN <= seed <= SEED_MAX:
        raise ConfigError(
            "seed must be a whole number from %d to %d (the noise engine takes seeds modulo "
            "2147483647 and treats 0 as 1), not %r" % (SEED_MIN, SEED_MAX, seed)
        )
    return seed


def examples_dir() -> str:
    """The directory of the bundled configuration (examples/ of the source tree)."""
    here = os.path.dirname(os.path.abspath(__file__))
    candidates: List[str] = []
    env = os.environ.get("VELORA_EXAMPLES")
    if env:
        candidates.append(env)
    candidates += [
        os.path.join(here, "examples"),  # copied into the package
        os.path.join(here, os.pardir, os.pardir, "examples"),  # python/velora_driver in the repo
        os.path.join(os.getcwd(), "examples"),  # run from the repository root
    ]
    for c in candidates:
        if os.path.isfile(os.path.join(c, "simulation.json")):
            return os.path.normpath(c)
    raise ConfigError(
        "cannot find the bundled examples/ directory; run from the velora "
        "repository root or set VELORA_EXAMPLES"
    )


def _load_json(path: str, what: str) -> Any:
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        raise ConfigError("%s file not found: %s" % (what, path)) from None
    except IsADirectoryError:
        raise ConfigError("%s file is a directory: %s" % (what, path)) from None
    except OSError as e:
        raise ConfigError("cannot read %s file %s: %s" % (what, path, e.strerror or e)) from None
    except (ValueError, UnicodeDecodeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise ConfigError("%s file %s is not valid JSON: %s" % (what, path, msg)) from None


def _is_number(v: object) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _require_numbers(data: object, keys: Sequence[str], what: str, path: str) -> JsonObject:
    """``data`` once it is an object holding a finite number under each of ``keys``."""
    if not isinstance(data, dict):
        raise ConfigError("%s file %s does not hold a JSON object" % (what, path))
    for k in keys:
        if k not in data:
            raise ConfigError("%s file %s lacks the key %r" % (what, path, k))
        if not _is_number(data[k]):
            raise ConfigError("%s file %s: %r must be a finite number" % (what, path, k))
    return data


def load_simulation(path: str) -> JsonObject:
    data = _require_numbers(_load_json(path, "simulation"), SIMULATION_KEYS, "simulation", path)
    for k in ("Ts", "dS", "ExtS"):
        if data[k] <= 0:
            raise ConfigError("simulation file %s: %r must be positive" % (path, k))
    return data


def load_model(path: str) -> JsonObject:
    data = _load_json(path, "model")
    if not isinstance(data, dict):
        raise ConfigError("model file %s does not hold a JSON object" % path)
    mt = data.get("ModelType")
    if mt not in MODEL_NAMES:
        raise ConfigError(
            'model file %s: ModelType must be "bicycle" or "four_wheel", not %s'
            % (path, json.dumps(mt))
        )
    _require_numbers(data, MODEL_KEYS, "model", path)
    for k in ("m", "Iz", "Cm1"):
        if data[k] <= 0:
            raise ConfigError("model file %s: %r must be positive" % (path, k))
    if data["lf"] + data["lr"] <= 0:
        raise ConfigError("model file %s: lf + lr must be positive" % path)
    return data


def load_sensor(path: str) -> JsonObject:
    return _require_numbers(_load_json(path, "sensor"), SENSOR_KEYS, "sensor", path)


def load_track(path: str) -> JsonObject:
    """Read and check a track file.

    The simulator itself accepts a centre line of two distinct points; a run asks for three,
    because through two points the closed centre line only runs there and back along one
    segment: it encloses no circuit, and no car can drive its turns at either end.
    """
    data = _load_json(path, "track")
    if not isinstance(data, dict):
        raise ConfigError("track file %s does not hold a JSON object" % path)
    for k in TRACK_KEYS:
        v = data.get(k)
        if not isinstance(v, list):
            raise ConfigError("track file %s: %r must be an array of numbers" % (path, k))
        if not all(_is_number(e) for e in v):
            raise ConfigError(
                "track file %s: %r holds an entry that is not a finite number" % (path, k)
            )
    for a, b in (
        ("X", "Y"),
        ("X_i", "Y_i"),
        ("X_o", "Y_o"),
        ("X_Red", "Y_Red"),
        ("X_Blue", "Y_Blue"),
    ):
        if len(data[a]) != len(data[b]):
            raise ConfigError("track file %s: %r and %r differ in length" % (path, a, b))
    pts = list(zip(data["X"], data["Y"]))
    if len(set(pts)) < 3:
        raise ConfigError(
            "track file %s: the centre line needs at least three distinct points "
            "(through two it only runs there and back)" % path
        )
    return data


def half_width(track: JsonObject) -> float:
    """Half the track width, from the inner and outer lines (their mean distance apart)."""
    xi, yi, xo, yo = track["X_i"], track["Y_i"], track["X_o"], track["Y_o"]
    n = min(len(xi), len(xo))
    if n == 0:
        return float("inf")
    if len(xi) == len(xo):
        return sum(math.hypot(xi[k] - xo[k], yi[k] - yo[k]) for k in range(n)) / (2.0 * n)
    # Lines sampled differently: nearest outer point of every inner point.
    tot = 0.0
    for k in range(len(xi)):
        tot += min(math.hypot(xi[k] - xo[j], yi[k] - yo[j]) for j in range(len(xo)))
    return tot / (2.0 * len(xi))


def resolve(name: str, names: Sequence[str], pattern: str, what: str) -> str:
    """A bundled name (from ``names``) or a path to a file."""
    if name in names:
        return os.path.join(examples_dir(), pattern % name)
    if os.path.exists(name) or os.sep in name or name.endswith(".json"):
        return name
    raise ConfigError(
        "unknown %s %r: give one of %s or a path to a JSON file" % (what, name, ", ".join(names))
    )


class RunConfig:
    """The checked files of one run."""

    def __init__(
        self,
        track: str = "circuit",
        model: str = "bicycle",
        simulation: Optional[str] = None,
        sensor: Optional[str] = None,
    ) -> None:
        self.track_path = os.path.abspath(
            resolve(track, TRACK_NAMES, os.path.join("tracks", "%s.json"), "track")
        )
        self.model_path = os.path.abspath(resolve(model, MODEL_NAMES, "%s.json", "model"))
        self.simulation_path = os.path.abspath(
            simulation or os.path.join(examples_dir(), "simulation.json")
        )
        self.sensor_path = os.path.abspath(sensor or os.path.join(examples_dir(), "sensor.json"))
        self.simulation = load_simulation(self.simulation_path)
        self.model = load_model(self.model_path)
        self.sensor = load_sensor(self.sensor_path)
        self.track = load_track(self.track_path)
        self.half_width = half_width(self.track)

    def path_to_json(self, velora_module: ModuleType) -> velora.PathToJson:
        """The run's files for ``velora_module.Simulator``."""
        paths: velora.PathToJson = velora_module.PathToJson(
            self.simulation_path, self.model_path, self.track_path, self.sensor_path, "", ""
        )
        return paths
