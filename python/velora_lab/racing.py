"""A race driven to its end: every car's controller on the race's observation, standings as laps
complete, and the record that a race log holds.

The example driver drives with racecraft (``Driver.step_race``); a controller of your own is a
``step(path, cones, observed, u)`` object as for ``velora drive``, and gets the opponents too
when it has ``step_race(path, observed, opponents, mask, u)``.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np
import numpy.typing as npt

from .driver import CarParams, Driver, DriverConfig
from .racelog import detection_summary

F64 = npt.NDArray[np.float64]

# The example drivers of the bundled race, by grid slot from the front: the slower settings
# start ahead, so that the faster cars behind have to pass. More cars take these in turn.
RACE_DRIVERS: Sequence[Dict[str, float]] = (
    {"v_max": 10.0, "a_lat": 7.0},
    {"v_max": 15.0, "a_lat": 10.0},
    {"v_max": 18.0, "a_lat": 11.5},
    {"v_max": 22.0, "a_lat": 13.0},
)


def race_driver_settings(n: int) -> List[Dict[str, float]]:
    """The example drivers' settings of a race of n cars, car 0 (the front of the grid) first:
    the bundled field's, the slowest at the front."""
    k = len(RACE_DRIVERS)
    if n <= k:
        return [dict(RACE_DRIVERS[k - n + i]) for i in range(n)]
    return [dict(RACE_DRIVERS[i * k // n]) for i in range(n)]


def race_drivers(
    model: Dict[str, Any], Ts: float, settings: Sequence[Dict[str, Any]]
) -> List[Driver]:
    """One example driver per entry of ``settings`` (DriverConfig keywords)."""
    car = CarParams(model)
    return [Driver(car, Ts, DriverConfig(**s)) for s in settings]


class _Input:
    """The fields of a ``velora.Input`` for the controllers to write."""

    __slots__ = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")

    def __init__(self) -> None:
        self.D = self.Delta = self.l_f = self.r_f = self.l_r = self.r_r = 0.0

    def row(self) -> List[float]:
        return [self.D, self.Delta, self.l_f, self.r_f, self.l_r, self.r_r]


def race_inputs(controllers: Sequence[Any], obs: Dict[str, Any]) -> F64:
    """(N, 6) inputs, car i's from controller i on its rows of ``Race.observe()``."""
    n = len(controllers)
    paths, plen = obs["paths"], obs["path_lengths"]
    cones, ccount = obs["cones"], obs["cone_counts"]
    states = obs["states"]
    opponents, mask = obs["opponents"], obs["opponents_mask"]
    out = np.zeros((n, 6))
    for i, controller in enumerate(controllers):
        u = _Input()
        path = paths[i, : int(plen[i])]
        if isinstance(controller, Driver) or hasattr(controller, "step_race"):
            controller.step_race(path, states[i], opponents[i], mask[i], u)
        else:
            controller.step(path, cones[i, : int(ccount[i])], states[i], u)
        out[i] = u.row()
    return out


class RaceRecord:
    """What a race log holds, step after step: the inputs given, the observed and the true
    states after the step, every car's position, and the contacts (time, car a, car b, x, y)."""

    def __init__(self, n: int) -> None:
        self.n = n
        self.time: List[float] = []
        self.inputs: List[F64] = []
        self.observed: List[F64] = []
        self.states: List[F64] = []
        self.positions: List[List[int]] = []
        self.contacts: List[List[float]] = []
        # Under a sensor profile: per car the detections' count and sums of x and y.
        self.detections: List[F64] = []

    def __len__(self) -> int:
        return len(self.time)

    def arrays(self) -> Dict[str, Any]:
        n = self.n
        out: Dict[str, Any] = {
            "time": np.array(self.time, dtype=np.float64),
            "input": np.array(self.inputs, dtype=np.float64).reshape(-1, n, 6),
            "observed": np.array(self.observed, dtype=np.float64).reshape(-1, n, 8),
            "state": np.array(self.states, dtype=np.float64).reshape(-1, n, 8),
            "position": np.array(self.positions, dtype=np.int64).reshape(-1, n),
            "contacts": np.array(self.contacts, dtype=np.float64).reshape(-1, 5),
        }
        if self.detections:
            out["detections"] = np.array(self.detections, dtype=np.float64).reshape(-1, n, 3)
        return out


def _by_car(rows: Sequence[Dict[str, Any]]) -> List[Dict[str, Any]]:
    return sorted(rows, key=lambda r: int(r["car"]))


def drive_race(
    race: Any,
    controllers: Sequence[Any],
    *,
    record: Optional[RaceRecord] = None,
    on_lap: Optional[Callable[[Dict[str, Any]], None]] = None,
    on_progress: Optional[Callable[[float, List[Dict[str, Any]]], None]] = None,
    progress_every: int = 250,
) -> List[Dict[str, Any]]:
    """Drive ``race`` (a ``velora_lab.Race``, reset already) to its end; returns the final
    standings in car order.

    ``on_lap(row)`` gets a car's standings row each time it completes a lap; ``on_progress``
    the race time and the standings every ``progress_every`` steps. A Ctrl-C stops between
    steps: what was driven stays in ``record``."""
    laps = [int(r["laps"]) for r in _by_car(race.standings())]
    steps = 0
    obs = race.observe()
    while not race.done:
        inputs = race_inputs(controllers, obs)
        t = float(race.time)
        obs = race.step(inputs)
        steps += 1
        rows = _by_car(race.standings())
        if record is not None:
            record.time.append(t)
            record.inputs.append(inputs)
            record.observed.append(np.array(obs["states"], dtype=np.float64))
            record.states.append(np.array(race.states(), dtype=np.float64))
            record.positions.append([int(r["position"]) for r in rows])
            if "cone_covariance" in obs:
                record.detections.append(detection_summary(obs))
            for c in race.last_contacts():
                record.contacts.append(
                    [float(c["time"]), float(c["a"]), float(c["b"]), float(c["x"]), float(c["y"])]
                )
        for i, r in enumerate(rows):
            if int(r["laps"]) > laps[i]:
                laps[i] = int(r["laps"])
                if on_lap is not None:
                    on_lap(r)
        if on_progress is not None and steps % progress_every == 0:
            on_progress(float(race.time), rows)
    return _by_car(race.standings())
