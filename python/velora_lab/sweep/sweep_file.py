"""Reading and checking a sweep file, and expanding it into episodes.

A sweep file (TOML or JSON, chosen by the extension) holds::

    tracks = ["circuit", "oval"]        # bundled names or track files
    models = ["bicycle", "four_wheel"]  # bundled names or model files
    seeds = 5                           # a count (seeds 1..5) or a list of seeds
    laps = 3                            # timed laps per episode
    time_limit = 400.0                  # simulated seconds per episode (default 120 per lap + 10)
    off_track_margin = 1.0              # m beyond the track's edge before an episode is off_track

    [controller]                        # optional
    callable = "velora_lab.sweep:pure_pursuit"   # module:callable (this is the default)
    params = { lookahead_gain = 0.3 }   # fixed keyword arguments of the callable

    [grid]                              # every combination of these lists
    driver.kp = [1.5, 2.5, 4.0]
    car.m = [190.0, 210.0]

    [[combinations]]                    # and/or an explicit list of combinations
    driver.kp = 3.0
    tyre.Df = -1.4

Override groups: ``car`` and ``tyre`` (keys of the model file), ``simulation``, ``sensor`` and
``driver`` (keyword arguments of the controller). Paths are relative to the sweep file. The
controller's module is looked for in the current directory, as ``python -m`` does, then beside
the sweep file; its code runs like a script's. Values of parameters whose type the controller
declares (the example driver's settings are numbers) are checked against it.
Every problem is reported as one line naming the key, before anything runs.
"""

from __future__ import annotations

import importlib
import inspect
import itertools
import json
import math
import os
import sys
import typing
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .. import config as cfgmod
from .. import controllers, realism
from .._files import read_regular_file
from ..config import ConfigError
from ..controllers import DEFAULT_CONTROLLER
from ..driver import CarParams, Driver, DriverConfig
from ..offtrack import DEFAULT_MARGIN
from ..tracks.check import check_track

TYRE_KEYS = ("Br", "Cr", "Dr", "Bf", "Cf", "Df")
CAR_KEYS = tuple(k for k in cfgmod.MODEL_KEYS if k not in TYRE_KEYS)
GROUP_KEYS: Dict[str, Tuple[str, ...]] = {
    "car": CAR_KEYS,
    "tyre": TYRE_KEYS,
    "simulation": cfgmod.SIMULATION_KEYS,
    "sensor": cfgmod.SENSOR_KEYS,
}
GROUPS = ("car", "tyre", "simulation", "sensor", "driver")
TOP_KEYS = (
    "tracks",
    "models",
    "seeds",
    "laps",
    "time_limit",
    "off_track_margin",
    "controller",
    "grid",
    "combinations",
    "sensor_profile",
    "randomize",
)
MAX_LAPS = 100  # keeps one episode's result small enough to stream in one piece
# Far more than one sweep ever runs; a few short lines of grid and seeds could otherwise ask for
# billions of episodes and exhaust memory while they are listed.
MAX_EPISODES = 1_000_000


class SweepError(ConfigError):
    """A sweep file that cannot be run; the message is one line naming the file and key."""


class ConfigFiles:
    """The contents of the four files one Simulator is built from, overrides applied."""

    def __init__(
        self,
        simulation: Dict[str, Any],
        model: Dict[str, Any],
        sensor: Dict[str, Any],
        track: Dict[str, Any],
        half_width: float,
    ) -> None:
        self.simulation = simulation
        self.model = model
        self.sensor = sensor
        self.track = track
        self.half_width = half_width


class Episode:
    """One run: a configuration, the controller's keyword arguments and a seed."""

    __slots__ = ("index", "config", "params", "seed", "combo")

    def __init__(
        self, index: int, config: int, params: Dict[str, Any], seed: int, combo: Tuple[str, ...]
    ) -> None:
        self.index = index
        self.config = config  # index into Sweep.configs
        self.params = params
        self.seed = seed
        self.combo = combo  # the combination's values as written to the results

    def __reduce__(self) -> Tuple[Any, ...]:
        return (Episode, (self.index, self.config, self.params, self.seed, self.combo))


class Sweep:
    """A checked sweep: its configurations, episodes and the columns naming a combination."""

    def __init__(
        self,
        path: str,
        laps: int,
        time_limit: float,
        controller: str,
        combo_columns: List[str],
        configs: List[ConfigFiles],
        episodes: List[Episode],
        search: Optional[List[str]] = None,
        off_track_margin: float = DEFAULT_MARGIN,
        sensor_profile: Optional[Dict[str, Any]] = None,
        randomize: Optional[Dict[str, Any]] = None,
    ) -> None:
        self.path = path
        # The sensor description every car carries (velora_lab.realism), None for the core's.
        self.sensor_profile = sensor_profile
        # The checked distributions of randomised cars; each episode's draw is in its columns.
        self.randomize = randomize or {}
        self.laps = laps
        self.time_limit = time_limit
        self.off_track_margin = off_track_margin
        self.controller = controller
        self.combo_columns = combo_columns  # track, model, then the overridden keys
        self.configs = configs
        self.episodes = episodes
        # Where the controller's module is looked for: the current directory, as python -m
        # does, then the sweep file's directory.
        self.search = search if search is not None else controller_search(path)


def controller_search(path: str) -> List[str]:
    """The directories a sweep file's controller module is looked for in, in order."""
    dirs = [os.getcwd(), os.path.dirname(os.path.abspath(path))]
    return [d for i, d in enumerate(dirs) if d not in dirs[:i]]


def bundled_sweeps() -> List[str]:
    """The names of the sweeps that come with velora_lab (examples/sweeps)."""
    try:
        folder = os.path.join(cfgmod.examples_dir(), "sweeps")
        files = os.listdir(folder)
    except (ConfigError, OSError):
        return []
    return sorted(
        os.path.splitext(f)[0] for f in files if os.path.splitext(f)[1] in (".toml", ".json")
    )


def find_sweep_file(name: str) -> Tuple[str, bool]:
    """The sweep file ``name`` names and whether it is a bundled one: an existing file, else a
    bundled sweep's name (``speed_gains``, as ``--track circuit``)."""
    if os.path.exists(name) or os.path.splitext(name)[1] or os.sep in name:
        return name, False
    folder = os.path.join(cfgmod.examples_dir(), "sweeps")
    for ext in (".toml", ".json"):
        f = os.path.join(folder, name + ext)
        if os.path.isfile(f):
            return f, True
    raise SweepError(
        "sweep file not found: %s (the bundled sweeps are: %s)"
        % (name, ", ".join(bundled_sweeps()) or "none")
    )


def _err(path: str, key: str, what: str) -> SweepError:
    return SweepError("sweep file %s: %s %s" % (path, key, what))


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _read(path: str) -> Dict[str, Any]:
    ext = os.path.splitext(path)[1].lower()
    if ext not in (".toml", ".json"):
        raise SweepError("sweep file %s: the name must end in .toml or .json" % path)
    try:
        raw = read_regular_file(path, cfgmod.MAX_FILE_BYTES)
    except FileNotFoundError:
        raise SweepError("sweep file not found: %s" % path) from None
    except IsADirectoryError:
        raise SweepError("sweep file is a directory: %s" % path) from None
    except OSError as e:
        raise SweepError("cannot read sweep file %s: %s" % (path, e.strerror or e)) from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise SweepError("sweep file %s is not UTF-8 text" % path) from None
    try:
        if ext == ".json":
            try:
                # Python's reader accepts NaN and Infinity; JSON does not, and they are not values.
                data = json.loads(text, parse_constant=_reject_constant)
            except ValueError as e:
                raise SweepError("sweep file %s is not valid JSON: %s" % (path, _line(e))) from None
        else:
            toml = _toml_module()
            try:
                data = toml.loads(text)
            except ValueError as e:  # TOMLDecodeError derives from ValueError
                raise SweepError("sweep file %s is not valid TOML: %s" % (path, _line(e))) from None
    except RecursionError:
        raise SweepError(
            "sweep file %s nests arrays or tables too deeply to be read" % path
        ) from None
    if not isinstance(data, dict):
        raise SweepError("sweep file %s does not hold a table of keys" % path)
    return data


def _reject_constant(name: str) -> Any:
    raise ValueError("%s is not a number JSON allows" % name)


def _toml_module() -> Any:
    if sys.version_info >= (3, 11):
        return importlib.import_module("tomllib")
    try:
        return importlib.import_module("tomli")
    except ImportError:
        raise SweepError(
            "reading TOML sweep files on Python < 3.11 needs tomli (pip install tomli); "
            "or write the sweep file as JSON"
        ) from None


def _line(e: BaseException) -> str:
    text = str(e)
    return text.splitlines()[0] if text else type(e).__name__


def _names(
    path: str, data: Dict[str, Any], key: str, bundled: Sequence[str], pattern: str
) -> List[Tuple[str, str]]:
    """(name as written, absolute file) for each entry of ``tracks`` or ``models``."""
    v = data.get(key)
    if v is None:
        raise _err(path, key, "is missing: give a list of names or files")
    if isinstance(v, str):
        v = [v]
    if not isinstance(v, list) or not all(isinstance(e, str) for e in v):
        raise _err(path, key, "must be a list of names or files")
    if not v:
        raise _err(path, key, "is empty")
    if len(set(v)) != len(v):
        raise _err(path, key, "names an entry twice")
    base = os.path.dirname(os.path.abspath(path))
    out = []
    for name in v:
        if name in bundled:
            f = os.path.join(cfgmod.examples_dir(), pattern % name)
        else:
            f = os.path.join(base, os.path.expanduser(name))
            if not os.path.isfile(f):
                raise _err(
                    path,
                    key,
                    "entry %r is neither one of %s nor an existing file"
                    % (name, ", ".join(bundled)),
                )
        out.append((name, os.path.abspath(f)))
    return out


def _seeds(path: str, data: Dict[str, Any]) -> List[int]:
    v = data.get("seeds", 1)
    if isinstance(v, int) and not isinstance(v, bool):
        if not 1 <= v <= 100000:
            raise _err(path, "seeds", "as a count must be between 1 and 100000, not %d" % v)
        # Seeds 0 and 1 give the same noise: a count starts at 1.
        return list(range(1, v + 1))
    if not isinstance(v, list) or not all(
        isinstance(s, int) and not isinstance(s, bool) for s in v
    ):
        raise _err(path, "seeds", "must be a count or a list of whole numbers")
    if not v:
        raise _err(path, "seeds", "is empty")
    for s in v:
        if not cfgmod.SEED_MIN <= s <= cfgmod.SEED_MAX:
            # Outside this range two seeds give the same noise (the engine's modulus).
            raise _err(
                path,
                "seeds",
                "entry %d is outside %d .. %d" % (s, cfgmod.SEED_MIN, cfgmod.SEED_MAX),
            )
    if len(set(v)) != len(v):
        raise _err(path, "seeds", "names a seed twice")
    return list(v)


def _show(v: Any) -> str:
    try:
        return json.dumps(v)
    except (TypeError, ValueError):  # a TOML date or time
        return repr(v)


def _number(path: str, key: str, v: Any) -> float:
    if not _is_number(v):
        raise _err(path, key, "must be a number, not %s" % _show(v))
    if not math.isfinite(v):
        raise _err(path, key, "must be finite, not %r" % v)
    return float(v)


def resolve_controller(target: str, search: Optional[Sequence[str]] = None) -> Callable[..., Any]:
    """Import ``module:callable`` (see :mod:`velora_lab.controllers`)."""
    return controllers.resolve_controller(target, search)


# The parameter types a controller can declare that a sweep checks; others are its own affair.
_TYPE_NAMES: Dict[Any, str] = {
    float: "a number",
    int: "a whole number",
    bool: "true or false",
    str: "a string",
}


def _type_ok(kind: Any, v: Any) -> bool:
    if kind is float:
        return _is_number(v)
    if kind is int:
        return isinstance(v, int) and not isinstance(v, bool)
    return isinstance(v, kind)


def _declared_types(fn: Callable[..., Any], names: Sequence[str]) -> Dict[str, Any]:
    """The types ``fn`` declares for its parameters ``names`` (annotations), where simple."""
    try:
        hints = typing.get_type_hints(fn.__init__ if inspect.isclass(fn) else fn)
    except Exception:  # an annotation that does not evaluate: nothing declared
        return {}
    return {n: hints[n] for n in names if hints.get(n) in _TYPE_NAMES}


Checker = Callable[[str, str, Any], None]
NAME_ONLY: Any = object()  # a checker's value when only the name is checked


def _param_checker(path: str, target: str, search: Sequence[str]) -> Checker:
    """A check of the controller's keyword names and, where the controller declares them, of
    the values' types: from the default's settings or the signature."""
    try:
        fn = resolve_controller(target, search)
    except ConfigError as e:
        raise _err(path, "controller.callable", "%s" % e) from None
    types: Dict[str, Any]
    open_names = False  # a controller taking **params takes any name
    if target == DEFAULT_CONTROLLER:
        # The example driver's settings are numbers, each a float by its default.
        settings = vars(DriverConfig())
        known = set(settings)
        types = {k: type(v) for k, v in settings.items() if type(v) in _TYPE_NAMES}
    else:
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            return lambda name, full, value: None
        params = list(sig.parameters.values())
        # The first two arguments are the model's parameters and the sample time.
        named = [
            p.name
            for p in params[2:]
            if p.kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
        ]
        types = _declared_types(fn, named)
        known = set(named)
        open_names = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params)

    def check(name: str, full: str, value: Any) -> None:
        if not open_names and name not in known:
            raise _err(
                path,
                full,
                "is not a parameter of the controller %s (it takes: %s)"
                % (target, ", ".join(sorted(known)) or "none"),
            )
        kind = types.get(name)
        if kind is not None and value is not NAME_ONLY and not _type_ok(kind, value):
            raise _err(
                path,
                full,
                "must be %s (the controller %s declares %s: %s), not %s"
                % (_TYPE_NAMES[kind], target, name, kind.__name__, _show(value)),
            )

    return check


def _overrides(
    path: str, table: Any, where: str, check_driver: Checker, as_lists: bool
) -> Dict[str, Any]:
    """Flatten {group: {key: value}} into {"group.key": value}, checking every name and value."""
    if not isinstance(table, dict):
        raise _err(path, where, "must be a table of groups (%s)" % ", ".join(GROUPS))
    out: Dict[str, Any] = {}
    for group, keys in table.items():
        gk = "%s.%s" % (where, group)
        if group not in GROUPS:
            raise _err(path, gk, "is not a group of overrides (%s)" % ", ".join(GROUPS))
        if not isinstance(keys, dict):
            raise _err(path, gk, "must be a table of keys")
        for key, value in keys.items():
            name = "%s.%s" % (group, key)
            full = "%s.%s" % (where, name)
            if group == "driver":
                check_driver(key, full, NAME_ONLY)
            elif key not in GROUP_KEYS[group]:
                raise _err(path, full, "is not a %s key" % group)
            if as_lists:
                if not isinstance(value, list):
                    raise _err(path, full, "must be a list of values")
                if not value:
                    raise _err(path, full, "is an empty list")
                for e in value:
                    _number(path, full, e)
                    if group == "driver":
                        check_driver(key, full, e)
                if len(set(value)) != len(value):
                    raise _err(path, full, "lists a value twice")
                out[name] = list(value)
            else:
                _number(path, full, value)
                if group == "driver":
                    check_driver(key, full, value)
                out[name] = value
    return out


def _fmt(v: Any) -> str:
    """A value as the results file shows it; repr keeps every digit of a float."""
    if isinstance(v, float):
        return repr(v)
    return str(v)


def load_sweep(path: str) -> Sweep:
    """Read and check a sweep file; raises SweepError (one line) on any problem."""
    data = _read(path)
    for k in data:
        if k not in TOP_KEYS:
            raise _err(path, k, "is not a key of a sweep file (%s)" % ", ".join(TOP_KEYS))
    tracks = _names(path, data, "tracks", cfgmod.TRACK_NAMES, os.path.join("tracks", "%s.json"))
    models = _names(path, data, "models", cfgmod.MODEL_NAMES, "%s.json")
    seeds = _seeds(path, data)

    laps = data.get("laps", 1)
    if not isinstance(laps, int) or isinstance(laps, bool) or not 1 <= laps <= MAX_LAPS:
        raise _err(path, "laps", "must be a whole number from 1 to %d" % MAX_LAPS)
    if "time_limit" in data:
        time_limit = _number(path, "time_limit", data["time_limit"])
        if time_limit <= 0:
            raise _err(path, "time_limit", "must be positive")
    else:
        time_limit = 120.0 * laps + 10.0
    margin = DEFAULT_MARGIN
    if "off_track_margin" in data:
        margin = _number(path, "off_track_margin", data["off_track_margin"])
        if not margin >= 0:
            raise _err(path, "off_track_margin", "must be a number of metres >= 0")

    profile: Optional[Dict[str, Any]] = None
    if "sensor_profile" in data:
        name = data["sensor_profile"]
        if not isinstance(name, str):
            raise _err(path, "sensor_profile", "must be a profile name or a sensor file")
        if realism.sensing(name):
            if not os.path.isabs(name) and name not in realism.PROFILES:
                here = os.path.join(os.path.dirname(os.path.abspath(path)), name)
                name = here if os.path.exists(here) else name
            try:
                profile = realism.read_sensor(name)
            except ValueError as e:
                raise _err(path, "sensor_profile", str(e)) from None
    try:
        randomize = realism.check_randomize(data.get("randomize"))
    except ValueError as e:
        raise _err(path, "randomize", str(e)) from None

    controller = DEFAULT_CONTROLLER
    fixed: Dict[str, Any] = {}
    ctl = data.get("controller", {})
    if not isinstance(ctl, dict):
        raise _err(path, "controller", "must be a table")
    for k in ctl:
        if k not in ("callable", "params"):
            raise _err(path, "controller.%s" % k, "is not a key of controller (callable, params)")
    if "callable" in ctl:
        controller = ctl["callable"]
        if not isinstance(controller, str):
            raise _err(path, "controller.callable", "must be a string module:callable")
    search = controller_search(path)
    check_driver = _param_checker(path, controller, search)
    params = ctl.get("params", {})
    if not isinstance(params, dict):
        raise _err(path, "controller.params", "must be a table")
    for k, v in params.items():
        full = "controller.params.%s" % k
        check_driver(k, full, NAME_ONLY)
        if isinstance(v, float) and not math.isfinite(v):
            raise _err(path, full, "must be finite, not %r" % v)
        check_driver(k, full, v)
        fixed[k] = v

    grid = _overrides(path, data.get("grid", {}), "grid", check_driver, True)
    combos: List[Dict[str, Any]] = []
    keys = list(grid)
    grid_size = 1
    for k in keys:
        grid_size *= len(grid[k])
    if grid_size * len(seeds) * len(tracks) * len(models) > MAX_EPISODES:
        raise _err(
            path,
            "grid",
            "asks for %d episodes with the seeds, tracks and models; at most %d run from one file"
            % (grid_size * len(seeds) * len(tracks) * len(models), MAX_EPISODES),
        )
    product = itertools.product(*(grid[k] for k in keys)) if keys else []
    combos.extend(dict(zip(keys, vs)) for vs in product)
    explicit = data.get("combinations", [])
    if not isinstance(explicit, list):
        raise _err(path, "combinations", "must be a list of tables")
    if "combinations" in data and not explicit:
        raise _err(path, "combinations", "is an empty list")
    for i, c in enumerate(explicit):
        where = "combinations[%d]" % i
        if isinstance(c, dict) and not c:
            raise _err(path, where, "is empty")
        flat = _overrides(path, c, where, check_driver, False)
        for k in flat:
            if k not in keys:
                keys.append(k)
        if flat not in combos:
            combos.append(flat)
    if not combos:
        combos = [{}]
    if len(combos) * len(seeds) * len(tracks) * len(models) > MAX_EPISODES:
        raise _err(
            path,
            "combinations",
            "ask for %d episodes with the grid, seeds, tracks and models; at most %d run from one "
            "file" % (len(combos) * len(seeds) * len(tracks) * len(models), MAX_EPISODES),
        )

    base_sim = cfgmod.load_simulation(os.path.join(cfgmod.examples_dir(), "simulation.json"))
    base_sensor = cfgmod.load_sensor(os.path.join(cfgmod.examples_dir(), "sensor.json"))
    loaded_tracks = []
    for name, f in tracks:
        try:
            track = cfgmod.load_track(f)
        except ConfigError as e:
            raise _err(path, "tracks", "entry %r: %s" % (name, e)) from None
        problems = check_track(track)
        if problems:
            raise _err(path, "tracks", "entry %r fails the track check: %s" % (name, problems[0]))
        loaded_tracks.append((name, track, cfgmod.half_width(track)))
    loaded_models = []
    for name, f in models:
        try:
            loaded_models.append((name, cfgmod.load_model(f)))
        except ConfigError as e:
            raise _err(path, "models", "entry %r: %s" % (name, e)) from None

    configs: List[ConfigFiles] = []
    config_ids: Dict[str, int] = {}
    episodes: List[Episode] = []
    checked: Dict[str, None] = {}
    for tname, track, hw in loaded_tracks:
        for mname, model in loaded_models:
            for combo in combos:
                sim = dict(base_sim)
                sensor = dict(base_sensor)
                mdl = dict(model)
                driver = dict(fixed)
                for k, v in combo.items():
                    group, key = k.split(".", 1)
                    if group in ("car", "tyre"):
                        mdl[key] = v
                    elif group == "simulation":
                        sim[key] = v
                    elif group == "sensor":
                        sensor[key] = v
                    else:
                        driver[key] = v
                sig = json.dumps([tname, mname, mdl, sim, sensor], sort_keys=True)
                if sig not in config_ids:
                    if json.dumps([mdl, sim, sensor], sort_keys=True) not in checked:
                        _check_overridden(path, combo, sim, mdl, sensor)
                        checked[json.dumps([mdl, sim, sensor], sort_keys=True)] = None
                    config_ids[sig] = len(configs)
                    configs.append(ConfigFiles(sim, mdl, sensor, track, hw))
                cid = config_ids[sig]
                values = (tname, mname) + tuple(_fmt(combo[k]) if k in combo else "" for k in keys)
                for seed in seeds:
                    drawn = realism.draw_car(randomize, seed)
                    row = values + tuple(repr(drawn[k]) for k in sorted(drawn))
                    episodes.append(Episode(len(episodes), cid, driver, seed, row))
    return Sweep(
        os.path.abspath(path),
        laps,
        time_limit,
        controller,
        ["track", "model"] + keys + ["randomize.%s" % k for k in sorted(randomize)],
        configs,
        episodes,
        search,
        margin,
        profile,
        randomize,
    )


def _check_overridden(
    path: str,
    combo: Dict[str, Any],
    sim: Dict[str, Any],
    model: Dict[str, Any],
    sensor: Dict[str, Any],
) -> None:
    """The loaders' checks on the overridden files, reported against the sweep's keys."""
    if not combo:
        return
    label = ", ".join("%s = %s" % (k, _fmt(v)) for k, v in combo.items())
    for name, content, check in (
        ("simulation", sim, cfgmod.check_simulation),
        ("model", model, cfgmod.check_model),
        ("sensor", sensor, cfgmod.check_sensor),
    ):
        try:
            check(content, name)
        except ConfigError as e:
            msg = str(e).replace("%s file %s: " % (name, name), "")
            raise SweepError(
                "sweep file %s: the combination %s gives an unusable %s: %s"
                % (path, label, name, msg)
            ) from None


def pure_pursuit(model: Dict[str, Any], Ts: float, **params: Any) -> Any:
    """The bundled pure-pursuit driver for ``model`` with its settings (DriverConfig's names)."""
    return Driver(CarParams(model), Ts, DriverConfig(**params))


__all__ = [
    "Episode",
    "Sweep",
    "SweepError",
    "bundled_sweeps",
    "find_sweep_file",
    "load_sweep",
    "pure_pursuit",
    "resolve_controller",
]
