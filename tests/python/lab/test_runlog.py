"""Runs out and back: a logged run replays bit for bit, tampering is caught at its step, an
interrupted run keeps what was driven, and a log is never unpickled."""

import os
import signal
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("velora")

from support import run_velora  # noqa: E402
from velora_lab.runlog import ARRAY_SHAPES, LogError, load_log, replay, save_log  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


def _velora(args, cwd, **kw):
    return run_velora(args, cwd, timeout=600, **kw)


@pytest.fixture(scope="module", params=["bicycle", "four_wheel"])
def logged(request, tmp_path_factory):
    """One short logged run per model: (directory, log path)."""
    d = tmp_path_factory.mktemp(request.param)
    p = _velora(
        ["drive", "--track", "oval", "--model", request.param, "--laps", "1", "--seed", "9"]
        + ["--log", "run.npz", "--no-plot"],
        d,
    )
    assert p.returncode == 0, p.stderr
    assert "log: run.npz" in p.stdout
    return d, str(d / "run.npz")


def test_log_holds_the_run(logged):
    _, path = logged
    log = load_log(path)
    n = log.steps
    assert n > 100
    assert log.state.shape == (n, 8) and log.observed.shape == (n, 8)
    assert log.input.shape == (n, 6) and log.tire_forces.shape == (n, 12)
    assert np.all(np.diff(log.time) > 0)
    assert log.lap_count[-1] >= 2 and len(log.lap_times) == 1
    assert log.meta["seed"] == 9 and log.meta["completed"]
    assert '"ModelType"' in log.config_text("model") and '"X_Red"' in log.config_text("track")
    # The observation is noisy, the true state is not: they differ, but little.
    assert 0 < np.abs(log.observed[:, 0] - log.state[:, 0]).max() < 1.0
    # The forces of the model's own tyres are filled in.
    used = slice(0, 4) if log.model_type() == "bicycle" else slice(4, 12)
    assert np.abs(log.tire_forces[:, used]).max() > 10.0


def test_replay_is_bit_identical(logged):
    d, path = logged
    p = _velora(["replay", "run.npz", "-o", "replay.png"], d)
    assert p.returncode == 0, p.stderr
    assert "every true state identical" in p.stdout
    assert (d / "replay.png").read_bytes()[:8] == PNG


def test_parquet_log_holds_the_same_run_and_replays(logged):
    pytest.importorskip("pyarrow", reason="Parquet logs need pyarrow")
    d, path = logged
    log = load_log(path)
    arrays = {k: getattr(log, k) for k in ARRAY_SHAPES}
    save_log(str(d / "run.parquet"), arrays, log.meta)
    again = load_log(str(d / "run.parquet"))
    for k, a in arrays.items():
        b = getattr(again, k)
        assert b.dtype == a.dtype and np.array_equal(b.view(np.uint8), a.view(np.uint8)), k
    assert again.meta == log.meta
    p = _velora(["replay", "run.parquet", "--no-plot"], d)
    assert p.returncode == 0, p.stderr
    assert "every true state identical" in p.stdout


def _tampered(path, tmp_path, key, step, column, delta):
    with np.load(path, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files}
    arrays[key] = arrays[key].copy()
    if delta == "bit":
        arrays[key].view(np.int64)[step, column] ^= 1  # the last bit of the mantissa
    else:
        arrays[key][step, column] += delta
    out = str(tmp_path / "tampered.npz")
    np.savez(out, **arrays)
    return out


@pytest.mark.parametrize(
    "key, step, column, delta, field",
    [
        ("state", 123, 0, "bit", "X"),  # a logged state off by one bit
        ("state", 40, 7, "bit", "l"),
        ("input", 77, 1, 1e-3, None),  # a steering input changed: the next state differs
        ("input", 0, "drive", 0.5, None),  # the drive of the first step
    ],
)
def test_tampered_log_is_caught_at_its_step(logged, tmp_path, key, step, column, delta, field):
    _, path = logged
    if column == "drive":
        # D drives the single-track model; the four-wheel model takes wheel forces in N.
        four = load_log(path).model_type() == "four_wheel"
        column, delta = (2, 200.0 * delta) if four else (0, delta)
    bad = _tampered(path, tmp_path, key, step, column, delta)
    mismatch, _ = replay(load_log(bad))
    assert mismatch is not None and mismatch.step == step
    if field:
        assert mismatch.field == field
    p = _velora(["replay", bad, "--no-plot"], tmp_path)
    assert p.returncode == 1
    assert p.stderr.startswith("velora replay: error: step %d (t = " % step)
    assert len(p.stderr.splitlines()) == 1


def test_plot_redraws_a_log(logged, tmp_path):
    _, path = logged
    p = _velora(["plot", path, "-o", "again.png"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert (tmp_path / "again.png").read_bytes()[:8] == PNG


def _garbage(path, good):
    with open(path, "wb") as f:
        f.write(b"not a zip")


@pytest.fixture(scope="module")
def short_log(tmp_path_factory):
    """A log of two seconds on the oval, written in-process."""
    import velora

    from velora_lab import RunConfig, drive
    from velora_lab.runlog import make_meta, save_log

    cfg = RunConfig("oval")
    res = drive(velora, cfg, laps=1, seed=2, max_sim_time=2.0)
    path = str(tmp_path_factory.mktemp("short") / "short.npz")
    save_log(path, res.log.arrays(), make_meta(cfg, 2, [], 1, False, False, False))
    return path


def _edited(path, good, **changes):
    with np.load(good, allow_pickle=False) as z:
        arrays = {k: z[k] for k in z.files}
    arrays.update(changes)
    np.savez(path, **arrays)


def _pickled(path, good):
    np.savez(path, time=np.array([object()], dtype=object))


@pytest.mark.parametrize(
    "make, message",
    [
        (_garbage, "not a readable run log"),
        (_pickled, "not a readable run log"),  # object arrays need pickle: refused
        (lambda p, g: np.savez(p, time=np.zeros(3)), "not a velora run log"),
        (lambda p, g: _edited(p, g, meta_seed=np.array("x")), "seed is 'x', not a int"),
        (lambda p, g: _edited(p, g, meta_seed=np.array(-1)), "seed -1 is out of range"),
        (lambda p, g: _edited(p, g, state=np.zeros((3, 8))), "state has shape (3, 8)"),
    ],
)
def test_bad_logs_are_refused_in_one_line(tmp_path, make, message, short_log):
    path = str(tmp_path / "bad.npz")
    make(path, short_log)
    with pytest.raises(LogError) as e:
        load_log(path)
    assert message in str(e.value)
    for cmd in ("replay", "plot"):
        p = _velora([cmd, path], tmp_path)
        assert p.returncode == 2
        assert len(p.stderr.splitlines()) == 1 and message in p.stderr
    assert not (tmp_path / "bad.png").exists()


def test_log_options_are_checked_before_the_run(tmp_path):
    for log, message in (("run.txt", "a log is a .npz file"), ("no/run.npz", "does not exist")):
        p = _velora(["drive", "--laps", "1", "--log", log, "--no-plot"], tmp_path)
        assert p.returncode == 2
        assert message in p.stderr and p.stdout == ""


def test_ctrl_c_keeps_log_summary_and_picture(tmp_path):
    proc = subprocess.Popen(
        # Laps enough that the run is still going when the first progress line comes, after
        # two seconds, on any machine.
        [sys.executable, "-m", "velora_lab", "drive", "--laps", "500", "--seed", "4"]
        + ["--log", "run.npz", "--output", "run.png"],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    try:
        # Interrupt once the run is under way: the first progress line says so.
        line = proc.stderr.readline()
        assert "simulated" in line, line
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert "interrupted after" in err and "Traceback" not in err
    assert "log: run.npz" in out and "picture: run.png" in out
    log = load_log(str(tmp_path / "run.npz"))
    assert log.meta["interrupted"] and not log.meta["completed"]
    assert log.steps > 10
    assert replay(log)[0] is None
    assert (tmp_path / "run.png").read_bytes()[:8] == PNG
    assert sorted(os.listdir(str(tmp_path))) == ["run.npz", "run.png"]
