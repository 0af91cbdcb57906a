"""Races: several cars on one track, head to head, and many such races stepped in one call.

``Race`` is one race of N cars (N <= 64); ``RaceBatch`` is M races alike stepped together (race m
is bit for bit ``Race(..., seed=seed + m)``). Both run on the native ``RaceWorld``: every car is
stepped exactly as a lone ``velora.Simulator`` on a pool of threads, then contacts, cones and race
control are settled in a fixed order, so a race gives the same bits for any thread count.

Cars. ``cars`` is a number (that many bundled ``bicycle`` cars) or a list with one car
description per car: a bundled model name, a path to a model file, a dict of a model file's
content, or a dict ``{"model": <one of those>, "params": {key: value, ...}, "length": m,
"width": m}`` whose ``params`` replace keys of the model and whose optional ``length`` and
``width`` give the car's rectangle (default ``DEFAULT_LENGTH`` by ``DEFAULT_WIDTH``: the bundled
cars' overall length ``car_l`` and a body wider than their wheel track ``car_w``). The contact
impulse uses the model's ``m`` (kg) and ``Iz`` (kg m^2).

Contacts (``contacts``): each car is a rectangle; two cars touch when their rectangles overlap
(separating axes), tested at sub-step samples of each step so that cars closing at 60 m/s within
one 40 ms step are caught. ``"off"``: cars pass through each other. ``"freeze"``: both cars stop
(vx, vy, r = 0) and are out of the race ("frozen"). ``"impulse"``: a rigid-body impulse at the
contact point from both cars' masses and yaw inertias, with ``restitution`` (0 to 1, share of the
closing speed given back) and Coulomb ``friction`` (tangential impulse at most that times the
normal one), written into the cars' velocities; linear and angular momentum are conserved.

Cones (``cone_contact``): cones are circles of radius ``CONE_RADIUS`` m; a car that sweeps over
one in a step knocks it down: it counts against the car (+``CONE_PENALTY`` s in ``scores()``)
and leaves every car's cone observation from the next observation on (the cone still takes its
noise draw, so the others are seen as before). Off: the cones stay, as for a lone car.

Starting grid (``grid``): ``"grid"`` is two columns behind the start line (pole 4 m back, rows
8 m apart, the right column staggered 4 m further back, columns 1.5 m either side of the centre
line; car 0 on pole); ``"random"`` draws poses in the first 60 m of the track, up to 1.5 m either
side of the centre line, from the race's seed, at least 0.5 m apart; on a narrow track the
columns and the draws come closer to the centre line, so that every car stands 0.25 m inside the
edges. Or a list of one ``(x, y, yaw)`` per car. ``rolling_speed`` starts
every car at that speed (m/s) along its heading.

Race control: position by finish time, then laps and progress along the centre line; gaps in
metres along it; overtakes (one running car moving from behind another to ahead of it); lap
times; a car is out when it leaves the track (beyond half the track's width plus
``off_track_margin``, the rule of ``velora_lab.offtrack``), freezes in a contact, or its state
stops being finite. The race ends when the leader has finished ``laps`` and every other car has
finished its own or is out, or when ``time_limit`` s have passed (cars still running are then out,
"time limit"). Finished and retired cars are parked: they no longer move, touch or appear as
opponents.

Opponents in ``observe()``: ``"opponents"`` (N, K, 6) of each car's K (``opponents``) nearest
running other cars within ``opponent_range`` m, nearest first: x, y of the other car's reference
point in the car's frame (m), its heading minus the car's (rad, in [-pi, pi]), its velocity minus
the car's in the car's frame (vx, vy, m/s), and the gap along the centre line (its race distance
minus the car's, m, positive ahead); ``"opponents_mask"`` (N, K) marks the rows that hold one
(the others are zero) and ``"opponents_index"`` (N, K) names the car (-1 for none).
``opponent_noise`` adds Gaussian noise of that standard deviation to every field, drawn from the
observing car's own noise engine.

Seeds: car i of a race with seed s has noise seed ``s * 64 + i``; a ``"random"`` grid draws from
s. With contacts ``"off"`` and ``cone_contact=False`` car i is bit for bit a lone
``velora.Simulator`` of the same files, seeded so, set to the same start and given the same
inputs (observed after every step).
"""

from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _native
from .config import half_width, load_model, load_track
from .offtrack import DEFAULT_MARGIN
from .world import Part, _part, make_simulator

DEFAULT_LENGTH = 2.9  # m, the bundled cars' car_l
DEFAULT_WIDTH = 1.4  # m, body width (their wheel track car_w is 1.2 m)
CONE_RADIUS = 0.114  # m, base radius of a small track cone
CONE_PENALTY = 2.0  # s per cone down in the scoring table
MAX_CARS = 64
CONTACT_MODES = ("off", "freeze", "impulse")
GRIDS = ("grid", "random")
# Fields of velora.Input, in the order of the native input rows.
INPUT_FIELDS = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")
# Columns of an opponents row.
OPPONENT_FIELDS = ("x", "y", "yaw", "vx", "vy", "gap")
# Car i of a race with seed s has noise seed s * SEEDS_PER_RACE + i.
SEEDS_PER_RACE = 64

CarSpec = Union[str, "os.PathLike[str]", Mapping[str, Any]]
Pose = Tuple[float, float, float]
_F64 = npt.NDArray[np.float64]

_CAR_KEYS = ("model", "params", "length", "width")


class _Car:
    """One car description resolved: the model's content and the car's rectangle."""

    __slots__ = ("model", "length", "width")

    def __init__(self, spec: CarSpec, index: int) -> None:
        what = "cars[%d]" % index
        length: Any = DEFAULT_LENGTH
        width: Any = DEFAULT_WIDTH
        params: Mapping[str, Any] = {}
        model: Part
        if isinstance(spec, Mapping) and "model" in spec:
            unknown = sorted(set(spec) - set(_CAR_KEYS))
            if unknown:
                raise ValueError(
                    "%s: unknown key %r; a car description has %s"
                    % (what, unknown[0], ", ".join(_CAR_KEYS))
                )
            model = spec["model"]
            params = spec.get("params") or {}
            if not isinstance(params, Mapping):
                raise TypeError("%s: params must be a dict of model keys" % what)
            length = spec.get("length", DEFAULT_LENGTH)
            width = spec.get("width", DEFAULT_WIDTH)
        else:
            model = spec
        resolved = _part("model", model)
        content = dict(resolved) if isinstance(resolved, dict) else load_model(resolved)
        for key, value in params.items():
            if key not in content:
                raise ValueError("%s: params: %r is not a key of the model" % (what, key))
            content[key] = value
        for name, value in (("length", length), ("width", width)):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError("%s: %s must be a number of metres" % (what, name))
            if not (math.isfinite(value) and value > 0):
                raise ValueError("%s: %s must be finite and > 0 m, not %r" % (what, name, value))
        self.model: Dict[str, Any] = content
        self.length = float(length)
        self.width = float(width)


def _cars(cars: Union[int, Sequence[CarSpec]]) -> List[_Car]:
    if isinstance(cars, bool):
        raise TypeError("cars: expected a number of cars or a list of car descriptions")
    if isinstance(cars, int):
        if not 1 <= cars <= MAX_CARS:
            raise ValueError("cars: expected 1 to %d cars, got %d" % (MAX_CARS, cars))
        return [_Car("bicycle", i) for i in range(cars)]
    if isinstance(cars, (str, bytes)) or not isinstance(cars, Sequence):
        raise TypeError("cars: expected a number of cars or a list of car descriptions")
    if not 1 <= len(cars) <= MAX_CARS:
        raise ValueError("cars: expected 1 to %d cars, got %d" % (MAX_CARS, len(cars)))
    return [_Car(spec, i) for i, spec in enumerate(cars)]


def _seed(seed: Any) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError("seed: expected a whole number, got %s" % type(seed).__name__)
    if not 0 <= int(seed) <= 2**40:
        raise ValueError("seed: expected a whole number from 0 to 2**40, got %d" % int(seed))
    return int(seed)


class RaceBatch:
    """M races of N cars stepped together; arrays carry a leading race axis (M, N, ...).

    See the module's documentation for the arguments; ``races`` is M, race m has seed
    ``seed + m``. Construction builds the cars; ``reset`` starts the races.
    """

    def __init__(
        self,
        track: Part = "circuit",
        cars: Union[int, Sequence[CarSpec]] = 4,
        contacts: str = "impulse",
        grid: Union[str, Sequence[Pose]] = "grid",
        rolling_speed: float = 0.0,
        laps: int = 1,
        time_limit: Optional[float] = None,
        opponents: int = 3,
        opponent_range: float = 50.0,
        opponent_noise: float = 0.0,
        cone_contact: bool = True,
        restitution: float = 0.2,
        friction: float = 0.4,
        seed: int = 0,
        threads: Optional[int] = None,
        simulation: Optional[Part] = None,
        sensor: Optional[Part] = None,
        off_track_margin: float = DEFAULT_MARGIN,
        races: int = 1,
    ) -> None:
        if contacts not in CONTACT_MODES:
            raise ValueError("contacts: expected off, freeze or impulse, got %r" % (contacts,))
        if isinstance(races, bool) or not isinstance(races, int) or races < 1:
            raise ValueError("races: expected a whole number >= 1, got %r" % (races,))
        self._seed = _seed(seed)
        specs = _cars(cars)
        self._grid = self._check_grid(grid, len(specs))
        if isinstance(rolling_speed, bool) or not isinstance(rolling_speed, (int, float)):
            raise TypeError("rolling_speed: expected a number of m/s")
        if not (math.isfinite(rolling_speed) and rolling_speed >= 0):
            raise ValueError("rolling_speed: expected a finite speed >= 0 m/s")
        self._rolling_speed = float(rolling_speed)
        track_part = _part("track", track)
        track_content = dict(track_part) if isinstance(track_part, dict) else load_track(track_part)
        sims = []
        for spec in specs:
            sims.append(
                make_simulator(
                    model=spec.model,
                    track=track_part,
                    simulation="simulation" if simulation is None else simulation,
                    sensor="sensor" if sensor is None else sensor,
                )
            )
        self._specs = specs
        n = len(specs)
        self._world = _native.RaceWorld(
            sims * races,
            races,
            length=[c.length for c in specs] * races,
            width=[c.width for c in specs] * races,
            mass=[float(c.model["m"]) for c in specs] * races,
            yaw_inertia=[float(c.model["Iz"]) for c in specs] * races,
            contacts=contacts,
            restitution=restitution,
            friction=friction,
            cone_contact=cone_contact,
            laps=laps,
            time_limit=time_limit,
            half_width=half_width(track_content),
            off_track_margin=off_track_margin,
            opponents=opponents,
            opponent_range=opponent_range,
            opponent_noise=opponent_noise,
            cone_penalty=CONE_PENALTY,
            threads=0 if threads is None else threads,
        )
        models = _native.models()
        fields = [tuple(models[c.model["ModelType"]]["inputs"]) for c in specs]
        # The model's own input fields when every car shares them, else the full Input row.
        self.input_fields: Tuple[str, ...] = (
            fields[0] if all(f == fields[0] for f in fields) else INPUT_FIELDS
        )
        self._columns = [INPUT_FIELDS.index(f) for f in self.input_fields]
        self.n_cars = n
        self.races = races
        self.contacts = contacts
        self.laps = laps
        self.time_step = float(self._world.time_step)
        self._started = False

    @staticmethod
    def _check_grid(grid: Union[str, Sequence[Pose]], n: int) -> Union[str, _F64]:
        if isinstance(grid, str):
            if grid not in GRIDS:
                raise ValueError(
                    "grid: expected grid, random or a list of (x, y, yaw), got %r" % (grid,)
                )
            return grid
        poses = np.asarray(grid, dtype=np.float64)
        if poses.shape != (n, 3):
            raise ValueError(
                "grid: expected %d poses (x, y, yaw), one per car, got shape %s" % (n, poses.shape)
            )
        return poses

    # Starting ------------------------------------------------------------------------------

    def _seeds(self, seed: int) -> List[int]:
        return [seed + m for m in range(self.races)]

    def reset(self, seed: Optional[int] = None) -> Dict[str, npt.NDArray[Any]]:
        """Starts every race again (the same race as before for ``seed=None``, else race m with
        seed ``seed + m``) and returns ``observe()``."""
        if seed is not None:
            self._seed = _seed(seed)
        poses: List[_F64] = []
        car_seeds: List[int] = []
        for m, s in enumerate(self._seeds(self._seed)):
            if isinstance(self._grid, str):
                slots = (
                    self._world.grid_slots(m)
                    if self._grid == "grid"
                    else self._world.random_slots(m, s)
                )
            else:
                slots = self._grid
            poses.append(slots)
            car_seeds.extend(s * SEEDS_PER_RACE + i for i in range(self.n_cars))
        self._world.reset(
            np.ascontiguousarray(np.concatenate(poses), dtype=np.float64),
            self._rolling_speed,
            np.asarray(car_seeds, dtype=np.int64),
        )
        self._started = True
        return self.observe()

    # Stepping ------------------------------------------------------------------------------

    def _rows(self, inputs: Any) -> _F64:
        total = self.races * self.n_cars
        if isinstance(inputs, (list, tuple)) and inputs and _is_input(inputs[0]):
            if len(inputs) != total:
                raise ValueError("inputs: expected %d velora.Input, got %d" % (total, len(inputs)))
            return np.array(
                [[float(getattr(u, f)) for f in INPUT_FIELDS] for u in inputs], dtype=np.float64
            )
        a = np.asarray(inputs, dtype=np.float64)
        a = a.reshape((total,) + a.shape[2:]) if self.races > 1 and a.ndim == 3 else a
        k = len(self.input_fields)
        if a.ndim == 2 and a.shape[0] == total and a.shape[1] == len(INPUT_FIELDS):
            return np.ascontiguousarray(a)
        if a.ndim != 2 or a.shape != (total, k):
            raise ValueError(
                "inputs: expected shape %s (%s) or (%s, 6), got %s"
                % (
                    self._shape(k),
                    ", ".join(self.input_fields),
                    ", ".join(str(d) for d in self._shape(6)[:-1]),
                    np.shape(inputs),
                )
            )
        rows = np.zeros((total, len(INPUT_FIELDS)), dtype=np.float64)
        rows[:, self._columns] = a
        return rows

    def _shape(self, k: int) -> Tuple[int, ...]:
        return (self.races, self.n_cars, k) if self.races > 1 else (self.n_cars, k)

    def step(self, inputs: Any) -> Dict[str, npt.NDArray[Any]]:
        """One step of every race and returns ``observe()``. ``inputs`` holds per car the
        model's input fields (``input_fields``) or the full velora.Input row (6 fields), as an
        array (M, N, k) (a ``Race``: (N, k)), or a list of velora.Input."""
        if not self._started:
            raise RuntimeError("race: call reset() before step()")
        self._world.step(self._rows(inputs))
        return self.observe()

    # Reading -------------------------------------------------------------------------------

    def _split(self, a: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return a.reshape((self.races, self.n_cars) + a.shape[1:])

    def observe(self) -> Dict[str, npt.NDArray[Any]]:
        """The latest observation, a dict of new arrays with axes (M, N, ...): ``states`` (8:
        X, Y, phi, vx, vy, r, s, l, observed), ``paths`` (P, 5) with ``path_lengths``,
        ``cones`` (C, 3) with ``cone_counts``, ``far``, ``s``, ``l`` (true progress and distance
        to the centre line), as the batch observes them; ``opponents`` (K, 6),
        ``opponents_mask`` (K,) and ``opponents_index`` (K,)."""
        return {k: self._split(v) for k, v in self._world.observe().items()}

    def states(self) -> _F64:
        """The true states (M, N, 8)."""
        return self._split(self._world.states())

    def start_states(self) -> _F64:
        """The states (M, N, 8) the cars were reset to: a lone velora.Simulator given one with
        ``setInitState`` (and seeded as the car) is that car at the start."""
        return self._split(self._world.start_states())

    @property
    def done(self) -> bool:
        """Whether every race is over."""
        return bool(self._world.over) if self._started else False

    @property
    def time(self) -> List[float]:
        """Race time of each race, s."""
        return (
            [self._world.time(m) for m in range(self.races)]
            if self._started
            else [0.0] * self.races
        )

    def standings_of(self, race: int) -> List[Dict[str, Any]]:
        """Standings of race m: one dict per car in race order (see ``Race.standings``)."""
        records = self._world.cars(race)
        out = []
        for row in self._world.standings(race):
            rec = records[row["car"]]
            times = list(rec["lap_times"])
            out.append(
                {
                    "car": rec["car"],
                    "position": row["position"],
                    "status": rec["status"],
                    "reason": rec["reason"],
                    "laps": rec["laps"],
                    "lap_times": times,
                    "best_lap": min(times) if times else None,
                    "distance": rec["distance"],
                    "gap": row["gap_leader"],
                    "gap_ahead": row["gap_ahead"],
                    "time_gap": row["time_gap"],
                    "finish_time": rec["finish_time"],
                    "overtakes": rec["overtakes"],
                    "overtaken": rec["overtaken"],
                    "contacts": rec["contacts"],
                    "cones_down": rec["cones_down"],
                }
            )
        return out

    def cars_of(self, race: int) -> List[Dict[str, Any]]:
        """Race control's record of every car of race m, in car order: ``car``, ``status``,
        ``reason``, ``out_time``, ``distance``, ``laps``, ``lap_times``, ``finish_time``,
        ``overtakes``, ``overtaken``, ``contacts``, ``cones_down``."""
        self._require_started()
        return list(self._world.cars(race))

    def standings(self) -> List[List[Dict[str, Any]]]:
        """Standings of every race."""
        self._require_started()
        return [self.standings_of(m) for m in range(self.races)]

    def scores(self) -> List[List[Dict[str, Any]]]:
        """The scoring table of every race (see ``Race.scores``)."""
        self._require_started()
        return [list(self._world.scores(m)) for m in range(self.races)]

    def last_contacts(self) -> List[Dict[str, Any]]:
        """The contacts of the latest step: race, cars a < b, race time (s), point x, y (m)."""
        return [
            {"race": r, "a": a, "b": b, "time": t, "x": x, "y": y}
            for r, a, b, t, x, y in self._world.last_contacts()
        ]

    def cones_standing(self, race: int = 0) -> npt.NDArray[np.bool_]:
        """Per cone of the track of race m (red map first, then blue): still standing."""
        return np.asarray(self._world.cones_standing(race))

    def simulator(self, car: int, race: int = 0) -> Any:
        """A copy of car ``car`` of race ``race`` as a velora.Simulator (context, noise and
        all), for logging or inspection; the race goes on with its own."""
        if not 0 <= car < self.n_cars:
            raise IndexError("car: expected 0 to %d, got %d" % (self.n_cars - 1, car))
        return self._world.simulator(race * self.n_cars + car)

    @property
    def threads(self) -> int:
        """Threads working on a step, the caller's included."""
        return int(self._world.threads)

    @property
    def n_opponents(self) -> int:
        return int(self._world.opponents)

    @property
    def seed(self) -> int:
        """Seed of race 0 for the latest (or next) reset."""
        return self._seed

    def _require_started(self) -> None:
        if not self._started:
            raise RuntimeError("race: call reset() first")


class Race(RaceBatch):
    """One race of N cars (``RaceBatch`` with one race; arrays (N, ...)).

    ``standings()`` is a list of dicts in race order: ``car``, ``position``, ``status``
    ("running", "finished" or "out"), ``reason`` (None, "off track", "frozen", "non-finite" or
    "time limit"), ``laps``, ``lap_times`` (s), ``best_lap``, ``distance`` (m since the start
    line), ``gap`` (m behind the leader along the centre line), ``gap_ahead`` (m behind the car one
    place ahead; between cars that finished, compare ``time_gap`` instead: distances stop at the
    finish), ``time_gap`` (s behind the winner at the finish), ``finish_time``, ``overtakes``,
    ``overtaken``, ``contacts`` (contacts it took part in; a pair touching over several steps
    counts once), ``cones_down``. ``scores()`` is the results table: ``place``,
    ``car``, ``finished``, ``reason`` (why it did not finish), ``laps``, ``time`` (s, finishers),
    ``cones``, ``penalty`` (``CONE_PENALTY`` s per cone), ``total`` (time + penalty); finishers by
    total, then the cars that did not finish.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        if "races" in kwargs:
            raise TypeError("Race is one race; use RaceBatch(races=M) for several")
        super().__init__(*args, **kwargs)

    def observe(self) -> Dict[str, npt.NDArray[Any]]:
        return dict(self._world.observe())

    def states(self) -> _F64:
        return np.asarray(self._world.states())

    def start_states(self) -> _F64:
        return np.asarray(self._world.start_states())

    @property
    def time(self) -> float:  # type: ignore[override]
        return self._world.time(0) if self._started else 0.0

    def standings(self) -> List[Dict[str, Any]]:  # type: ignore[override]
        self._require_started()
        return self.standings_of(0)

    def cars(self) -> List[Dict[str, Any]]:
        """Race control's record of every car, in car order (see ``RaceBatch.cars_of``)."""
        return self.cars_of(0)

    def scores(self) -> List[Dict[str, Any]]:  # type: ignore[override]
        self._require_started()
        return list(self._world.scores(0))

    @property
    def simulators(self) -> List[Any]:
        """Copies of the cars as velora.Simulator, car order."""
        return [self.simulator(i) for i in range(self.n_cars)]


def _is_input(value: Any) -> bool:
    return all(hasattr(value, f) for f in INPUT_FIELDS)
