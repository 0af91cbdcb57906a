"""The example driver's racecraft on hand-made opponents: it follows a car in its way, moves to
the side with room to pass, gives room to a faster car behind, and with no one near drives
exactly as without the opponents observation."""

import numpy as np
import pytest

velora = pytest.importorskip("velora")
pytest.importorskip("velora_lab._native")

from support import MODEL  # noqa: E402
from velora_lab import racing  # noqa: E402
from velora_lab.config import RunConfig  # noqa: E402
from velora_lab.driver import CarParams, Driver, DriverConfig  # noqa: E402
from velora_lab.race import Race  # noqa: E402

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


class _HeldSide(Driver):
    """A driver that wants one side of the track all lap, as if always passing."""

    def __init__(self, side, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.side = side

    def _plan_racecraft(self, picked, rows, vx):
        self.offset = self.offset_goal = self.side * self.cfg.pass_offset
        self.v_cap = np.inf


@pytest.mark.parametrize("side", [1.0, -1.0], ids=["left", "right"])
@pytest.mark.parametrize(
    "settings",
    [dict(racing.RACE_DRIVERS[0]), {"v_max": 12.0, "a_lat": 8.0}, {}],
    ids=["slowest", "slow", "fastest"],
)
def test_the_line_keeps_the_car_inside_the_cone_lines(side, settings):
    # A whole lap on one side of the circuit, corners included: the body stays clear of
    # every cone (a fixed 0.9 m offset knocks several down).
    race = Race(track="circuit", cars=1, laps=1, time_limit=60.0, seed=1)
    race.reset(seed=1)
    cfg = RunConfig("circuit", "bicycle", None, None)
    car = CarParams(dict(cfg.model))
    driver = _HeldSide(side, car, float(cfg.simulation["Ts"]), DriverConfig(**settings))
    obs = race.observe()
    while not race.done:
        obs = race.step(racing.race_inputs([driver], obs))
    row = race.standings()[0]
    assert row["status"] == "finished"
    assert row["cones_down"] == 0


def _bend(corner_at=20.0, kappa=0.1, n=700, ds=0.08):
    # A straight local path whose curvature column turns into a corner corner_at metres ahead
    # (the positions stay straight: only the room read from the curvature matters here).
    path = _straight(n, ds)
    path[path[:, 0] >= corner_at, 3] = kappa
    return path


@pytest.mark.parametrize(
    "path, drops_back",
    [(_straight(), False), (_bend(), True)],
    ids=["straight", "corner-ahead"],
)
def test_a_car_abreast_ahead_is_followed_into_a_corner(path, drops_back):
    # A car 2 m ahead in the other lane at the same speed: abreast is fine on a straight;
    # with a corner ahead, where two cars do not fit, the driver falls in behind it.
    driver, _ = _drive([_opponent(2.0, -1.7, 0.0)], steps=1, path=path)
    if drops_back:
        assert driver.v_cap < 15.0 - 1.0
    else:
        assert driver.v_cap == np.inf


@pytest.mark.parametrize(
    "path, opponent, vx, lift_to",
    [
        # The narrow point more than merge_horizon seconds away (over 50 m at 15 m/s): both run
        # abreast for now, whatever their order.
        (_bend(corner_at=59.0, n=900), _opponent(2.0, -1.7, 0.0), 15.0, None),
        # Faster than a car just ahead in the other lane and getting ahead by the corner at
        # these speeds: the pass goes on.
        (_bend(corner_at=40.0), _opponent(2.0, -1.7, -1.2), 15.0, None),
        # Held to the other car's speed, but unhindered a car length ahead by the corner: go.
        (_bend(corner_at=35.0), _opponent(2.0, -1.7, 0.0), 10.0, None),
        # A clearly faster car alongside, a little behind, that gets ahead by the corner: the
        # driver lifts below its own speed to let it by before the corner.
        (_bend(corner_at=20.0), _opponent(-1.0, -1.7, 3.0), 15.0, 0.0),
        # One coming up fast in the other lane, still two car lengths behind: lift a little
        # (at most yield_lift, 3 m/s) so that it is through before the corner.
        (_bend(corner_at=40.0), _opponent(-6.0, -1.7, 4.0), 15.0, 12.0),
    ],
    ids=["corner-far", "faster-commits", "held-back-goes", "slower-lifts", "lifts-for-one-behind"],
)
def test_abreast_before_a_corner_the_faster_car_goes_first(path, opponent, vx, lift_to):
    driver, _ = _drive([opponent], steps=1, vx=vx, path=path)
    if lift_to is None:
        assert driver.v_cap == np.inf
    else:
        assert lift_to <= driver.v_cap < vx - 1.0


SEEDS = (1, 2, 3)


@pytest.fixture(scope="module")
def bundled_races():
    """The bundled 4-car race on the circuit (as `velora race --track circuit --cars 4`) on a
    few seeds: the final standings of each."""
    cfg = RunConfig("circuit", "bicycle", None, None)
    out = []
    for seed in SEEDS:
        race = Race(
            track="circuit", cars=4, contacts="impulse", laps=1, time_limit=120.0, seed=seed
        )
        race.reset(seed=seed)
        settings = racing.race_driver_settings(4)
        drivers = racing.race_drivers(dict(cfg.model), float(cfg.simulation["Ts"]), settings)
        out.append((settings, racing.drive_race(race, drivers)))
    return out


def test_the_bundled_race_passes_without_contact(bundled_races):
    # The field starts slowest first; the faster cars get by on the start straight, the only
    # place two cars fit abreast, before the first corner.
    overtakes = [sum(int(r["overtakes"]) for r in rows) for _, rows in bundled_races]
    assert sum(overtakes) / len(overtakes) >= 2.0, overtakes
    for settings, rows in bundled_races:
        assert all(r["status"] == "finished" for r in rows)
        assert sum(int(r["contacts"]) for r in rows) == 0
        assert sum(int(r["cones_down"]) for r in rows) == 0
        fastest = max(range(len(settings)), key=lambda i: settings[i]["v_max"])
        # Car i starts in grid slot i + 1 (car 0 on pole).
        assert int(rows[fastest]["position"]) < fastest + 1, rows
