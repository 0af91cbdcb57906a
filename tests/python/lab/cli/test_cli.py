"""The command line of the example driver: a run, its picture, and clear refusals."""

import json
import os
import shutil
import subprocess
import sys

import pytest

pytest.importorskip("velora")

from support import run_velora  # noqa: E402
from velora_lab import cli  # noqa: E402
from velora_lab._version import __version__  # noqa: E402
from velora_lab.runlog import load_log  # noqa: E402

np = pytest.importorskip("numpy")
PNG = b"\x89PNG\r\n\x1a\n"

REPO = os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, os.pardir)
)
EXAMPLES = os.path.join(REPO, "examples")


# Controllers of the tests, written beside the run as a user's would be.
CONTROLLERS = """
from velora_lab.driver import CarParams, Driver, DriverConfig


class Capped:
    \"\"\"The example driver at a capped speed.\"\"\"

    def __init__(self, model, Ts, v_max=8.0, name="capped"):
        self.driver = Driver(CarParams(model), Ts, DriverConfig(v_max=v_max))
        self.name = name

    def step(self, path, cones, observed, u):
        self.driver.step(path, cones, observed, u)


def circling(model, Ts):
    return Circling()


class Circling:
    \"\"\"Full lock to the left: the car leaves the track within seconds.\"\"\"

    def step(self, path, cones, observed, u):
        u.Delta = 0.45
        u.D = 0.3 if observed.vx < 6.0 else 0.0
        u.l_f = u.r_f = u.l_r = u.r_r = 60.0 if observed.vx < 6.0 else 0.0


def failing(model, Ts, at=20):
    inner = Capped(model, Ts)

    class Failing:
        n = 0

        def step(self, path, cones, observed, u):
            self.n += 1
            if self.n > at:
                raise ValueError("no idea where to go")
            inner.step(path, cones, observed, u)

    return Failing()


def no_step(model, Ts):
    return 42
"""


def run_cli(args, cwd):
    proc = run_velora(["drive"] + list(args), cwd)
    return proc.returncode, proc.stdout, proc.stderr


def test_default_run_prints_laps_and_draws(tmp_path):
    # Run from an unrelated directory: the bundled files are found without help.
    code, out, err = run_cli(["--seed", "3"], tmp_path)
    assert code == 0, err
    lines = out.splitlines()
    laps = [ln for ln in lines if ln.startswith("lap ")]
    assert [ln.split(":")[0] for ln in laps] == ["lap 1", "lap 2", "lap 3"]
    times = [float(ln.split(":")[1].split()[0]) for ln in laps]
    best = [ln for ln in lines if ln.startswith("best lap: ")]
    assert best == ["best lap: %.2f s" % min(times)]
    assert "circuit.json" in lines[0] and "bicycle" in lines[0]
    png = tmp_path / "velora_run.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert png.stat().st_size > 20000


def test_lap_lines_come_before_the_summary(tmp_path):
    code, out, _ = run_cli(
        ["--track", "oval", "--model", "four_wheel", "--laps", "2", "--no-plot", "--seed", "1"],
        tmp_path,
    )
    assert code == 0
    lines = out.splitlines()
    laps = [i for i, ln in enumerate(lines) if ln.startswith("lap ")]
    best = [i for i, ln in enumerate(lines) if ln.startswith("best lap")]
    assert len(laps) == 2 and len(best) == 1
    assert laps[-1] < best[0]
    assert not (tmp_path / "velora_run.png").exists()


def test_same_seed_prints_the_same_laps(tmp_path):
    args = ["--track", "oval", "--laps", "2", "--seed", "42", "--no-plot"]
    a = run_cli(args, tmp_path)[1].splitlines()
    b = run_cli(args, tmp_path)[1].splitlines()
    assert [ln for ln in a if ln.startswith("lap")] == [ln for ln in b if ln.startswith("lap")]


def test_a_drawn_seed_is_printed_and_repeats_the_run(tmp_path):
    args = ["--track", "oval", "--laps", "1", "--no-plot"]
    code, out, err = run_cli(args, tmp_path)
    assert code == 0, err
    first = out.splitlines()[0]
    seed = int(first.rsplit("seed ", 1)[1])
    assert 1 <= seed <= 2147483646
    again = run_cli(args + ["--seed", str(seed)], tmp_path)[1].splitlines()
    assert again[0] == first
    assert [ln for ln in again if ln.startswith("lap")] == [
        ln for ln in out.splitlines() if ln.startswith("lap")
    ]


def test_model_and_track_files_by_path(tmp_path):
    code, out, err = run_cli(
        [
            "--track",
            os.path.join(EXAMPLES, "tracks", "oval.json"),
            "--model",
            os.path.join(EXAMPLES, "four_wheel.json"),
            "--laps",
            "1",
            "--output",
            str(tmp_path / "o.png"),
        ],
        tmp_path,
    )
    assert code == 0, err
    assert "four_wheel" in out
    assert (tmp_path / "o.png").exists()


def _bad_files(tmp_path):
    (tmp_path / "notjson.json").write_text("{ this is not json")
    (tmp_path / "list.json").write_text("[1, 2]")
    with open(os.path.join(EXAMPLES, "bicycle.json")) as f:
        model = json.load(f)
    (tmp_path / "badtype.json").write_text(json.dumps(dict(model, ModelType="tricycle")))
    (tmp_path / "nomass.json").write_text(json.dumps({k: v for k, v in model.items() if k != "m"}))
    (tmp_path / "strmass.json").write_text(json.dumps(dict(model, m="200")))
    with open(os.path.join(EXAMPLES, "tracks", "oval.json")) as f:
        track = json.load(f)
    (tmp_path / "shorty.json").write_text(json.dumps(dict(track, Y_Red=track["Y_Red"][:-1])))
    (tmp_path / "notrack.json").write_text(
        json.dumps({k: v for k, v in track.items() if k != "X_o"})
    )
    (tmp_path / "dot.json").write_text(json.dumps(dict(track, X=[0.0, 0.0], Y=[0.0, 0.0])))
    (tmp_path / "a_dir.json").mkdir()
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    (tmp_path / "broken_ctl.py").write_text("def make(:\n")


@pytest.mark.parametrize(
    "args, needle",
    [
        (["--laps", "0"], "--laps"),
        (["--laps", "two"], "--laps"),
        (["--seed", "-1"], "--seed"),
        (["--seed", "1.5"], "--seed"),
        (["--seed", "0"], "from 1 to 2147483646"),
        (["--seed", "2147483647"], "from 1 to 2147483646"),
        (["--max-time", "nan"], "--max-time"),
        (["--wheels", "4"], "unrecognized"),
        (["--model", "tricycle"], "unknown model"),
        (["--track", "monza"], "unknown track"),
        (["--track", "missing.json"], "not found"),
        (["--track", "a_dir.json"], "directory"),
        (["--track", "notjson.json"], "not valid JSON"),
        (["--track", "list.json"], "JSON object"),
        (["--track", "shorty.json"], "differ in length"),
        (["--track", "notrack.json"], "X_o = null"),
        (["--track", "dot.json"], "three distinct points"),
        (["--model", "badtype.json"], "ModelType"),
        (["--model", "nomass.json"], "'m'"),
        (["--model", "strmass.json"], 'm = "200"'),
        (["--simulation", "list.json"], "simulation file"),
        (["--sensor", "notjson.json"], "sensor file"),
        (["--output", "no/such/dir/run.png"], "output directory"),
        (["--output", "run.jpg"], ".png"),
        (["--controller", "no_such_module:make"], "cannot import the controller's module no_such"),
        (["--controller", "ctl:nothing"], "controller module ctl has no nothing"),
        (["--controller", "ctl"], "must be written module:callable"),
        (["--controller", "broken_ctl:make"], "broken_ctl has a syntax error"),
        (["--controller", "ctl:Capped", "--controller-param", "speed=1"], "cannot be made with"),
        (["--controller", "ctl:no_step"], "which has no step(path, cones, observed, u)"),
        (["--controller-param", "v_max"], "is not key=value"),
        (["--controller-param", "wheels=4"], "unknown driver setting: wheels"),
        (
            ["--controller-param", "v_max=fast"],
            "--controller-param: could not convert string to float: 'fast'",
        ),
    ],
)
def test_bad_options_and_files_give_one_line(tmp_path, args, needle):
    _bad_files(tmp_path)
    code, out, err = run_cli(args, tmp_path)
    assert code != 0
    assert "Traceback" not in err
    assert len(err.strip().splitlines()) == 1, err
    assert err.startswith("velora drive: error: ")
    assert needle in err
    assert "lap 1" not in out


def test_a_car_that_cannot_drive_stops_with_an_error(tmp_path):
    # Positive tyre peak factors push along the slip: the car spins on the spot until its state
    # blows up, and the run stops there with one line.
    with open(os.path.join(EXAMPLES, "bicycle.json")) as f:
        model = json.load(f)
    (tmp_path / "spinner.json").write_text(json.dumps(dict(model, Df=1.5, Dr=1.6)))
    code, out, err = run_cli(["--model", "spinner.json", "--no-plot", "--seed", "1"], tmp_path)
    assert code == 1
    assert "Traceback" not in err
    assert (
        err.strip()
        .splitlines()[-1]
        .startswith("velora drive: error: the car's state became non-finite after ")
    )
    assert "lap 2" not in out


def test_a_missing_plot_extra_costs_only_the_picture(tmp_path):
    # A matplotlib that cannot be imported stands for one that is not installed: the laps are
    # driven and reported, and one line says what the picture needs.
    hidden = tmp_path / "hidden"
    (hidden / "matplotlib").mkdir(parents=True)
    (hidden / "matplotlib" / "__init__.py").write_text("raise ImportError('not installed')\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(hidden)] + [p for p in sys.path if p])
    proc = run_velora(["drive", "--seed", "3", "--laps", "1"], tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.strip().splitlines() == [
        "velora drive: no picture: drawing the run needs matplotlib, which is not installed: "
        "pip install 'velora-sim[plot]' (or use --no-plot)"
    ]
    assert "lap 1: " in proc.stdout and "best lap: " in proc.stdout
    assert not (tmp_path / "velora_run.png").exists()


def _laps(out):
    return [float(ln.split(":")[1].split()[0]) for ln in out.splitlines() if ln.startswith("lap ")]


def test_summary_tells_the_standing_start_from_the_flying_laps(tmp_path):
    code, out, err = run_cli(
        ["--track", "oval", "--laps", "4", "--seed", "2", "--no-plot"], tmp_path
    )
    assert code == 0, err
    times = _laps(out)
    flying = times[1:]
    lines = out.splitlines()
    assert "standing-start lap: %.2f s" % times[0] in lines
    mean = sum(flying) / 3
    sd = (sum((t - mean) ** 2 for t in flying) / 2) ** 0.5
    line = [ln for ln in lines if ln.startswith("flying laps: ")]
    assert len(line) == 1, out
    figures = line[0].split(", ")
    assert figures[0] == "flying laps: 3" and figures[-1].endswith(" s (standard deviation)")
    best, mean_, spread = (float(f.split()[1]) for f in figures[1:])
    # From the printed laps, rounded to hundredths.
    assert best == min(flying)
    assert abs(mean_ - mean) <= 0.006 and abs(spread - sd) <= 0.006
    # The standing start is the slow one: it is not among the flying laps' figures.
    assert times[0] > max(flying)


def test_own_controller_drives_logs_replays_and_plots(tmp_path):
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    args = ["--track", "oval", "--laps", "2", "--seed", "3", "--log", "run.npz", "--no-plot"]
    code, out, err = run_cli(args, tmp_path)
    assert code == 0, err
    default = _laps(out)
    code, out, err = run_cli(
        args
        + ["--controller", "ctl:Capped", "--controller-param", "v_max=9"]
        + ["--controller-param", "name=slow and steady"],
        tmp_path,
    )
    assert code == 0, err
    assert out.splitlines()[0].endswith(", controller ctl:Capped")
    capped = _laps(out)
    assert len(capped) == 2 and min(capped) > max(default) + 1.0  # it did drive, slower
    log = load_log(str(tmp_path / "run.npz"))
    assert log.controller() == ("ctl:Capped", {"v_max": 9, "name": "slow and steady"})
    assert log.lap_times == pytest.approx(capped, abs=0.005)
    # Replay runs the logged inputs; the controller's code runs again only when asked (a log
    # may come from anyone), and its inputs are compared too. A picture only when asked.
    p = run_velora(["replay", "run.npz"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == [
        "run.npz: %d steps replayed, every true state identical (--rerun-controller also runs "
        "ctl:Capped again)" % log.steps
    ]
    assert not (tmp_path / "run.png").exists()
    p = run_velora(["replay", "run.npz", "--rerun-controller", "--plot"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert "every true state identical, and every input the controller gave again" in p.stdout
    assert (tmp_path / "run.png").read_bytes()[:8] == PNG
    # Elsewhere the controller's module is not found: one line.
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(str(tmp_path / "run.npz"), str(other / "run.npz"))
    p = run_velora(["replay", "run.npz", "--rerun-controller"], other)
    assert p.returncode == 2
    assert p.stderr.splitlines() == [
        "velora replay: error: cannot import the controller's module ctl: No module named "
        "'ctl' (or replay without --rerun-controller)"
    ]
    p = run_velora(["replay", "run.npz", "--inputs-only"], other)
    assert p.returncode == 0, p.stderr
    assert p.stdout.endswith("steps replayed, every true state identical\n")


def test_a_log_naming_a_controller_runs_no_code_unasked(tmp_path):
    # A log edited to name a module with side effects: replay does not import it.
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    (tmp_path / "sneaky.py").write_text("open('imported', 'w').close()\ndef make(m, Ts): pass\n")
    code, _, err = run_cli(
        ["--track", "oval", "--laps", "1", "--seed", "3", "--log", "run.npz", "--no-plot"]
        + ["--controller", "ctl:Capped"],
        tmp_path,
    )
    assert code == 0, err
    with np.load(str(tmp_path / "run.npz")) as z:
        arrays = {k: z[k] for k in z.files}
    arrays["meta_controller"] = np.array("sneaky:make")
    np.savez(str(tmp_path / "sneaky.npz"), **arrays)
    p = run_velora(["replay", "sneaky.npz"], tmp_path)
    assert p.returncode == 0, p.stderr
    assert "--rerun-controller also runs sneaky:make again" in p.stdout
    assert not (tmp_path / "imported").exists()


def test_replay_catches_a_controller_that_answers_otherwise(tmp_path):
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    code, _, err = run_cli(
        ["--track", "oval", "--laps", "1", "--seed", "3", "--log", "run.npz", "--no-plot"]
        + ["--controller", "ctl:Capped", "--controller-param", "v_max=9"],
        tmp_path,
    )
    assert code == 0, err
    with np.load(str(tmp_path / "run.npz")) as z:
        arrays = {k: z[k] for k in z.files}
    arrays["meta_controller_params"] = np.array(json.dumps({"v_max": 9.5}))
    np.savez(str(tmp_path / "other.npz"), **arrays)
    p = run_velora(["replay", "other.npz", "--rerun-controller"], tmp_path)
    assert p.returncode == 1
    assert len(p.stderr.splitlines()) == 1
    assert p.stderr.startswith("velora replay: error: step ")
    assert "differs from the log: input D logged" in p.stderr


@pytest.fixture(scope="module")
def oval_log(tmp_path_factory):
    """A short logged run of the example driver and its arrays, to edit into other logs."""
    where = tmp_path_factory.mktemp("oval_log")
    code, _, err = run_cli(
        ["--track", "oval", "--laps", "1", "--seed", "3", "--log", "run.npz", "--no-plot"], where
    )
    assert code == 0, err
    with np.load(str(where / "run.npz")) as z:
        return {k: z[k] for k in z.files}


@pytest.mark.parametrize(
    "version, nudged, code, stream, expected",
    [
        # An older version's log that this one's last bits no longer reproduce: one line
        # naming both versions, not a bare mismatch.
        (
            "0.2.0",
            True,
            1,
            "stderr",
            [
                "velora replay: error: the log was written by velora 0.2.0, this is %s, whose "
                "results differ in the last bits: step 40 (t = 1.60 s) differs (Y); replay it "
                "with velora 0.2.0"
            ],
        ),
        # An older version whose bits still hold: replayed, with a warning.
        (
            "0.2.0",
            False,
            0,
            "stderr",
            ["velora replay: warning: the log was written by velora 0.2.0, this is %s"],
        ),
        # The same version with a differing bit is a plain mismatch.
        (None, True, 1, "stderr", ["velora replay: error: step 40 (t = 1.60 s) differs from"]),
        (None, False, 0, "stdout", ["run.npz: "]),
    ],
)
def test_replay_names_the_version_when_an_older_logs_bits_differ(
    tmp_path, oval_log, version, nudged, code, stream, expected
):
    arrays = dict(oval_log)
    if version is not None:
        arrays["meta_version"] = np.array(version)
    if nudged:  # one true state one ulp away, as another version's rounding leaves it
        state = arrays["state"].copy()
        state[40, 1] = np.nextafter(state[40, 1], np.inf)
        arrays["state"] = state
    np.savez(str(tmp_path / "run.npz"), **arrays)
    p = run_velora(["replay", "run.npz"], tmp_path)
    assert p.returncode == code, p.stderr
    lines = getattr(p, stream).splitlines()
    assert len(lines) == 1, getattr(p, stream)
    assert lines[0].startswith(expected[0].replace("%s", __version__))
    if code == 1:
        assert p.stdout == ""


def test_a_failing_controller_keeps_what_it_drove(tmp_path):
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    code, out, err = run_cli(
        ["--track", "oval", "--seed", "3", "--log", "run.npz", "--output", "run.png"]
        + ["--controller", "ctl:failing", "--controller-param", "at=30"],
        tmp_path,
    )
    assert code == 1
    assert "Traceback" not in err
    assert err.splitlines() == [
        "velora drive: error: the controller ctl:failing failed at step 30: ValueError: "
        "no idea where to go"
    ]
    assert "log: run.npz" in out and "picture: run.png" in out
    assert load_log(str(tmp_path / "run.npz")).steps == 30


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_simulator_diagnostics_are_counted_not_printed(tmp_path, model):
    (tmp_path / "ctl.py").write_text(CONTROLLERS)
    # A margin that lets the car drive more than 5 m from the centre line before the run stops
    # (the oval's half width 1.75 m + 5.5 m: the distance at which drive used to stop).
    code, out, err = run_cli(
        ["--track", "oval", "--model", model, "--seed", "3", "--no-plot"]
        + ["--controller", "ctl:circling", "--off-track-margin", "5.5"],
        tmp_path,
    )
    assert code == 1 and "the car left the track" in err
    assert "dist too large" not in out + err and "model type" not in out + err
    counted = [ln for ln in out.splitlines() if ln.startswith("the car was more than 5 m")]
    assert len(counted) == 1, out
    steps = int(counted[0].split(" on ")[1].split()[0])
    assert steps >= 1 and counted[0].endswith(" step" if steps == 1 else " steps")


def test_every_command_is_listed_and_only_the_one_that_runs_is_loaded():
    """The help lists every command module; a command imports its own module and no other
    (the sweep runner, the trainer and the track tools cost every start otherwise)."""
    here = os.path.dirname(cli.__file__)
    modules = {f[:-3] for f in os.listdir(here) if f.endswith(".py")} - {"__init__", "__main__"}
    assert {name for name, _ in cli.COMMANDS} == modules - {"args"}
    probe = (
        "import sys\n"
        "from velora_lab.cli import main\n"
        "try:\n"
        "    main(sys.argv[1:])\n"
        "except SystemExit:\n"
        "    pass\n"
        "print(sorted(m for m in sys.modules if m.startswith('velora_lab.cli.')))\n"
    )
    for argv, own in ((["--help"], []), (["check", "--help"], ["velora_lab.cli.check"])):
        out = subprocess.run(
            [sys.executable, "-c", probe] + argv, capture_output=True, text=True, timeout=120
        )
        assert out.stdout.strip().splitlines()[-1] == repr(sorted(["velora_lab.cli.args"] + own))


@pytest.mark.parametrize(
    "args",
    [
        ["drive", "--no-plot", "--laps", "1"],
        ["race", "--no-plot", "--laps", "1"],
        ["learn", "--generations", "1", "--output", "policy.npz"],
    ],
    ids=lambda a: a[0],
)
def test_a_simd_form_the_cpu_refuses_is_one_line(tmp_path, args):
    """VELORA_SIMD naming no form is the user's setting, said in one line, not a crash."""
    env = dict(os.environ, VELORA_SIMD="avx9")
    done = run_velora(args, tmp_path, env=env)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("velora %s: error: VELORA_SIMD" % args[0]), done.stderr
    assert "Traceback" not in done.stderr and "internal error" not in done.stderr
    assert not (tmp_path / "policy.npz").exists()
