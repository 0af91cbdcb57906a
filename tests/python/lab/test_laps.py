"""The example driver laps both bundled tracks with both models and stays on the track."""

import hashlib
import json
import math
import os
import struct
import sys

import numpy as np
import pytest

velora = pytest.importorskip("velora")
from velora_lab import (  # noqa: E402
    CarParams,
    Driver,
    DriverConfig,
    RunConfig,
    drive,
    observe,
    observe_rows,
    true_state,
)
from velora_lab import lap_count as lab_count  # noqa: E402
from velora_lab.run import make_simulator  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))


@pytest.fixture(
    scope="module",
    params=[(m, t) for m in ("bicycle", "four_wheel") for t in ("circuit", "oval")],
    ids=lambda p: "%s-%s" % p,
)
def demo_run(request):
    model, track = request.param
    cfg = RunConfig(track, model)
    return cfg, drive(velora, cfg, laps=3, seed=7)


def test_three_laps_complete(demo_run):
    cfg, res = demo_run
    assert res.completed
    assert len(res.lap_times) == 3
    # Lap times are whole steps; flying laps repeat closely, the first includes the start.
    ts = cfg.simulation["Ts"]
    for t in res.lap_times:
        assert t / ts == pytest.approx(round(t / ts), abs=1e-6)
    assert abs(res.lap_times[2] - res.lap_times[1]) < 0.5
    assert res.lap_times[0] > res.lap_times[1] - 0.5


def test_stays_on_the_track(demo_run):
    cfg, res = demo_run
    assert cfg.half_width == pytest.approx(1.75, abs=1e-6)
    assert 0.0 < res.max_offset < cfg.half_width


def test_driven_line_stays_inside_the_track_edges(demo_run):
    # Independent of the simulator's own projection: distance of every driven position to
    # the centre-line polyline of the track file.
    cfg, res = demo_run
    cx, cy = np.array(cfg.track["X"]), np.array(cfg.track["Y"])
    ax, ay, bx, by = cx[:-1], cy[:-1], cx[1:], cy[1:]
    dx, dy = bx - ax, by - ay
    seg2 = dx * dx + dy * dy
    worst = 0.0
    for x, y in zip(res.trace_x[::3], res.trace_y[::3]):
        t = np.clip(((x - ax) * dx + (y - ay) * dy) / seg2, 0.0, 1.0)
        d = np.hypot(ax + t * dx - x, ay + t * dy - y).min()
        worst = max(worst, float(d))
    assert worst < cfg.half_width


def test_drives_near_the_limit(demo_run):
    # The car is pushed: on the straights it reaches the driver's top speed, and in the
    # corners it corners at several metres per second squared.
    cfg, res = demo_run
    assert max(res.trace_v) > 0.85 * DriverConfig().v_max
    assert (
        (res.lap_times[1] < 25.0)
        if cfg.track_path.endswith("circuit.json")
        else (res.lap_times[1] < 12.0)
    )


def test_trace_counts_timed_laps(demo_run):
    # The car starts on the start line, so its first step crosses it: no run-up here.
    _, res = demo_run
    lap = res.trace_lap
    assert lap[0] == 0 and lap[-1] == len(res.lap_times) == 3
    assert {b - a for a, b in zip(lap, lap[1:])} == {0, 1}
    # Distance restarts at each crossing.
    for i in range(1, len(lap)):
        if lap[i] != lap[i - 1]:
            assert res.trace_dist[i] < res.trace_dist[i - 1]


def test_trace_is_minus_one_before_the_first_crossing(tmp_path):
    # A car too weak to pull away never reaches the line; the picture's speed panel leaves
    # such a run-up out instead of joining it to the first timed lap.
    with open(os.path.join(REPO, "examples", "bicycle.json")) as f:
        model = json.load(f)
    weak = tmp_path / "weak.json"
    weak.write_text(json.dumps(dict(model, Cm1=1.0)))
    res = drive(velora, RunConfig("oval", str(weak)), laps=1, seed=1, max_sim_time=1.0)
    assert res.steps == 25 and res.lap_times == []
    assert set(res.trace_lap) == {-1}


def test_drawn_seed_is_kept_and_repeats_the_run():
    cfg = RunConfig("oval", "bicycle")
    a = drive(velora, cfg, laps=1, max_sim_time=3.0)
    assert 1 <= a.seed <= 2147483646
    b = drive(velora, cfg, laps=1, seed=a.seed, max_sim_time=3.0)
    assert b.trace_x == a.trace_x


def test_same_seed_same_run():
    cfg = RunConfig("oval", "bicycle")
    a = drive(velora, cfg, laps=1, seed=11)
    b = drive(velora, cfg, laps=1, seed=11)
    assert a.lap_times == b.lap_times
    assert a.trace_x == b.trace_x and a.trace_v == b.trace_v


@pytest.mark.parametrize(
    "model, track, lap_times, steps, digest",
    [
        ("bicycle", "circuit", [20.96, 20.0], 1025, "022f8055c615b647"),
        ("four_wheel", "oval", [10.92, 10.0], 524, "63ea7a0422ad6487"),
    ],
)
def test_run_is_pinned(model, track, lap_times, steps, digest):
    # Pinned from the driver when it read the observation as records: reading arrays must
    # not change one bit of the run.
    res = drive(velora, RunConfig(track, model), laps=2, seed=3)
    trace = res.trace_x + res.trace_y + res.trace_v
    packed = struct.pack("%dd" % len(trace), *trace)
    assert (res.lap_times, res.steps) == (lap_times, steps)
    # The driver's math.hypot rounds differently before CPython 3.10, so the bits of the run are
    # pinned on the interpreters that share the newer one; the laps hold everywhere.
    if sys.version_info >= (3, 10):
        assert hashlib.sha256(packed).hexdigest()[:16] == digest


@pytest.mark.parametrize("track", ["circuit", "oval"])
@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_chosen_rows_drive_the_same_lap_as_the_full_path(model, track):
    # Twin simulators over a timed lap: one observed in full for step, the other on the rows
    # the driver chooses for step_rows. Every observation, input and state is the same.
    cfg = RunConfig(track, model)
    Ts = cfg.simulation["Ts"]
    full, sparse = (make_simulator(velora, cfg, seed=4) for _ in range(2))
    full_driver, sparse_driver = (Driver(CarParams(cfg.model), Ts) for _ in range(2))
    u, v = velora.Input(), velora.Input()
    steps = 0
    while lab_count(full) < 2 and steps < 2000:
        path, cones, observed, far = observe(full)
        full_driver.step(path, cones, observed, u)
        rows, rcones, robserved, rfar, index, n = observe_rows(sparse, sparse_driver.choose_rows)
        sparse_driver.step_rows(rows, n, robserved, v)
        assert n == path.shape[0] and rows.tobytes() == path[index].tobytes()
        assert (robserved.tobytes(), rcones.tobytes(), rfar) == (
            observed.tobytes(),
            cones.tobytes(),
            far,
        )
        assert struct.pack("6d", *_inputs(v)) == struct.pack("6d", *_inputs(u))
        full.simTimeStep(u)
        sparse.simTimeStep(v)
        assert true_state(sparse).tobytes() == true_state(full).tobytes()
        steps += 1
    assert lab_count(full) == lab_count(sparse) == 2
    assert full.getLapInfo() == sparse.getLapInfo()


def _inputs(u):
    return u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r


def test_gives_up_after_max_sim_time():
    res = drive(velora, RunConfig("oval", "bicycle"), laps=3, seed=1, max_sim_time=5.0)
    assert not res.completed
    assert res.steps == round(5.0 / 0.04)


def _observed(vx):
    """An observed state (8,) moving at vx."""
    state = np.zeros(8)
    state[3] = vx
    return state


def _circle_path(radius, n=1126, ds=0.08):
    """A left-hand arc starting at the car along its heading, sampled like the local path:
    rows x, y, yaw, curvature, velocity."""
    a = np.arange(n) * ds / radius
    path = np.zeros((n, 5))
    path[:, 0] = radius * np.sin(a)
    path[:, 1] = radius * (1 - np.cos(a))
    path[:, 3] = 1.0 / radius
    return path


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_driver_output_on_a_known_path(model):
    cfg = RunConfig("oval", model)
    car = CarParams(cfg.model)
    drv = Driver(car, 0.04)
    u = velora.Input()
    path = _circle_path(20.0)
    drv.step(path, np.zeros((0, 3)), _observed(5.0), u)
    # Pure pursuit on a circle of radius R steers atan(wheelbase / R) ...
    assert u.Delta == pytest.approx(math.atan(car.wheelbase / 20.0), rel=0.05)
    # ... and the speed plan is the corner speed sqrt(a_lat R).
    assert drv.v_target == pytest.approx(math.sqrt(drv.cfg.a_lat * 20.0), rel=1e-6)
    # Below that speed it accelerates: D for the single-track car, forward wheel forces for
    # the four-wheel car, equal left and right.
    if model == "bicycle":
        assert 0.0 < u.D <= 1.0
    else:
        assert u.D == 0.0
        assert u.l_f == u.r_f > 0.0 and u.l_r == u.r_r > 0.0
    # Far too fast for the corner: it brakes.
    drv2 = Driver(car, 0.04)
    drv2.step(path, np.zeros((0, 3)), _observed(25.0), u)
    if model == "bicycle":
        assert u.D < 0.0
    else:
        assert u.l_f < 0.0 and u.l_r < 0.0


def _reference_step(driver, path, vx):
    """(v_target, steer) as read_path, a plain speed plan and steering give them: what the
    driver's step computes without making every row a Python number."""
    cfg = driver.cfg
    xs, ys, ks = driver.read_path(path)
    v_target = 0.0
    if ks:
        spacing = math.hypot(xs[1] - xs[0], ys[1] - ys[0]) if len(xs) > 1 else cfg.sample
        ak = np.abs(np.asarray(ks))
        i = np.flatnonzero(ak >= 1e-6)
        v_corner = np.sqrt(cfg.a_lat / ak[i])
        v = np.sqrt(v_corner * v_corner + 2.0 * cfg.a_brake * i * spacing)
        slower = v[v < cfg.v_max]
        v_target = max(float(slower.min()) if slower.size else cfg.v_max, cfg.v_min)
    return v_target, driver.steering(xs, ys, vx)


def _hairpin(n=400, ds=0.08):
    # Away from the car and back past it: the look-ahead point lies far down the rows.
    path = _circle_path(3.0, n, ds)
    path[::7, 3] = np.nan
    return path


@pytest.mark.parametrize(
    "path, settings",
    [
        (_circle_path(20.0), {}),
        (_circle_path(20.0), {"lookahead_min": 30.0, "lookahead_max": 40.0}),
        (_hairpin(), {"lookahead_min": 8.0}),
        (_circle_path(15.0, n=3), {}),
        (_circle_path(15.0, n=2), {"sample": 5.0}),
        (_circle_path(15.0, n=1), {}),
        (_circle_path(40.0), {"a_brake": -30.0}),
        (_circle_path(40.0), {"a_brake": 0.0, "v_max": 1e9}),
        (np.zeros((50, 5)), {}),
        (_circle_path(20.0), {"preview": -30.0}),
        (_circle_path(20.0, n=200), {"sample": 0.01, "preview": 3.0}),
    ],
    ids=[
        "circle",
        "far-look-ahead",
        "hairpin-nan-curvature",
        "three-rows",
        "two-rows",
        "one-row",
        "negative-braking",
        "no-braking",
        "all-zero",
        "negative-preview",
        "every-row-short-preview",
    ],
)
@pytest.mark.parametrize("vx", [0.0, 12.0, 40.0])
def test_driver_step_equals_its_parts(path, settings, vx):
    car = CarParams(RunConfig("oval", "bicycle").model)
    driver = Driver(car, 0.04, DriverConfig(**settings))
    # Negative braking takes square roots of negative numbers: NaN, which the plan skips.
    with np.errstate(invalid="ignore"):
        want = _reference_step(Driver(car, 0.04, DriverConfig(**settings)), path, vx)
        for _ in range(2):  # the second step reuses what the first made
            driver.step(path, np.zeros((0, 3)), _observed(vx), velora.Input())
            assert (driver.v_target, driver.steer) == want
        # Stepping on the rows the driver chooses gives the same, from the first two rows.
        sparse = Driver(car, 0.04, DriverConfig(**settings))
        n = path.shape[0]
        rows = sparse.choose_rows(path[:2].copy(), n)
        assert rows.dtype == np.int64
        sparse.step_rows(path[rows], n, _observed(vx), velora.Input())
        assert (sparse.v_target, sparse.steer) == want


def _curvatures():
    rng = np.random.default_rng(11)
    k = rng.normal(0.0, 0.05, 300)
    k[::9] = 0.0
    k[1::9] = -0.0
    k[2::9] = np.nan
    k[3::9] = rng.uniform(-1e-6, 1e-6, k[3::9].shape)
    k[4] = 1e-6
    k[5] = -np.inf
    k[6] = 5e-324
    return k


@pytest.mark.parametrize(
    "ks",
    [
        _curvatures(),
        np.ascontiguousarray(np.stack([_curvatures()] * 5, axis=1))[:, 3],  # a strided column
        _curvatures()[::-3],
        np.full(40, np.nan),
        np.zeros(0),
        np.array([0.02]),
        np.full(2000, 0.01),
    ],
    ids=["mixed", "column", "reversed-view", "all-nan", "empty", "one", "long"],
)
@pytest.mark.parametrize(
    "settings, spacing",
    [
        ({}, 0.5),
        ({}, 0.0),
        ({"a_brake": -30.0}, 0.5),
        ({"a_brake": 0.0, "v_max": 1e9}, 0.48),
        ({"a_lat": 0.0}, 0.5),
        ({"a_lat": -1.0}, 0.5),
        ({"a_lat": math.inf, "v_max": math.inf}, 0.5),
        ({"a_brake": math.nan}, 0.5),
        ({"v_min": math.nan}, 0.5),
        ({}, math.inf),
    ],
)
def test_native_speed_plan_is_the_numpy_one(ks, settings, spacing):
    car = CarParams(RunConfig("oval", "bicycle").model)
    driver = Driver(car, 0.04, DriverConfig(**settings))
    with np.errstate(invalid="ignore"):
        want = driver._speed_target_numpy(ks, spacing)
    got = driver.speed_target(ks, spacing)
    assert struct.pack("d", got) == struct.pack("d", want)


@pytest.mark.parametrize("spacing", [0.5, 0.4999999999999999, 0.1, 0.08000000000000002])
def test_native_speed_plan_is_the_numpy_one_at_every_distance(spacing):
    # One corner at each point in turn: the braking term's products and sum, rounded at every
    # index, decide the result.
    car = CarParams(RunConfig("oval", "bicycle").model)
    driver = Driver(car, 0.04, DriverConfig(a_brake=6.9, v_max=1e9))
    for i in range(300):
        ks = np.zeros(300)
        ks[i] = 0.3 + i * 1e-3
        got, want = driver.speed_target(ks, spacing), driver._speed_target_numpy(ks, spacing)
        assert struct.pack("d", got) == struct.pack("d", want), i


@pytest.mark.parametrize(
    "curvature, error",
    [([0.1, 0.2], TypeError), (np.zeros(3, np.float32), TypeError), (np.zeros((2, 2)), ValueError)],
)
def test_native_speed_plan_refuses(curvature, error):
    from velora_lab._native import slowest_corner_speed

    with pytest.raises(error):
        slowest_corner_speed(curvature, 0.5, 13.0, 7.0)


def test_driver_mirrors_for_a_right_hand_corner():
    car = CarParams(RunConfig("oval", "bicycle").model)
    left = _circle_path(15.0)
    right = left * [1.0, -1.0, 1.0, -1.0, 1.0]
    ul, ur = velora.Input(), velora.Input()
    Driver(car, 0.04).step(left, np.zeros((0, 3)), _observed(8.0), ul)
    Driver(car, 0.04).step(right, np.zeros((0, 3)), _observed(8.0), ur)
    assert ul.Delta > 0.0
    assert ur.Delta == pytest.approx(-ul.Delta)
    assert ur.D == pytest.approx(ul.D)


def test_empty_path_means_no_steering_and_stopping():
    car = CarParams(RunConfig("oval", "bicycle").model)
    u = velora.Input()
    drv = Driver(car, 0.04)
    drv.step(np.zeros((0, 5)), np.zeros((0, 3)), _observed(10.0), u)
    assert u.Delta == 0.0
    assert u.D < 0.0
