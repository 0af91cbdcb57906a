"""The batch simulator: each car bit for bit a lone Simulator, its arrays, options and errors."""

import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
from support import MODEL, SIMULATION  # noqa: E402
from velora_lab import CarParams, Driver  # noqa: E402

# A short local path keeps the runs quick under the sanitizers.
SHORT = dict(SIMULATION, ExtS=12.0, dS=0.1)


@pytest.fixture
def files(config):
    """Two different cars: the bundled-like bicycle and a four-wheel car with other noise."""
    bicycle = config.paths(simulation=SHORT)
    other_dir = config.directory / "four_wheel"
    other_dir.mkdir()
    other = type(config)(other_dir).paths(
        simulation=SHORT, model=dict(MODEL, ModelType="four_wheel")
    )
    return [bicycle, other]


def _start_states(n):
    """Cars spread before the start line, at different speeds."""
    states = np.zeros((n, 8))
    states[:, 0] = -0.5 - 0.1 * np.arange(n)
    states[:, 3] = 4.0 + 0.25 * (np.arange(n) % 8)
    return states


def _inputs(n, step):
    """Different inputs per car and step; car 3 (when present) gets NaN steering at step 2."""
    u = np.zeros((n, 6))
    k = np.arange(n)
    u[:, 0] = 0.1 + 0.02 * (k % 5)
    u[:, 1] = 0.02 * np.sin(0.3 * step + k)
    u[:, 2:] = 40.0 * (k % 3)[:, None]
    if n > 3 and step == 2:
        u[3, 1] = np.nan
    return u


def _lone(paths, state, seed):
    sim = velora.Simulator(paths)
    sim.setNoiseSeed(seed)
    sim.setInitState(lab.state_from_numpy(state))
    return sim


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("n", [1, 7, 64])
def test_each_car_is_a_lone_simulator(files, threads, n):
    paths = [files[i % 2] for i in range(n)]
    batch = lab.BatchSimulator(paths, threads=threads)
    seeds = np.arange(100, 100 + n)
    start = _start_states(n)
    batch.reset(start, seeds=seeds)
    lone = [_lone(paths[i], start[i], seeds[i]) for i in range(n)]
    for step in range(6):
        u = _inputs(n, step)
        if step % 3 == 2:
            nonfinite = batch.step(u)
            obs = None
        else:
            obs = batch.step_observe(u)
            nonfinite = obs.nonfinite
        for i, sim in enumerate(lone):
            sim.simTimeStep(lab.input_from_numpy(u[i]))
            if obs is not None:
                path, cones, observed, far = lab.observe(sim)
                length, count = obs.path_lengths[i], obs.cone_counts[i]
                assert obs.states[i].tobytes() == observed.tobytes()
                assert length == len(path) and obs.paths[i, :length].tobytes() == path.tobytes()
                assert not obs.paths[i, length:].any()
                assert count == len(cones) and obs.cones[i, :count].tobytes() == cones.tobytes()
                assert not obs.cones[i, count:].any()
                assert obs.far[i] == far
            truth = lab.to_numpy(sim.getSimulationContext()[0])
            assert batch.states()[i].tobytes() == truth.tobytes()
            assert nonfinite[i] == (not np.isfinite(truth).all())
            if obs is not None:
                assert np.array([obs.s[i], obs.l[i]]).tobytes() == truth[6:].tobytes()
    for i, sim in enumerate(lone):
        count, times = sim.getLapInfo()
        assert batch.lap_counts()[i] == count and batch.lap_times(i) == times
    assert batch.threads == min(threads, n)
    if n > 3:
        assert batch.states()[3, 0] != batch.states()[3, 0]  # the NaN car went on as a lone one
        assert nonfinite[3] and not nonfinite[:3].any()


def test_laps_are_counted_as_alone(files):
    # The example driver closes the loop on both, from the batch's arrays and from observe().
    models = [MODEL, dict(MODEL, ModelType="four_wheel")]
    batch = lab.BatchSimulator(files, threads=2)
    start = _start_states(2)
    batch.reset(start, seeds=[1, 2])
    lone = [_lone(files[i], start[i], i + 1) for i in range(2)]
    drivers = [[Driver(CarParams(m), 0.04) for m in models] for _ in range(2)]
    u, single = np.zeros((2, 6)), velora.Input()
    for _ in range(450):
        obs = batch.observe()
        for i in range(2):
            path = obs.paths[i, : obs.path_lengths[i]]
            drivers[0][i].step(path, None, obs.states[i], single)
            u[i] = lab.to_numpy(single)
            path, cones, observed, _far = lab.observe(lone[i])
            drivers[1][i].step(path, cones, observed, single)
            lone[i].simTimeStep(single)
        batch.step(u)
    for i, sim in enumerate(lone):
        count, times = sim.getLapInfo()
        assert count >= 2 and batch.lap_counts()[i] == count and batch.lap_times(i) == times


def test_observation_layout_and_ownership(files):
    batch = lab.BatchSimulator(files, threads=2)
    batch.reset(_start_states(2), seeds=[1, 2])
    first = batch.observe()
    kept = [a.copy() for a in first]
    assert first.states.shape == (2, 8) and first.paths.shape == (2, batch.max_path_points, 5)
    assert first.cones.shape == (2, batch.max_cones, 3) and first.far.dtype == np.bool_
    assert first.path_lengths.dtype == np.int64 and first.nonfinite.dtype == np.bool_
    assert batch.max_path_points == int(12.0 / 0.1) + 2 and batch.max_cones == 110
    for a in first:
        assert a.flags.owndata or a.base is not None
        assert a.flags.writeable and a.flags.c_contiguous
    # New arrays every call: the next calls never write into earlier results.
    batch.step_observe(_inputs(2, 0))
    batch.observe()
    del batch
    for a, b in zip(first, kept):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("local_path, cones", [(False, True), (True, False), (False, False)])
def test_skipping_outputs_keeps_the_trajectories(files, local_path, cones):
    full = lab.BatchSimulator(files, threads=1)
    lean = lab.BatchSimulator(files, threads=1, local_path=local_path, cones=cones)
    for b in (full, lean):
        b.reset(_start_states(2), seeds=[5, 6])
    for step in range(4):
        a = full.step_observe(_inputs(2, step))
        b = lean.step_observe(_inputs(2, step))
        assert a.states.tobytes() == b.states.tobytes()
        assert (b.paths.size == 0) == (not local_path) and (b.cones.size == 0) == (not cones)
        assert (b.path_lengths.size == 0) == (not local_path)
        assert (b.cone_counts.size == 0) == (not cones)
    assert full.states().tobytes() == lean.states().tobytes()


def test_reset_is_full_and_selective(files):
    batch = lab.BatchSimulator(files[0], n=3, threads=1)
    start = _start_states(3)
    batch.reset(start, seeds=[7, 8, 9])
    for step in range(40):
        batch.step(_inputs(3, step + 5))
    before = batch.get_contexts()
    batch.reset(start[[2, 0]], index=[2, 0], seeds=[11, 12])
    after = batch.get_contexts()
    # Car 1 untouched; cars 0 and 2 as built, from the given states and seeds.
    assert after[1][2:] == before[1][2:]
    assert after[1][0].__getstate__() == before[1][0].__getstate__()
    fresh = _lone(files[0], start[2], 11)
    ctx = fresh.getSimulationContext()
    assert after[2][0].__getstate__() == ctx[0].__getstate__()
    assert after[2][1].__getstate__() == ctx[1].__getstate__()
    assert after[2][2:6] == ctx[2:] and after[2][6] == lab.noise_state(fresh)
    assert after[0][6] == lab.noise_state(_lone(files[0], start[0], 12))
    # Without seeds the noise engine goes on.
    batch.reset(start[:1], index=[1])
    assert batch.get_contexts([1])[0][6] == after[1][6]


def test_contexts_replay_with_the_noise(files):
    batch = lab.BatchSimulator(files, threads=2)
    batch.reset(_start_states(2), seeds=[3, 4])
    for step in range(10):
        batch.step_observe(_inputs(2, step))
    saved = batch.get_contexts()
    first = [batch.step_observe(_inputs(2, 10 + k)) for k in range(5)]
    batch.setNoiseSeeds([99, 98])
    batch.step(_inputs(2, 0))
    batch.set_contexts(saved)
    again = [batch.step_observe(_inputs(2, 10 + k)) for k in range(5)]
    for a, b in zip(first, again):
        for x, y in zip(a, b):
            assert x.tobytes() == y.tobytes()


BAD_CALLS = [
    ("n=0", lambda f: lab.BatchSimulator(f[0], n=0), ValueError, "n"),
    ("n=-3", lambda f: lab.BatchSimulator(f[0], n=-3), ValueError, "n"),
    ("no n", lambda f: lab.BatchSimulator(f[0]), ValueError, "n"),
    ("n != len", lambda f: lab.BatchSimulator(f, n=3), ValueError, "paths holds 2"),
    ("empty list", lambda f: lab.BatchSimulator([]), ValueError, "at least one"),
    ("not paths", lambda f: lab.BatchSimulator([f[0], "x"]), TypeError, r"paths\[1\]"),
    ("threads<0", lambda f: lab.BatchSimulator(f, threads=-1), ValueError, "threads"),
]


@pytest.mark.parametrize("name, call, error, words", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_construction(files, name, call, error, words):
    with pytest.raises(error, match=words):
        call(files)


def test_a_failing_file_names_the_car(files, config, tmp_path):
    broken = velora.PathToJson(
        files[0].simulation_path,
        files[0].model_path,
        str(tmp_path / "missing_track.json"),
        files[0].sensor_path,
        "",
        "",
    )
    with pytest.raises(Exception) as lone:
        velora.Simulator(broken)
    with pytest.raises(type(lone.value), match="car 2: "):
        lab.BatchSimulator([files[0], files[1], broken])
    bad_model = config.paths(simulation=SHORT, model=dict(MODEL, ModelType="tricycle"))
    with pytest.raises(ValueError, match="car 1: "):
        lab.BatchSimulator([files[1], bad_model])


def _bad(batch):
    n = batch.n
    return [
        ("inputs list", lambda: batch.step([[0.0] * 6] * n), TypeError, "ndarray"),
        ("inputs float32", lambda: batch.step(np.zeros((n, 6), np.float32)), TypeError, "float64"),
        ("inputs rows", lambda: batch.step(np.zeros((n + 1, 6))), ValueError, r"\(2, 6\)"),
        ("inputs cols", lambda: batch.step_observe(np.zeros((n, 5))), ValueError, "shape"),
        ("states rows", lambda: batch.reset(np.zeros((1, 8))), ValueError, r"\(2, 8\)"),
        ("index range", lambda: batch.reset(np.zeros((1, 8)), index=[2]), IndexError, "car 2"),
        ("index<0", lambda: batch.reset(np.zeros((1, 8)), index=[-1]), IndexError, ">= 0"),
        ("index float", lambda: batch.reset(np.zeros((1, 8)), index=[0.5]), TypeError, "int"),
        ("seeds len", lambda: batch.reset(np.zeros((2, 8)), seeds=[1]), ValueError, "seed"),
        ("seeds<0", lambda: batch.setNoiseSeeds([1, -1]), ValueError, ">= 0"),
        ("seeds shape", lambda: batch.setNoiseSeeds([1, 2, 3]), ValueError, r"\(2,\)"),
        ("lap_times", lambda: batch.lap_times(5), IndexError, "car 5"),
        ("contexts len", lambda: batch.set_contexts(batch.get_contexts()[:1]), ValueError, "2"),
        ("context items", lambda: batch.set_contexts([(1, 2), (1, 2)]), ValueError, "7 items"),
        (
            "noise state",
            lambda: batch.set_contexts([c[:6] + (0,) for c in batch.get_contexts()]),
            ValueError,
            "noise state",
        ),
    ]


def test_bad_calls_change_nothing(files):
    batch = lab.BatchSimulator(files, threads=2)
    batch.reset(_start_states(2), seeds=[1, 2])
    batch.step(_inputs(2, 0))
    for name, call, error, words in _bad(batch):
        before = batch.get_contexts()
        with pytest.raises(error, match=words):
            call()
        after = batch.get_contexts()
        assert [c[2:] for c in after] == [c[2:] for c in before], name
        assert [c[0].__getstate__() for c in after] == [c[0].__getstate__() for c in before]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_not_picklable(files, protocol):
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(lab.BatchSimulator(files, threads=1), protocol=protocol)


def test_a_second_thread_is_refused_not_raced(files):
    n = 16
    batch = lab.BatchSimulator([files[i % 2] for i in range(n)], threads=2)
    batch.reset(_start_states(n))
    stop = threading.Event()
    refused, failures = [], []

    def other():
        while not stop.is_set():
            try:
                batch.states()
                batch.lap_counts()
            except RuntimeError as e:
                refused.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    try:
        for step in range(200):
            try:
                batch.step_observe(_inputs(n, step))
            except RuntimeError as e:  # the other thread held the batch
                failures.append(e)
            if refused and step > 20:
                break
    finally:
        stop.set()
        t.join()
    assert refused and "another thread" in refused[0]
    assert len(failures) <= len(refused) + 1


@pytest.mark.skipif(
    "san" in os.environ.get("LD_PRELOAD", ""),
    reason="the thread's end unwinds through pybind11's catch of the unwinding, which "
    "UndefinedBehaviorSanitizer reports as a null reference (its exception object has no address)",
)
def test_the_process_exits_cleanly_while_a_daemon_thread_steps(files):
    """At exit the interpreter ends a daemon thread that asks for the GIL back after a step; that
    must end the thread, not abort the process."""
    script = textwrap.dedent(
        """
        import sys, threading, time
        import numpy as np
        import velora, velora_lab

        batch = velora_lab.BatchSimulator(velora.PathToJson(*sys.argv[1:7]), n=8, threads=2)
        batch.reset(np.zeros((8, 8)))
        u = np.zeros((8, 6))
        u[:, 0] = 0.3

        def forever():
            while True:
                batch.step_observe(u)

        threading.Thread(target=forever, daemon=True).start()
        time.sleep(0.2)
        """
    )
    f = files[0]
    args = [
        f.simulation_path,
        f.model_path,
        f.track_path,
        f.sensor_path,
        f.controller_path,
        f.slam_path,
    ]
    for _ in range(3):  # the thread is caught at another point each time
        run = subprocess.run(
            [sys.executable, "-c", script] + args, capture_output=True, text=True, timeout=120
        )
        assert run.returncode == 0, run.stderr[-2000:]


@pytest.mark.parametrize("threads", [1, 3])
def test_realism_in_the_batch_is_the_layer_beside_it(files, threads):
    """The batch's realism layer (sensor and actuators) gives what ``Realism`` gives for the
    same seeds and true states, for any thread count; observe(index) moves only those cars'."""
    paths, n = files[0], 3
    with open(os.path.join(lab.examples_dir(), "bicycle.json")) as f:
        car = dict(json.load(f), steering_rate_limit=1.0, drive_delay_steps=2)
    sensor = os.path.join(lab.examples_dir(), "sensors", "camera.json")
    truth = velora.Simulator(paths).getAllCones()
    cones = np.array(
        [(c.x, c.y, 0.0) for c in truth.red_cones] + [(c.x, c.y, 1.0) for c in truth.blue_cones]
    )
    dt = SHORT["Ts"]
    seeds = np.arange(n, dtype=np.int64) + 11
    beside = lab._native.Realism(sensor, car, cones, dt, n=n)
    beside.reset(np.arange(n), seeds)
    alone = lab.BatchSimulator(paths, n=n, threads=threads)
    alone.reset(_start_states(n), seeds=seeds)
    batch = lab.BatchSimulator(paths, n=n, threads=threads)
    batch.set_realism(sensor, car, dt, seeds)
    batch.reset(_start_states(n), seeds=seeds)
    assert batch.detections() is None
    got = batch.observe()
    alone.observe()
    for step in range(60):
        want = beside.observe(np.asarray(batch.states()))
        seen = batch.detections()
        for a, b in zip(seen, want[:4]):
            assert a.tobytes() == b.tobytes()
        assert want[2].sum() > 0 or step < 5
        u = _inputs(n, step)
        got = batch.step_observe(u)
        obs = alone.step_observe(beside.actuate(u))
        assert got.states.tobytes() == obs.states.tobytes()
    beside.observe(np.asarray(batch.states()))  # the last step_observe's frame
    # A partial observe: only car 1 observed (and its layer moved on), the other rows zero.
    part = batch.observe(index=[1])
    assert not np.delete(part.states, 1, axis=0).any() and part.states[1].any()
    want = beside.observe(np.asarray(batch.states())[[1]], np.array([1]))
    assert batch.detections()[0][1].tobytes() == want[0][0].tobytes()
    assert not np.delete(batch.detections()[0], 1, axis=0).any()


def test_realism_refusals_in_the_batch(files):
    batch = lab.BatchSimulator(files[0], n=2)
    with pytest.raises(ValueError, match="call set_realism first"):
        batch.reset_realism(None, [1, 2])
    with pytest.raises(ValueError, match="max_range") as info:
        batch.set_realism({"max_range": -1.0}, None, 0.04, [1, 2])
    assert "\n" not in str(info.value)
    with pytest.raises(ValueError, match="one seed per car"):
        batch.set_realism({}, None, 0.04, [1])
    assert batch.detections() is None
    with pytest.raises(ValueError, match="index"):
        batch.set_car(2, velora.Simulator(files[0]))
    with pytest.raises(TypeError, match="simulator"):
        batch.set_car(0, "car")
