"""What the companion knows of the simulator's defaults agrees with what the module does."""

import math

import pytest

velora = pytest.importorskip("velora")
from support import track_data  # noqa: E402
from velora_lab.config import (  # noqa: E402
    SEED_MAX,
    SEED_MIN,
    START_LINE,
    ConfigError,
    check_seed,
    load_track,
)


def _laps_after_crossing(sim, fraction):
    """Lap count after one step across the line through START_LINE at ``fraction`` of its
    length from its first end (outside 0..1: beyond an end), at right angles to it."""
    (ax, ay), (bx, by) = START_LINE
    length = math.hypot(bx - ax, by - ay)
    nx, ny = -(by - ay) / length, (bx - ax) / length  # unit normal of the line
    state = velora.State()
    state.X = ax + fraction * (bx - ax) - 0.1 * nx
    state.Y = ay + fraction * (by - ay) - 0.1 * ny
    state.phi = math.atan2(ny, nx)
    state.vx = 5.0  # 0.2 m in one step of 0.04 s: from 0.1 m before the line to 0.1 m past it
    sim.setInitState(state)
    sim.simTimeStep(velora.Input())
    return sim.getLapInfo()[0]


@pytest.mark.parametrize(
    "fraction, counted",
    [(0.02, 1), (0.5, 1), (0.98, 1), (-0.02, 0), (1.02, 0)],
    ids=["near-first-end", "middle", "near-second-end", "past-first-end", "past-second-end"],
)
def test_start_line_is_the_simulators(paths, fraction, counted):
    assert _laps_after_crossing(velora.Simulator(paths), fraction) == counted


def _noisy_observation(paths, seed):
    sim = velora.Simulator(paths)
    sim.setNoiseSeed(seed)
    sim.setInitState(velora.State())
    return sim.getObserver()[2].__getstate__()


@pytest.mark.parametrize(
    "outside, same_as", [(SEED_MIN - 1, 1), (SEED_MAX + 1, 1), (SEED_MAX + 2, 1), (2**32 + 5, 7)]
)
def test_seeds_outside_the_range_repeat_one_inside(paths, outside, same_as):
    # The reason the command line refuses them: they are another seed's run in disguise.
    assert _noisy_observation(paths, outside) == _noisy_observation(paths, same_as)
    with pytest.raises(ConfigError, match="from 1 to 2147483646"):
        check_seed(outside)


def test_seeds_inside_the_range_are_runs_of_their_own(paths):
    seeds = [SEED_MIN, SEED_MIN + 1, SEED_MAX - 1, SEED_MAX]
    assert [check_seed(s) for s in seeds] == seeds
    observed = [_noisy_observation(paths, s) for s in seeds]
    assert len(set(observed)) == len(seeds)


@pytest.mark.parametrize("bad", [True, 1.0, "1"])
def test_check_seed_takes_whole_numbers_only(bad):
    with pytest.raises(ConfigError):
        check_seed(bad)


def test_two_point_centre_line_core_accepts_a_run_refuses(config):
    # Deliberately stricter than the simulator: there and back along one segment is no circuit.
    track = dict(track_data(), X=[0.0, 10.0, 0.0], Y=[0.0, 0.0, 0.0])
    paths = config.paths(track=track)
    velora.Simulator(paths)
    with pytest.raises(ConfigError, match="three distinct points .*there and back"):
        load_track(paths.track_path)
