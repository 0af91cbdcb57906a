"""Sweeps on the local process pool: the sweep file's checks, the rows, resume, faults."""

import csv
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import velora
from sweep_support import SMALL, comparable, read, write_sweep

from velora_lab.cli import main
from velora_lab.sweep import SweepError, load_sweep, run_sweep
from velora_lab.sweep.episode import Payload, Worker
from velora_lab.sweep.results import ParquetResults, _write_parquet, episode_key, read_rows
from velora_lab.sweep.runner import MAX_CHUNK, split_chunks

CONTROLLERS = "sweep_support"


def keys(rows, sweep):
    return [tuple(r[c] for c in sweep.combo_columns) + (r["seed"],) for r in rows]


BAD_FILES = [
    ({"tracks": ["oval"], "models": ["bicycle"], "trakcs": 1}, "sweep.json", "trakcs is not a key"),
    ({"models": ["bicycle"]}, "sweep.json", "tracks is missing"),
    ({"tracks": [], "models": ["bicycle"]}, "sweep.json", "tracks is empty"),
    ({"tracks": ["nowhere"], "models": ["bicycle"]}, "sweep.json", "tracks entry 'nowhere'"),
    (
        {"tracks": ["oval"], "models": ["bicycle", "bicycle"]},
        "sweep.json",
        "models names an entry twice",
    ),
    ({"tracks": ["oval"], "models": ["bicycle"], "seeds": 0}, "sweep.json", "seeds as a count"),
    ({"tracks": ["oval"], "models": ["bicycle"], "seeds": []}, "sweep.json", "seeds is empty"),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "seeds": [5, 2**31 - 1]},
        "sweep.json",
        "seeds entry 2147483647 is outside 1 .. 2147483646",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "seeds": [1, 1]},
        "sweep.json",
        "seeds names a seed twice",
    ),
    ({"tracks": ["oval"], "models": ["bicycle"], "laps": 0}, "sweep.json", "laps must be"),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "time_limit": -1},
        "sweep.json",
        "time_limit must be positive",
    ),
    (
        '{"tracks": ["oval"], "models": ["bicycle"], "time_limit": 1e999}',
        "sweep.json",
        "time_limit must be finite",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"wheels": {"m": [1]}}},
        "sweep.json",
        "grid.wheels is not a group",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"car": {"mass": [1]}}},
        "sweep.json",
        "grid.car.mass is not a car key",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"tyre": {"m": [1]}}},
        "sweep.json",
        "grid.tyre.m is not a tyre key",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"driver": {"speed": [1]}}},
        "sweep.json",
        "grid.driver.speed is not a parameter",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"driver": {"kp": []}}},
        "sweep.json",
        "grid.driver.kp is an empty list",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"driver": {"kp": 2.0}}},
        "sweep.json",
        "grid.driver.kp must be a list",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"driver": {"kp": [True]}}},
        "sweep.json",
        "grid.driver.kp must be a number",
    ),
    (
        '{"tracks": ["oval"], "models": ["bicycle"], "grid": {"sensor": {"noise_x": [1e999]}}}',
        "sweep.json",
        "grid.sensor.noise_x must be finite",
    ),
    (
        "tracks = ['oval']\nmodels = ['bicycle']\n[grid]\ndriver.kp = [1.0, nan]\n",
        "sweep.toml",
        "grid.driver.kp must be finite",
    ),
    ('{"tracks": ["oval"], "models": ["bicycle"], "seeds": NaN}', "sweep.json", "not valid JSON"),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "combinations": []},
        "sweep.json",
        "combinations is an empty list",
    ),
    (
        {
            "tracks": ["oval", "circuit"],
            "models": ["bicycle"],
            "seeds": 100000,
            "grid": {"car": {k: [100.0 + v for v in range(10)] for k in ("m", "Iz", "lf", "lr")}},
        },
        "sweep.json",
        "grid asks for 2000000000 episodes with the seeds, tracks and models; at most 1000000",
    ),
    (
        {
            "tracks": ["oval"],
            "models": ["bicycle"],
            "seeds": 100000,
            "combinations": [{"car": {"m": 190.0 + v}} for v in range(11)],
        },
        "sweep.json",
        "combinations ask for 1100000 episodes with the grid, seeds, tracks and models; at most",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "combinations": [{"car": {"Cm9": 1}}]},
        "sweep.json",
        "combinations[0].car.Cm9 is not a car key",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "grid": {"car": {"m": [200, -5]}}},
        "sweep.json",
        "car.m = -5 gives an unusable model: m = -5 must be positive",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "controller": {"callable": "no_such_module:f"}},
        "sweep.json",
        "controller.callable cannot import",
    ),
    (
        {"tracks": ["oval"], "models": ["bicycle"], "controller": {"callable": "os.path"}},
        "sweep.json",
        "module:callable",
    ),
    (
        {
            "tracks": ["oval"],
            "models": ["bicycle"],
            "controller": {"callable": CONTROLLERS + ":faulty", "params": {"die": 1}},
        },
        "sweep.json",
        "controller.params.die is not a parameter",
    ),
    ("tracks = ['oval'\n", "sweep.toml", "not valid TOML"),
    ("{}", "sweep.yaml", "must end in .toml or .json"),
    ("[1, 2]", "sweep.json", "does not hold a table"),
]


@pytest.mark.parametrize("content, name, message", BAD_FILES)
def test_bad_sweep_files_fail_in_one_line_naming_the_key(tmp_path, content, name, message):
    path = write_sweep(tmp_path, content, name)
    with pytest.raises(SweepError) as e:
        load_sweep(path)
    text = str(e.value)
    assert message in text
    assert "\n" not in text


def test_bad_sweep_file_on_the_command_line_runs_nothing(tmp_path, capsys):
    path = write_sweep(
        tmp_path, {"tracks": ["oval"], "models": ["bicycle"], "grid": {"car": {"m": []}}}
    )
    out = tmp_path / "r.csv"
    assert main(["sweep", path, "--output", str(out)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "grid.car.m is an empty list" in err
    assert not out.exists()


def test_grid_and_combinations_expand_in_order(tmp_path):
    path = write_sweep(
        tmp_path,
        "tracks = ['oval']\nmodels = ['bicycle']\nseeds = [7, 3]\n"
        "[grid]\ndriver.kp = [1.5, 2]\ncar.m = [190.0]\n"
        "[[combinations]]\ntyre.Df = -1.4\n"
        "[[combinations]]\ndriver.kp = 1.5\ncar.m = 190.0\n",  # repeats a grid point
        "sweep.toml",
    )
    sweep = load_sweep(path)
    assert sweep.combo_columns == ["track", "model", "driver.kp", "car.m", "tyre.Df"]
    assert [(ep.combo, ep.seed) for ep in sweep.episodes] == [
        (("oval", "bicycle", "1.5", "190.0", ""), 7),
        (("oval", "bicycle", "1.5", "190.0", ""), 3),
        (("oval", "bicycle", "2", "190.0", ""), 7),
        (("oval", "bicycle", "2", "190.0", ""), 3),
        (("oval", "bicycle", "", "", "-1.4"), 7),
        (("oval", "bicycle", "", "", "-1.4"), 3),
    ]
    # Driver settings do not change the Simulator: two configurations, not three.
    assert len(sweep.configs) == 2
    assert sweep.configs[1].model["Df"] == -1.4 and sweep.configs[0].model["m"] == 190.0


def test_reset_simulator_runs_as_a_fresh_one_bit_for_bit(tmp_path):
    path = write_sweep(tmp_path, dict(SMALL, tracks=["oval"], seeds=[5, 11], time_limit=12.0))
    sweep = load_sweep(path)
    payload = Payload("t", sweep.configs, sweep.controller, sweep.laps, sweep.time_limit)
    a, b, c = sweep.episodes[0], sweep.episodes[1], sweep.episodes[2]
    reused = Worker(payload)
    for ep in (a, b, c):  # another seed and another configuration in between
        reused.run(ep)
    again = reused.run(a)
    fresh = Worker(payload).run(a)
    assert reused.builds == 2
    for r in (again, fresh):
        r.pop("cpu_time")
    assert again == fresh
    assert again["max_abs_l"] > 0.0 and again["sim_time"] > 0.0


def test_reset_replays_the_noise_of_a_fresh_simulator(tmp_path):
    """The whole observation sequence, not just the summary, repeats after a reset."""
    from velora_lab.sweep.episode import build_simulator, reset

    path = write_sweep(tmp_path, dict(SMALL, tracks=["oval"], models=["bicycle"], seeds=[3]))
    files = load_sweep(path).configs[0]

    def trace(sim):
        u = velora.Input()
        u.D, u.Delta = 0.3, 0.05
        out = []
        for _ in range(50):
            _path, _cones, observed, _far = sim.getObserver()
            out.append((observed.X, observed.Y, observed.vx, observed.phi))
            sim.simTimeStep(u)
        return out, sim.getSimulationContext()[0].X

    fresh = build_simulator(velora, files)
    fresh.setNoiseSeed(3)
    fresh.setInitState(velora.State())
    expected = trace(fresh)
    reused = build_simulator(velora, files)
    reused.setNoiseSeed(99)
    trace(reused)
    reset(velora, reused, 3)
    assert trace(reused) == expected


def test_small_sweep_gives_the_expected_rows(tmp_path, small_rows):
    sweep = load_sweep(write_sweep(tmp_path, SMALL))
    assert sorted(keys(small_rows, sweep)) == sorted(episode_key(ep) for ep in sweep.episodes)
    by = {(r["track"], r["model"], r["seed"]): r for r in small_rows}
    for r in small_rows:
        assert r["status"] in ("ok", "off_track", "timeout"), r
        assert r["sim_time"] and float(r["sim_time"]) <= 15.0 + 1e-9
        assert float(r["cpu_time"]) > 0.0
        if r["status"] == "ok":
            assert r["laps_done"] == "1" and r["best_lap"] == r["mean_lap"] == r["lap_1"]
        else:
            assert r["best_lap"] == "" and r["lap_1"] == ""
        if r["status"] == "off_track":
            assert r["left_track"] == "yes" and r["left_s"] != ""
    # The oval's lap fits into 15 s, the circuit's does not.
    assert by[("oval", "bicycle", "1")]["status"] == "ok"
    assert by[("circuit", "bicycle", "1")]["status"] == "timeout"
    # The seed reaches the sensor noise.
    assert by[("oval", "bicycle", "1")]["max_abs_l"] != by[("oval", "bicycle", "2")]["max_abs_l"]


@pytest.mark.parametrize(
    "episodes, workers", [(40, 1), (40, 2), (60, 2), (7, 2), (1, 2), (3, 5), (1000, 8)]
)
def test_chunks_take_every_episode_once_in_order_and_end_with_single_ones(episodes, workers):
    chunks = split_chunks(list(range(episodes)), workers)
    assert [ep for c in chunks for ep in c] == list(range(episodes))
    sizes = [len(c) for c in chunks]
    assert sizes == sorted(sizes, reverse=True) and max(sizes) <= MAX_CHUNK
    # The last task of every worker holds one episode: none is left with a long chunk at the end.
    tail = min(episodes, workers)
    assert sizes[-tail:] == [1] * tail


def test_two_workers_give_the_rows_of_one(tmp_path, small_rows):
    path = write_sweep(tmp_path, SMALL)
    out = str(tmp_path / "two.csv")
    run_sweep(load_sweep(path), out, workers=2, progress=False)
    assert comparable(read(out)) == comparable(small_rows)


def test_resume_skips_done_rows_and_redoes_a_torn_one(tmp_path, small_rows):
    path = write_sweep(tmp_path, SMALL)
    out = tmp_path / "resume.csv"
    with open(str(out), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(small_rows[0]), lineterminator="\n")
        w.writeheader()
        w.writerows(small_rows[:3])
        f.write("circuit,bicycle,2,tim")  # a row cut short by a killed run
    kept = read(str(out))[:3]
    outcome = run_sweep(load_sweep(path), str(out), workers=2, progress=False)
    assert (outcome.skipped, outcome.written) == (3, 5)
    rows = read(str(out))
    assert rows[:3] == kept
    assert comparable(rows) == comparable(small_rows)
    again = run_sweep(load_sweep(path), str(out), workers=2, progress=False)
    assert (again.skipped, again.written) == (8, 0)


def test_resume_refuses_a_file_of_another_sweep(tmp_path):
    path = write_sweep(tmp_path, SMALL)
    out = tmp_path / "other.csv"
    out.write_text("a,b,c\n1,2,3\n")
    with pytest.raises(SweepError, match="other columns"):
        run_sweep(load_sweep(path), str(out), workers=1, progress=False)
    assert out.read_text() == "a,b,c\n1,2,3\n"


def _controller_sweep(tmp_path, name, grid, params=None, seeds=2):
    data = dict(SMALL, tracks=["oval"], models=["bicycle"], seeds=seeds, time_limit=4.0)
    data["controller"] = {"callable": "%s:%s" % (CONTROLLERS, name), "params": params or {}}
    data["grid"] = {"driver": grid}
    return load_sweep(write_sweep(tmp_path, data))


def test_an_episode_that_raises_is_an_error_row(tmp_path):
    sweep = _controller_sweep(tmp_path, "faulty", {"fail": [0, 1]})
    out = str(tmp_path / "r.csv")
    outcome = run_sweep(sweep, out, workers=2, progress=False)
    rows = read(out)
    assert len(rows) == 4 and outcome.written == 4
    for r in rows:
        if r["driver.fail"] == "1":
            assert r["status"] == "error"
            assert r["message"] == "ValueError: broken on purpose"
        else:
            assert r["status"] in ("timeout", "ok") and r["message"] == ""


def test_a_worker_that_always_dies_is_retried_once_then_lost(tmp_path):
    sweep = _controller_sweep(tmp_path, "dying", {"die": [0, 1]}, seeds=3)
    out = str(tmp_path / "r.csv")
    outcome = run_sweep(sweep, out, workers=2, progress=False)
    rows = read(out)
    assert sorted(keys(rows, sweep)) == sorted(episode_key(ep) for ep in sweep.episodes)
    for r in rows:
        if r["driver.die"] == "1":
            assert (r["status"], r["message"]) == ("error", "worker lost")
        else:
            assert r["status"] == "timeout", r
    assert outcome.written == 6


def _kill_when_marked(marker, killed):
    deadline = time.monotonic() + 60.0
    while time.monotonic() < deadline:
        if os.path.exists(marker):
            with open(marker) as f:
                pid = int(f.read())
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
            return
        time.sleep(0.02)


def test_a_worker_killed_by_pid_loses_and_repeats_nothing(tmp_path):
    marker = str(tmp_path / "victim.pid")
    sweep = _controller_sweep(
        tmp_path, "wait_to_be_killed", {"victim": [0, 1]}, {"marker": marker}, seeds=3
    )
    killed = []
    killer = threading.Thread(target=_kill_when_marked, args=(marker, killed))
    killer.start()
    out = str(tmp_path / "r.csv")
    try:
        outcome = run_sweep(sweep, out, workers=2, progress=False)
    finally:
        killer.join()
    assert killed and killed[0] != os.getpid()
    rows = read(out)
    assert sorted(keys(rows, sweep)) == sorted(episode_key(ep) for ep in sweep.episodes)
    # The victim ran again on another worker and finished there.
    assert [r["status"] for r in rows] == ["timeout"] * 6
    assert outcome.written == 6


def test_command_line_prints_the_table_and_draws(tmp_path, capsys):
    path = write_sweep(
        tmp_path,
        dict(
            SMALL,
            tracks=["oval"],
            models=["bicycle"],
            grid={"driver": {"kp": [2.0, 3.0]}, "car": {"m": [190.0, 200.0]}},
        ),
    )
    out = tmp_path / "res.csv"
    assert main(["sweep", path, "--output", str(out), "--workers", "2"]) == 0
    text = capsys.readouterr().out
    assert "8 episodes" in text and "spread" in text
    assert len(read(str(out))) == 8
    with open(str(tmp_path / "res.png"), "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert main(["sweep", path, "--output", str(out), "--no-plot"]) == 0
    assert "8 episodes already in" in capsys.readouterr().out


def test_ctrl_c_stops_with_whole_rows_and_a_resume_finishes(tmp_path):
    path = write_sweep(tmp_path, dict(SMALL, tracks=["oval"], models=["bicycle"], seeds=8))
    out = tmp_path / "r.csv"
    cmd = [sys.executable, "-m", "velora_lab", "sweep", path, "--output", str(out), "--no-plot"]
    proc = subprocess.Popen(
        cmd + ["--workers", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    try:
        deadline = time.monotonic() + 120.0
        while time.monotonic() < deadline and proc.poll() is None:
            if out.exists() and out.read_text().count("\n") >= 3:  # header and two rows
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        _stdout, stderr = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 130, stderr
    assert stderr.splitlines()[-1].startswith("velora sweep: interrupted;")
    assert "Traceback" not in stderr
    text = out.read_text()
    assert text.endswith("\n")
    done = read(str(out))
    assert 2 <= len(done) < 8 and all(r["status"] == "ok" for r in done)
    assert main(["sweep", path, "--output", str(out), "--no-plot", "--workers", "2"]) == 0
    rows = read(str(out))
    assert rows[: len(done)] == done
    assert sorted(r["seed"] for r in rows) == sorted(str(s) for s in range(1, 9))


def test_progress_lines_when_not_a_terminal(tmp_path):
    import io

    from velora_lab.sweep.runner import Progress

    stream = io.StringIO()
    p = Progress(3, stream, every=0.0)
    for status in ("ok", "error", "ok"):
        p.update(status)
    p.close()
    lines = stream.getvalue().splitlines()
    assert lines[0].startswith("sweep: 1 of 3 episodes done, 0 not ok")
    assert lines[-1].startswith("sweep: 3 of 3 episodes done, 1 not ok")


# Parquet results: the same rows as CSV, typed columns, resume from the file and its journal.
PARQUET_SWEEP = dict(
    SMALL,
    tracks=["oval"],
    models=["bicycle"],
    seeds=2,
    time_limit=3.0,
    grid={"car": {"m": [180.0, 230.0]}, "driver": {"a_lat": [11, 13]}},
)


@pytest.fixture(scope="module")
def parquet_reference(tmp_path_factory):
    pytest.importorskip("pyarrow", reason="Parquet results need pyarrow")
    tmp = tmp_path_factory.mktemp("parquet")
    path = write_sweep(tmp, PARQUET_SWEEP)
    out = str(tmp / "ref.csv")
    run_sweep(load_sweep(path), out, workers=1, progress=False)
    return path, read(out)


def test_parquet_results_hold_the_csv_rows_with_typed_columns(tmp_path, parquet_reference):
    import pyarrow.parquet as pq

    path, reference = parquet_reference
    out = tmp_path / "r.parquet"
    outcome = run_sweep(load_sweep(path), str(out), workers=2, progress=False)
    assert outcome.written == len(reference) == 8
    assert comparable(read_rows(str(out))) == comparable(reference)
    assert not (tmp_path / "r.parquet.partial.csv").exists()
    types = {f.name: str(f.type) for f in pq.read_schema(str(out))}
    assert types["track"] == "string" and types["status"] == "string"
    assert types["car.m"] == types["lap_1"] == types["sim_time"] == "double"
    assert types["driver.a_lat"] == types["seed"] == types["laps_done"] == "int64"
    assert types["left_track"] == "bool"


def test_parquet_resume_takes_the_rows_a_killed_run_journalled(tmp_path, parquet_reference):
    path, reference = parquet_reference
    sweep = load_sweep(path)
    header = list(reference[0])
    n_combo = len(sweep.combo_columns)
    rows = [[r[c] for c in header] for r in reference]
    out = str(tmp_path / "r.parquet")
    # The Parquet file holds two rows; the journal holds one of them again, a third, and a torn row.
    _write_parquet(out, header, n_combo, rows[:2])
    with open(out + ".partial.csv", "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerows([header, rows[1], rows[2]])
        f.write(",".join(rows[3][:4]))
    outcome = run_sweep(sweep, out, workers=1, progress=False)
    assert (outcome.skipped, outcome.written) == (3, 5)
    assert comparable(read_rows(out)) == comparable(reference)
    assert not os.path.exists(out + ".partial.csv")


def test_parquet_file_is_readable_while_rows_arrive(tmp_path, parquet_reference):
    _path, reference = parquet_reference
    header = list(reference[0])
    rows = [[r[c] for c in header] for r in reference]
    out = str(tmp_path / "r.parquet")
    results = ParquetResults(out, header, 4, flush_every=0.0)
    results.open()
    assert read_rows(out) == []  # there from the start, empty
    results.write(rows[0])
    results.write(rows[0])  # never twice
    assert read_rows(out) == [reference[0]]
    results.flush_every = 3600.0
    results.write(rows[1])
    assert read(out + ".partial.csv") == reference[:2]  # in the journal at once
    results.close()
    assert read_rows(out) == reference[:2]


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("r.parquet", b"not parquet at all", "is not a Parquet file of a sweep"),
        ("r.parquet", None, "other columns"),
        ("r.txt", b"", "must end in .csv or .parquet"),
    ],
)
def test_parquet_results_refused_before_anything_runs(
    tmp_path, parquet_reference, name, content, message
):
    path, _reference = parquet_reference
    out = tmp_path / name
    if content is None:  # a Parquet file of another sweep
        _write_parquet(str(out), ["a", "b"], 1, [["x", "1"]])
        content = out.read_bytes()
    out.write_bytes(content)
    with pytest.raises(SweepError, match=message):
        run_sweep(load_sweep(path), str(out), workers=1, progress=False)
    assert out.read_bytes() == content
    assert os.listdir(str(tmp_path)) == [name]


def test_parquet_without_pyarrow_is_one_line_naming_the_extra(tmp_path, monkeypatch, capsys):
    path = write_sweep(tmp_path, PARQUET_SWEEP)
    for module in ("pyarrow", "pyarrow.parquet"):
        monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
    out = tmp_path / "r.parquet"
    assert main(["sweep", path, "--output", str(out), "--no-plot"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "pip install 'velora-sim[parquet]'" in err
    assert not out.exists()


def test_summary_keeps_the_standing_start_apart_from_the_flying_laps():
    from velora_lab.sweep.summary import group_rows, table

    def row(seed, status, *laps):
        r = {"track": "oval", "seed": seed, "status": status, "laps_done": str(len(laps))}
        r.update({"lap_%d" % (i + 1): "" for i in range(3)})
        r.update({"lap_%d" % (i + 1): v for i, v in enumerate(laps)})
        return r

    rows = [row("1", "ok", "14.0", "10.0", "11.0"), row("2", "timeout", "16.0"), row("3", "error")]
    (g,) = group_rows(rows, ["track"])
    assert g.start_stats() == (14.0, 15.0, pytest.approx(2**0.5))
    assert g.stats() == (10.0, 10.5, pytest.approx(0.5**0.5))
    lines = [" ".join(line.split()) for line in table([g], ["track"]).splitlines()]
    assert lines[0] == "track episodes laps start best mean spread failures"
    assert lines[2] == "oval 3 4 15.00 10.00 10.50 0.71 1 timeout, 1 error"
