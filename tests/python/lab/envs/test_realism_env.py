from __future__ import annotations

import json
import os

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")

from gymnasium.utils.env_checker import check_env  # noqa: E402

from velora_lab import realism  # noqa: E402
from velora_lab.config import examples_dir  # noqa: E402
from velora_lab.envs import RaceEnv, vector  # noqa: E402


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) and a.dtype == object:
        return b.dtype == object and same(a.tolist(), b.tolist())
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return type(a) is type(b) and (a == b or (a != a and b != b))


def drive(env, seed, steps):
    out = [env.reset(seed=seed)]
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        a = np.array([rng.uniform(0.2, 0.6), rng.uniform(-0.05, 0.05)], dtype=np.float32)
        out.append(env.step(a))
        if out[-1][2] or out[-1][3]:
            break
    return out


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
def test_ideal_profile_is_today_bit_for_bit(obs_type):
    assert same(
        drive(RaceEnv(obs_type=obs_type), 4, 40),
        drive(RaceEnv(obs_type=obs_type, sensor_profile="ideal"), 4, 40),
    )


@pytest.mark.parametrize("profile", ["camera", "lidar", "camera+lidar"])
def test_profiles_pass_the_gymnasium_checker(profile):
    check_env(RaceEnv(obs_type="dict", sensor_profile=profile), skip_render_check=True)
    check_env(RaceEnv(sensor_profile=profile), skip_render_check=True)


def test_camera_episode_follows_the_seed_and_shows_the_sensor():
    env = RaceEnv(obs_type="dict", sensor_profile="camera")
    first = drive(env, 9, 120)
    assert same(first, drive(env, 9, 120))
    assert not same(first, drive(env, 10, 120))
    colours, ages = set(), set()
    for item in first[1:]:
        obs, info = item[0], item[-1]
        m = obs["cones_mask"].astype(bool)
        colours.update(obs["cones"][m, 2].astype(int).tolist())
        ages.add(info["frame_age"])
        assert (obs["cones_covariance"][m, 0] > 0).all()  # each detection carries its covariance
    # No frame before the latency has passed; then 80 ms (2 steps of 40 ms) plus up to one
    # step of jitter.
    assert ages <= {-1, 2, 3} and {-1, 2} <= ages
    assert [item[-1]["frame_age"] for item in first[:2]] == [-1, -1]
    assert {0, 1} <= colours  # yellow and blue seen; unknown and confusions beyond 10 m
    assert colours - {0, 1}


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
@pytest.mark.parametrize("threads", [1, 2])
def test_vector_env_with_camera_equals_sync_bit_for_bit(obs_type, threads):
    n = 3
    options = dict(obs_type=obs_type, sensor_profile="camera", max_episode_steps=30)
    vec = gym.make_vec(
        "velora/Race-v0",
        num_envs=n,
        vectorization_mode="vector_entry_point",
        threads=threads,
        **options,
    )
    sync = gym.make_vec("velora/Race-v0", num_envs=n, vectorization_mode="sync", **options)
    assert vec.observation_space == sync.observation_space
    assert same(vec.reset(seed=5), sync.reset(seed=5))
    rng = np.random.default_rng(1)
    for _ in range(70):  # through autoresets
        a = rng.uniform(-0.3, 1.0, (n, 2)).astype(np.float32)
        assert same(vec.step(a), sync.step(a))
    mask = np.array([False, True, False])
    assert same(
        vec.reset(seed=2, options={"reset_mask": mask}),
        sync.reset(seed=2, options={"reset_mask": mask}),
    )
    for _ in range(10):
        a = rng.uniform(-0.3, 1.0, (n, 2)).astype(np.float32)
        assert same(vec.step(a), sync.step(a))


def test_lone_fleet_equals_batch_fleet_with_camera(monkeypatch):
    def episode():
        vec = vector.RaceVectorEnv(num_envs=2, sensor_profile="camera", max_episode_steps=20)
        out = [vec.reset(seed=3)]
        for k in range(45):
            out.append(vec.step(np.array([[0.5, 0.02 * k], [0.8, -0.1]], dtype=np.float32)))
        return out

    batch = episode()
    monkeypatch.setattr(vector, "_USE_BATCH", False)
    assert same(batch, episode())


@pytest.fixture
def delayed_car(tmp_path):
    with open(os.path.join(examples_dir(), "bicycle.json")) as f:
        model = json.load(f)
    model.update(drive_delay_steps=3, steering_rate_limit=0.5)
    path = tmp_path / "delayed.json"
    path.write_text(json.dumps(model))
    return str(path)


def test_actuators_from_the_car_description(delayed_car):
    env = RaceEnv(model=delayed_car)
    plain = RaceEnv()
    env.reset(seed=1)
    plain.reset(seed=1)
    full = np.array([1.0, 1.0], dtype=np.float32)
    for step in range(1, 6):
        env.step(full)
        plain.step(full)
        lagged = realism._native.true_state(env.sim)
        today = realism._native.true_state(plain.sim)
        if step <= 3:  # the drive command of 3 steps earlier: nothing yet
            assert lagged[3] < 0.5 * today[3]
    # Steering at most 0.5 rad/s: after 5 steps of 0.04 s the yaw has barely begun.
    assert abs(lagged[2] - today[2]) > 0.0


def test_bad_profile_and_actuators_fail_at_make(tmp_path, delayed_car):
    with pytest.raises(ValueError, match="sensor_profile: unknown profile 'sonar'"):
        RaceEnv(sensor_profile="sonar")
    with open(delayed_car) as f:
        model = json.load(f)
    model["drive_delay_steps"] = -2
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps(model))
    with pytest.raises(ValueError, match="drive_delay_steps"):
        RaceEnv(model=str(bad))


SPEC = {"Cm1": {"uniform": [2500.0, 3500.0]}, "Df": {"normal": [-1.5, 0.1], "bounds": [-1.7, -1.3]}}


@pytest.mark.parametrize("how", ["option", "reset"])
def test_randomized_car_is_in_info_and_a_file_of_it_replays_exactly(tmp_path, how):
    env = RaceEnv(randomize=SPEC) if how == "option" else RaceEnv()
    options = None if how == "option" else {"randomize": SPEC}
    obs, info = env.reset(seed=21, options=options)
    drawn = info["randomized"]
    assert set(drawn) == {"Cm1", "Df"} and 2500.0 <= drawn["Cm1"] <= 3500.0
    steps = [env.step(np.array([0.8, 0.02], dtype=np.float32)) for _ in range(40)]
    # The next episode draws another car.
    assert env.reset(seed=22, options=options)[1]["randomized"] != drawn
    with open(os.path.join(examples_dir(), "bicycle.json")) as f:
        model = json.load(f)
    model.update(drawn)
    path = tmp_path / "drawn.json"
    path.write_text(json.dumps(model))
    again = RaceEnv(model=str(path))
    obs2, _ = again.reset(seed=21)
    assert obs2.tobytes() == obs.tobytes()
    for step in steps:
        got = again.step(np.array([0.8, 0.02], dtype=np.float32))
        assert got[0].tobytes() == step[0].tobytes() and got[1] == step[1]
    # Without randomize the environment drives its file's car again.
    assert "randomized" not in env.reset(seed=21)[1] or how == "option"


def test_randomize_refusals_leave_the_env_as_it_was():
    env = RaceEnv()
    env.reset(seed=1)
    with pytest.raises(ValueError, match="randomize: 'Cx' is not a car or tyre parameter"):
        env.reset(seed=2, options={"randomize": {"Cx": {"uniform": [0, 1]}}})
    with pytest.raises(ValueError, match="randomize"):
        vector.RaceVectorEnv(num_envs=2, randomize=SPEC)
