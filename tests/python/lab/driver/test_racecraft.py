"""The example driver's racecraft on hand-made opponents: it follows a car in its way, moves to
the side with room to pass, gives room to a faster car behind, and with no one near drives
exactly as without the opponents observation."""

import numpy as np
import pytest

velora = pytest.importorskip("velora")
pytest.importorskip("velora_lab._native")

from support import MODEL  # noqa: E402
from velora_lab.driver import CarParams, Driver  # noqa: E402

TS = 0.04


def _straight(n=700, ds=0.08, y=0.0):
    # A straight local path (n, 5) along x at side offset y: x, y, yaw, curvature, s.
    path = np.zeros((n, 5))
    path[:, 0] = np.arange(n) * ds
    path[:, 1] = y
    path[:, 4] = path[:, 0]
    return path


def _observed(vx):
    return np.array([0.0, 0.0, 0.0, vx, 0.0, 0.0, 0.0, 0.0])


def _opponent(x, y, rel_vx, gap=None):
    return [x, y, 0.0, rel_vx, 0.0, x if gap is None else gap]


def _drive(opponents, steps=40, vx=15.0, path=None):
    driver = Driver(CarParams(MODEL), TS)
    u = velora.Input()
    path = _straight() if path is None else path
    opp = None if opponents is None else np.array(opponents, dtype=np.float64).reshape(-1, 6)
    mask = None if opp is None else np.ones(opp.shape[0], dtype=bool)
    for _ in range(steps):
        driver.step_race(path, _observed(vx), opp, mask, u)
    return driver, u


@pytest.mark.parametrize(
    "opponents",
    [None, [], [_opponent(80.0, 0.0, 0.0)], [_opponent(-40.0, 0.0, 5.0)]],
    ids=["none", "empty", "far-ahead", "far-behind"],
)
def test_no_one_near_drives_as_without_racecraft(opponents):
    lone = Driver(CarParams(MODEL), TS)
    u_lone = velora.Input()
    for _ in range(40):
        lone.step(_straight(), None, _observed(15.0), u_lone)
    driver, u = _drive(opponents)
    assert (u.D, u.Delta) == (u_lone.D, u_lone.Delta)
    assert (driver.v_target, driver.offset) == (lone.v_target, 0.0)


def test_masked_rows_are_no_one():
    driver = Driver(CarParams(MODEL), TS)
    lone = Driver(CarParams(MODEL), TS)
    u, u_lone = velora.Input(), velora.Input()
    opp = np.array([_opponent(8.0, 0.0, -5.0)])
    for _ in range(20):
        driver.step_race(_straight(), _observed(15.0), opp, np.zeros(1, dtype=bool), u)
        lone.step(_straight(), None, _observed(15.0), u_lone)
    assert (u.D, u.Delta) == (u_lone.D, u_lone.Delta)


def _braking_cap(gap, v_other=10.0, a_brake=7.0, follow_min=6.0):
    # The speed from which braking at a_brake reaches the car ahead's speed follow_min behind it.
    return v_other + np.sqrt(2.0 * a_brake * (gap - follow_min))


@pytest.mark.parametrize(
    "opponent, cap, side",
    [
        # In the way, slower: held to the braking curve behind it while moving over to pass,
        # away from the side it is on.
        (_opponent(8.0, 0.3, -5.0), _braking_cap(8.0), -1.0),
        (_opponent(8.0, -0.3, -5.0), _braking_cap(8.0), 1.0),
        (_opponent(20.0, 0.3, -5.0), _braking_cap(20.0), -1.0),
        # Beside the line already (beyond the clear width): no slowing down, keep passing.
        (_opponent(8.0, 2.5, -5.0), np.inf, -1.0),
        # Closer than follow_min: below its speed.
        (_opponent(5.0, 0.0, -5.0), 10.0 - 0.8 * 1.0, 1.0),
    ],
    ids=["ahead-left", "ahead-right", "ahead-far", "beside-the-line", "too-close"],
)
def test_follows_and_passes_on_the_side_with_room(opponent, cap, side):
    driver, _ = _drive([opponent], steps=1)
    assert driver.v_cap == pytest.approx(cap)
    assert np.sign(driver.offset_goal) == side
    driver, u = _drive([opponent], steps=100)
    assert driver.offset == pytest.approx(side * driver.cfg.pass_offset)
    assert np.sign(u.Delta) == side  # steering towards the passing side


def test_stays_on_its_side_of_a_car_alongside():
    # A car 2 m ahead, 1.8 m to the right: the driver keeps left of it and does not brake.
    driver, _ = _drive([_opponent(2.0, -1.8, 0.0)], steps=60)
    assert driver.offset == pytest.approx(driver.cfg.pass_offset)
    assert driver.v_cap == np.inf


def test_gives_room_to_a_faster_car_behind():
    driver, _ = _drive([_opponent(-8.0, 0.1, 4.0)], steps=50)
    assert driver.offset == pytest.approx(-driver.cfg.yield_offset)
    assert driver.v_cap == np.inf
    # One that pulls out to pass gets room too, on the other side.
    driver, _ = _drive([_opponent(-8.0, -0.8, 0.0)], steps=50)
    assert driver.offset == pytest.approx(driver.cfg.yield_offset)
    # A slower car behind on the same line is no reason to move.
    driver, _ = _drive([_opponent(-8.0, 0.1, -2.0)], steps=50)
    assert driver.offset == 0.0


def test_the_line_returns_to_the_path_once_clear():
    driver, _ = _drive([_opponent(8.0, 0.3, -5.0)], steps=60)
    assert driver.offset < -0.8
    u = velora.Input()
    for _ in range(200):
        driver.step_race(_straight(), _observed(15.0), None, None, u)
    assert driver.offset == 0.0 and driver.v_cap == np.inf
