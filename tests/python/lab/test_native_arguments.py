"""Arguments of every velora_lab._native entry point that takes numbers: a wrong type is a
TypeError and a wrong value a ValueError (IndexError for a car index), each one line naming the
parameter; never pybind's "Unable to cast". NumPy scalars are numbers like any other."""

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
native = pytest.importorskip("velora_lab._native")


@pytest.fixture
def world(config):
    paths = config.paths()
    batch = lab.BatchSimulator(paths, n=2, threads=1)
    start = np.zeros((2, 8))
    start[:, 0] = -0.5
    batch.reset(start, seeds=[1, 2])
    batch.step(np.zeros((2, 6)))
    return paths, batch, velora.Simulator(paths)


def context(batch, item, value):
    """The batch's contexts with item `item` of car 0 replaced."""
    contexts = batch.get_contexts()
    first = list(contexts[0])
    first[item] = value
    return [tuple(first), contexts[1]]


K = np.array([0.0, 0.1, 0.2])
CORE = dict(
    sample_rows=np.array([0, 1]),
    low=np.zeros(3 + 4 + 6),
    high=np.ones(3 + 4 + 6),
    action_fields=np.array([0, 1]),
    action_scale=np.ones(2),
)

# (case, call on (paths, batch, sim), error, words the message holds)
REFUSED = [
    ("n float", lambda p, b, s: lab.BatchSimulator(p, n=1.5), TypeError, "n: "),
    ("n bool", lambda p, b, s: lab.BatchSimulator(p, n=True), TypeError, "n: "),
    ("n str", lambda p, b, s: lab.BatchSimulator(p, n="2"), TypeError, "n: "),
    ("n 2**64", lambda p, b, s: lab.BatchSimulator(p, n=2**64), ValueError, "n: "),
    ("n -2**70", lambda p, b, s: lab.BatchSimulator([p], n=-(2**70)), ValueError, "n: "),
    ("threads float", lambda p, b, s: lab.BatchSimulator(p, n=1, threads=0.5), TypeError, "threads"),
    ("threads 2**64", lambda p, b, s: lab.BatchSimulator(p, n=1, threads=2**64), ValueError, "threads"),
    ("local_path", lambda p, b, s: lab.BatchSimulator(p, n=1, local_path=1.5), TypeError, "local_path"),
    ("cones", lambda p, b, s: lab.BatchSimulator(p, n=1, cones="no"), TypeError, "cones"),
    ("lap_times float", lambda p, b, s: b.lap_times(0.5), TypeError, "i: "),
    ("lap_times 2**64", lambda p, b, s: b.lap_times(2**64), ValueError, "i: "),
    ("lap_times -1", lambda p, b, s: b.lap_times(-1), IndexError, "i: car -1"),
    ("seeds 2**70", lambda p, b, s: b.setNoiseSeeds([2**70, 1]), TypeError, "seeds"),
    ("seeds float", lambda p, b, s: b.reset(np.zeros((2, 8)), seeds=[1.5, 2]), TypeError, "seeds"),
    ("state", lambda p, b, s: b.set_contexts(context(b, 0, "x")), TypeError, r"\[0\] \(state\)"),
    ("last_state", lambda p, b, s: b.set_contexts(context(b, 1, 3)), TypeError, "last_state"),
    ("lap_count -1", lambda p, b, s: b.set_contexts(context(b, 2, -1)), ValueError, "lap_count"),
    ("lap_count float", lambda p, b, s: b.set_contexts(context(b, 2, 1.5)), TypeError, "lap_count"),
    ("lap_count 2**64", lambda p, b, s: b.set_contexts(context(b, 2, 2**64)), ValueError, "lap_count"),
    ("lap_times str", lambda p, b, s: b.set_contexts(context(b, 3, "12")), TypeError, "lap_times"),
    ("lap_times item", lambda p, b, s: b.set_contexts(context(b, 3, [1.0, "x"])), TypeError, "lap_times"),
    ("lap_times huge", lambda p, b, s: b.set_contexts(context(b, 3, [10**400])), ValueError, "lap_times"),
    ("last_lap_time_steps -5", lambda p, b, s: b.set_contexts(context(b, 4, -5)), ValueError, "last_lap_time_steps"),
    ("time_steps -1", lambda p, b, s: b.set_contexts(context(b, 5, -1)), ValueError, "time_steps"),
    ("time_steps 2**31", lambda p, b, s: b.set_contexts(context(b, 5, 2**31)), ValueError, "time_steps"),
    ("noise 2**70", lambda p, b, s: b.set_contexts(context(b, 6, 2**70)), ValueError, "noise state"),
    ("noise float", lambda p, b, s: b.set_contexts(context(b, 6, 7.0)), TypeError, "noise state"),
    ("set_noise_state 2**70", lambda p, b, s: lab.set_noise_state(s, 2**70), ValueError, "state"),
    ("set_noise_state float", lambda p, b, s: lab.set_noise_state(s, 1.5), TypeError, "state"),
    ("set_noise_state bool", lambda p, b, s: lab.set_noise_state(s, True), TypeError, "state"),
    ("spacing str", lambda p, b, s: native.slowest_corner_speed(K, "1", 1.0, 1.0), TypeError, "spacing"),
    ("a_lat None", lambda p, b, s: native.slowest_corner_speed(K, 1.0, None, 1.0), TypeError, "a_lat"),
    ("a_brake 10**400", lambda p, b, s: native.slowest_corner_speed(K, 1.0, 1.0, 10**400), ValueError, "a_brake"),
    ("cones_per_side float", lambda p, b, s: native.RaceEnvCore(cones_per_side=1.5, **CORE), TypeError, "cones_per_side"),
    ("cones_per_side 2**64", lambda p, b, s: native.RaceEnvCore(cones_per_side=2**64, **CORE), ValueError, "cones_per_side"),
    ("half_width 0", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, half_width=0, **CORE), ValueError, "half_width"),
    ("off_track_penalty str", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, off_track_penalty="1", **CORE), TypeError, "off_track_penalty"),
    ("actions float32", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).inputs(np.zeros((1, 2), np.float32)), TypeError, "actions: .*float64"),
    ("actions width", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).inputs(np.zeros((1, 3))), ValueError, "actions"),
    ("drive NaN", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).drive(s, np.array([0.5, np.nan])), ValueError, "NaN"),
    ("finite int", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).outcomes(np.zeros(1), np.zeros(1), np.zeros(1), np.ones(1, np.int64), 1.0), TypeError, "finite"),
    ("s_prev length", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).outcomes(np.zeros(2), np.zeros(1), np.zeros(1), np.ones(1, bool), 1.0), ValueError, "s_prev"),
    ("outcome finite str", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).outcome(0.0, 1.0, 0.0, "yes", 1.0), TypeError, "finite"),
    ("off_track lateral str", lambda p, b, s: native.off_track("0", 1.0, 1.0), TypeError, "lateral"),
] + [
    ("sim of " + name, call, TypeError, "sim: expected a velora.Simulator")
    for name, call in [
        ("observe", lambda p, b, s: lab.observe(1)),
        ("observe_rows", lambda p, b, s: lab.observe_rows("sim", lambda head, n: np.arange(n))),
        ("true_state", lambda p, b, s: lab.true_state(None)),
        ("lap_count", lambda p, b, s: native.lap_count(1.5)),
        ("tire_forces", lambda p, b, s: lab.tire_forces([])),
        ("noise_state", lambda p, b, s: lab.noise_state(0)),
        ("set_noise_state", lambda p, b, s: lab.set_noise_state(1, 5)),
        ("RaceEnvCore.observe", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).observe(1)),
        ("RaceEnvCore.step", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).step(1, np.zeros(2))),
        ("RaceEnvCore.drive", lambda p, b, s: native.RaceEnvCore(cones_per_side=1, **CORE).drive(1, np.zeros(2))),
    ]
]  # fmt: skip


@pytest.mark.parametrize("case, call, error, words", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_bad_argument_names_its_parameter_and_changes_nothing(world, case, call, error, words):
    paths, batch, sim = world
    before = [c[2:] for c in batch.get_contexts()]
    noise = lab.noise_state(sim)
    with pytest.raises(error, match=words) as refused:
        call(paths, batch, sim)
    text = str(refused.value)
    assert "Unable to cast" not in text and "\n" not in text
    assert [c[2:] for c in batch.get_contexts()] == before and lab.noise_state(sim) == noise


def test_numpy_integers_and_floats_are_numbers(world):
    paths, batch, sim = world
    assert len(lab.BatchSimulator(paths, n=np.int64(2), threads=np.int32(1))) == 2
    assert lab.BatchSimulator(paths, n=1, local_path=np.bool_(False)).local_path is False
    batch.reset(np.zeros((2, 8)), seeds=np.array([5, 6], dtype=np.int64))
    contexts = [c[:2] + (np.int64(1), [np.float64(12.5)], np.int32(3), np.int64(9), np.int64(77)) for c in batch.get_contexts()]  # fmt: skip
    batch.set_contexts(contexts)
    assert [c[2:] for c in batch.get_contexts()] == [(1, [12.5], 3, 9, 77)] * 2
    assert batch.lap_times(np.int64(1)) == [12.5]
    lab.set_noise_state(sim, np.int64(12345))
    assert lab.noise_state(sim) == 12345
    v = native.slowest_corner_speed(K, np.float32(0.5), 13, np.float64(7.0))
    assert v == native.slowest_corner_speed(K, 0.5, 13.0, 7.0)
    assert native.RaceEnvCore(cones_per_side=np.int64(1), **CORE).size == 13
