"""NumPy observations of one simulator: layouts, conversions back, errors, and the noise state."""

import copy
import gc

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
from support import full_input, moving_state  # noqa: E402
from velora_lab import CarParams, Driver, RunConfig  # noqa: E402
from velora_lab.run import make_simulator  # noqa: E402


def _point(x, y, yaw, curvature, velocity):
    p = velora.Point()
    p.x, p.y, p.yaw, p.curvature, p.velocity = x, y, yaw, curvature, velocity
    return p


def _cone(x, y, colour):
    c = velora.Cone()
    c.x, c.y, c.color = x, y, colour
    return c


def test_to_numpy_layouts():
    path = velora.Path()
    path.points = [_point(1, 2, 3, 4, 5), _point(6, 7, 8, 9, 10)]
    cones = velora.Cones()
    # A red-map cone reported blue keeps its list but reads as blue.
    cones.red_cones = [_cone(1, 2, "red"), _cone(3, 4, "blue")]
    cones.blue_cones = [_cone(5, 6, "blue")]
    state = velora.State()
    state.seq, state.X, state.Y, state.phi, state.vx = 99, 1, 2, 3, 4
    state.vy, state.r, state.s, state.l = 5, 6, 7, 8
    u = velora.Input()
    u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r = 1, 2, 3, 4, 5, 6

    cases = [
        (path, [[1, 2, 3, 4, 5], [6, 7, 8, 9, 10]]),
        (cones, [[1, 2, 0], [3, 4, 1], [5, 6, 1]]),
        (state, [1, 2, 3, 4, 5, 6, 7, 8]),
        (u, [1, 2, 3, 4, 5, 6]),
        (velora.Path(), np.zeros((0, 5))),
        (velora.Cones(), np.zeros((0, 3))),
    ]
    for record, expected in cases:
        a = lab.to_numpy(record)
        assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
        np.testing.assert_array_equal(a, np.asarray(expected, dtype=np.float64))
    # A copy: writing the array leaves the record alone.
    a = lab.to_numpy(path)
    a[0, 0] = -1.0
    assert path.points[0].x == 1.0


@pytest.mark.parametrize(
    "record, error",
    [
        (None, TypeError),
        ([1.0] * 8, TypeError),
        (velora.Point(), TypeError),
        (velora.State.__new__(velora.State), TypeError),  # no value inside
    ],
    ids=["None", "list", "Point", "empty State"],
)
def test_to_numpy_refuses(record, error):
    with pytest.raises(error):
        lab.to_numpy(record)


def test_to_numpy_refuses_an_unknown_cone_colour():
    cones = velora.Cones()
    cones.blue_cones = [_cone(1, 2, "green")]
    with pytest.raises(ValueError, match="green"):
        lab.to_numpy(cones)


def test_from_numpy_round_trip():
    values = np.arange(1.0, 9.0)
    state = lab.state_from_numpy(values)
    assert (state.seq, state.X, state.l) == (0, 1.0, 8.0)
    np.testing.assert_array_equal(lab.to_numpy(state), values)
    # Any float64 layout is read by value, here a strided view.
    u = lab.input_from_numpy(np.arange(12.0)[::2])
    np.testing.assert_array_equal(lab.to_numpy(u), np.arange(12.0)[::2])


@pytest.mark.parametrize("fn, size", [("state_from_numpy", 8), ("input_from_numpy", 6)])
@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda n: [0.0] * n, TypeError, "numpy.ndarray"),
        (lambda n: np.zeros(n, dtype=np.float32), TypeError, "float64"),
        (lambda n: np.zeros(n, dtype=np.int64), TypeError, "float64"),
        (lambda n: np.zeros(n + 1), ValueError, "shape"),
        (lambda n: np.zeros((1, n)), ValueError, "shape"),
        (lambda n: np.float64(1.0), TypeError, "numpy.ndarray"),
    ],
    ids=["list", "float32", "int64", "too long", "2-d", "scalar"],
)
def test_from_numpy_refuses(fn, size, make, error, words):
    with pytest.raises(error, match=words):
        getattr(lab, fn)(make(size))


def _context(sim):
    state, last, *rest = sim.getSimulationContext()
    return (state.__getstate__(), last.__getstate__(), *rest)


@pytest.fixture
def twins(paths):
    """Two simulators built alike, the same seed, the same moving start."""
    out = []
    for _ in range(2):
        sim = velora.Simulator(paths)
        sim.setNoiseSeed(5)
        sim.setInitState(moving_state())
        out.append(sim)
    return out


def test_observe_is_get_observer_as_arrays(twins):
    a, b = twins
    u = full_input()
    for _ in range(30):
        path, cones, observed, far = lab.observe(a)
        rpath, rcones, robserved, rfar = b.getObserver()
        np.testing.assert_array_equal(path, lab.to_numpy(rpath))
        np.testing.assert_array_equal(cones, lab.to_numpy(rcones))
        np.testing.assert_array_equal(observed, lab.to_numpy(robserved))
        assert far is rfar
        assert path.shape[0] > 100 and cones.shape[0] > 0
        # Same counters, same projected true state: the simulators stay in step.
        assert _context(a) == _context(b)
        a.simTimeStep(u)
        b.simTimeStep(u)


def test_observed_arrays_are_owned(paths):
    sim = velora.Simulator(paths)
    sim.setInitState(moving_state())
    path, cones, observed, _ = lab.observe(sim)
    keep = path.copy(), cones.copy(), observed.copy()
    for a in (path, cones, observed):
        assert a.flags.writeable and a.flags.c_contiguous
        a[...] = 0.0
    del sim
    gc.collect()
    # Still readable after the simulator is gone; a new observation is not affected.
    assert path.sum() == 0.0 and keep[0].shape == path.shape
    sim = velora.Simulator(paths)
    sim.setInitState(moving_state())
    np.testing.assert_array_equal(lab.observe(sim)[0], keep[0])


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_supervisor_reads_equal_the_records(model):
    # The true state, lap count and tyre forces as arrays hold the records' values, through
    # start-line crossings and after every step.
    cfg = RunConfig("oval", model)
    sim = make_simulator(velora, cfg, seed=2)
    driver = Driver(CarParams(cfg.model), cfg.simulation["Ts"])
    u = velora.Input()
    tires = ("front", "rear", "left_front", "right_front", "left_rear", "right_rear")
    counts = set()
    for _ in range(400):
        driver.step(*lab.observe(sim)[:3], u)
        sim.simTimeStep(u)
        state = lab.true_state(sim)
        assert state.dtype == np.float64 and state.shape == (8,)
        np.testing.assert_array_equal(state, lab.to_numpy(sim.getSimulationContext()[0]))
        count = lab.lap_count(sim)
        assert type(count) is int and count == sim.getLapInfo()[0]
        counts.add(count)
        f = sim.getTireForces()
        want = [v for t in tires for v in (getattr(f, t).F_y, getattr(f, t).F_x)]
        assert lab.tire_forces(sim).tolist() == want
    assert {1, 2} <= counts and any(lab.tire_forces(sim))


def test_supervisor_reads_refuse_other_objects():
    for fn in (lab.true_state, lab.lap_count, lab.tire_forces):
        with pytest.raises(TypeError):
            fn(velora.State())


def test_noise_state_round_trip(twins):
    a, b = twins
    lab.set_noise_state(b, 12345)
    assert lab.noise_state(b) == 12345
    saved = lab.noise_state(a)
    first = lab.observe(a)[2]
    lab.set_noise_state(a, saved)
    np.testing.assert_array_equal(lab.observe(a)[2], first)
    assert lab.noise_state(a) != saved  # the observation drew from the engine


@pytest.mark.parametrize(
    "value, error",
    [
        (0, ValueError),
        (2147483647, ValueError),
        (-1, ValueError),
        (2**80, ValueError),
        (1.5, TypeError),
    ],
)
def test_set_noise_state_refuses(sim, value, error):
    before = lab.noise_state(sim)
    with pytest.raises(error):
        lab.set_noise_state(sim, value)
    assert lab.noise_state(sim) == before


def _closed_loop(sim, driver, steps):
    """Drive `steps` steps; the observed and true state of every step, as bytes."""
    trace = []
    u = velora.Input()
    for _ in range(steps):
        path, cones, observed, _far = lab.observe(sim)
        driver.step(path, cones, observed, u)
        sim.simTimeStep(u)
        trace.append(observed.tobytes() + lab.to_numpy(sim.getSimulationContext()[0]).tobytes())
    return trace


def test_context_and_noise_state_replay_a_closed_loop():
    cfg = RunConfig("circuit", "bicycle")
    sim = make_simulator(velora, cfg, seed=2)
    driver = Driver(CarParams(cfg.model), cfg.simulation["Ts"])
    _closed_loop(sim, driver, 5000)
    context, noise, saved_driver = (
        sim.getSimulationContext(),
        lab.noise_state(sim),
        copy.deepcopy(driver),
    )
    reference = _closed_loop(sim, driver, 15000)
    assert sim.getLapInfo()[0] > 10  # still lapping: the comparison covers a real run

    replay = make_simulator(velora, cfg, seed=99)
    replay.setSimulationContextWrap(*context)
    # The context alone leaves the noise behind: the next observation differs.
    assert _closed_loop(replay, copy.deepcopy(saved_driver), 1) != reference[:1]
    replay.setSimulationContextWrap(*context)
    lab.set_noise_state(replay, noise)
    assert _closed_loop(replay, saved_driver, 15000) == reference


def _every(stride, stop=None, dtype=np.int64):
    """A chooser of every stride-th row below stop (all rows when None)."""

    def choose(head, n):
        return np.arange(0, n if stop is None else min(n, stop), stride).astype(dtype)

    return choose


@pytest.mark.parametrize(
    "choose",
    [
        _every(6, 751),
        _every(1),
        _every(1, 0),
        lambda head, n: np.array([0, 1, n - 1], dtype=np.int64),
        lambda head, n: np.array([7, 900], dtype=np.uint16),
        _every(50, dtype=np.int32),
        _every(9, dtype=np.uint64),
    ],
    ids=["driver-like", "all", "none", "ends", "uint16", "int32", "uint64"],
)
def test_observe_rows_are_the_rows_of_observe(twins, choose):
    a, b = twins
    u = full_input()
    for _ in range(30):
        path, cones, observed, far = lab.observe(a)
        calls = []

        def spy(head, n, calls=calls):
            calls.append((head.copy(), n))
            return choose(head, n)

        rows, rcones, robserved, rfar, index, n = lab.observe_rows(b, spy)
        # The chooser saw the first two rows and the length of the full path, once.
        assert len(calls) == 1 and calls[0][1] == n == path.shape[0] and type(n) is int
        assert calls[0][0].tobytes() == path[:2].tobytes()
        assert index.dtype == np.int64 and index.tolist() == choose(None, n).tolist()
        assert rows.shape == (index.shape[0], 5) and rows.flags.writeable
        assert rows.tobytes() == path[index].tobytes()
        assert rcones.tobytes() == cones.tobytes()
        assert robserved.tobytes() == observed.tobytes()
        assert rfar is far
        assert _context(a) == _context(b) and lab.noise_state(a) == lab.noise_state(b)
        a.simTimeStep(u)
        b.simTimeStep(u)


def _raise(head, n):
    raise KeyError("no rows")


@pytest.mark.parametrize(
    "choose, error, words",
    [
        (lambda head, n: [0, 1], TypeError, "numpy.ndarray"),
        (lambda head, n: None, TypeError, "NoneType"),
        (lambda head, n: np.array([0.0, 1.0]), TypeError, "float64"),
        (lambda head, n: np.array([True]), TypeError, "bool"),
        (lambda head, n: np.zeros((2, 2), dtype=np.int64), ValueError, "(2, 2)"),
        (lambda head, n: np.array([0, -1]), ValueError, "negative"),
        (lambda head, n: np.array([5, 3]), ValueError, "increase strictly"),
        (lambda head, n: np.array([0, 4, 4]), ValueError, "increase strictly"),
        (lambda head, n: np.array([0, n]), ValueError, "below the path's"),
        (lambda head, n: np.array([2**64 - 1], dtype=np.uint64), ValueError, "below the path's"),
        (_raise, KeyError, "no rows"),
        ("not callable", TypeError, "callable"),
    ],
    ids=[
        "list",
        "none",
        "float",
        "bool",
        "two-dimensional",
        "negative",
        "decreasing",
        "repeated",
        "at-the-length",
        "largest-uint64",
        "chooser-raises",
        "not-callable",
    ],
)
def test_observe_rows_refuses_and_leaves_the_simulator(twins, choose, error, words):
    a, b = twins
    with pytest.raises(error) as caught:
        lab.observe_rows(a, choose)
    assert words in str(caught.value)
    # As if the call had never been made: same state and noise, the same next observation.
    assert _context(a) == _context(b) and lab.noise_state(a) == lab.noise_state(b)
    for x, y in zip(lab.observe(a), lab.observe(b)):
        assert np.asarray(x).tobytes() == np.asarray(y).tobytes()


@pytest.mark.parametrize("misuse", ["step", "observe", "reinitialise"])
def test_observe_rows_survives_a_chooser_that_uses_the_simulator(paths, misuse):
    # Documented as not allowed; it must still never touch freed or foreign memory.
    sim = velora.Simulator(paths)
    sim.setInitState(moving_state())

    def choose(head, n):
        if misuse == "step":
            sim.simTimeStep(full_input())
        elif misuse == "observe":
            lab.observe_rows(sim, lambda h, k: np.arange(k))
        else:
            sim.__init__(paths)
        return np.arange(0, n, 3)

    rows, _cones, _observed, _far, index, n = lab.observe_rows(sim, choose)
    assert rows.shape == (index.shape[0], 5) and index.shape[0] == (n + 2) // 3
    lab.observe(sim)
