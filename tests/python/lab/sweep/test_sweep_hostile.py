"""Hostile sweeps on the command line: a results file in use, doubled or damaged, controllers
that cannot load or that leave their episode; one line on standard error, never a traceback."""

import csv
import os
import shutil
import subprocess
import sys

import pytest
from sweep_support import comparable, read, write_sweep

from velora_lab.cli import main
from velora_lab.config import examples_dir
from velora_lab.sweep import load_sweep, run_sweep
from velora_lab.sweep.results import ADDED_COLUMNS
from velora_lab.sweep.sweep_file import bundled_sweeps, find_sweep_file

# Two seeds of two laps on the oval: a standing start and a flying lap each, in well under 1 s.
TWO_LAPS = {"tracks": ["oval"], "models": ["bicycle"], "seeds": 2, "laps": 2, "time_limit": 40.0}


def sweep_cli(args, capsys):
    code = main(["sweep"] + args)
    out, err = capsys.readouterr()
    assert "Traceback" not in err
    return code, out, err


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """(sweep file, header, rows as lists) of TWO_LAPS."""
    tmp = tmp_path_factory.mktemp("reference")
    path = write_sweep(tmp, TWO_LAPS)
    out = str(tmp / "ref.csv")
    run_sweep(load_sweep(path), out, workers=1, progress=False)
    with open(out, newline="") as f:
        table = list(csv.reader(f))
    return path, table[0], table[1:]


# ---------------------------------------------------------------- the output's lock

HOLD = (
    "import os, sys\n"
    "from velora_lab.sweep.results import OutputLock\n"
    "OutputLock(sys.argv[1]).acquire()\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
    "os._exit(0)  # dies holding it: the lock file stays behind\n"
)


def test_a_second_run_on_the_same_output_is_refused_until_the_holder_dies(
    tmp_path, reference, capsys
):
    path, _header, rows = reference
    out = tmp_path / "r.csv"
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLD, str(out)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        code, _out, err = sweep_cli([path, "--output", str(out), "--no-plot"], capsys)
        assert code == 2
        assert err.count("\n") == 1 and "in use by another sweep (pid %d)" % holder.pid in err
        assert not out.exists()
    finally:
        holder.communicate("")
    # The holder died with its lock file in place: the next run takes it over and removes it.
    assert (tmp_path / "r.csv.lock").exists()
    code, _out, err = sweep_cli([path, "--output", str(out), "--no-plot"], capsys)
    assert code == 0, err
    assert len(read(str(out))) == len(rows)
    assert os.listdir(str(tmp_path)) == ["r.csv"]


def test_two_runs_started_together_write_each_row_once(tmp_path, reference):
    path, _header, rows = reference
    out = str(tmp_path / "r.csv")
    cmd = [sys.executable, "-m", "velora_lab", "sweep", path, "--output", out, "--no-plot"]
    procs = [
        subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)
    ]
    codes = []
    for p in procs:
        _o, err = p.communicate(timeout=300)
        assert b"Traceback" not in err
        codes.append(p.returncode)
    assert 0 in codes and set(codes) <= {0, 2}
    assert len(read(out)) == len(rows)


# ---------------------------------------------------------------- damaged results files


def _doubled(header, rows):
    again = [r[:] for r in rows]
    for r in again:  # a second run measures another CPU time: the rows are not equal
        r[header.index("cpu_time")] = "9.999999"
    return [header] + rows + again, "2 rows dropped that repeat an episode"


def _header_repeated(header, rows):
    return [header, rows[0], header, rows[1]], "row 3 repeats the header"


def _word_in_a_lap(header, rows):
    bad = rows[1][:]
    bad[header.index("lap_1")] = "fast"
    return [header, rows[0], bad], "row 3 has 'fast' as lap_1"


def _older_columns(header, rows):
    keep = [i for i, h in enumerate(header) if h not in ADDED_COLUMNS]
    return [[r[i] for i in keep] for r in [header] + rows], None


@pytest.mark.parametrize(
    "damage", [_doubled, _header_repeated, _word_in_a_lap, _older_columns], ids=lambda f: f.__name__
)
def test_a_damaged_or_older_results_file_is_mended_by_the_next_run(
    tmp_path, reference, capsys, damage
):
    path, header, rows = reference
    table, warning = damage(header, rows)
    out = tmp_path / "r.csv"
    with open(str(out), "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(table)
    code, text, err = sweep_cli([path, "--output", str(out), "--no-plot"], capsys)
    assert code == 0, err
    if warning is None:
        assert err == ""
    else:
        ours = [line for line in err.splitlines() if not line.startswith("sweep: ")]  # progress
        assert len(ours) == 1 and ours[0].startswith("velora sweep: warning: results file")
        assert warning in ours[0]
    expected = [dict(zip(header, r)) for r in rows]
    assert comparable(read(str(out))) == comparable(expected)
    # The table counts each episode once.
    assert "oval   bicycle  2         4 " in text
    # A file written before the flying-lap columns keeps its rows, which get them.
    if damage is _older_columns:
        assert "2 episodes already in" in text
        assert read(str(out)) == expected


# ---------------------------------------------------------------- controllers


def _module(tmp_path, name, text):
    (tmp_path / (name + ".py")).write_text(text)
    return name


CONTROLLER_FAULTS = [
    ({"callable": ".x:y"}, "'.x' is not a module name"),
    ({"callable": "x:"}, "must be written module:callable"),
    ({"callable": "broken_syntax_ctl:make"}, "broken_syntax_ctl has a syntax error"),
    ({"callable": "exits_on_import_ctl:make"}, "exits_on_import_ctl failed: SystemExit: 4"),
    ({"params": {"kp": "fast"}}, "controller.params.kp must be a number"),
    ({"params": {"kp": True}}, "controller.params.kp must be a number"),
    (
        {"callable": "sweep_support:typed", "params": {"gain": "x"}},
        "controller.params.gain must be a number (the controller sweep_support:typed declares "
        'gain: float), not "x"',
    ),
    (
        {"callable": "sweep_support:typed", "params": {"count": 1.5}},
        "controller.params.count must be a whole number",
    ),
    (
        {"callable": "sweep_support:typed", "params": {"name": 3}},
        "controller.params.name must be a string",
    ),
]


@pytest.mark.parametrize("controller, message", CONTROLLER_FAULTS)
def test_a_controller_that_cannot_run_is_one_line_before_the_sweep(
    tmp_path, capsys, controller, message
):
    _module(tmp_path, "broken_syntax_ctl", "def make(model, Ts):\n    return (\n")
    _module(tmp_path, "exits_on_import_ctl", "import sys\nsys.exit(4)\n")
    path = write_sweep(tmp_path, dict(TWO_LAPS, controller=controller))
    out = tmp_path / "r.csv"
    code, _out, err = sweep_cli([path, "--output", str(out)], capsys)
    assert code == 2
    assert err.count("\n") == 1 and message in err, err
    assert not out.exists()


def test_an_episode_that_exits_or_raises_keyboard_interrupt_is_an_error_row(tmp_path):
    data = dict(TWO_LAPS, seeds=1, laps=1, time_limit=2.0)
    data["controller"] = {"callable": "sweep_support:exiting"}
    data["grid"] = {"driver": {"how": [0, 1, 2]}}
    out = str(tmp_path / "r.csv")
    outcome = run_sweep(load_sweep(write_sweep(tmp_path, data)), out, workers=2, progress=False)
    assert not outcome.interrupted and outcome.written == 3
    got = {r["driver.how"]: (r["status"], r["message"]) for r in read(out)}
    assert got == {
        "0": ("timeout", ""),
        "1": ("error", "SystemExit: 3"),
        "2": ("error", "KeyboardInterrupt"),
    }


def test_a_controller_beside_the_sweep_file_is_found_from_another_directory(
    tmp_path, monkeypatch, capsys
):
    here = tmp_path / "sweeps"
    here.mkdir()
    _module(
        here,
        "beside_the_sweep_ctl",
        "from velora_lab.sweep import pure_pursuit\n\n\n"
        "def make(model, Ts, kp: float = 2.5):\n    return pure_pursuit(model, Ts, kp=kp)\n",
    )
    data = dict(TWO_LAPS, seeds=1, controller={"callable": "beside_the_sweep_ctl:make"})
    data["grid"] = {"driver": {"kp": [2.0, 3.0]}}
    path = write_sweep(here, data)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(str(elsewhere))
    code, _out, err = sweep_cli([path, "--output", "r.csv", "--no-plot", "--workers", "2"], capsys)
    assert code == 0, err
    assert [r["status"] for r in read("r.csv")] == ["ok", "ok"]


# ---------------------------------------------------------------- bundled sweeps


def test_bundled_sweeps_are_found_by_name_and_load():
    names = bundled_sweeps()
    assert {"speed_gains", "car_mass"} <= set(names)
    for name in names:
        path, bundled = find_sweep_file(name)
        assert bundled and os.path.dirname(path) == os.path.join(examples_dir(), "sweeps")
        assert load_sweep(path).episodes


def test_a_bundled_sweep_by_name_writes_its_results_in_the_current_directory(
    tmp_path, monkeypatch, capsys
):
    examples = tmp_path / "examples"
    shutil.copytree(examples_dir(), str(examples))
    write_sweep(examples / "sweeps", dict(TWO_LAPS, seeds=1), "tiny.json")
    bundled = sorted(os.listdir(str(examples / "sweeps")))
    monkeypatch.setenv("VELORA_EXAMPLES", str(examples))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(str(work))
    code, _out, err = sweep_cli(["tiny", "--no-plot"], capsys)
    assert code == 0, err
    assert [r["status"] for r in read("tiny.csv")] == ["ok"]
    assert sorted(os.listdir(str(examples / "sweeps"))) == bundled  # nothing written there
    code, _out, err = sweep_cli(["no_such_sweep"], capsys)
    assert code == 2 and err.count("\n") == 1
    assert "sweep file not found: no_such_sweep (the bundled sweeps are: car_mass," in err


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: os.mkfifo(str(p)), "is not a regular file"),
        (lambda p: p.mkdir(), "is not a regular file"),
        (lambda p: None, "results directory does not exist"),
    ],
    ids=["fifo", "directory", "no directory"],
)
def test_an_output_that_is_no_file_is_one_line(tmp_path, reference, capsys, make, message):
    path = reference[0]
    out = tmp_path / "r.csv"
    make(out)
    if message.startswith("results directory"):
        out = tmp_path / "missing" / "r.csv"
    code, _out, err = sweep_cli([path, "--output", str(out), "--no-plot"], capsys)
    assert code == 2
    assert err.count("\n") == 1 and message in err
