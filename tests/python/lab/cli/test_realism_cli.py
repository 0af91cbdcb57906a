from __future__ import annotations

import json
import os

import pytest
import velora

from velora_lab import cli
from velora_lab.config import RunConfig, examples_dir
from velora_lab.run import drive
from velora_lab.runlog import RunLog, load_log, make_meta, perception_frame, replay
from velora_lab.sweep import pure_pursuit


@pytest.fixture
def lagged_car(tmp_path):
    with open(os.path.join(examples_dir(), "bicycle.json")) as f:
        model = json.load(f)
    model.update(steering_time_constant=0.05, steering_rate_limit=3.0, drive_delay_steps=2)
    path = tmp_path / "lagged.json"
    path.write_text(json.dumps(model))
    return str(path)


@pytest.mark.parametrize("profile, lagged", [("camera", False), ("camera+lidar", True)])
def test_drive_under_a_profile_completes_logs_and_replays_bit_for_bit(
    tmp_path, monkeypatch, capsys, lagged_car, profile, lagged
):
    monkeypatch.chdir(tmp_path)
    args = ["drive", "--laps", "1", "--seed", "5", "--log", "run.npz", "--no-plot"]
    args += ["--sensor-profile", profile] + (["--model", lagged_car] if lagged else [])
    assert cli.main(args) == 0
    out = capsys.readouterr().out
    assert "lap 1:" in out
    log = load_log("run.npz")
    assert log.meta["sensor_profile_name"] == profile
    assert json.loads(log.meta["sensor_profile"])["max_range"] == (40.0 if lagged else 25.0)
    # The example driver runs again through the same actuators: inputs and states agree.
    assert cli.main(["replay", "run.npz", "--no-plot"]) == 0
    assert "every true state identical" in capsys.readouterr().out


def test_a_bad_profile_is_one_line_before_driving(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    bad = tmp_path / "s.json"
    bad.write_text(json.dumps({"max_range": -3}))
    assert cli.main(["drive", "--sensor-profile", str(bad), "--no-plot"]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "max_range" in err and "s.json" in err


def test_the_readme_picture_run_shows_missed_confused_and_false_cones(
    tmp_path, monkeypatch, capsys
):
    # The commands of the README's Realism section, which drew docs/realism.png.
    monkeypatch.chdir(tmp_path)
    args = ["drive", "--sensor-profile", "camera", "--laps", "1", "--seed", "7"]
    assert cli.main(args + ["--log", "run.npz", "--no-plot"]) == 0
    assert cli.main(["plot", "run.npz", "-o", "realism.png"]) == 0
    assert (tmp_path / "realism.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    frame = perception_frame(load_log("run.npz"))
    assert frame["confused"].any() and frame["false"].any() and len(frame["missed"])
    # Confused means a true cone reported in another colour; false ones have no true cone.
    hit = frame["truth"] >= 0
    assert (frame["colours"][frame["confused"]] != frame["true_colours"][frame["confused"]]).all()
    assert (frame["truth"][frame["false"]] == -1).all() and hit.any()
    capsys.readouterr()


class _Watcher:
    """The example controller, counting the cones it is given at each step."""

    def __init__(self, inner):
        self.inner = inner
        self.counts = []

    def step(self, path, cones, observed, u):
        self.counts.append((len(cones.red_cones), len(cones.blue_cones)))
        self.inner.step(path, cones, observed, u)


def test_a_controller_sees_the_sensor_and_replays_bit_for_bit(tmp_path):
    cfg = RunConfig("oval", "bicycle", None, None)
    seen = {}
    for profile in (None, "camera"):
        watcher = _Watcher(pure_pursuit(cfg.model, float(cfg.simulation["Ts"])))
        res = drive(velora, cfg, laps=1, seed=4, controller=watcher, sensor_profile=profile)
        assert res.completed
        seen[profile] = watcher.counts
    # No frame before the camera's latency has passed; then its field of view, not the core's.
    assert seen["camera"][:2] == [(0, 0), (0, 0)] and seen[None][0] != (0, 0)
    assert seen["camera"][2:] != seen[None][2:]
    meta = make_meta(cfg, 4, res.lap_times, 1, True, False, False, sensor_profile="camera")
    again = _Watcher(pure_pursuit(cfg.model, float(cfg.simulation["Ts"])))
    mismatch, _ = replay(RunLog(res.log.arrays(), meta), again)
    assert mismatch is None and again.counts == seen["camera"]
