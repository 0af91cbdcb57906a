"""Races: several cars on one track (velora_lab.Race / RaceBatch on the native RaceWorld)."""

from __future__ import annotations

import json
import math
import os
from typing import Any, Dict, List, Tuple

import numpy as np
import pytest
import velora

from velora_lab import Race, RaceBatch, _native, examples_dir, make_simulator

# A short local path keeps every run quick; the rest is the bundled setup.
with open(os.path.join(examples_dir(), "simulation.json")) as f:
    SIMULATION: Dict[str, Any] = json.load(f)
SIMULATION.update({"ExtS": 8.0, "dS": 0.2})
with open(os.path.join(examples_dir(), "sensor.json")) as f:
    SENSOR: Dict[str, Any] = json.load(f)
# No state noise: the cones a car sees can be computed from its true state.
EXACT_SENSOR = dict(SENSOR, noise_x=0.0, noise_y=0.0, noise_phi=0.0)
EXACT_SENSOR.update(noise_vx=0.0, noise_vy=0.0, noise_r=0.0)


def race(**kw: Any) -> Race:
    kw.setdefault("simulation", SIMULATION)
    return Race(**kw)


def grid_poses(n: int) -> np.ndarray:
    r = race(cars=n, contacts="off")
    r.reset()
    return r.start_states()[:, :3]


def facing(gap: float, angle: float = math.pi) -> List[Tuple[float, float, float]]:
    """Car 0 on pole, car 1 `gap` m ahead of it on its heading, turned by `angle`."""
    x, y, yaw = grid_poses(1)[0]
    return [(x, y, yaw), (x + gap * math.cos(yaw), y + gap * math.sin(yaw), yaw + angle)]


def drive(r: RaceBatch, steps: int, d: float = 0.3, delta: float = 0.0) -> List[Dict[str, Any]]:
    shape = (r.n_cars, 2) if r.races == 1 else (r.races, r.n_cars, 2)
    inputs = np.zeros(shape)
    inputs[..., 0] = d
    inputs[..., 1] = delta
    return [r.step(inputs) for _ in range(steps)]


def inp(d: float, delta: float = 0.0) -> velora.Input:
    return _native.input_from_numpy(np.array([d, delta, 0.0, 0.0, 0.0, 0.0]))


def same(a: Dict[str, np.ndarray], b: Dict[str, np.ndarray]) -> bool:
    return a.keys() == b.keys() and all(
        a[k].dtype == b[k].dtype and a[k].tobytes() == b[k].tobytes() for k in a
    )


def momentum(r: Race, masses: List[float]) -> np.ndarray:
    x = r.states()
    c, s = np.cos(x[:, 2]), np.sin(x[:, 2])
    v = np.stack([c * x[:, 3] - s * x[:, 4], s * x[:, 3] + c * x[:, 4]], axis=1)
    return (np.asarray(masses)[:, None] * v).sum(axis=0)


# Head on, closing at 60 m/s from 2 m nose to nose; a side swipe converging at 0.5 rad.
SCENES = {"head_on": (facing, 4.9, math.pi, 30.0), "side_swipe": (facing, 2.0, 0.5, 20.0)}


def scene_race(name: str, contacts: str, threads: int = 1) -> Race:
    make, gap, angle, speed = SCENES[name]
    poses = make(gap, angle) if name == "head_on" else None
    if name == "side_swipe":
        x, y, yaw = grid_poses(1)[0]
        side = (-math.sin(yaw), math.cos(yaw))
        poses = [
            (x, y, yaw),
            (
                x + 1.0 * math.cos(yaw) + 2.3 * side[0],
                y + 1.0 * math.sin(yaw) + 2.3 * side[1],
                yaw - angle,
            ),
        ]
    return race(
        cars=2,
        contacts=contacts,
        grid=poses,
        rolling_speed=speed,
        threads=threads,
        cone_contact=False,
        seed=3,
        off_track_margin=10.0,
    )


@pytest.mark.parametrize("name", sorted(SCENES))
def test_contact_seen_on_the_same_step_for_any_thread_count(name: str) -> None:
    runs = []
    for threads in (1, 2, 3):
        r = scene_race(name, "impulse", threads)
        r.reset()
        first = None
        obs = []
        for t in range(6):
            obs.append(r.step(np.zeros((2, 2))))
            if first is None and r.last_contacts():
                first = t
        runs.append((first, obs, [s["contacts"] for s in r.standings()]))
    assert runs[0][0] is not None
    for first, obs, contacts in runs[1:]:
        assert first == runs[0][0]
        assert contacts == runs[0][2]
        assert all(same(a, b) for a, b in zip(obs, runs[0][1]))


@pytest.mark.parametrize("name", sorted(SCENES))
def test_impulse_conserves_momentum_and_freeze_freezes(name: str) -> None:
    masses = [200.0, 200.0]
    off, imp, frz = (scene_race(name, c) for c in ("off", "impulse", "freeze"))
    for r in (off, imp, frz):
        r.reset()
    for _ in range(6):
        for r in (off, imp, frz):
            r.step(np.zeros((2, 2)))
        if imp.last_contacts():
            break
    # The impulse acts after the step's integration, which is the same with contacts off.
    assert imp.last_contacts() and not off.last_contacts()
    assert not np.array_equal(imp.states(), off.states())
    np.testing.assert_allclose(momentum(imp, masses), momentum(off, masses), rtol=0, atol=1e-9)
    # Freeze: both cars stopped and out; they stay where they stopped.
    stopped = frz.states()
    assert np.all(stopped[:, 3:6] == 0.0)
    frz.step(np.full((2, 2), 0.5))
    assert np.array_equal(frz.states()[:, :3], stopped[:, :3])
    assert [(s["status"], s["reason"]) for s in frz.standings()] == [("out", "frozen")] * 2


@pytest.mark.parametrize("contacts", ["off", "impulse"])
def test_cars_apart_run_as_lone_simulators(contacts: str) -> None:
    # contacts off: bit for bit lone cars even through each other; impulse: as long as no contact.
    r = race(cars=3, contacts=contacts, cone_contact=False, seed=11, threads=2)
    r.reset()
    lone = []
    for i, start in enumerate(r.start_states()):
        sim = make_simulator(simulation=SIMULATION)
        sim.setNoiseSeed(11 * 64 + i)
        sim.setInitState(_native.state_from_numpy(start))
        lone.append(sim)
    inputs = np.array([[0.25, 0.02], [0.3, 0.0], [0.2, -0.01]])
    obs = r.observe()
    for t in range(40):
        for i, sim in enumerate(lone):
            if t:
                sim.simTimeStep(inp(inputs[i, 0], inputs[i, 1]))
            path, cones, state, far = _native.observe(sim)
            n = int(obs["cone_counts"][i])
            assert state.tobytes() == obs["states"][i].tobytes()
            assert cones.tobytes() == obs["cones"][i, :n].tobytes()
            assert path.tobytes() == obs["paths"][i, : len(path)].tobytes()
        obs = r.step(inputs)
    assert all(s["contacts"] == 0 for s in r.standings())


def test_knocked_cones_vanish_from_every_sensor_from_the_next_step() -> None:
    r = race(cars=4, sensor=EXACT_SENSOR, seed=2, contacts="off")
    r.reset()
    all_cones = r.simulator(0).getAllCones()
    world = np.array(
        [(c.x, c.y) for c in all_cones.red_cones] + [(c.x, c.y) for c in all_cones.blue_cones]
    )
    cone_range = EXACT_SENSOR["cone_range"]
    knocked_seen = 0
    for _ in range(120):
        obs = drive(r, 1, d=0.3, delta=0.01)[0]
        standing = r.cones_standing()
        for i in range(4):
            x, y, phi = obs["states"][i, :3]
            d = world - (x, y)
            lx = math.cos(phi) * d[:, 0] + math.sin(phi) * d[:, 1]
            ly = math.cos(phi) * d[:, 1] - math.sin(phi) * d[:, 0]
            in_view = (lx > 0) & (np.hypot(lx, ly) < cone_range)
            assert obs["cone_counts"][i] == np.count_nonzero(in_view & standing)
            knocked_seen += np.count_nonzero(in_view & ~standing)
    down = [s["cones_down"] for s in sorted(r.standings(), key=lambda s: s["car"])]
    assert sum(down) == np.count_nonzero(~r.cones_standing()) > 0
    # Knocked cones were in some car's view afterwards and were not reported.
    assert knocked_seen > 0


def test_time_limit_scoring_table() -> None:
    r = race(cars=3, time_limit=2.0, seed=4, contacts="off")
    r.reset()
    drive(r, 60, d=0.3, delta=0.01)
    assert r.done and r.time == pytest.approx(2.0)
    rows = r.scores()
    down = {s["car"]: s["cones_down"] for s in r.standings()}
    assert any(down.values())
    for row in rows:
        assert (row["finished"], row["reason"]) == (False, "time limit")
        assert row["cones"] == down[row["car"]]
        assert row["penalty"] == 2.0 * row["cones"]
        assert math.isnan(row["total"])
    assert [row["place"] for row in rows] == [1, 2, 3]
    # The race is over: a step changes nothing.
    before = r.states()
    drive(r, 1)
    assert np.array_equal(before, r.states())


def test_opponents_in_the_car_frame() -> None:
    x, y, yaw = grid_poses(1)[0]
    poses = [(x, y, yaw), (x + 10 * math.cos(yaw), y + 10 * math.sin(yaw), yaw)]
    for rng, seen in ((50.0, True), (5.0, False)):
        r = race(cars=2, grid=poses, opponents=2, opponent_range=rng, rolling_speed=5.0)
        obs = r.reset()
        assert obs["opponents"].shape == (2, 2, 6) and obs["opponents_mask"].shape == (2, 2)
        assert obs["opponents_mask"].tolist() == [[seen, False], [seen, False]]
        if seen:
            np.testing.assert_allclose(obs["opponents"][0, 0], [10, 0, 0, 0, 0, 10], atol=0.2)
            np.testing.assert_allclose(obs["opponents"][1, 0], [-10, 0, 0, 0, 0, -10], atol=0.2)
            assert obs["opponents_index"].tolist() == [[1, -1], [0, -1]]
        else:
            assert not obs["opponents"].any()


def run(threads: int, noise: float = 0.1) -> List[Dict[str, np.ndarray]]:
    r = race(
        cars=6,
        contacts="impulse",
        grid="random",
        seed=9,
        threads=threads,
        opponent_noise=noise,
        rolling_speed=8.0,
    )
    out = [r.reset()]
    out += drive(r, 40, d=0.4, delta=0.05)
    return out


def test_same_race_same_bits_for_any_thread_count() -> None:
    base = run(1)
    for other in (run(1), run(2), run(3)):
        assert all(same(a, b) for a, b in zip(base, other))


def test_batch_equals_separate_races() -> None:
    kw: Dict[str, Any] = dict(
        cars=3,
        contacts="impulse",
        grid="random",
        rolling_speed=6.0,
        threads=2,
        simulation=SIMULATION,
    )
    batch = RaceBatch(races=3, seed=5, **kw)
    batch.reset()
    got = drive(batch, 30, d=0.4, delta=0.03)[-1]
    for m in range(3):
        alone = Race(seed=5 + m, **kw)
        alone.reset()
        want = drive(alone, 30, d=0.4, delta=0.03)[-1]
        assert same({k: v[m] for k, v in got.items()}, want)
        assert repr(batch.standings()[m]) == repr(alone.standings())


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(contacts="bounce"), ValueError, "contacts: expected off, freeze or impulse"),
        (dict(cars=0), ValueError, "cars: expected 1 to 64 cars"),
        (dict(cars=65), ValueError, "cars: expected 1 to 64 cars"),
        (dict(grid="line"), ValueError, "grid: expected grid, random"),
        (dict(cars=2, grid=[(0, 0, 0)]), ValueError, "grid: expected 2 poses"),
        (dict(cars=[{"model": "bicycle", "wheels": 3}]), ValueError, "unknown key 'wheels'"),
        (dict(cars=[{"model": "bicycle", "width": -1}]), ValueError, "width must be finite"),
        (dict(restitution=1.5), ValueError, "restitution"),
        (dict(opponents=-1), ValueError, "opponents"),
    ],
)
def test_bad_settings_are_one_line_errors(
    kwargs: Dict[str, Any], error: type, message: str
) -> None:
    with pytest.raises(error, match=message) as info:
        race(**kwargs)
    assert "\n" not in str(info.value)


def test_bad_use_is_refused() -> None:
    r = race(cars=2, grid=facing(1.0, 0.0))
    with pytest.raises(RuntimeError, match="reset"):
        r.step(np.zeros((2, 2)))
    with pytest.raises(ValueError, match="overlaps"):
        r.reset()
    r = race(cars=2)
    r.reset()
    with pytest.raises(ValueError, match="inputs: expected shape"):
        r.step(np.zeros((3, 2)))
    # The full Input rows and velora.Input objects are accepted as well.
    a = r.step(np.array([[0.2, 0.0, 0, 0, 0, 0]] * 2))
    b = race(cars=2)
    b.reset()
    assert same(a, b.step([inp(0.2), inp(0.2)]))


def test_narrow_cars_closing_at_60_m_s_do_not_pass_through_unseen() -> None:
    # 0.5 m long cars 1 m apart nose to nose, closing at 60 m/s: within one 40 ms step they swap
    # places, and their rectangles at the step's ends do not touch.
    narrow = [{"model": "bicycle", "length": 0.5, "width": 0.3}] * 2
    kw: Dict[str, Any] = dict(cars=narrow, grid=facing(1.5), rolling_speed=30.0, seed=1)
    off, imp = race(contacts="off", **kw), race(contacts="impulse", **kw)
    for r in (off, imp):
        r.reset()
        r.step(np.zeros((2, 2)))
    x = off.states()
    yaw = x[0, 2]
    along = (x[1, 0] - x[0, 0]) * math.cos(yaw) + (x[1, 1] - x[0, 1]) * math.sin(yaw)
    assert along < -0.5  # passed each other, apart at the end of the step
    assert [(c["a"], c["b"]) for c in imp.last_contacts()] == [(0, 1)]


def test_a_car_leaving_the_track_is_out_and_parked() -> None:
    x, y, yaw = grid_poses(1)[0]
    across = yaw + math.pi / 2  # car 1 heads straight off the track to the left
    poses = [(x, y, yaw), (x + 10 * math.cos(yaw), y + 10 * math.sin(yaw), across)]
    r = race(cars=2, grid=poses, rolling_speed=5.0, contacts="off")
    r.reset()
    for _ in range(40):
        r.step(np.full((2, 2), [0.2, 0.0]))
        if r.cars()[1]["status"] == "out":
            break
    cars = r.cars()
    assert (cars[1]["status"], cars[1]["reason"]) == ("out", "off track")
    assert cars[0]["status"] == "running"
    parked = r.states()[1, :6]
    r.step(np.full((2, 2), [0.2, 0.0]))
    assert r.states()[1, :6].tobytes() == parked.tobytes()
    # Parked cars are no opponents.
    assert not r.observe()["opponents_mask"][0].any()


def pursuit(obs: Dict[str, np.ndarray], throttle: List[float]) -> np.ndarray:
    """Follows the centre line: steers toward the local path's point 6 m ahead."""
    u = np.zeros((len(throttle), 2))
    for i, d in enumerate(throttle):
        x, y = obs["paths"][i, 30, :2]
        u[i] = [d, math.atan2(2 * 1.53 * y, x * x + y * y)]
    return u


def test_a_finished_race_is_scored_by_time_plus_cone_penalties() -> None:
    throttle = [0.06, 0.09, 0.075]
    r = race(track="oval", cars=3, laps=1, contacts="impulse", seed=6)
    obs = r.reset()
    while not r.done:
        obs = r.step(pursuit(obs, throttle))
    cars = r.cars()
    assert [c["status"] for c in cars] == ["finished"] * 3
    for c in cars:
        assert len(c["lap_times"]) == 1 and c["lap_times"][0] == c["finish_time"]
    rows = r.scores()
    totals = [row["total"] for row in rows]
    assert totals == sorted(totals)
    for row in rows:
        c = cars[row["car"]]
        assert row["finished"] and row["reason"] is None
        assert row["time"] == c["finish_time"]
        assert row["penalty"] == 2.0 * c["cones_down"]
        assert row["total"] == row["time"] + row["penalty"]
    standings = r.standings()
    assert [s["position"] for s in standings] == [1, 2, 3]
    finish = [s["finish_time"] for s in standings]
    assert finish == sorted(finish)
    assert [s["time_gap"] for s in standings] == [t - finish[0] for t in finish]
