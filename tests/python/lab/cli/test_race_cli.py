"""``velora race``: the bundled race, its table, log, replay and picture, and clear refusals."""

import os
import shutil

import numpy as np
import pytest

pytest.importorskip("velora")

from support import run_velora  # noqa: E402
from velora_lab.racelog import load_race_log, save_race_log  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"
EXAMPLES = os.path.abspath(
    os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, os.pardir, "examples")
)


@pytest.fixture(scope="module")
def bundled_race(tmp_path_factory):
    """The bundled 4-car race on the circuit, logged and drawn."""
    pytest.importorskip("matplotlib")
    d = tmp_path_factory.mktemp("race")
    proc = run_velora(
        ["race", "--track", "circuit", "--cars", "4", "--seed", "7", "--log", "race.npz"],
        d,
    )
    return d, proc


def test_the_bundled_race_overtakes_without_contact(bundled_race):
    d, proc = bundled_race
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "race of 4 cars, 1 lap on circuit.json, contacts impulse, seed 7" in out
    assert out.count(": lap 1 in ") == 4  # each car's lap, printed as it completes
    assert out.index(": lap 1 in ") < out.index("pos  car")  # before the table
    log = load_race_log(str(d / "race.npz"))
    rows = log.meta["standings"]
    assert sorted(r["position"] for r in rows) == [1, 2, 3, 4]
    assert all(r["status"] == "finished" for r in rows)
    assert sum(r["overtakes"] for r in rows) >= 1
    assert sum(r["contacts"] for r in rows) == 0
    assert log.arrays["contacts"].shape == (0, 5)
    # Side by side only where the cars fit inside the cone lines: hardly a cone down.
    assert sum(r["cones_down"] for r in rows) <= 2
    # The overtakes show in the result: the cars do not finish in their grid order (car 0 on
    # pole). On this narrow circuit two cars fit side by side only on the straight.
    assert [r["car"] for r in sorted(rows, key=lambda r: r["position"])] != [0, 1, 2, 3]
    assert (d / "velora_race.png").read_bytes()[:8] == PNG


def test_the_race_log_replays_bit_for_bit_and_is_drawn(bundled_race, tmp_path):
    d, proc = bundled_race
    assert proc.returncode == 0, proc.stderr
    rep = run_velora(["replay", "race.npz", "--output", str(tmp_path / "again.png")], d)
    assert rep.returncode == 0, rep.stderr
    assert "steps of 4 cars replayed, every true and observed state identical" in rep.stdout
    assert (tmp_path / "again.png").read_bytes()[:8] == PNG
    drawn = run_velora(["plot", "race.npz", "-o", str(tmp_path / "plot.png")], d)
    assert drawn.returncode == 0, drawn.stderr
    assert (tmp_path / "plot.png").read_bytes()[:8] == PNG
    # One input changed: the replay names the step where the race parts from the log.
    log = load_race_log(str(d / "race.npz"))
    log.arrays["input"][100, 2, 0] += 1e-9
    save_race_log(str(tmp_path / "edited.npz"), log.arrays, log.meta)
    bad = run_velora(["replay", str(tmp_path / "edited.npz")], d)
    assert bad.returncode == 1
    assert "step 100 " in bad.stderr and "car 2" in bad.stderr
    assert len(bad.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "args, needle",
    [
        (["--cars", "0"], "--cars"),
        (["--cars", "65"], "at most 64 cars"),
        (["--contacts", "bounce"], "--contacts"),
        (["--controller", "a:b", "--controller", "c:d"], "given 2 times for 4 cars"),
        (["--log", "race.txt"], "a race log is a .npz file"),
        (["--output", "race.jpg"], "output must be a .png file"),
        (["--track", "nowhere.json"], "nowhere.json"),
        (["--controller-param", "v_maxx=3"], "v_maxx"),
        (["--sensor-profile", "sonar"], "--sensor-profile: unknown profile 'sonar'"),
    ],
)
def test_bad_options_give_one_line(tmp_path, args, needle):
    proc = run_velora(["race"] + args, tmp_path)
    assert proc.returncode == 2
    assert needle in proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1
    assert "Traceback" not in proc.stderr


def test_a_race_under_a_sensor_profile_logs_it_and_replays_bit_for_bit(tmp_path):
    args = ["race", "--cars", "2", "--seed", "3", "--max-time", "6", "--no-plot"]
    proc = run_velora(args + ["--sensor-profile", "camera", "--log", "race.npz"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "seed 3, sensor profile camera" in proc.stdout
    log = load_race_log(str(tmp_path / "race.npz"))
    assert log.options()["sensor_profile"] == "camera"
    seen = log.arrays["detections"]
    assert seen.shape == (log.steps, 2, 3) and seen[:, :, 0].max() > 0
    rep = run_velora(["replay", "race.npz", "--no-plot"], tmp_path)
    assert rep.returncode == 0, rep.stderr
    assert "every true and observed state identical" in rep.stdout
    # A detection that differs is found, though every state is as logged.
    log.arrays["detections"][40, 1, 1] += 1e-9
    save_race_log(str(tmp_path / "edited.npz"), log.arrays, log.meta)
    bad = run_velora(["replay", "edited.npz", "--no-plot"], tmp_path)
    assert bad.returncode == 1
    assert "step 40 " in bad.stderr and "car 1 detections' x sum" in bad.stderr
    # Without the profile the race is today's: no detections logged.
    plain = run_velora(args + ["--log", "plain.npz"], tmp_path)
    assert plain.returncode == 0, plain.stderr
    assert "detections" not in load_race_log(str(tmp_path / "plain.npz")).arrays


def test_a_broken_race_log_is_refused_in_one_line(tmp_path):
    arrays = {
        "time": np.zeros(3),
        "input": np.zeros((3, 2, 6)),
        "observed": np.zeros((3, 2, 8)),
        "state": np.zeros((3, 3, 8)),  # three cars where the others hold two
        "position": np.zeros((3, 2), dtype=np.int64),
        "contacts": np.zeros((0, 5)),
    }
    path = str(tmp_path / "broken.npz")
    save_race_log(path, arrays, {"options": {"cars": 2}})
    for command in ("replay", "plot"):
        proc = run_velora([command, path], tmp_path)
        assert proc.returncode == 2
        assert "state has shape (3, 3, 8)" in proc.stderr
        assert len(proc.stderr.strip().splitlines()) == 1
    assert not os.path.exists(str(tmp_path / "broken.png"))


CONTROLLER = """
from velora_lab.driver import CarParams, Driver, DriverConfig


class Capped:
    def __init__(self, model, Ts, v_max=8.0):
        self.driver = Driver(CarParams(model), Ts, DriverConfig(v_max=v_max))

    def step(self, path, cones, observed, u):
        self.driver.step(path, cones, observed, u)
"""


def test_own_controllers_race_on_a_track_file_and_replay_without_it(tmp_path):
    (tmp_path / "ctl.py").write_text(CONTROLLER)
    shutil.copy(os.path.join(EXAMPLES, "tracks", "oval.json"), str(tmp_path / "mine.json"))
    args = ["race", "--cars", "2", "--controller", "ctl:Capped", "--controller-param"]
    args += ["v_max=9", "--contacts", "off", "--seed", "3", "--log", "own.npz", "--no-plot"]
    proc = run_velora(args + ["--track", "mine.json"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    rows = load_race_log(str(tmp_path / "own.npz")).meta["standings"]
    assert [r["status"] for r in rows] == ["finished", "finished"]
    assert not os.path.exists(str(tmp_path / "velora_race.png"))
    # The log holds the track: the file may be gone.
    os.remove(str(tmp_path / "mine.json"))
    rep = run_velora(["replay", "own.npz"], tmp_path)
    assert rep.returncode == 0, rep.stderr
    assert "every true and observed state identical" in rep.stdout


FAILING = """
from velora_lab.driver import CarParams, Driver


class Failing:
    def __init__(self, model, Ts):
        self.driver = Driver(CarParams(model), Ts)
        self.calls = 0

    def step(self, path, cones, observed, u):
        self.calls += 1
        if self.calls > 50:
            raise ZeroDivisionError("out of ideas")
        self.driver.step(path, cones, observed, u)
"""


def test_a_failing_controller_keeps_what_was_raced(tmp_path):
    (tmp_path / "bad.py").write_text(FAILING)
    args = ["race", "--cars", "2", "--controller", "bad:Failing", "--seed", "3"]
    proc = run_velora(args + ["--log", "cut.npz", "--no-plot"], tmp_path)
    assert proc.returncode == 1
    errors = [line for line in proc.stderr.splitlines() if "error" in line]
    assert errors == [
        "velora race: error: the race stopped after 2.0 s: ZeroDivisionError: out of ideas"
    ]
    assert "pos  car" in proc.stdout  # the table of what was raced
    log = load_race_log(str(tmp_path / "cut.npz"))
    assert log.steps == 50
    rep = run_velora(["replay", "cut.npz"], tmp_path)
    assert rep.returncode == 0, rep.stderr
