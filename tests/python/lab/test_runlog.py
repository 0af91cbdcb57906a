"""Runs out and back: a logged run replays bit for bit, tampering is caught at its step, an
interrupted run keeps what was driven, and a log is never unpickled."""

import json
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


def _member(z, name, header, data=b""):
    """A .npy member of the open zip ``z`` with the given header and (short) data."""
    import io

    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, header)
    z.writestr(name + ".npy", buf.getvalue() + data)


def _declaring(path, good, key, shape, descr="<f8"):
    """The good log with ``key`` replaced by a member whose header declares ``shape``: a few
    bytes that would expand to far more."""
    import zipfile

    with zipfile.ZipFile(good) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            if info.filename != key + ".npy":
                z.writestr(info, src.read(info))
        _member(z, key, {"descr": descr, "fortran_order": False, "shape": shape}, b"\0" * 64)


def _inflated(path, good):
    """A member whose zip entry holds 200 MB of zeros (a few hundred kB compressed) behind a
    header of the log's own shape."""
    import zipfile

    with zipfile.ZipFile(good) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        n = _steps(good)
        for info in src.infolist():
            if info.filename != "s.npy":
                z.writestr(info, src.read(info))
        _member(
            z, "s", {"descr": "<f8", "fortran_order": False, "shape": (n,)}, b"\0" * 200_000_000
        )


def _steps(good):
    return len(load_log(good).time)


def _arrays(good):
    with np.load(good, allow_pickle=False) as z:
        return {k: z[k] for k in z.files}


def _zero_steps(path, good):
    arrays = _arrays(good)
    for k in ARRAY_SHAPES:
        arrays[k] = arrays[k][:0]
    np.savez(path, **arrays)


def _nan_time(path, good):
    arrays = _arrays(good)
    arrays["time"] = arrays["time"].copy()
    arrays["time"][5] = np.nan
    np.savez(path, **arrays)


def _parquet_meta(path, good, meta):
    pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    log = load_log(good)
    save_log(path, {k: getattr(log, k) for k in ARRAY_SHAPES}, log.meta)
    table = pq.read_table(path)
    pq.write_table(table.replace_schema_metadata({"velora": meta}), path)


def _parquet_text_times(path, good):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    log = load_log(good)
    save_log(path, {k: getattr(log, k) for k in ARRAY_SHAPES}, log.meta)
    table = pq.read_table(path)
    i = table.column_names.index("time")
    table = table.set_column(i, "time", pa.array(["soon"] * table.num_rows))
    pq.write_table(table.replace_schema_metadata({"velora": json.dumps(log.meta)}), path)


def _parquet_null_times(path, good):
    pa = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    log = load_log(good)
    save_log(path, {k: getattr(log, k) for k in ARRAY_SHAPES}, log.meta)
    table = pq.read_table(path)
    times = table.column("time").to_pylist()
    times[3:6] = [None] * 3
    i = table.column_names.index("time")
    table = table.set_column(i, "time", pa.array(times, pa.float64()))
    pq.write_table(table.replace_schema_metadata({"velora": json.dumps(log.meta)}), path)


# (make the file at the path, the file's name, what the one line says)
HOSTILE_LOGS = [
    (lambda p, g: _edited(p, g, time=np.array(1.5)), "bad.npz", "time has shape ()"),
    (_nan_time, "bad.npz", "time of step 5 is not a finite number"),
    (_zero_steps, "bad.npz", "the log holds no steps"),
    (lambda p, g: _edited(p, g, time=np.array(["x"] * _steps(g))), "bad.npz", "time holds text"),
    (lambda p, g: _edited(p, g, lap_count=np.zeros(_steps(g), bool)), "bad.npz", "true/false"),
    (_garbage, "bad.npz", "not a .npz archive"),
    (_pickled, "bad.npz", "holds Python objects"),
    (lambda p, g: os.mkdir(p), "bad.npz", "is a directory, not a run log"),
    (lambda p, g: os.mkfifo(p), "bad.npz", "not a regular file"),
    (lambda p, g: _declaring(p, g, "time", (400_000_000,)), "bad.npz", "declares 400000000 steps"),
    (lambda p, g: _declaring(p, g, "state", (400_000_000, 8)), "bad.npz", "too large for a log"),
    (lambda p, g: _declaring(p, g, "meta_config_track", (), "<U100000000"), "bad.npz", "too large"),
    (_inflated, "bad.npz", "more than its shape (50,) needs"),
    (lambda p, g: _parquet_meta(p, g, "[1, 2]"), "bad.parquet", "metadata is a JSON list"),
    (lambda p, g: _parquet_meta(p, g, "{"), "bad.parquet", "metadata is not JSON"),
    (_parquet_null_times, "bad.parquet", "time holds 3 null values"),
    (_parquet_text_times, "bad.parquet", "time holds string values, not numbers"),
]


@pytest.mark.parametrize("make, name, message", HOSTILE_LOGS)
def test_hostile_logs_are_refused_in_one_line(tmp_path, short_log, make, name, message):
    path = str(tmp_path / name)
    make(path, short_log)
    with pytest.raises(LogError) as e:
        load_log(path)
    text = str(e.value)
    assert text.startswith(path + ": ") and message in text, text
    assert "allow_pickle" not in text and "\n" not in text
    # Each command says the same in one line, at once (a FIFO is not waited on).
    for cmd in (["replay"], ["plot"]):
        p = run_velora(cmd + [path], tmp_path, timeout=60)
        assert p.returncode == 2, p.stderr
        assert p.stderr.splitlines() == ["velora %s: error: %s" % (cmd[0], text)]


def _with_config(path, good, which, **changes):
    """The good log with keys of one logged configuration file changed (None removes)."""
    arrays = _arrays(good)
    data = json.loads(str(arrays["meta_config_" + which]))
    data.update(changes)
    arrays["meta_config_" + which] = np.array(json.dumps(data))
    np.savez(path, **arrays)


@pytest.mark.parametrize(
    "which, key, value, message",
    [
        ("simulation", "Ts", 0, "Ts = 0 is outside"),
        ("simulation", "Ts", -1, "Ts = -1 is outside"),
        ("simulation", "Ts", 1e9, "Ts = 1000000000.0 is outside"),
        ("simulation", "Ts", 0.051, "Ts = 0.051 is not a whole number"),
        ("model", "m", 0, "m = 0 must be positive"),
        ("model", "Iz", 0, "Iz = 0 must be positive"),
        ("model", "lf", 1e308, "lf = 1e+308 is out of range"),
        ("model", "ModelType", "tricycle", "ModelType"),
        ("sensor", "noise_x", "loud", "noise_x"),
    ],
)
def test_replay_refuses_what_velora_check_refuses(tmp_path, short_log, which, key, value, message):
    path = str(tmp_path / "edited.npz")
    _with_config(path, short_log, which, **{key: value})
    p = run_velora(["replay", path], tmp_path)
    assert p.returncode == 2, p.stdout + p.stderr
    assert p.stderr.splitlines() == [
        "velora replay: error: %s: %s file in the log: %s"
        % (path, which, p.stderr.split(" file in the log: ", 1)[1].rstrip("\n"))
    ]
    assert message in p.stderr and p.stderr.rstrip().endswith("; not replayed")
    assert "nan" not in p.stderr.lower() and p.stdout == ""


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(X=[float("nan")] * 3), "the logged track's X[0] is not a finite number"),
        (
            dict(X=list(range(200_000)), Y=[0.0] * 200_000),
            "the logged track's X has 200000 points, more than the 10000 a logged track may have",
        ),
        (dict(X_Red=[10**400]), "the logged track's X_Red[0] is not a finite number"),
        (dict(Y=[0.0, 1.0]), "the logged track's X and Y differ in length"),
        (dict(X_i="edge"), "the logged track's X_i is not an array of numbers"),
    ],
)
def test_unusable_logged_tracks_are_refused_in_one_line(tmp_path, short_log, change, message):
    path = str(tmp_path / "edited.npz")
    _with_config(path, short_log, "track", **change)
    for cmd in (["plot", path], ["replay", path, "--plot"]):
        p = run_velora(cmd, tmp_path, timeout=60)
        assert p.returncode == 2, p.stderr
        assert p.stderr.splitlines() == ["velora %s: error: %s: %s" % (cmd[0], path, message)]
    assert not (tmp_path / "edited.png").exists()


def test_parquet_without_pyarrow_names_the_extra(tmp_path, short_log):
    # A pyarrow that cannot be imported stands for one that is not installed.
    hidden = tmp_path / "hidden"
    (hidden / "pyarrow").mkdir(parents=True)
    (hidden / "pyarrow" / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(hidden)] + [p for p in sys.path if p])
    extra = "needs pyarrow, which is not installed: pip install 'velora-sim[parquet]' (or use .npz)"
    p = run_velora(["drive", "--laps", "1", "--log", "run.parquet", "--no-plot"], tmp_path, env=env)
    assert p.returncode == 2 and p.stdout == ""
    assert p.stderr.splitlines() == ["velora drive: error: writing a .parquet log " + extra]
    (tmp_path / "run.parquet").write_bytes(b"PAR1")
    p = run_velora(["replay", "run.parquet"], tmp_path, env=env)
    assert p.returncode == 2
    assert p.stderr.splitlines() == ["velora replay: error: reading a .parquet log " + extra]


@pytest.mark.parametrize(
    "umask, existing, mode",
    [(0o022, None, 0o644), (0o027, None, 0o640), (0o022, 0o600, 0o600), (0o077, 0o664, 0o664)],
)
def test_logs_get_the_mode_of_any_output_file(tmp_path, short_log, umask, existing, mode):
    # A new log gets 0666 less the umask, as open() would give it; a log written over an
    # existing file keeps that file's mode.
    path = str(tmp_path / "again.npz")
    if existing is not None:
        with open(path, "wb"):
            pass
        os.chmod(path, existing)
    log = load_log(short_log)
    previous = os.umask(umask)
    try:
        save_log(path, {k: getattr(log, k) for k in ARRAY_SHAPES}, log.meta)
    finally:
        os.umask(previous)
    assert os.stat(path).st_mode & 0o777 == mode
    assert load_log(path).steps == log.steps


def test_a_log_from_before_the_controller_choice_replays_as_before(tmp_path, short_log):
    # Written without the controller's name, as logs were: the logged inputs replay.
    assert "controller" not in load_log(short_log).meta
    p = run_velora(["replay", short_log], tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "%s: 50 steps replayed, every true state identical\n" % short_log
    assert p.stderr == "" and os.listdir(str(tmp_path)) == []
