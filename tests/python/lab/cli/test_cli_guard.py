"""The console script's guard: hostile input to any subcommand ends in a line or two on standard
error and an exit status, never a traceback or a hang; --debug shows the traceback of an internal
error; Ctrl-C is one line and exit status 130."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from support import MODEL, SENSOR, SIMULATION, run_velora, track_data
from velora_lab import cli
from velora_lab.cli import check as check_cli
from velora_lab.config import examples_dir

BIG = "9" * 400  # beyond any int64, double or C++ integer


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    """A directory of files no command should take: garbage, nesting, huge numbers."""
    d = tmp_path_factory.mktemp("hostile")
    (d / "garbage.bin").write_bytes(bytes(range(256)) * 64)
    for name in ("garbage.json", "garbage.csv", "garbage.toml", "garbage.npz", "garbage.parquet"):
        (d / name).write_bytes(b"\x00\xff{[,]}\n" * 100)
    (d / "a_dir.json").mkdir()
    (d / "nested.json").write_text("[" * 100000 + "]" * 100000)
    (d / "bignum_model.json").write_text(json.dumps(MODEL)[:-1] + ', "m": %s}' % BIG)
    (d / "bignum_sim.json").write_text(
        json.dumps(dict(SIMULATION, Ts=0.04))[:-1] + ', "dS": 1e999}'
    )
    track = track_data()
    (d / "bignum_track.json").write_text(json.dumps(track).replace('"X": [', '"X": [%s, ' % BIG, 1))
    (d / "sensor_neg.json").write_text(json.dumps(dict(SENSOR, cone_range=-1.0)))
    (d / "cones.csv").write_text(
        "tag,x,y\nblue,%s,0\nyellow,1e400,1\nblue,nan,2\nyellow,0,inf\n" % BIG
    )
    (d / "bad_controller.toml").write_text(
        'tracks = ["circuit"]\nmodels = ["bicycle"]\nseeds = 1\n[controller]\ncallable = ".x:y"\n'
    )
    (d / "huge_seeds.toml").write_text(
        'tracks = ["circuit"]\nmodels = ["bicycle"]\nseeds = %s\n' % BIG
    )
    return d


OUT = ["-o", "out.json"]
CASES = [
    # The top level.
    [],
    ["--bogus"],
    ["nosuchcommand"],
    ["--debug"],
    # drive
    ["drive", "--track", "/dev/zero", "--no-plot"],
    ["drive", "--model", "a_dir.json", "--no-plot"],
    ["drive", "--model", "bignum_model.json", "--no-plot"],
    ["drive", "--simulation", "bignum_sim.json", "--no-plot"],
    ["drive", "--sensor", "sensor_neg.json", "--no-plot"],
    ["drive", "--track", "garbage.bin", "--no-plot"],
    ["drive", "--model", "nested.json", "--no-plot"],
    ["drive", "--seed", BIG],
    ["drive", "--laps", "1e9"],
    ["drive", "--max-time", "-inf"],
    ["drive", "--log", "a_dir.json/x.txt", "--no-plot"],
    # check
    ["check", "/dev/zero"],
    ["check", "garbage.bin", "a_dir.json", "missing.json", "nested.json"],
    ["check", "bignum_model.json", "bignum_track.json", "sensor_neg.json"],
    # tracks
    ["tracks"],
    ["tracks", "import", "garbage.csv"] + OUT,
    ["tracks", "import", "cones.csv"] + OUT,
    ["tracks", "import", "a_dir.json"] + OUT,
    ["tracks", "import", "missing.csv"] + OUT,
    ["tracks", "export", "bignum_track.json"] + OUT,
    ["tracks", "export", "garbage.json", "-o", "a_dir.json"],
    ["tracks", "check", "garbage.json", "nested.json", "a_dir.json"],
    ["tracks", "check", "bignum_track.json"],
    ["tracks", "generate", "--points", "nested.json"] + OUT,
    ["tracks", "import", "/dev/zero"] + OUT,
    ["tracks", "check", "/dev/zero"],
    ["tracks", "export", "/dev/zero"] + OUT,
    ["tracks", "generate", "--points", "/dev/zero"] + OUT,
    ["tracks", "generate", "--seed", BIG] + OUT,
    ["tracks", "generate", "--width", "nan"] + OUT,
    ["tracks", "generate", "--length", "300:150"] + OUT,
    ["tracks", "generate", "--min-radius", "-1e308"] + OUT,
    # replay and plot
    ["replay", "/dev/zero"],
    ["replay", "garbage.npz", "--no-plot"],
    ["replay", "garbage.parquet", "--no-plot"],
    ["replay", "a_dir.json", "--no-plot"],
    ["replay", "missing.npz"],
    ["plot", "/dev/zero"],
    ["plot", "garbage.npz", "-o", "x.png"],
    ["plot", "a_dir.json"],
    ["plot", "missing.npz", "-o", "/no/such/dir/x.png"],
    # sweep
    ["sweep", "/dev/zero"],
    ["sweep", "garbage.toml", "--no-plot"],
    ["sweep", "nested.json", "--no-plot"],
    ["sweep", "a_dir.json"],
    ["sweep", "missing.toml"],
    ["sweep", "bad_controller.toml", "--no-plot", "--output", "r.csv"],
    ["sweep", "huge_seeds.toml", "--no-plot", "--output", "r.csv"],
    ["sweep", "garbage.toml", "--workers", BIG],
    ["sweep", "garbage.toml", "--backend", "slurm"],
]


# Refused by a command that reports problems in a format of its own (tracks check prints its
# verdict table and one line per failing file); every other case is refused as bad input with
# the command's one-line error. All exit with status 2.
OWN_REPORT = [
    ["tracks", "check", "bignum_track.json"],
]


@pytest.mark.parametrize("args", CASES, ids=lambda a: " ".join(a)[:60] or "(none)")
def test_hostile_input_never_shows_a_traceback(hostile, args):
    proc = run_velora(args, hostile, timeout=120)
    assert proc.returncode in (1, 2), (proc.returncode, proc.stderr)
    assert "Traceback" not in proc.stderr, proc.stderr
    lines = proc.stderr.strip().splitlines()
    assert lines and lines[-1].startswith("velora"), proc.stderr
    # The refusal is on the last line; a warning may come before it, never a block of text.
    assert len(lines) <= len(args) + 1, proc.stderr
    assert proc.returncode == 2, proc.stderr
    if args not in OWN_REPORT:
        assert lines[-1].startswith(_command(args) + ": error: "), lines[-1]


def _command(args):
    """The program name a command's own errors begin with."""
    words = ["velora"]
    if args and args[0] in ("drive", "check", "tracks", "replay", "plot", "sweep"):
        words.append(args[0])
        if args[0] == "tracks" and len(args) > 1:
            words.append(args[1])
    return " ".join(words)


def _boom(args):
    return {}["no such key"]  # a fault of the command itself, not of its input


def test_an_internal_error_is_one_line_and_debug_shows_its_traceback(monkeypatch, capsys):
    monkeypatch.setattr(check_cli, "run_check", _boom)
    assert cli.main(["check", "x.json"]) == 1
    out, err = capsys.readouterr()
    assert err == (
        "velora: internal error: KeyError: 'no such key' \u2014 run with --debug for the "
        "traceback\n"
    )
    for argv in (["--debug", "check", "x.json"], ["check", "x.json", "--debug"]):
        assert cli.main(argv) == 1
        err = capsys.readouterr().err
        assert err.startswith("Traceback (most recent call last):\n")
        assert "in _boom" in err and "KeyError: 'no such key'" in err
        assert err.endswith("run with --debug for the traceback\n")


def test_debug_is_accepted_on_a_run_that_goes_well(tmp_path, capsys):
    assert cli.main(["--debug", "check", os.path.join(examples_dir(), "bicycle.json")]) == 0
    assert "fine (model file)" in capsys.readouterr().out


# A command that waits, in a place no handler of its own covers, until the signal comes.
WAITING = """
import sys, time
from velora_lab import cli
from velora_lab.cli import check as check_cli
from velora_lab.config import examples_dir
check_cli.run_check = lambda args: time.sleep(60)
print("waiting", flush=True)
sys.exit(cli.main(sys.argv[1:]))
"""


@pytest.mark.parametrize("debug", [False, True])
def test_ctrl_c_outside_a_run_is_one_line_and_exit_130(tmp_path, debug):
    args = [sys.executable, "-c", WAITING] + (["--debug"] if debug else []) + ["check", "x.json"]
    proc = subprocess.Popen(
        args,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    assert proc.stdout.readline() == "waiting\n"
    time.sleep(0.5)  # into the command
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert err.endswith("velora: interrupted\n")
    assert ("Traceback" in err) == debug, err
    if not debug:
        assert err == "velora: interrupted\n"
