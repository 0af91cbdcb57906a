"""The PettingZoo race: PettingZoo's own API test, the agents' spaces and rewards, clear
refusals, and the batched form against separate races."""

import numpy as np
import pytest

pytest.importorskip("velora")
pytest.importorskip("gymnasium")
pytest.importorskip("pettingzoo")

import gymnasium  # noqa: E402
from pettingzoo.test import parallel_api_test  # noqa: E402

from velora_lab.envs import race_parallel, race_parallel_batch  # noqa: E402


def test_pettingzoo_api_test_passes():
    env = race_parallel(track="circuit", cars=3, max_cycles=60)
    parallel_api_test(env, num_cycles=60)


def test_spaces_are_the_single_environment_plus_the_opponents():
    env = race_parallel(cars=4, opponents=2)
    single = gymnasium.make("velora/Race-v0")
    width = single.observation_space.shape[0]
    assert env.possible_agents == ["car_0", "car_1", "car_2", "car_3"]
    for agent in env.possible_agents:
        space = env.observation_space(agent)
        assert space.shape == (width + 2 * 7,)
        assert (space.low[:width] == single.observation_space.low).all()
        assert (space.high[:width] == single.observation_space.high).all()
        assert env.action_space(agent) == single.action_space
    obs, _ = env.reset(seed=3)
    # On the grid, car 0 (pole) sees the others behind it, car 3 (last) sees them ahead; the
    # mask marks both neighbours, and the gaps (column 5 of each row) have the right sign.
    rows = {a: o[width : width + 12].reshape(2, 6) for a, o in obs.items()}
    masks = {a: o[width + 12 :] for a, o in obs.items()}
    assert (masks["car_0"] == 1).all() and (masks["car_3"] == 1).all()
    assert (rows["car_0"][:, 5] < 0).all() and (rows["car_3"][:, 5] > 0).all()
    for agent, o in obs.items():
        assert env.observation_space(agent).contains(o)


def _drive(env, steps, seed, gain=1.0):
    """A fixed, car-dependent way of driving: full throttle, steering from the path ahead."""
    obs, _ = env.reset(seed=seed)
    trace = []
    for _ in range(steps):
        if not env.agents:
            break
        actions = {}
        for a in env.agents:
            o = obs[a]
            # path point 5 (x, y) of the vector observation: steer towards it.
            actions[a] = np.array([0.6 * gain, np.clip(2.0 * o[3 + 11], -1, 1)], dtype=np.float32)
        obs, rewards, terms, truncs, infos = env.step(actions)
        trace.append((obs, rewards, terms, truncs, infos))
    return trace


def test_a_contact_costs_the_contact_penalty():
    # Two cars side by side, the right one steered into the left one.
    poses = [(0.0, 0.75, 0.0), (0.0, -0.75, 0.0)]
    out = {}
    for penalty in (0.0, 5.0):
        env = race_parallel(
            track="circuit", cars=2, grid=poses, contact_penalty=penalty, max_cycles=40
        )
        env.reset(seed=1)
        rewards, contacts = [], []
        for _ in range(30):
            if len(env.agents) < 2:
                break
            _, r, _, _, infos = env.step(
                {"car_0": np.array([0.5, 0.0]), "car_1": np.array([0.5, 1.0])}
            )
            rewards.append(r["car_1"])
            contacts.append(infos["car_1"]["contacts"])
        out[penalty] = (np.array(rewards), np.array(contacts))
    (free, c0), (paid, c5) = out[0.0], out[5.0]
    assert (c0 == c5).all() and c0[-1] >= 1
    new = np.diff(np.concatenate([[0], c0]))
    assert free - paid == pytest.approx(5.0 * new)


@pytest.mark.parametrize(
    "actions, error, match",
    [
        ({"car_0": [0.0, 0.0]}, ValueError, "no action for car_1"),
        ({"car_0": [0.0, 0.0], "car_1": [0.0, 0.0], "car_9": [0.0, 0.0]}, ValueError, "car_9"),
        ({"car_0": [0.0, 0.0], "car_1": [0.0]}, ValueError, r"car_1: action must have shape"),
        ([[0.0, 0.0]], TypeError, "dict of agent"),
    ],
    ids=["missing", "unknown", "shape", "not-a-dict"],
)
def test_bad_actions_are_refused_in_one_line(actions, error, match):
    env = race_parallel(cars=2)
    env.reset(seed=1)
    with pytest.raises(error, match=match):
        env.step(actions)


@pytest.mark.parametrize(
    "options, match",
    [
        ({"contact_penalty": -1.0}, "contact_penalty"),
        ({"max_cycles": 0}, "max_cycles"),
        ({"contacts": "bounce"}, "contacts"),
        ({"path_points": 0}, "path_points"),
    ],
)
def test_bad_options_are_refused(options, match):
    with pytest.raises(ValueError, match=match):
        race_parallel(cars=2, **options)


def test_step_before_reset_is_refused():
    with pytest.raises(RuntimeError, match="reset"):
        race_parallel(cars=2).step({"car_0": [0.0, 0.0], "car_1": [0.0, 0.0]})


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


def test_the_batch_equals_separate_races():
    m, n, steps, seed = 3, 3, 80, 11
    options = dict(track="circuit", cars=n, max_cycles=70, contacts="impulse")
    batch = race_parallel_batch(races=m, **options)
    obs, _ = batch.reset(seed=seed)
    singles = [race_parallel(**options) for _ in range(m)]
    first = [env.reset(seed=seed + k)[0] for k, env in enumerate(singles)]
    for k in range(m):
        for i in range(n):
            assert (_bits(obs[k, i]) == _bits(first[k]["car_%d" % i])).all()
    rng = np.random.default_rng(0)
    ended = 0
    for _ in range(steps):
        actions = rng.uniform(-0.3, 1.0, size=(m, n, 2)).astype(np.float32)
        live = batch.live.copy()
        obs, rewards, terms, truncs, _ = batch.step(actions)
        for k, env in enumerate(singles):
            if not env.agents:
                assert not live[k].any()
                continue
            o, r, te, tr, _ = env.step({a: actions[k, int(a[4:])] for a in env.agents})
            for a in o:
                i = int(a[4:])
                assert (_bits(obs[k, i]) == _bits(o[a])).all()
                assert _bits(rewards[k, i]) == _bits(r[a])
                assert (terms[k, i], truncs[k, i]) == (te[a], tr[a])
                ended += te[a] or tr[a]
    assert ended > 0  # the comparison reached the agents' ends
    with pytest.raises(ValueError, match=r"shape \(3, 3, 2\)"):
        batch.step(np.zeros((3, 2)))
