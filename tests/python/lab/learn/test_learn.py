"""The trainer (evolution strategies on velora/Race-v0), its policies and `velora learn`."""

import os
import re

import pytest

pytest.importorskip("velora")
pytest.importorskip("gymnasium")

import numpy as np  # noqa: E402

from support import run_velora  # noqa: E402
from velora_lab import _native  # noqa: E402
from velora_lab.envs._core import EnvSettings  # noqa: E402
from velora_lab.envs.race import World, reset_sim  # noqa: E402
from velora_lab.learn import (  # noqa: E402
    Policy,
    PolicyController,
    PolicyError,
    Trainer,
    bundled_policy_path,
    load_policy,
    policy,
    save_policy,
    train,
)


@pytest.fixture(scope="module")
def trained():
    """A short training with a fixed seed: 5 pairs, one start of 100 steps, 10 generations."""
    trainer = Trainer(population=5, steps=100, starts=1, lap_steps=50, seed=3, threads=1)
    gens = train(trainer, generations=10)
    trainer.close()
    return trainer, gens


def test_return_improves_over_the_first_generations(trained):
    _, gens = trained
    # The policy's own return from the grid (50 steps): the untrained car stands still, ten
    # generations later it drives off, better from one generation to the next on the whole.
    curve = [g.theta_return for g in gens]
    assert abs(curve[0]) < 0.5, curve
    assert np.mean(curve[-3:]) > 8.0 and curve[-1] > 10.0, curve
    assert sum(b > a for a, b in zip(curve, curve[1:])) >= 7, curve


def test_training_repeats_bit_for_bit(trained):
    trainer, gens = trained
    # The same seed gives the same policy, on any number of threads.
    again = Trainer(population=5, steps=100, starts=1, lap_steps=50, seed=3, threads=2)
    train(again, generations=3)
    again.close()
    short = Trainer(population=5, steps=100, starts=1, lap_steps=50, seed=3, threads=1)
    train(short, generations=3)
    short.close()
    assert np.array_equal(again.policy.params, short.policy.params)


def test_training_keeps_the_best_policy_measured(trained):
    # The policy a run saves: the measured one with the most clean laps, then the best
    # return from the grid; driving it again from the grid measures the same.
    trainer, gens = trained
    scores = [(g.laps, g.theta_return) for g in gens]
    assert trainer.best_score == max(scores)
    assert trainer.best_generation == scores.index(max(scores))
    assert trainer.best is not None
    ret, laps = trainer.laps(trainer.best.params)
    assert (laps, ret) == trainer.best_score


def test_policy_without_the_direct_path_still_loads(trained, tmp_path):
    # A file of the first layout (format 1) holds the hidden layer's network alone.
    trainer, _ = trained
    p = trainer.policy
    d, h, a = p.obs_size, p.hidden, p.act_size
    old = Policy(p.params[: d * h + h + h * a + a], dict(p.meta, format=1))
    path = str(tmp_path / "old.npz")
    save_policy(old, path)
    loaded = load_policy(path)
    x = np.random.default_rng(1).uniform(-1, 1, (8, d)) * p.obs_high
    w1 = p.params[: d * h].reshape(d, h)
    b1 = p.params[d * h : d * h + h]
    w2 = p.params[d * h + h : d * h + h + h * a].reshape(h, a)
    b2 = p.params[d * h + h + h * a : d * h + h + h * a + a]
    expected = np.tanh(np.tanh((x * p.scale) @ w1 + b1) @ w2 + b2)
    assert loaded.meta["format"] == 1
    np.testing.assert_allclose(loaded.act(x), expected, rtol=0, atol=1e-12)


def test_saved_policy_acts_identically(trained, tmp_path):
    trainer, _ = trained
    path = str(tmp_path / "p.npz")
    save_policy(trainer.policy, path)
    loaded = load_policy(path)
    obs = np.random.default_rng(0).uniform(-1, 1, (64, trainer.policy.obs_size))
    obs *= trainer.policy.obs_high
    assert np.array_equal(loaded.act(obs), trainer.policy.act(obs))
    assert np.array_equal(loaded.params, trainer.policy.params)
    for key in ("seed", "track", "model_type", "path_points", "path_spacing", "version"):
        assert loaded.meta[key] == trainer.policy.meta[key]
    assert not os.path.exists(path + ".part")


@pytest.mark.parametrize(
    "content, words",
    [
        (b"not a zip", "cannot read the policy"),
        (None, "is not a velora policy"),
    ],
)
def test_bad_policy_file_is_one_line(tmp_path, content, words):
    path = tmp_path / "bad.npz"
    if content is None:
        np.savez(str(path), params=np.zeros(3))
    else:
        path.write_bytes(content)
    with pytest.raises(PolicyError, match=words) as e:
        load_policy(str(path))
    assert "\n" not in str(e.value)


@pytest.mark.parametrize("seed", [1, 8])
def test_controller_sees_the_env_observation(seed):
    # Twin simulators with the same noise seed: the env's arrays on one, the observer's
    # records (what a controller gets) on the other.
    settings = EnvSettings()
    p = load_policy(bundled_policy_path())
    controller = PolicyController(p)
    a, b = World(settings), World(settings)
    reset_sim(a.sim, a.start, seed)
    reset_sim(b.sim, b.start, seed)
    for _ in range(30):
        path, cones, observed, _far = _native.observe(a.sim)
        expected = settings.observation_one(path, cones, observed)
        rp, rc, rs, _rf = b.sim.getObserver()
        seen = controller.observation(
            _native.to_numpy(rp), _native.to_numpy(rc), _native.to_numpy(rs)
        )
        assert np.array_equal(seen[0], expected)
        action = p.act(expected[None])[0]
        for sim in (a.sim, b.sim):
            settings.core.drive(sim, action)


@pytest.mark.parametrize(
    "ds, metres", [(2.0, 40.0), (0.08, 90.0), (0.5, 40.0), (3.0, 40.0), (2.0, 10.0), (0.08, 0.0)]
)
def test_rows_every_path_spacing_metres_whatever_ds(ds, metres):
    # The environment's rows (2 m apart) from any dS; past the end of a short path the last
    # row, as the environment's core samples it.
    controller = PolicyController(load_policy(bundled_policy_path()))
    n = int(round(metres / ds)) + 1
    path = np.zeros((n, 5))
    path[:, 0] = np.arange(n) * ds
    expected = np.minimum(np.rint(np.arange(20) * 2.0 / ds).astype(int), n - 1)
    assert list(controller.rows(path)) == list(expected)


def test_policy_of_another_model_is_refused():
    with pytest.raises(PolicyError, match="drives the bicycle model, not four_wheel"):
        policy({"ModelType": "four_wheel"}, 0.04)


def test_velora_learn_trains_saves_and_draws(tmp_path):
    out = tmp_path / "p.npz"
    proc = run_velora(
        [
            "learn",
            "--generations",
            "2",
            "--population",
            "2",
            "--steps",
            "20",
            "--threads",
            "1",
            "--seed",
            "4",
            "--output",
            str(out),
        ],
        tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    p = load_policy(str(out))
    assert isinstance(p, Policy) and p.meta["seed"] == 4
    with np.load(str(out)) as z:
        assert z["curve"].shape == (2, 5)
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "args, words",
    [
        (["--minutes", "-1"], "--minutes: must be a positive number"),
        (["--minutes", "nan"], "--minutes: must be a positive number"),
        (["--population", "0"], "--population: must be at least 1"),
        (["--output", "nowhere/p.npz"], "no directory"),
        (["--output", "."], "is a directory"),
        (["--output", "/proc/p.npz"], "is not writable"),
        (["--track", "nowhere"], "track: unknown track 'nowhere'"),
    ],
)
def test_velora_learn_refuses_bad_input_in_one_line(tmp_path, args, words):
    proc = run_velora(["learn", "--generations", "1"] + args, tmp_path, timeout=60)
    assert proc.returncode == 2
    assert proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velora learn: error: ") and words in lines[0]
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("with_path", [False, True])
def test_drive_with_the_learned_policy(tmp_path, with_path):
    args = [
        "drive",
        "--controller",
        "velora_lab.learn:policy",
        "--laps",
        "1",
        "--max-time",
        "4",
        "--no-plot",
        "--seed",
        "2",
    ]
    if with_path:
        args += ["--controller-param", "path=%s" % bundled_policy_path()]
    proc = run_velora(args, tmp_path)
    assert proc.returncode in (0, 1), proc.stderr
    assert "Traceback" not in proc.stderr
    assert "velora_lab.learn:policy" in proc.stdout + proc.stderr


@pytest.mark.parametrize("seed", [1, 7])
def test_bundled_policy_drives_a_clean_lap_of_the_circuit(tmp_path, seed):
    # Through the command line, as a user drives it: from the grid, with the sensor's noise,
    # a whole timed lap without ever being beyond half the track's width.
    proc = run_velora(
        ["drive", "--controller", "velora_lab.learn:policy", "--laps", "1", "--no-plot"]
        + ["--seed", str(seed)],
        tmp_path,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"^lap 1: \d+\.\d+ s$", proc.stdout, re.M), proc.stdout
    far = re.search(
        r"largest distance from the centre line: ([\d.]+) m \(half the track width: ([\d.]+) m",
        proc.stdout,
    )
    assert far and float(far.group(1)) <= float(far.group(2)), proc.stdout


def test_drive_with_a_missing_policy_is_one_line(tmp_path):
    proc = run_velora(
        [
            "drive",
            "--controller",
            "velora_lab.learn:policy",
            "--controller-param",
            "path=missing.npz",
            "--laps",
            "1",
            "--no-plot",
        ],
        tmp_path,
    )
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and "missing.npz" in lines[0]
