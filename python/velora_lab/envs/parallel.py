"""PettingZoo races of velora (the ``race`` extra): N cars on one track as a ``ParallelEnv``.

``race_parallel(track=..., cars=N, ...)`` gives the environment of agents ``car_0`` ...
``car_{N-1}``; ``race_parallel_batch(races=M, ...)`` steps M such races in one call. Both
compute every car's observation and reward with the single environment's batched functions
(``_core``) on the race's arrays, so the batch equals M separate races bit for bit.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from gymnasium import spaces

from .._extras import require

require("pettingzoo", "race", "the velora PettingZoo environments")

from pettingzoo import ParallelEnv  # noqa: E402

from .. import race as _race  # noqa: E402
from ._core import (  # noqa: E402
    F64,
    VELOCITY_BOUND,
    EnvSettings,
)
from .race import DEFAULT_MAX_EPISODE_STEPS, track_length  # noqa: E402

# One row of the opponents block: relative x, y (m), yaw (rad), velocity x, y (m/s) and the
# gap along the centre line (m), in the car's frame.
OPPONENT_COLUMNS = 6

# Options of the single environment the race environments take too (its observation and
# action layout, its off-track rule); the rest go to velora_lab.Race.
_SETTINGS = (
    "path_points",
    "path_spacing",
    "cones_per_side",
    "half_width",
    "off_track_margin",
    "off_track_penalty",
    "max_steer",
)


def _agents(n: int) -> List[str]:
    return ["car_%d" % i for i in range(n)]


class _Layout:
    """The spaces of one agent and the arithmetic from a race's arrays to observations and
    rewards, for any number of cars at once."""

    def __init__(
        self,
        track: str,
        options: Dict[str, Any],
        opponents: int,
        opponent_range: float,
        contact_penalty: float,
        position_reward: float,
    ) -> None:
        for name, value in (
            ("contact_penalty", contact_penalty),
            ("position_reward", position_reward),
        ):
            if (
                isinstance(value, bool)
                or not isinstance(value, (int, float))
                or not math.isfinite(value)
                or value < 0
            ):
                raise ValueError("%s must be a number >= 0, not %r" % (name, value))
        self.settings = EnvSettings(track=track, obs_type="vector", **options)
        self.track_length = track_length(self.settings)
        self.k = int(opponents)
        self.contact_penalty = float(contact_penalty)
        self.position_reward = float(position_reward)
        base = self.settings.observation_space
        assert isinstance(base, spaces.Box)
        reach = float(opponent_range)
        row_high = np.array([reach, reach, math.pi, 2 * VELOCITY_BOUND, 2 * VELOCITY_BOUND, reach])
        opp_high = np.tile(row_high, self.k)
        self.opp_low = (-opp_high).astype(np.float32).astype(np.float64)
        self.opp_high = opp_high.astype(np.float32).astype(np.float64)
        low = np.concatenate([base.low, -opp_high.astype(np.float32), np.zeros(self.k, np.float32)])
        high = np.concatenate([base.high, opp_high.astype(np.float32), np.ones(self.k, np.float32)])
        self.observation_space = spaces.Box(low, high, dtype=np.float32)
        self.action_space = self.settings.action_space

    def observations(self, obs: Dict[str, Any]) -> Any:
        """(n, D) float32: the single environment's vector observation of each car, then its
        opponents (K rows of 6, clipped, zero where masked) and their K mask entries."""
        base = self.settings.observation(
            np.ascontiguousarray(obs["paths"], dtype=np.float64),
            np.ascontiguousarray(obs["path_lengths"], dtype=np.int64),
            np.ascontiguousarray(obs["cones"], dtype=np.float64),
            np.ascontiguousarray(obs["cone_counts"], dtype=np.int64),
            np.ascontiguousarray(obs["states"], dtype=np.float64),
        )
        n = base.shape[0]
        mask = np.asarray(obs["opponents_mask"], dtype=bool).reshape(n, self.k)
        raw = np.asarray(obs["opponents"], dtype=np.float64).reshape(n, self.k, OPPONENT_COLUMNS)
        rows = np.where(mask[:, :, None] & np.isfinite(raw), raw, 0.0).reshape(n, -1)
        rows = np.clip(rows, self.opp_low, self.opp_high)
        return np.concatenate([base, rows.astype(np.float32), mask.astype(np.float32)], axis=1)


class _Tally:
    """What a race's rewards need from one step to the next, per car."""

    def __init__(self, n: int) -> None:
        self.s = np.zeros(n)
        self.contacts = np.zeros(n, dtype=np.int64)
        self.position = np.zeros(n, dtype=np.int64)
        self.steps = 0


def _running(row: Dict[str, Any]) -> bool:
    return str(row["status"]) == "running"


def _by_car(rows: Sequence[Dict[str, Any]], n: int) -> List[Dict[str, Any]]:
    out = sorted(rows, key=lambda r: int(r["car"]))
    if len(out) != n:
        raise RuntimeError("the race reports %d cars, not %d" % (len(out), n))
    return out


class _Step:
    """Rewards, ends and infos of one race's steps from its observation and standings."""

    def __init__(self, layout: _Layout, n: int, max_cycles: int) -> None:
        self.layout = layout
        self.n = n
        self.max_cycles = max_cycles
        self.tally = _Tally(n)

    def first(
        self, standings: Sequence[Dict[str, Any]], obs: Dict[str, Any]
    ) -> Tuple[Any, List[Dict[str, Any]]]:
        states = np.asarray(obs["states"], dtype=np.float64)
        rows = _by_car(standings, self.n)
        t = self.tally = _Tally(self.n)
        t.s = states[:, 6].copy()
        t.contacts = np.array([int(r["contacts"]) for r in rows], dtype=np.int64)
        t.position = np.array([int(r["position"]) for r in rows], dtype=np.int64)
        return self.layout.observations(obs), [_info(r, states[i]) for i, r in enumerate(rows)]

    def next(
        self, standings: Sequence[Dict[str, Any]], done: bool, obs: Dict[str, Any]
    ) -> Tuple[Any, F64, np.ndarray, np.ndarray, List[Dict[str, Any]]]:
        layout, t = self.layout, self.tally
        states = np.asarray(obs["states"], dtype=np.float64)
        # As the single environment: the observed state is finite exactly when the true one is.
        finite: np.ndarray = np.asarray(np.isfinite(states).all(axis=1))
        s, lateral = states[:, 6], states[:, 7]
        reward, left, _ = layout.settings.outcome(t.s, s, lateral, finite, layout.track_length)
        rows = _by_car(standings, self.n)
        contacts = np.array([int(r["contacts"]) for r in rows], dtype=np.int64)
        position = np.array([int(r["position"]) for r in rows], dtype=np.int64)
        reward = reward - layout.contact_penalty * (contacts - t.contacts)
        reward = reward + layout.position_reward * (t.position - position)
        running = np.array([_running(r) for r in rows])
        terminated = np.asarray(left, dtype=bool) | ~running
        t.steps += 1
        truncated = ~terminated & (done or t.steps >= self.max_cycles)
        t.s, t.contacts, t.position = s.copy(), contacts, position
        infos = [_info(r, states[i]) for i, r in enumerate(rows)]
        return layout.observations(obs), reward.astype(np.float64), terminated, truncated, infos


def _info(row: Dict[str, Any], state: F64) -> Dict[str, Any]:
    return {
        "position": int(row["position"]),
        "laps": int(row["laps"]),
        "lap_times": tuple(row["lap_times"]),
        "overtakes": int(row["overtakes"]),
        "contacts": int(row["contacts"]),
        "cones_down": int(row["cones_down"]),
        "status": str(row["status"]),
        "reason": row["reason"],
        "s": float(state[6]),
        "l": float(state[7]),
    }


def _make(
    kind: Any,
    track: str,
    cars: Any,
    contact_penalty: float,
    position_reward: float,
    opponents: int,
    opponent_range: float,
    options: Dict[str, Any],
) -> Tuple[Any, _Layout]:
    """The race (``kind``: Race or RaceBatch) and the layout of its agents."""
    settings = {k: options.pop(k) for k in _SETTINGS if k in options}
    for key in ("simulation", "sensor", "model"):
        if key in options:
            settings[key] = options.pop(key)
    layout = _Layout(track, settings, opponents, opponent_range, contact_penalty, position_reward)
    cfg = layout.settings.config
    race = kind(
        track=track,
        cars=cars,
        opponents=opponents,
        opponent_range=opponent_range,
        simulation=cfg.simulation_path,
        sensor=cfg.sensor_path,
        off_track_margin=layout.settings.off_track_margin,
        **options,
    )
    return race, layout


class RaceParallelEnv(ParallelEnv):  # type: ignore[misc]
    """N cars racing on a velora track, as a PettingZoo ``ParallelEnv``.

    Agents ``car_0`` ... ``car_{N-1}``. Each agent's action space is ``velora/Race-v0``'s;
    its observation is that environment's vector observation followed by the opponents block:
    the K nearest other cars within ``opponent_range`` (relative x, y, yaw, velocity x, y and
    the gap along the centre line, in the car's frame; clipped, zero where no car) and K mask
    entries (1 for a car). Reward: the progress along the centre line (as ``velora/Race-v0``,
    with its off-track penalty), minus ``contact_penalty`` per new contact, plus
    ``position_reward`` per place gained. An agent is terminated when its car leaves the
    track, is out of the race or finishes; all are truncated after ``max_cycles`` steps or when
    the race's time limit passes. Other options go to ``velora_lab.Race`` (``contacts``,
    ``grid``, ``laps``, ``opponents``, ``opponent_range``, ...).
    """

    metadata: Dict[str, Any] = {
        "name": "velora_race_v0",
        "render_modes": [],
        "is_parallelizable": True,
    }

    def __init__(
        self,
        track: str = "circuit",
        cars: Any = 2,
        *,
        contact_penalty: float = 5.0,
        position_reward: float = 0.0,
        max_cycles: int = DEFAULT_MAX_EPISODE_STEPS,
        opponents: int = 3,
        opponent_range: float = 50.0,
        **options: Any,
    ) -> None:
        self._race, self._layout = _make(
            _race.Race,
            track,
            cars,
            contact_penalty,
            position_reward,
            opponents,
            opponent_range,
            options,
        )
        n = int(self._race.n_cars)
        self.possible_agents = _agents(n)
        self.agents: List[str] = []
        self.render_mode = None
        self._spaces = {a: self._layout.observation_space for a in self.possible_agents}
        self._actions = {a: self._layout.action_space for a in self.possible_agents}
        self._step = _Step(self._layout, n, _cycles(max_cycles))
        self._live = np.zeros(n, dtype=bool)

    def observation_space(self, agent: str) -> spaces.Space[Any]:
        return self._spaces[agent]

    def action_space(self, agent: str) -> spaces.Space[Any]:
        return self._actions[agent]

    @property
    def race(self) -> Any:
        """The ``velora_lab.Race`` driven (its standings, scores, time)."""
        return self._race

    def reset(
        self, seed: Optional[int] = None, options: Optional[Dict[str, Any]] = None
    ) -> Tuple[Dict[str, Any], Dict[str, Dict[str, Any]]]:
        # The race takes no reset options; PettingZoo's API passes some, which are unused.
        del options
        self._race.reset(seed=seed)
        obs, infos = self._step.first(self._race.standings(), self._race.observe())
        self.agents = list(self.possible_agents)
        self._live[:] = True
        return _per_agent(self.agents, obs), dict(zip(self.agents, infos))

    def step(
        self, actions: Dict[str, Any]
    ) -> Tuple[Dict[str, Any], Dict[str, float], Dict[str, bool], Dict[str, bool], Dict[str, Any]]:
        if not self.agents:
            raise RuntimeError("velora race: call reset() before step() (or after the race ended)")
        inputs = _inputs(self._layout, self.possible_agents, self._live, actions)
        self._race.step(inputs)
        obs, reward, terminated, truncated, infos = self._step.next(
            self._race.standings(), self._race.done, self._race.observe()
        )
        live = self.agents
        out = (
            {a: obs[i] for i, a in enumerate(self.possible_agents) if a in live},
            {a: float(reward[i]) for i, a in enumerate(self.possible_agents) if a in live},
            {a: bool(terminated[i]) for i, a in enumerate(self.possible_agents) if a in live},
            {a: bool(truncated[i]) for i, a in enumerate(self.possible_agents) if a in live},
            {a: infos[i] for i, a in enumerate(self.possible_agents) if a in live},
        )
        self._live &= ~(terminated | truncated)
        self.agents = [a for i, a in enumerate(self.possible_agents) if self._live[i]]
        return out

    def render(self) -> None:
        return None

    def close(self) -> None:
        pass


def _cycles(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError("max_cycles must be a whole number of at least 1, not %r" % (value,))
    return int(value)


def _per_agent(agents: Sequence[str], obs: Any) -> Dict[str, Any]:
    return {a: obs[i] for i, a in enumerate(agents)}


def _inputs(layout: _Layout, agents: Sequence[str], live: np.ndarray, actions: Any) -> F64:
    """(n, 6) inputs of the race: each live agent's action (missing: an error), zero for the
    cars already out."""
    if not isinstance(actions, dict):
        raise TypeError(
            "actions must be a dict of agent -> action, not %s" % type(actions).__name__
        )
    unknown = sorted(set(actions) - set(agents))
    if unknown:
        raise ValueError(
            "unknown agent %r: the agents are car_0 ... car_%d" % (unknown[0], len(agents) - 1)
        )
    width = layout.settings.action_fields.shape[0]
    a = np.zeros((len(agents), width))
    for i, agent in enumerate(agents):
        if not live[i]:
            continue
        if agent not in actions:
            raise ValueError("no action for %s" % agent)
        a[i] = _action(actions[agent], width, agent)
    u: F64 = layout.settings.inputs(a, len(agents))
    u[~live] = 0.0
    return u


def _action(value: Any, width: int, agent: str) -> F64:
    a = np.asarray(value, dtype=np.float64)
    if a.shape != (width,):
        raise ValueError("%s: action must have shape (%d,), not %s" % (agent, width, a.shape))
    return a


class RaceParallelBatch:
    """M races of ``RaceParallelEnv`` stepped in one call of the race world: arrays with axes
    (M, N, ...), race m being ``race_parallel(...)`` reset with seed ``seed + m``, bit for bit.

    ``reset(seed)`` gives observations (M, N, D) float32 and infos (M lists of N dicts);
    ``step(actions)`` takes actions (M, N, A) and gives observations, rewards (M, N) float64,
    terminations and truncations (M, N) bool and infos. A car whose agent has ended is given no
    input (its action is ignored) and its later rows repeat its end: ``live`` (M, N) says which
    agents are still racing. Options as ``RaceParallelEnv``.
    """

    def __init__(
        self,
        track: str = "circuit",
        cars: Any = 2,
        races: int = 2,
        *,
        contact_penalty: float = 5.0,
        position_reward: float = 0.0,
        max_cycles: int = DEFAULT_MAX_EPISODE_STEPS,
        opponents: int = 3,
        opponent_range: float = 50.0,
        **options: Any,
    ) -> None:
        options = dict(options, races=races)
        self.race, self._layout = _make(
            _race.RaceBatch,
            track,
            cars,
            contact_penalty,
            position_reward,
            opponents,
            opponent_range,
            options,
        )
        self.num_races = int(self.race.races)
        self.n_cars = int(self.race.n_cars)
        self.possible_agents = _agents(self.n_cars)
        self.single_observation_space = self._layout.observation_space
        self.single_action_space = self._layout.action_space
        cycles = _cycles(max_cycles)
        self._steps = [_Step(self._layout, self.n_cars, cycles) for _ in range(self.num_races)]
        self.live = np.zeros((self.num_races, self.n_cars), dtype=bool)
        self._started = False

    def _split(self, obs: Dict[str, Any], m: int) -> Dict[str, Any]:
        return {k: v[m] for k, v in obs.items()}

    def reset(self, seed: Optional[int] = None) -> Tuple[Any, List[List[Dict[str, Any]]]]:
        obs = self.race.reset(seed=seed)
        out, infos = [], []
        for m, step in enumerate(self._steps):
            o, i = step.first(self.race.standings_of(m), self._split(obs, m))
            out.append(o)
            infos.append(i)
        self.live[:] = True
        self._started = True
        return np.stack(out), infos

    def step(
        self, actions: Any
    ) -> Tuple[Any, F64, np.ndarray, np.ndarray, List[List[Dict[str, Any]]]]:
        if not self._started:
            raise RuntimeError("velora race batch: call reset() before step()")
        m, n = self.num_races, self.n_cars
        width = self._layout.settings.action_fields.shape[0]
        a = np.asarray(actions, dtype=np.float64)
        if a.shape != (m, n, width):
            raise ValueError(
                "actions must have shape (%d, %d, %d), not %s" % (m, n, width, a.shape)
            )
        live = self.live.reshape(-1)
        u: F64 = self._layout.settings.inputs(
            np.where(live[:, None], a.reshape(-1, width), 0.0), m * n
        )
        u[~live] = 0.0
        obs = self.race.step(u)
        done = bool(self.race.done)
        outs = [
            step.next(self.race.standings_of(k), done, self._split(obs, k))
            for k, step in enumerate(self._steps)
        ]
        observations = np.stack([o[0] for o in outs])
        rewards = np.stack([o[1] for o in outs])
        terminated = np.stack([o[2] for o in outs])
        truncated = np.stack([o[3] for o in outs])
        infos = [o[4] for o in outs]
        self.live &= ~(terminated | truncated)
        return observations, rewards, terminated, truncated, infos


def race_parallel_batch(
    track: str = "circuit", cars: Any = 2, races: int = 2, **options: Any
) -> RaceParallelBatch:
    """M races (``races``) of ``race_parallel`` stepped in one call (see ``RaceParallelBatch``)."""
    return RaceParallelBatch(track=track, cars=cars, races=races, **options)


def race_parallel(track: str = "circuit", cars: Any = 2, **options: Any) -> RaceParallelEnv:
    """The PettingZoo ``ParallelEnv`` of a race of ``cars`` on ``track`` (see
    ``RaceParallelEnv`` for the options)."""
    return RaceParallelEnv(track=track, cars=cars, **options)


__all__ = [
    "OPPONENT_COLUMNS",
    "RaceParallelBatch",
    "RaceParallelEnv",
    "race_parallel",
    "race_parallel_batch",
]
