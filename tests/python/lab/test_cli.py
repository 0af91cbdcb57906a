"""The command line of the example driver: a run, its picture, and clear refusals."""

import json
import os
import sys

import pytest

pytest.importorskip("velora")

from support import run_velora  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
EXAMPLES = os.path.join(REPO, "examples")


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
