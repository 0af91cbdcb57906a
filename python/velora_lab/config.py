"""Finding and checking the configuration files of a run."""

from __future__ import annotations

import difflib
import json
import math
import os
from types import ModuleType
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from ._files import FileTooLarge, NotARegularFile, read_regular_file

if TYPE_CHECKING:
    import velora

# A parsed JSON object of a configuration or track file.
JsonObject = Dict[str, Any]

try:
    from . import _native
except ImportError:  # not built: the package still imports (and says so when a run starts)
    _native = None  # type: ignore[assignment]

# The keys of each kind of file, as the core reads them: the lists live once, in the core.
# Without the compiled part they are empty; nothing can be built then, and the commands say so.
_KEYS: Dict[str, Tuple[str, ...]] = _native.parameter_keys() if _native is not None else {}
SIMULATION_KEYS: Tuple[str, ...] = _KEYS.get("simulation", ())
# The car's lengths, m: no racing car comes near MAX_CAR_LENGTH.
LENGTH_KEYS = ("lf", "lr", "car_l", "car_w")
MAX_CAR_LENGTH = 100.0
# The model's numbers; the file's first key, ModelType, names the model.
MODEL_KEYS: Tuple[str, ...] = tuple(k for k in _KEYS.get("model", ()) if k != "ModelType")
SENSOR_KEYS: Tuple[str, ...] = _KEYS.get("sensor", ())
TRACK_KEYS: Tuple[str, ...] = _KEYS.get("track", ())
# Members a track file may hold besides (an imported map's frame).
TRACK_OPTIONAL_KEYS = ("source_frame",)

TRACK_NAMES = ("circuit", "oval")
# Each vehicle model the core registers: its Input fields and the scaling of each action
# component, (Input field, what scales it: "" for one, a setting or a model key, factor).
MODELS: Dict[str, Dict[str, Any]] = dict(_native.models()) if _native is not None else {}
MODEL_NAMES: Tuple[str, ...] = tuple(MODELS)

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


# The largest configuration or track file read: far above any real one (a track of 200,000
# points is about 10 MB), and a bound on what a mistaken path (a log, an image) costs.
MAX_FILE_BYTES = 64 * 1024 * 1024


def load_json(path: str, what: str) -> Any:
    """The JSON value in the file at ``path`` (a ``what`` file, as the messages call it), or
    ConfigError in one line. Only a regular file of at most MAX_FILE_BYTES is read: a FIFO,
    a device or a directory is refused before it is opened."""
    if "\0" in path:
        raise ConfigError("%s file name %r holds a NUL byte" % (what, path))
    try:
        raw = read_regular_file(path, MAX_FILE_BYTES)
        return json.loads(raw.decode("utf-8"))
    except FileNotFoundError:
        raise ConfigError("%s file not found: %s" % (what, path)) from None
    except IsADirectoryError:
        raise ConfigError("%s file is a directory: %s" % (what, path)) from None
    except NotARegularFile:
        raise ConfigError(
            "%s file %s is not a regular file (a device, FIFO or socket)" % (what, path)
        ) from None
    except FileTooLarge as e:
        raise ConfigError("%s file %s is %s" % (what, path, e.strerror)) from None
    except OSError as e:
        raise ConfigError("cannot read %s file %s: %s" % (what, path, e.strerror or e)) from None
    except (ValueError, UnicodeDecodeError) as e:
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        raise ConfigError("%s file %s is not valid JSON: %s" % (what, path, msg)) from None
    except RecursionError:
        raise ConfigError(
            "%s file %s nests arrays or objects too deeply to be read" % (what, path)
        ) from None


# The name older callers import.
_load_json = load_json


def _is_number(v: Any) -> bool:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(v)
    except OverflowError:  # an integer beyond the range of a double
        return False


# The simulator integrates each step in sub-steps of this length, s.
SUB_STEP = 0.001
TS_MIN = 0.001
TS_MAX = 1.0


def _value(v: Any) -> str:
    """A value as it would be written in the file, shortened to stay on one line."""
    try:
        text = json.dumps(v)
    except (ValueError, TypeError, RecursionError):
        text = repr(v)
    return text if len(text) <= 40 else text[:37] + "..."


def _refuse(what: str, path: str, key: str, value: Any, problem: str) -> ConfigError:
    return ConfigError("%s file %s: %s = %s %s" % (what, path, key, _value(value), problem))


def _non_finite(data: Any) -> Optional[Tuple[str, float]]:
    """The first number in ``data`` that is not finite, as (where, value); walked without
    recursion, since the nesting of a file can be as deep as its length."""
    stack: List[Tuple[str, Any]] = [("", data)]
    while stack:
        where, v = stack.pop()
        if isinstance(v, float) and not math.isfinite(v):
            return where, v
        if isinstance(v, dict):
            items = [(("%s.%s" % (where, k)) if where else str(k), x) for k, x in v.items()]
            stack.extend(reversed(items))
        elif isinstance(v, list):
            stack.extend(reversed([("%s[%d]" % (where, i), x) for i, x in enumerate(v)]))
    return None


def _unknown_key(what: str, path: str, key: str, valid: Sequence[str]) -> ConfigError:
    close = difflib.get_close_matches(key, valid, n=1)
    hint = " (did you mean %r?)" % close[0] if close else ""
    return ConfigError("%s file %s: unknown key %r%s" % (what, path, key, hint))


def _require_numbers(
    data: Any, keys: Tuple[str, ...], what: str, path: str, also: Tuple[str, ...] = ()
) -> Dict[str, Any]:
    """``data`` if it holds every key of ``keys`` as a finite number and no key beyond ``keys``
    and ``also``; a misspelt key is named with the valid key closest to it."""
    if not isinstance(data, dict):
        raise ConfigError("%s file %s does not hold a JSON object" % (what, path))
    valid = keys + also
    unknown = [k for k in data if k not in valid]
    for k in keys:
        if k not in data:
            # A misspelling shows first as a missing key: name the culprit, not its victim.
            for u in unknown:
                if difflib.get_close_matches(u, valid, n=1) == [k]:
                    raise _unknown_key(what, path, u, valid)
            raise ConfigError("%s file %s lacks the key %r" % (what, path, k))
        if not _is_number(data[k]):
            raise _refuse(what, path, k, data[k], "is not a finite number")
    found = _non_finite(data)
    if found is not None:
        raise _refuse(what, path, found[0], found[1], "is not a finite number")
    if unknown:
        raise _unknown_key(what, path, unknown[0], valid)
    return data


def whole_milliseconds(ts: float) -> bool:
    """Whether the simulator integrates all of a step of ``ts`` seconds: its quotient by the
    sub-step must be a whole number in double precision (0.051 / 0.001 is 50.99999999999999)."""
    q = ts / SUB_STEP
    return math.isfinite(q) and q == math.floor(q)


def nearest_sample_times(ts: float) -> List[float]:
    """The sample times nearest to ``ts`` (one, or two at the same distance) within the limits
    whose steps are integrated whole."""
    k = min(max(int(round(ts / SUB_STEP)), 1), int(round(TS_MAX / SUB_STEP)))
    found: List[float] = []
    for d in range(0, 1000):
        for c in sorted({k - d, k + d}):
            t = c / 1000.0
            if TS_MIN <= t <= TS_MAX and whole_milliseconds(t):
                found.append(t)
        if found:
            best = min(abs(t - ts) for t in found)
            return [t for t in found if abs(t - ts) == best]
    return found


def check_simulation(data: Any, path: str = "<simulation>") -> Dict[str, Any]:
    """``data`` if the simulator can run it as intended, else ConfigError in one line naming
    the file, the key and the value."""
    what = "simulation"
    values = _require_numbers(data, SIMULATION_KEYS, what, path)
    ts: float = values["Ts"]
    if not TS_MIN <= ts <= TS_MAX:
        raise _refuse(
            what,
            path,
            "Ts",
            ts,
            "is outside %g to %g s, the sample times it runs" % (TS_MIN, TS_MAX),
        )
    if not whole_milliseconds(ts):
        q = ts / SUB_STEP
        raise _refuse(
            what,
            path,
            "Ts",
            ts,
            "is not a whole number of %g s sub-steps in double precision (Ts / %g = %r): "
            "each step would integrate only %d ms while lap times count it in full; use %s"
            % (
                SUB_STEP,
                SUB_STEP,
                q,
                int(q),
                " or ".join("%g" % t for t in nearest_sample_times(ts)),
            ),
        )
    for k in ("dS", "ExtS"):
        if values[k] <= 0:
            raise _refuse(what, path, k, values[k], "must be positive")
    return values


# Optional keys of a car description: its actuators (steering rate limit rad/s, steering and
# drive lag time constants s, drive delay in steps); absent or 0 is off.
ACTUATOR_KEYS: Tuple[str, ...] = (
    "steering_rate_limit",
    "steering_time_constant",
    "drive_time_constant",
    "drive_delay_steps",
)
MAX_DELAY_STEPS = 10000


def check_model(data: Any, path: str = "<model>") -> Dict[str, Any]:
    """``data`` if it gives a car the simulator can integrate, else ConfigError in one line
    naming the file, the key and the value."""
    what = "model"
    if not isinstance(data, dict):
        raise ConfigError("model file %s does not hold a JSON object" % path)
    mt = data.get("ModelType")
    if "ModelType" not in data:
        for k in data:
            if difflib.get_close_matches(k, ("ModelType",) + MODEL_KEYS, n=1) == ["ModelType"]:
                raise _unknown_key(what, path, k, ("ModelType",) + MODEL_KEYS)
    if mt not in MODEL_NAMES:
        raise _refuse(
            what, path, "ModelType", mt, "must be " + " or ".join('"%s"' % n for n in MODEL_NAMES)
        )
    _require_numbers(data, MODEL_KEYS, what, path, also=("ModelType",) + ACTUATOR_KEYS)
    # The actuators (velora_lab.realism): optional, off when absent or 0.
    for k in ACTUATOR_KEYS:
        if k in data and not (_is_number(data[k]) and data[k] >= 0):
            raise _refuse(what, path, k, data[k], "must be a number >= 0")
    delay = data.get("drive_delay_steps", 0)
    if not (delay == int(delay) and delay <= MAX_DELAY_STEPS):
        raise _refuse(
            what,
            path,
            "drive_delay_steps",
            delay,
            "must be a whole number of at most %d" % MAX_DELAY_STEPS,
        )
    # Zero or negative mass, inertia or wheelbase divide by zero or flip the dynamics: NaN
    # from the first step.
    for k in ("m", "Iz", "Cm1"):
        if data[k] <= 0:
            raise _refuse(what, path, k, data[k], "must be positive")
    if data["lf"] + data["lr"] <= 0:
        raise _refuse(
            what, path, "lf + lr", data["lf"] + data["lr"], "must be positive (the wheelbase)"
        )
    # A finite but absurd length (lf = 1e308) overflows the dynamics into NaN on the first step.
    for k in LENGTH_KEYS:
        if abs(data[k]) > MAX_CAR_LENGTH:
            raise _refuse(what, path, k, data[k], "is out of range: at most %g m" % MAX_CAR_LENGTH)
    return data


def check_sensor(data: Any, path: str = "<sensor>") -> Dict[str, Any]:
    """``data`` if every sensor setting is a finite number in its range, else ConfigError in
    one line naming the file, the key and the value."""
    what = "sensor"
    values = _require_numbers(data, SENSOR_KEYS, what, path)
    # A negative spread or range means nothing; a probability outside [0, 1] is no probability
    # (the simulator would run with it, misreporting every or no cone's colour).
    for k in SENSOR_KEYS:
        if k != "wrong_color_probability" and values[k] < 0:
            raise _refuse(what, path, k, values[k], "must not be negative")
    p = values["wrong_color_probability"]
    if not 0 <= p <= 1:
        raise _refuse(what, path, "wrong_color_probability", p, "is a probability: 0 to 1")
    return values


def load_simulation(path: str) -> Dict[str, Any]:
    return check_simulation(load_json(path, "simulation"), path)


def load_model(path: str) -> Dict[str, Any]:
    return check_model(load_json(path, "model"), path)


def load_sensor(path: str) -> Dict[str, Any]:
    return check_sensor(load_json(path, "sensor"), path)


def load_track(path: str) -> JsonObject:
    """Read and check a track file.

    The simulator itself accepts a centre line of two distinct points; a run asks for three,
    because through two points the closed centre line only runs there and back along one
    segment: it encloses no circuit, and no car can drive its turns at either end.
    """
    return check_track(load_json(path, "track"), path)


def check_track(data: Any, path: str = "<track>") -> JsonObject:
    """The checks of ``load_track`` on a track file's parsed content."""
    if not isinstance(data, dict):
        raise ConfigError("track file %s does not hold a JSON object" % path)
    valid = TRACK_KEYS + TRACK_OPTIONAL_KEYS
    for k in TRACK_KEYS:
        if k not in data:
            # A misspelt key shows first as a missing one: name the misspelling.
            for u in data:
                if u not in valid and difflib.get_close_matches(u, valid, n=1) == [k]:
                    raise _unknown_key("track", path, u, valid)
        v = data.get(k)
        if not isinstance(v, list):
            raise _refuse("track", path, k, v, "must be an array of numbers")
        for i, e in enumerate(v):
            if not _is_number(e):
                raise _refuse("track", path, "%s[%d]" % (k, i), e, "is not a finite number")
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


PATH_KEYS = (
    "simulation_path",
    "model_path",
    "track_path",
    "sensor_path",
    "controller_path",
    "slam_path",
)
# The files of a paths file that a Simulator opens, with the kind of each.
PATH_KINDS = (
    ("simulation_path", "simulation"),
    ("model_path", "model"),
    ("track_path", "track"),
    ("sensor_path", "sensor"),
)


def check_paths(data: Any, path: str = "<paths>") -> Dict[str, str]:
    """The four files a Simulator would open from a paths file, by kind, with their paths as
    the Simulator sees them; ConfigError in one line for a missing key or file. A relative path
    is taken from the working directory, not from the paths file's directory: the commonest
    mistake, named in the message."""
    if not isinstance(data, dict):
        raise ConfigError("paths file %s does not hold a JSON object" % path)
    for k in PATH_KEYS:
        if not isinstance(data.get(k), str):
            raise _refuse("paths", path, k, data.get(k), "must be a string")
    files: Dict[str, str] = {}
    for key, kind in PATH_KINDS:
        name = data[key]
        if "\0" in name:
            raise _refuse("paths", path, key, name, "holds a NUL byte")
        if not os.path.isfile(name):
            hint = ""
            if not os.path.isabs(name):
                hint = " (relative paths are taken from the working directory %s" % os.getcwd()
                base = os.path.dirname(os.path.abspath(path))
                for d in (base, os.path.dirname(base)):
                    if os.path.isfile(os.path.join(d, name)):
                        hint += "; run from %s, where it exists" % d
                        break
                hint += ")"
            raise _refuse("paths", path, key, name, "names no file" + hint)
        files[kind] = name
    return files


def describe_simulator_error(e: BaseException) -> str:
    """One line for an error of ``velora.Simulator(...)``, naming the file (and key) that the
    module attached to it."""
    text = str(e).splitlines()[0] if str(e) else type(e).__name__
    file = getattr(e, "velora_file", None)
    key = getattr(e, "velora_key", None)
    if not isinstance(file, str):
        return text
    if not os.path.isfile(file):
        where = (
            "" if os.path.isabs(file) else " (relative to the working directory %s)" % (os.getcwd())
        )
        return "file not found: %s%s" % (file, where)
    return "%s%s: %s" % (file, "" if key is None else ", key %s" % key, text)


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
        # The files' texts when the run is built from them in memory (see from_texts).
        self.texts: Optional[Dict[str, str]] = None

    @classmethod
    def from_texts(cls, names: Dict[str, str], texts: Dict[str, str]) -> RunConfig:
        """A run of files held in memory: ``texts`` by kind (simulation, model, track, sensor),
        checked as the files would be, under the file ``names`` a log records."""
        cfg = cls.__new__(cls)
        cfg.simulation_path = names["simulation"]
        cfg.model_path = names["model"]
        cfg.track_path = names["track"]
        cfg.sensor_path = names["sensor"]
        data = {}
        for which in ("simulation", "model", "track", "sensor"):
            try:
                data[which] = json.loads(texts[which])
            except ValueError as e:
                raise ConfigError(
                    "%s file %s is not valid JSON: %s" % (which, names[which], e)
                ) from None
        cfg.simulation = check_simulation(data["simulation"], names["simulation"])
        cfg.model = check_model(data["model"], names["model"])
        cfg.sensor = check_sensor(data["sensor"], names["sensor"])
        cfg.track = check_track(data["track"], names["track"])
        cfg.half_width = half_width(cfg.track)
        cfg.texts = dict(texts)
        return cfg

    def text(self, which: str) -> str:
        """The text of the run's ``which`` file (simulation, model, track or sensor)."""
        if self.texts is not None:
            return self.texts[which]
        with open(getattr(self, which + "_path"), "rb") as f:
            return f.read().decode("utf-8")

    def path_to_json(self, velora_module: ModuleType) -> velora.PathToJson:
        """The run's files for ``velora_module.Simulator``."""
        paths: velora.PathToJson = velora_module.PathToJson(
            self.simulation_path, self.model_path, self.track_path, self.sensor_path, "", ""
        )
        return paths
