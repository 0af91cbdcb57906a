"""The Gymnasium environment velora/Race-v0, judged by Gymnasium's own checker."""

import importlib.util
import json
import math
import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

gym = pytest.importorskip("gymnasium")

import env_reference as reference  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402

import velora_lab as lab  # noqa: E402
from support import MODEL, TEST_MODEL_TABLE, needs_test_models  # noqa: E402
from velora_lab.envs import RaceEnv, _core, vector  # noqa: E402
from velora_lab.offtrack import DEFAULT_MARGIN, OffTrackRule  # noqa: E402
from velora_lab.runlog import INPUT_FIELDS  # noqa: E402


def straight(env):
    """Half throttle, wheels straight, for either model."""
    if env.unwrapped.settings.model_type == "bicycle":
        return np.array([0.5, 0.0], dtype=np.float32)
    return np.array([0.0, 0.5, 0.5, 0.5, 0.5], dtype=np.float32)


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
@pytest.mark.parametrize("obs_type", ["vector", "dict"])
def test_gymnasium_checker_passes(model, obs_type):
    env = RaceEnv(model=model, obs_type=obs_type)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(env, skip_render_check=True)
    env.close()


def test_checker_passes_with_rgb_frames(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)  # the checker tries the human mode too
    env = gym.make("velora/Race-v0", render_mode="rgb_array").unwrapped
    check_env(env)
    env.reset(seed=3)
    frame = env.render()
    assert frame.shape == (600, 600, 3) and frame.dtype == np.uint8
    # The car (yellow) is drawn on the track.
    assert ((frame[:, :, 0] > 240) & (frame[:, :, 1] > 190) & (frame[:, :, 2] < 20)).any()
    env.close()


def test_make_registers_and_wraps_with_time_limit():
    env = gym.make("velora/Race-v0", max_episode_steps=3)
    env.reset(seed=0)
    flags = [env.step(straight(env))[3] for _ in range(3)]
    assert flags == [False, False, True]
    env.close()
    assert gym.spec("velora/Race-v0").max_episode_steps == 2250


def test_gymnasium_imports_the_package_from_the_id():
    code = (
        "import gymnasium, sys; env = gymnasium.make('velora_lab.envs:velora/Race-v0'); "
        "env.reset(seed=0); assert 'velora_lab.envs' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"track": "moon"}, "track"),
        ({"model": "tank"}, "model"),
        ({"obs_type": "image"}, "obs_type"),
        ({"path_points": 0}, "path_points"),
        ({"path_points": 2.5}, "path_points"),
        ({"path_spacing": float("nan")}, "path_spacing"),
        ({"path_points": 50}, "ExtS"),  # 50 points every 2 m do not fit in 40 m of path
        ({"cones_per_side": -1}, "cones_per_side"),
        ({"half_width": 0}, "half_width"),
        ({"off_track_margin": -1.0}, "off_track_margin"),
        ({"off_track_penalty": "big"}, "off_track_penalty"),
        ({"max_steer": 2.0}, "max_steer"),
        ({"simulation": "/nonexistent/sim.json"}, "simulation"),
        ({"trak": "oval"}, "unknown option 'trak'.*track"),
    ],
)
def test_bad_options_fail_at_make(options, message):
    with pytest.raises(ValueError, match=message):
        gym.make("velora/Race-v0", **options)


def test_bad_render_mode():
    with pytest.raises(ValueError, match="render_mode"):
        RaceEnv(render_mode="ascii")


def test_bad_simulation_file_is_refused_by_the_configuration_check(tmp_path):
    from velora_lab.config import examples_dir

    with open("%s/simulation_env.json" % examples_dir()) as f:
        data = json.load(f)
    data["Ts"] = float("nan")
    bad = tmp_path / "sim.json"
    bad.write_text(json.dumps(data))
    with pytest.raises(ValueError, match="simulation.*Ts"):
        RaceEnv(simulation=str(bad))


def test_track_that_fails_the_track_check_is_refused(tmp_path):
    from velora_lab.config import examples_dir

    with open("%s/tracks/oval.json" % examples_dir()) as f:
        data = json.load(f)
    data["X_Red"], data["X_Blue"] = data["X_Blue"], data["X_Red"]  # cones on the wrong sides
    data["Y_Red"], data["Y_Blue"] = data["Y_Blue"], data["Y_Red"]
    bad = tmp_path / "swapped.json"
    bad.write_text(json.dumps(data))
    with pytest.raises(ValueError, match="track: .*track check"):
        RaceEnv(track=str(bad))


def test_the_action_follows_the_model_registry(monkeypatch):
    # The environment reads each model's action from the core's declaration: a changed row
    # (steering and one wheel at half of Cm1) changes the action space and its scaling.
    models = dict(_core.MODELS)
    models["four_wheel"] = {
        "inputs": ("Delta", "l_f", "r_f", "l_r", "r_r"),
        "action": (("Delta", "max_steer", 1.0), ("r_r", "Cm1", 0.5)),
    }
    monkeypatch.setattr(_core, "MODELS", models)
    env = RaceEnv(model="four_wheel", max_steer=0.3)
    settings = env.unwrapped.settings
    with open(os.path.join(lab.config.examples_dir(), "four_wheel.json")) as f:
        cm1 = json.load(f)["Cm1"]
    assert env.action_space.shape == (2,)
    assert settings.action_fields.tolist() == [1, 5]
    assert settings.action_scale.tolist() == [0.3, 0.5 * cm1]
    env.close()


@needs_test_models(_core.MODELS)
@pytest.mark.parametrize("name, inputs, action", TEST_MODEL_TABLE)
def test_a_test_model_sets_the_action_of_both_environments(tmp_path, name, inputs, action):
    # A model only registered (tests/cpp/models/) is raced by a car file naming it, with the
    # action its registration declares: the point mass takes steering first, then D.
    car = dict(MODEL, ModelType=name)
    (tmp_path / "car.json").write_text(json.dumps(car))
    options = dict(model=str(tmp_path / "car.json"), max_steer=0.3)
    env = gym.make("velora/Race-v0", **options)
    settings = env.unwrapped.settings
    assert env.action_space.shape == (len(action),)
    assert settings.action_fields.tolist() == [INPUT_FIELDS.index(f) for f, _, _ in action]
    scale_by = {"": 1.0, "max_steer": 0.3}
    assert settings.action_scale.tolist() == [
        factor * scale_by.get(by, car.get(by)) for _, by, factor in action
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(env.unwrapped, skip_render_check=True)
    # Full D alone pushes the point mass by Cm1 / m over a step.
    env.reset(seed=1)
    sim = env.unwrapped.sim
    vx = sim.getSimulationContext()[0].vx
    env.step(np.array([0.0, 1.0], dtype=np.float32))
    assert sim.getSimulationContext()[0].vx == pytest.approx(
        vx + car["Cm1"] / car["m"] * settings.Ts, rel=1e-9
    )
    env.close()
    # The vector environment steps the model through the batch of velora_lab._native, the
    # single one through velora: the same cars.
    vec, sync = vector_pair(2, max_episode_steps=30, **options)
    assert vec.single_action_space == env.action_space
    assert same(vec.reset(seed=5), sync.reset(seed=5))
    rng = np.random.default_rng(2)
    for _ in range(40):
        a = rng.uniform(-1.0, 1.0, (2, len(action))).astype(np.float32)
        assert same(vec.step(a), sync.step(a))
    vec.close()
    sync.close()


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_actions_are_clipped_and_nan_refused(model):
    env = RaceEnv(model=model)
    width = env.action_space.shape[0]
    u = env.unwrapped.settings.inputs(np.full((1, width), 7.0), 1)[0]
    scale = env.unwrapped.settings.action_scale
    assert np.array_equal(u[env.unwrapped.settings.action_fields], scale)
    env.reset(seed=1)
    with pytest.raises(ValueError, match="NaN"):
        env.step(np.full(width, np.nan, dtype=np.float32))
    with pytest.raises(ValueError, match="shape"):
        env.step(np.zeros(width + 1, dtype=np.float32))
    env.close()


def run(env, seed, steps, options=None):
    obs, info = env.reset(seed=seed, options=options)
    out = [(obs, info)]
    rng = np.random.default_rng(seed)
    for _ in range(steps):
        a = rng.uniform(-0.2, 1.0, env.action_space.shape).astype(np.float32)
        a[1 if env.unwrapped.settings.model_type == "bicycle" else 0] *= 0.1
        step = env.step(a)
        out.append(step)
        if step[2] or step[3]:
            break
    return out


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


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
def test_same_seed_same_episode_bit_for_bit(obs_type):
    env = RaceEnv(obs_type=obs_type)
    first = run(env, 11, 60)
    second = run(env, 11, 60)
    assert same(first, second)
    other = run(env, 12, 60)
    assert not same(first, other)  # the noise follows the seed
    # A fresh environment with the same seed gives the same episode too.
    assert same(first, run(RaceEnv(obs_type=obs_type), 11, 60))


native = pytest.mark.skipif(
    importlib.util.find_spec("velora_lab._native") is None, reason="velora_lab._native not built"
)


@native
@pytest.mark.parametrize(
    "model, obs_type", [("bicycle", "vector"), ("four_wheel", "vector"), ("bicycle", "dict")]
)
def test_native_step_equals_the_numpy_reference_bit_for_bit(model, obs_type):
    # The action scaling, the observation with its nearest-cone choice, the reward and the
    # termination are native; the NumPy reference must give the same episode, bit for bit,
    # through leaving the track and a NaN action that changes nothing.
    fast = RaceEnv(model=model, obs_type=obs_type)
    slow = reference.ReferenceRaceEnv(model=model, obs_type=obs_type)
    for seed in (3, 4):
        want = run(slow, seed, 400)
        assert want[-1][2]  # the episode ends off the track
        assert same(run(fast, seed, 400), want)
    width = fast.action_space.shape[0]
    for env in (fast, slow):
        env.reset(seed=9)
        with pytest.raises(ValueError, match="NaN"):
            env.step(np.array([0.5] + [np.nan] * (width - 1), dtype=np.float32))
    assert same(fast.step(np.full(width, 3.0)), slow.step(np.full(width, 3.0)))


@native
def test_native_batch_observation_equals_the_numpy_reference_bit_for_bit():
    # Paths short, empty and full, non-finite values, cones at equal distances (list order
    # decides), more cones than the observation keeps and none at all.
    settings = RaceEnv().unwrapped.settings
    rng = np.random.default_rng(1)
    n, rows, slots = 9, settings.max_path_rows, 40
    paths = rng.uniform(-60.0, 60.0, (n, rows, 5))
    lengths = np.array([rows, rows, 5, 1, 0, rows, 3, rows, rows], dtype=np.int64)
    paths[1, 4, 0], paths[1, 6, 1], paths[5, 0, 0] = np.nan, np.inf, -np.inf
    cones = rng.uniform(-20.0, 20.0, (n, slots, 3)).round(0)  # whole metres: many ties
    cones[:, :, 2] = rng.integers(0, 2, (n, slots))
    counts = np.array([slots, 25, 3, 0, slots, 1, slots, 12, 30], dtype=np.int64)
    states = rng.normal(0.0, 40.0, (n, 8))
    states[2, 3], states[3, 4], states[4, 5] = np.nan, np.inf, -1e300
    got = settings.observation(paths, lengths, cones, counts, states)
    want = reference.observations(settings, paths, lengths, cones, counts, states)
    assert got.dtype == np.float32 and got.shape == want.shape
    assert got.tobytes() == want.tobytes()
    # One car at a time (N = 1, the single environment's call), against the reference that
    # ranks one car's cones its own way.
    for i in range(n):
        car = (paths[i, : lengths[i]], cones[i, : counts[i]], states[i])
        one = settings.observation_one(*car)
        assert one.tobytes() == got[i].tobytes()
        assert one.tobytes() == reference.observation_one(settings, *car).tobytes()


@native
@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_native_inputs_equal_the_numpy_reference_bit_for_bit(model):
    settings = RaceEnv(model=model).unwrapped.settings
    width = settings.action_fields.shape[0]
    edges = [0.0, -0.0, 1.0, -1.0, 1.5, -7.0, np.inf, -np.inf, 1e-300, 0.3, -0.999999]
    rng = np.random.default_rng(2)
    actions = rng.choice(edges, (40, width))
    actions[20:] = rng.uniform(-1.5, 1.5, (20, width))
    got = settings.inputs(actions, 40)
    assert got.tobytes() == reference.inputs(settings, actions).tobytes()
    for row, action in zip(got, actions):
        assert row.tolist() == reference.input_one(settings, action)
    actions[7, -1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        settings.inputs(actions, 40)


# (s_prev, s, lateral, finite) of one car; the track is 300 m long, half width 4 m, margin 1 m.
OUTCOMES = [
    (10.0, 10.4, 0.0, True),  # progress
    (10.4, 10.0, -1.0, True),  # backwards
    (299.8, 0.3, 0.0, True),  # across the start line
    (0.3, 299.8, 0.0, True),  # back across it
    (0.0, 150.0, 0.0, True),  # exactly half a lap
    (0.0, 150.5, 0.0, True),  # just over half a lap: taken as backwards
    (5.0, 5.0, 4.0, True),  # on the edge: not outside
    (5.0, 5.0, -4.000001, True),  # just outside, penalised
    (5.0, 5.0, 5.0, True),  # at the limit: still on the track
    (5.0, 5.0, -5.000001, True),  # left the track
    (5.0, 5.0, np.nan, True),  # no distance: outside and left
    (5.0, np.nan, 0.0, False),  # not finite
    (5.0, 6.0, 0.0, False),
    (5.0, 6.0, np.inf, True),
]


@native
def test_native_outcomes_equal_the_numpy_reference_bit_for_bit():
    settings = RaceEnv(half_width=4.0, off_track_margin=1.0, off_track_penalty=3.0).unwrapped
    settings = settings.settings
    s_prev, s, lateral, finite = (np.array(c) for c in zip(*OUTCOMES))
    got = settings.outcome(s_prev, s, lateral, finite, 300.0)
    want = reference.outcomes(settings, s_prev, s, lateral, finite, 300.0)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.tobytes() == w.tobytes()
    rule = settings.off_track
    assert got[1][~finite].all()
    assert got[1][finite].tolist() == [rule.left(x) for x in lateral[finite]]
    assert got[2].tolist() == [rule.outside(x) for x in lateral]
    # The single environment's call (N = 1) and the reference's one-car arithmetic.
    for i, case in enumerate(OUTCOMES):
        one = settings.core.outcome(*case, 300.0)
        assert one == (got[0][i], bool(got[1][i]))
        assert one == reference.outcome_one(settings, *case, 300.0)


@pytest.mark.parametrize(
    "lateral, outside, left",
    [
        (0.0, False, False),
        (-3.0, False, False),
        (3.0000001, True, False),
        (-4.0, True, False),
        (4.0000001, True, True),
        (float("nan"), True, True),
        (float("-inf"), True, True),
    ],
)
def test_off_track_rule_is_half_width_plus_margin(lateral, outside, left):
    rule = OffTrackRule(3.0, 1.0)
    assert (rule.outside(lateral), rule.left(lateral)) == (outside, left)
    assert rule.limit == 4.0 and OffTrackRule(3.0).margin == DEFAULT_MARGIN


@pytest.mark.parametrize(
    "half_width, margin, message",
    [(0.0, 1.0, "half_width"), (float("nan"), 1.0, "half_width"), (3.0, -1.0, "margin"),
     (3.0, float("inf"), "margin"), (3.0, float("nan"), "margin"), ("3", 1.0, "half_width"),
     (3.0, True, "margin"), (3.0, None, "margin")],
)  # fmt: skip
def test_off_track_rule_refuses_bad_settings(half_width, margin, message):
    with pytest.raises(ValueError, match=message):
        OffTrackRule(half_width, margin)


def test_env_ends_exactly_when_the_off_track_rule_says_the_car_left():
    env = RaceEnv(off_track_margin=0.5)
    rule = env.unwrapped.settings.off_track
    assert (rule.half_width, rule.margin) == (env.unwrapped.settings.half_width, 0.5)
    env.reset(seed=4)
    left = []
    for _ in range(300):
        _, _, terminated, _, info = env.step(np.array([1.0, 0.6], dtype=np.float32))
        left.append((terminated, rule.left(info["l"])))
        if terminated:
            break
    assert left[-1] == (True, True) and all(t == r for t, r in left)


@native
@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"paths": np.zeros((2, 3, 5))}, ValueError, r"paths: expected shape \(3, n, 5\)"),
        ({"paths": np.zeros((3, 3, 5), np.float32)}, TypeError, "dtype float64"),
        ({"path_lengths": np.array([0, 4, 0])}, ValueError, "from 0 to 3"),
        ({"cone_counts": np.array([-1, 0, 0])}, ValueError, "from 0 to 2"),
        ({"states": np.zeros((3, 7))}, ValueError, "states: expected shape"),
    ],
)
def test_native_batch_observation_refuses_bad_arrays(change, error, message):
    core = RaceEnv().unwrapped.settings.core
    args = {
        "paths": np.zeros((3, 3, 5)),
        "path_lengths": np.array([0, 3, 1]),
        "cones": np.zeros((3, 2, 3)),
        "cone_counts": np.array([0, 2, 1]),
        "states": np.zeros((3, 8)),
    }
    args.update(change)
    with pytest.raises(error, match=message):
        core.observations(**args)


def test_reset_clears_laps():
    env = RaceEnv()
    env.reset(seed=0)
    for _ in range(5):
        _, _, _, _, info = env.step(straight(env))
    assert info["lap_count"] == 1  # leaving the start line starts the clock
    sim = env.unwrapped.sim
    state = sim.getSimulationContext()[0]
    # Pretend a lap was driven: the bookkeeping must not survive the reset.
    sim.setSimulationContextWrap(state, state, 3, [31.2, 30.8], 100, 800)
    _, info = env.reset(seed=0)
    assert info["lap_count"] == 0 and info["lap_times"] == ()
    assert sim.getSimulationContext()[2:] == (0, [], 0, 0)


def test_reward_is_progress_and_leaving_the_track_terminates():
    env = RaceEnv(off_track_penalty=5.0, off_track_margin=0.5)
    _, info = env.reset(seed=4)
    s0 = info["s"]
    total = 0.0
    for _ in range(10):
        _, reward, terminated, _, info = env.step(straight(env))
        total += reward
        assert not terminated
    assert total == pytest.approx(info["s"] - s0, abs=1e-9)
    # Full steering lock drives the car off the track: penalised, then terminated.
    hard_left = np.array([1.0, 1.0], dtype=np.float32)
    rewards = []
    for _ in range(200):
        _, reward, terminated, truncated, info = env.step(hard_left)
        rewards.append((reward, abs(info["l"])))
        if terminated:
            break
    assert terminated and not truncated
    assert abs(info["l"]) > env.unwrapped.settings.half_width + 0.5
    penalised = [r for r, off in rewards if off > env.unwrapped.settings.half_width]
    assert penalised and all(r < -4.0 for r in penalised)


def test_reward_across_the_start_line_counts_progress_not_a_lap():
    env = RaceEnv()
    settings = env.unwrapped.settings
    length = env.unwrapped.track_length
    # Start 3 m before the end of the lap, on the centre line, driving at 10 m/s.
    pts = env.unwrapped.sim.getFullPath().points
    k = len(pts) - 2
    p = pts[k]
    _, info = env.reset(seed=2, options={"pose": (p.x, p.y, p.yaw, 10.0)})
    assert info["s"] == pytest.approx(k * settings.dS, abs=0.5)
    rewards = []
    for _ in range(15):
        _, reward, terminated, _, info = env.step(straight(env))
        rewards.append(reward)
        assert not terminated
    assert all(-0.1 < r < 1.0 for r in rewards)  # about 0.4 m per step, never -length
    assert info["s"] < 0.5 * length


@pytest.mark.parametrize("field", ["X", "phi", "vx", "vy", "r"])
@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_state_terminates_with_a_flag(field, value):
    env = RaceEnv()
    env.reset(seed=0)
    sim = env.unwrapped.sim
    state, last, *rest = sim.getSimulationContext()
    setattr(state, field, value)
    sim.setSimulationContextWrap(state, last, *rest)
    obs, reward, terminated, _, info = env.step(straight(env))
    assert terminated and info["nonfinite"]
    assert reward == -env.unwrapped.settings.off_track_penalty
    assert np.isfinite(obs).all() and env.observation_space.contains(obs)
    with pytest.raises(RuntimeError, match="reset"):
        env.step(straight(env))


def test_a_car_thrown_far_away_ends_the_episode_with_a_valid_observation():
    env = RaceEnv()
    env.reset(seed=0)
    sim = env.unwrapped.sim
    state, last, *rest = sim.getSimulationContext()
    state.X = -1e308  # finite, but the projection's distance overflows
    sim.setSimulationContextWrap(state, last, *rest)
    obs, _, terminated, _, _ = env.step(straight(env))
    assert terminated and env.observation_space.contains(obs)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"pose": (0.0, 40.0, 0.0)}, "centre line"),
        ({"pose": (0.0, float("nan"), 0.0)}, "pose"),
        ({"pose": "start"}, "pose"),
        ({"pose": (0.0, 0.0, 0.0, -1.0)}, "vx"),
        ({"track": "moon"}, "track"),
        ({"weather": "rain"}, "weather"),
    ],
)
def test_bad_reset_options(options, message):
    env = RaceEnv()
    with pytest.raises(ValueError, match=message):
        env.reset(seed=0, options=options)


def test_reset_to_another_track():
    env = RaceEnv()
    obs, info = env.reset(seed=0, options={"track": "oval"})
    assert env.unwrapped.settings.track_name == "oval"
    assert env.observation_space.contains(obs)
    env.step(straight(env))


# Reset options that are refused, for an environment made on the given track. Each is refused
# before anything changes: also the seed given with them is not taken.
REFUSED_RESETS = [
    ("circuit", {"weather": "rain"}, ValueError, "unknown reset option 'weather'"),
    ("circuit", {"track": "oval", "weather": 1}, ValueError, "weather"),
    ("circuit", {"track": "moon"}, ValueError, "track"),
    ("circuit", {"track": 42}, ValueError, "options\\['track'\\]"),
    ("circuit", {"track": ""}, ValueError, "options\\['track'\\]"),
    ("circuit", {"pose": (0.0, 40.0, 0.0)}, ValueError, "centre line"),
    # A pose on the old track that is off the new one: the new track is built, then refused.
    ("circuit", {"track": "oval", "pose": (0.0, 40.0, 0.0)}, ValueError, "centre line"),
    ("circuit", {"track": "oval", "pose": "start"}, ValueError, "pose"),
    ("circuit", [("track", "oval")], TypeError, "options must be a dict"),
]


def run_on(env, steps):
    return [env.step(straight(env)) for _ in range(steps)]


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
@pytest.mark.parametrize("first, options, error, message", REFUSED_RESETS)
def test_refused_reset_option_leaves_the_env_exactly_as_it_was(
    obs_type, first, options, error, message
):
    env, twin = RaceEnv(obs_type=obs_type, track=first), RaceEnv(obs_type=obs_type, track=first)
    for e in (env, twin):
        e.reset(seed=3)
        run_on(e, 5)
    with pytest.raises(error, match=message):
        env.reset(seed=99, options=options)
    assert env.settings.track_name == first
    # The episode goes on as if nothing was asked, and the next unseeded reset draws the same
    # noise seed: neither the simulator nor the random generator changed.
    assert same(run_on(env, 10), run_on(twin, 10))
    assert same(env.reset(), twin.reset())
    assert same(run_on(env, 10), run_on(twin, 10))


def test_dict_env_refuses_a_track_with_more_cones_and_stays_usable():
    env = RaceEnv(obs_type="dict", track="oval")
    env.reset(seed=1)
    with pytest.raises(ValueError, match="more than the 76 of the dict observation"):
        env.reset(options={"track": "circuit"})
    obs, _ = env.reset(seed=1)
    assert env.settings.track_name == "oval" and env.observation_space.contains(obs)


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
def test_track_switch_both_ways_keeps_the_spaces_and_the_numbers(obs_type):
    # circuit (144 cones) to oval (76) and back: the oval fills part of the dict observation's
    # cone rows; back on the circuit, the episode is a fresh circuit environment's, bit for bit.
    env = RaceEnv(obs_type=obs_type)
    env.reset(seed=0)
    run_on(env, 3)
    obs, _ = env.reset(seed=4, options={"track": "oval"})
    assert env.settings.track_name == "oval" and env.observation_space.contains(obs)
    for got in run_on(env, 60):
        assert env.observation_space.contains(got[0])
    if obs_type == "dict":
        assert obs["cones"].shape == (144, 3) and obs["cones_mask"][76:].sum() == 0
    back = env.reset(seed=4, options={"track": "circuit"})
    fresh = RaceEnv(obs_type=obs_type)
    assert same(back, fresh.reset(seed=4))
    assert same(run_on(env, 30), run_on(fresh, 30))


def test_dict_observation_holds_the_whole_path_and_every_seen_cone():
    env = RaceEnv(obs_type="dict")
    obs, _ = env.reset(seed=5)
    n = int(obs["path_mask"].sum())
    assert 20 <= n <= 21  # 40 m every 2 m
    assert np.all(obs["path"][n:] == 0.0)
    seen = int(obs["cones_mask"].sum())
    assert seen > 0 and np.all(np.hypot(*obs["cones"][:seen, :2].T) < 15.0)


def test_vector_observation_lists_nearest_cones_first():
    env = RaceEnv()
    obs, _ = env.reset(seed=5)
    K, C = 20, 10
    start = 3 + 2 * K
    for _side in range(2):
        block = obs[start : start + 3 * C]
        xy, mask = block[: 2 * C].reshape(C, 2), block[2 * C :]
        k = int(mask.sum())
        assert k > 0 and np.all(mask[:k] == 1) and np.all(mask[k:] == 0)
        d = np.hypot(xy[:k, 0], xy[:k, 1])
        assert np.all(np.diff(d) >= 0) and np.all(xy[k:] == 0)
        start += 3 * C
    # The first path point is the car's projection on the centre line: about where it is.
    assert math.hypot(obs[3], obs[4]) < 0.5


def test_human_mode_without_display_says_so_in_one_line(monkeypatch, capsys):
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    env = RaceEnv(render_mode="human")
    env.reset(seed=0)
    assert env.render() is None
    env.render()
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "no display" in err
    env.close()


# -- the vector environment --------------------------------------------------------------


def vector_pair(num_envs, **options):
    vec = gym.make_vec(
        "velora/Race-v0",
        num_envs=num_envs,
        vectorization_mode="vector_entry_point",
        **options,
    )
    sync = gym.make_vec("velora/Race-v0", num_envs=num_envs, vectorization_mode="sync", **options)
    return vec, sync


def steer_actions(rng, num_envs, width):
    a = rng.uniform(-0.3, 1.0, (num_envs, width)).astype(np.float32)
    a[:, 1 if width == 2 else 0] = rng.uniform(-1.0, 1.0, num_envs)  # some cars leave the track
    return a


@pytest.mark.parametrize(
    "model, obs_type", [("bicycle", "vector"), ("four_wheel", "vector"), ("bicycle", "dict")]
)
def test_vector_env_equals_sync_vector_env_bit_for_bit(model, obs_type):
    n = 3
    vec, sync = vector_pair(n, model=model, obs_type=obs_type, max_episode_steps=40)
    if importlib.util.find_spec("velora_lab._native") is not None:
        assert isinstance(vec.unwrapped.fleet, vector._BatchFleet)  # the batch is what is compared
    assert vec.metadata["autoreset_mode"] == gym.vector.AutoresetMode.NEXT_STEP
    assert vec.observation_space == sync.observation_space
    assert vec.action_space == sync.action_space
    assert same(vec.reset(seed=7), sync.reset(seed=7))
    rng = np.random.default_rng(0)
    ends = np.zeros(n, dtype=int)
    for _ in range(90):
        a = steer_actions(rng, n, vec.single_action_space.shape[0])
        got, want = vec.step(a), sync.step(a)
        assert same(got, want)
        ends += got[2] | got[3]
    assert (ends >= 2).all()  # every car ended and autoreset at least twice
    # Resets in the middle of episodes, of some cars and of all, then more steps.
    mask = np.array([True, False, True])
    assert same(
        vec.reset(seed=3, options={"reset_mask": mask}),
        sync.reset(seed=3, options={"reset_mask": mask}),
    )
    for reset in ({"seed": 11}, {}):
        assert same(vec.reset(**reset), sync.reset(**reset))
        for _ in range(15):
            a = steer_actions(rng, n, vec.single_action_space.shape[0])
            assert same(vec.step(a), sync.step(a))
    vec.close()
    sync.close()


def test_vector_env_terminates_truncates_and_autoresets():
    vec = gym.make_vec(
        "velora/Race-v0", num_envs=2, vectorization_mode="vector_entry_point", max_episode_steps=5
    )
    obs, info = vec.reset(seed=[1, 2])
    assert obs.shape == (2, 103) and info["lap_count"].tolist() == [0, 0]
    a = np.array([[0.5, 0.0], [0.5, 0.0]], dtype=np.float32)
    for _ in range(4):
        _, _, term, trunc, _ = vec.step(a)
        assert not term.any() and not trunc.any()
    _, _, term, trunc, info = vec.step(a)
    assert trunc.all() and not term.any()
    first, reward, term, trunc, info = vec.step(a)  # the autoreset step
    assert (reward == 0).all() and not term.any() and not trunc.any()
    assert info["lap_count"].tolist() == [0, 0] and info["_lap_count"].all()
    # Off the track: full lock ends the episode with terminated, not truncated.
    vec = gym.make_vec(
        "velora/Race-v0", num_envs=2, vectorization_mode="vector_entry_point", max_episode_steps=500
    )
    vec.reset(seed=3)
    lock = np.array([[1.0, 1.0], [0.3, 0.0]], dtype=np.float32)
    for _ in range(200):
        _, _, term, trunc, info = vec.step(lock)
        if term[0]:
            break
    assert term[0] and not term[1] and not trunc.any()
    vec.close()


def test_vector_env_partial_reset_and_bad_arguments():
    vec = gym.make_vec("velora/Race-v0", num_envs=3, vectorization_mode="vector_entry_point")
    obs, _ = vec.reset(seed=0)
    a = np.tile(np.array([0.5, 0.0], dtype=np.float32), (3, 1))
    moved, *_ = vec.step(a)
    again, info = vec.reset(options={"reset_mask": np.array([False, True, False])})
    assert np.array_equal(again[0], moved[0]) and np.array_equal(again[2], moved[2])
    assert info["_s"].tolist() == [False, True, False]
    with pytest.raises(ValueError, match="reset_mask"):
        vec.reset(options={"reset_mask": np.array([1, 0, 0])})
    with pytest.raises(ValueError, match="seed"):
        vec.reset(seed=[1, 2])
    with pytest.raises(ValueError, match="shape"):
        vec.step(np.zeros((2, 2), dtype=np.float32))
    with pytest.raises(ValueError, match="unknown option 'num_env'"):
        gym.make_vec("velora/Race-v0", vectorization_mode="vector_entry_point", num_env=2)
    with pytest.raises(ValueError, match="num_envs"):
        gym.make_vec("velora/Race-v0", num_envs=0, vectorization_mode="vector_entry_point")
    vec.close()


@pytest.mark.parametrize("obs_type", ["vector", "dict"])
def test_vector_env_track_switch_equals_sync_vector_env(obs_type):
    vec, sync = vector_pair(2, obs_type=obs_type, max_episode_steps=40)
    assert same(vec.reset(seed=1), sync.reset(seed=1))
    rng = np.random.default_rng(1)
    for track in ("oval", "circuit"):
        got = vec.reset(seed=5, options={"track": track})
        assert same(got, sync.reset(seed=5, options={"track": track}))
        assert vec.observation_space.contains(got[0])
        for _ in range(50):
            a = steer_actions(rng, 2, vec.single_action_space.shape[0])
            assert same(vec.step(a), sync.step(a))
    vec.close()
    sync.close()


@pytest.mark.parametrize(
    "options, error, message",
    [(o, e, m) for _, o, e, m in REFUSED_RESETS]
    + [
        ({"track": "oval", "reset_mask": np.array([True, False])}, ValueError, "reset_mask"),
        ({"reset_mask": np.array([1, 0])}, ValueError, "reset_mask"),
    ],
)
def test_vector_env_refused_reset_option_leaves_it_as_it_was(options, error, message):
    def make():
        return gym.make_vec(
            "velora/Race-v0", num_envs=2, vectorization_mode="vector_entry_point", obs_type="dict"
        )

    vec, twin = make(), make()
    a = np.tile(np.array([0.5, 0.1], dtype=np.float32), (2, 1))
    for v in (vec, twin):
        v.reset(seed=3)
        for _ in range(5):
            v.step(a)
    with pytest.raises(error, match=message):
        vec.reset(seed=[98, 99], options=options)
    assert vec.unwrapped.settings.track_name == "circuit"
    assert same([vec.step(a) for _ in range(10)], [twin.step(a) for _ in range(10)])
    assert same(vec.reset(), twin.reset())
    assert same([vec.step(a) for _ in range(10)], [twin.step(a) for _ in range(10)])
    vec.close()
    twin.close()


# -- the simulator's diagnostic lines ------------------------------------------------------


def fast_start(env):
    """The start at 200 m/s across the track: after one step the car is 8 m from its point
    on the centre line, more than max_dist_proj (5 m), so the projection searches the whole
    line and the simulator prints "dist too large: ..."."""
    x, y, phi = env.unwrapped._start[:3]
    return {"pose": (x, y, phi + math.pi / 2, 200.0)}


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_diagnostic_lines_are_counted_in_info_never_printed(model, capfd):
    env = RaceEnv(model=model)  # the four-wheel car prints "model type: four_wheel"
    _, info = env.reset(seed=0)
    _, _, _, _, step_info = env.step(straight(env))
    assert info["diagnostics"] == 0 and step_info["diagnostics"] == 0
    env.reset(seed=0, options=fast_start(env))
    _, _, _, _, info = env.step(straight(env))
    assert info["far"] and info["diagnostics"] == 1
    assert capfd.readouterr().out == ""
    # With a handler set, the lines reach it, and still not standard output.
    with lab.capture_diagnostics() as lines:
        env = RaceEnv(model=model)
        env.reset(seed=0, options=fast_start(env))
        env.step(straight(env))
    built = ["model type: four_wheel"] if model == "four_wheel" else []
    assert lines[:-1] == built and lines[-1].startswith("dist too large: ")
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("batch", [True, False], ids=["batch", "lone simulators"])
@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_vector_env_counts_each_cars_diagnostic_lines_as_sync_vector_env(
    model, batch, capfd, monkeypatch
):
    monkeypatch.setattr(vector, "_USE_BATCH", batch and vector._USE_BATCH)
    vec, sync = vector_pair(3, model=model)
    assert isinstance(vec.unwrapped.fleet, vector._BatchFleet) == vector._USE_BATCH
    assert same(vec.reset(seed=2), sync.reset(seed=2))
    a = np.tile(straight(vec.unwrapped), (3, 1))
    # Car 1 restarts fast: the next step prints one line for it alone.
    mask = np.array([False, True, False])
    options = dict(fast_start(vec), reset_mask=mask)
    assert same(vec.reset(options=options), sync.reset(options=options))
    got = vec.step(a)
    assert same(got, sync.step(a))
    assert got[4]["diagnostics"].tolist() == [0, 1, 0] and got[4]["far"].tolist() == [0, 1, 0]
    # Every car fast, through the batch's own reset.
    options = fast_start(vec)
    assert same(vec.reset(options=options), sync.reset(options=options))
    got = vec.step(a)
    assert same(got, sync.step(a)) and got[4]["diagnostics"].tolist() == [1, 1, 1]
    vec.close()
    sync.close()
    assert capfd.readouterr().out == ""


def test_envs_on_several_threads_leave_the_handler_as_it_was(capfd):
    # Blocks of different threads finish in any order; the handler in place before is back
    # after the last, and no line reached standard output meanwhile.
    envs = [RaceEnv(model="four_wheel") for _ in range(4)]

    def drive(env):
        for _ in range(40):
            env.reset(seed=1, options=fast_start(env))
            env.step(straight(env))

    threads = [threading.Thread(target=drive, args=(e,)) for e in envs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert lab.set_diagnostic_handler(None) is None
    assert capfd.readouterr().out == ""
    # Alone again, each step counts its own line.
    envs[0].reset(seed=1, options=fast_start(envs[0]))
    assert envs[0].step(straight(envs[0]))[4]["diagnostics"] == 1
