"""Simulators built from configuration held in memory.

``make_simulator`` takes each part of a car's configuration as a bundled name, a path to a JSON
file or a dict of the file's content, and returns a ``velora.Simulator`` bit for bit equal to
the one ``velora.Simulator(PathToJson(...))`` builds from the same files. Nothing is written to
disk: dicts go to the core as they are.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, Mapping, Tuple, Union

from . import _native
from .config import examples_dir

if TYPE_CHECKING:
    import velora

# A part of the configuration: a bundled name, a path to a JSON file or the file's content.
Part = Union[str, "os.PathLike[str]", Mapping[str, Any]]

# The bundled files of each part, by name, relative to the examples directory.
BUNDLED: Dict[str, Dict[str, str]] = {
    "model": {"bicycle": "bicycle.json", "four_wheel": "four_wheel.json"},
    "track": {
        "circuit": os.path.join("tracks", "circuit.json"),
        "oval": os.path.join("tracks", "oval.json"),
    },
    "simulation": {"simulation": "simulation.json", "simulation_env": "simulation_env.json"},
    "sensor": {"sensor": "sensor.json"},
}


def parameter_keys() -> Dict[str, Tuple[str, ...]]:
    """The keys of each kind of configuration file, in the order the core reads them."""
    return _native.parameter_keys()


def _part(kind: str, value: Part) -> Union[str, Dict[str, Any]]:
    """The path or dict the core reads for one part; ValueError for an unknown bundled name."""
    if isinstance(value, Mapping):
        return dict(value)
    if isinstance(value, os.PathLike):
        value = os.fspath(value)
    if not isinstance(value, str):
        raise TypeError(
            "%s: expected a bundled name, a path or a dict, got %s" % (kind, type(value).__name__)
        )
    names = BUNDLED[kind]
    if value in names:
        return os.path.join(examples_dir(), names[value])
    if os.path.exists(value) or os.sep in value or value.endswith(".json"):
        return value
    raise ValueError(
        "%s: unknown bundled name %r; give one of %s, a path to a JSON file or a dict"
        % (kind, value, ", ".join(sorted(names)))
    )


def make_simulator(
    model: Part = "bicycle",
    track: Part = "circuit",
    simulation: Part = "simulation",
    sensor: Part = "sensor",
) -> velora.Simulator:
    """A ``velora.Simulator`` of the four parts, each a bundled name, a path or a dict.

    Files are read as ``velora`` reads them. A dict is read strictly: it holds every key of its
    kind (``parameter_keys()``) and no other, numbers are finite and not booleans, and the
    track's values are lists of finite numbers. A fault raises one-line ValueError naming the
    part, the file and the key. The noise engine is seeded from the clock, as for a file-built
    simulator; reseed it with ``setNoiseSeed``.
    """
    return _native.make_simulator(
        simulation=_part("simulation", simulation),
        model=_part("model", model),
        sensor=_part("sensor", sensor),
        track=_part("track", track),
    )


def from_contents(
    simulation: Mapping[str, Any],
    model: Mapping[str, Any],
    sensor: Mapping[str, Any],
    track: Mapping[str, Any],
) -> velora.Simulator:
    """``make_simulator`` of the parsed contents of four files, each cut to the keys of its kind
    first: the file reader skips any other member (a track's ``source_frame``, a key an older
    log's file held), and a run built from contents must read them as the files were read."""
    keys = _native.parameter_keys()
    return _native.make_simulator(
        simulation={k: v for k, v in simulation.items() if k in keys["simulation"]},
        model={k: v for k, v in model.items() if k in keys["model"]},
        sensor={k: v for k, v in sensor.items() if k in keys["sensor"]},
        track={k: v for k, v in track.items() if k in keys["track"]},
    )
