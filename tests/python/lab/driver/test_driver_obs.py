"""The example driver on what the environments and the batch give: Driver.act and BatchDriver."""

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
gym = pytest.importorskip("gymnasium")

import velora_lab.envs  # noqa: E402,F401
from support import MODEL  # noqa: E402
from velora_lab.driver import BatchDriver, CarParams, Driver  # noqa: E402

MODELS = {"bicycle": MODEL, "four_wheel": dict(MODEL, ModelType="four_wheel")}


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
@pytest.mark.parametrize("obs_type", ["dict", "vector"])
def test_act_drives_the_env_within_its_action_space(model, obs_type):
    env = gym.make("velora/Race-v0", model=model, obs_type=obs_type)
    driver = Driver.for_env(env)
    obs, info = env.reset(seed=2)
    for _ in range(150):
        action = driver.act(obs)
        assert env.action_space.contains(action)
        obs, _, terminated, truncated, info = env.step(action)
        assert not (terminated or truncated)
    assert info["s"] > 60.0  # under way, on the track
    env.close()


def test_act_needs_an_environment():
    with pytest.raises(RuntimeError, match="Driver.for_env"):
        Driver(CarParams(MODEL), 0.04).act(np.zeros(103, dtype=np.float32))
    with pytest.raises(TypeError, match="velora/Race-v0"):
        Driver.for_env(object())
    with pytest.raises(TypeError, match="vector environment"):
        BatchDriver.for_env(object())


@pytest.mark.parametrize("obs_type", ["dict", "vector"])
def test_batch_driver_acts_on_a_vector_env_as_single_drivers(obs_type):
    vec = gym.make_vec(
        "velora/Race-v0", num_envs=3, vectorization_mode="vector_entry_point", obs_type=obs_type
    )
    batch = BatchDriver.for_env(vec)
    singles = [Driver.for_env(vec) for _ in range(3)]
    obs, _ = vec.reset(seed=4)
    for _ in range(60):
        actions = batch.act(obs)
        rows = [
            {k: v[i] for k, v in obs.items()} if obs_type == "dict" else obs[i] for i in range(3)
        ]
        want = np.stack([d.act(o) for d, o in zip(singles, rows)])
        assert actions.tobytes() == want.tobytes() and vec.action_space.contains(actions)
        obs, _, terminated, _, info = vec.step(actions)
        assert not terminated.any()
    assert (info["s"] > 20.0).all()
    vec.close()


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_batch_driver_equals_lone_drivers_car_by_car(config, model):
    n = 3
    paths = config.paths(model=MODELS[model])
    batch = lab.BatchSimulator(paths, n=n, threads=2)
    start = np.zeros((n, 8))
    start[:, 0] = -0.5 - 0.2 * np.arange(n)
    start[:, 3] = 2.0 + np.arange(n)
    seeds = np.array([11, 12, 13])
    batch.reset(start, seeds=seeds)
    lone = []
    for i in range(n):
        sim = velora.Simulator(paths)
        sim.setNoiseSeed(int(seeds[i]))
        sim.setInitState(lab.state_from_numpy(start[i]))
        sim.simTimeStep(velora.Input())
        lone.append(sim)
    drivers = BatchDriver(CarParams(MODELS[model]), 0.04, n=n)
    singles = [Driver(CarParams(MODELS[model]), 0.04) for _ in range(n)]
    obs = batch.step_observe(np.zeros((n, 6)))
    for _ in range(300):
        inputs = drivers.step(obs)
        for i, (sim, driver) in enumerate(zip(lone, singles)):
            path, cones, observed, _ = lab.observe(sim)
            u = driver.step(path, cones, observed, velora.Input())
            assert inputs[i].tobytes() == lab.to_numpy(u).tobytes()
            sim.simTimeStep(u)
        obs = batch.step_observe(inputs)
    for i, sim in enumerate(lone):
        assert obs.states[i].tobytes() == lab.observe(sim)[2].tobytes()
        assert batch.states()[i].tobytes() == lab.true_state(sim).tobytes()
    assert (batch.lap_counts() >= 1).all()  # driven across the start line and on


def test_batch_driver_refuses_an_observation_without_paths(config):
    batch = lab.BatchSimulator(config.paths(), n=2, local_path=False)
    with pytest.raises(ValueError, match="local_path=True"):
        BatchDriver(CarParams(MODEL), 0.04, n=2).step(batch.observe())
    with pytest.raises(ValueError, match="n:"):
        BatchDriver(CarParams(MODEL), 0.04)
