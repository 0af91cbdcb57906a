"""velora score: the benchmark's scenarios, a scenario scored from its run, and --verify
confirming a true result and rejecting a tampered one."""

import copy
import hashlib
import json
import math
import os
import shutil
import sys

import pytest

pytest.importorskip("velora")

import numpy as np  # noqa: E402

from velora_lab import score  # noqa: E402
from velora_lab._version import __version__  # noqa: E402
from velora_lab.cli import main  # noqa: E402
from velora_lab.racelog import load_race_log  # noqa: E402
from velora_lab.realism import read_sensor  # noqa: E402
from velora_lab.runlog import load_log, perception_frame  # noqa: E402
from velora_lab.tracks.check import check_track  # noqa: E402

SMALL = "tt-oval-bicycle"  # the shortest scenario: two laps of the oval
RACE = "h2h-circuit-2"  # the smallest race: two cars, two laps of the circuit
REAL = "tt-oval-four_wheel-camera"  # the shortest time trial with a realistic sensor

# Controllers that end a run each in their own way, written beside the run as a user's would be.
CONTROLLERS = """
class _Ctl:
    def __init__(self, how, at=0):
        self.how, self.at, self.n = how, at, 0

    def step(self, path, cones, observed, u):
        self.n += 1
        u.D = 0.3
        if self.how == "circling":  # full lock: off the track within seconds
            u.Delta = 0.45
            # The observer's record in a lone run, its row of numbers in a race.
            vx = observed.vx if hasattr(observed, "vx") else observed[3]
            u.D = 0.3 if vx < 6.0 else 0.0
        elif self.how == "still":  # never moves: the clock runs out
            u.D = 0.0
        elif self.how == "nan" and self.n > 10:
            u.D = float("nan")
        elif self.how == "failing" and self.n > self.at:
            raise ValueError("no idea where to go")


def make(model, Ts, how, at=0):
    return _Ctl(how, at)


# Made for one model, as a trained policy is.
def bicycle_only(model, Ts):
    if model["ModelType"] != "bicycle":
        raise ValueError("drives the bicycle model only")
    return _Ctl("still")
"""


@pytest.fixture(scope="module")
def ctl_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("controllers")
    (d / "score_ctl.py").write_text(CONTROLLERS)
    yield d
    sys.modules.pop("score_ctl", None)


def _score(tmp, *extra):
    logs = tmp / "logs"
    logs.mkdir()
    status = main(
        ["score", "--logs", str(logs), "--output", str(tmp / "result.json")] + list(extra)
    )
    return status, json.loads((tmp / "result.json").read_text()) if status == 0 else None


def _verify(tmp):
    return main(["score", "--verify", str(tmp / "result.json"), str(tmp / "logs")])


def _sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_the_suite_is_fixed_and_its_digest_covers_every_file(monkeypatch):
    trials = score.scenarios("time-trial")
    races = score.scenarios("head-to-head")
    tracks = {(s.track, s.model) for s in trials}
    assert {(t, m) for t in ("circuit", "oval") for m in ("bicycle", "four_wheel")} <= tracks
    assert {"gen202-tight", "gen303-fast"} <= {s.track for s in trials}
    assert score.scenarios("all") == trials + races
    assert len({s.seed for s in trials + races}) == len(trials + races)
    files = [s.files() for s in trials]
    # Generated in memory from fixed seeds: the same files every time, each a sound track.
    assert [s.files() for s in trials] == files
    realistic = [s for s in trials if s.profile is not None]
    assert realistic and {s.profile for s in realistic} == {score.REALISTIC}
    for s, f in zip(trials, files):
        assert check_track(json.loads(f["track"])) == [], s.name
        noise = [v for k, v in json.loads(f["sensor"]).items() if k.startswith("noise")]
        # The ideal sensor has none; a realistic one has the state noise of the bundled sensor.
        assert (max(noise) > 0) == (s.profile is not None), s.name
        if s.profile is not None:
            assert (
                f["sensor"] == json.dumps(score.SENSORS["noisy"], indent=2, sort_keys=True) + "\n"
            )
            with open(os.path.join(score.examples_dir(), "sensor.json")) as bundled:
                assert json.loads(f["sensor"]) == json.load(bundled)
    # Head-to-head: the controller's car in every race, the others example drivers.
    assert {s.cars for s in races} >= {2, 4} and {"circuit", "gen303-fast"} <= {
        s.track for s in races
    }
    for s in races:
        assert s.drivers.count(None) == 1 and s.drivers[s.controller_car] is None
    digest = score.suite_digest(trials, files)
    assert digest == score.suite_digest(score.scenarios("time-trial"), files)
    # Any file's content, any rule of a scenario, is part of the digest.
    changed = copy.deepcopy(files)
    changed[-1]["model"] = changed[-1]["model"].replace("0", "1", 1)
    assert score.suite_digest(trials, changed) != digest
    monkeypatch.setattr(trials[0], "laps", 3)
    assert score.suite_digest(trials, files) != digest
    # A race's grid, its drivers' settings and the race's own settings are in it too.
    race_files = [s.files() for s in races]
    race_digest = score.suite_digest(races, race_files)
    monkeypatch.setitem(races[-1].drivers[0], "v_max", 30.0)
    assert score.suite_digest(races, race_files) != race_digest
    monkeypatch.undo()
    monkeypatch.setitem(score.RACE_SETTINGS, "contacts", "off")
    assert score.suite_digest(races, race_files) != race_digest
    monkeypatch.undo()
    assert score.suite_digest(races, race_files) == race_digest
    # An ideal time trial is defined as before the realistic and head-to-head scenarios
    # joined: the digests of results made then still hold.
    assert set(trials[0].definition(files[0])) == set(EARLIER_DEFINITION)
    assert set(files[0]) == {"simulation", "model", "track", "sensor"}


EARLIER_DEFINITION = (
    "name suite track generated model sensor seed laps max_time off_track_margin cone_penalty files"
).split()


def test_one_scenario_is_scored_from_its_run_and_verified(tmp_path, capsys):
    status, result = _score(tmp_path, "--scenarios", SMALL)
    out = capsys.readouterr().out
    assert status == 0
    (entry,) = result["scores"]
    log_path = tmp_path / "logs" / (SMALL + ".npz")
    log = load_log(str(log_path))
    scenario = score.scenarios(names=[SMALL])[0]
    assert result["version"] == __version__
    assert result["scenarios_sha256"] == score.suite_digest([scenario], [scenario.files()])
    assert entry["finished"] and entry["reason"] is None and entry["cones"] == 0
    assert entry["laps"] == log.lap_times[:2] and len(entry["laps"]) == 2
    assert entry["time"] == math.fsum(entry["laps"])  # no cone, no penalty
    assert entry["steps"] == log.steps and log.meta["seed"] == scenario.seed
    assert entry["log"] == SMALL + ".npz" and entry["log_sha256"] == _sha(log_path)
    assert result["total"] == {"finished": 1, "scenarios": 1, "time": entry["time"]}
    row = [ln for ln in out.splitlines() if ln.startswith(SMALL)]
    assert row and row[0].split()[1:] == [
        "%.2f" % entry["laps"][0],
        "%.2f" % entry["laps"][1],
        "0",
        "%.2f" % entry["time"],
    ]
    assert "total: %.2f s over 1 of 1 scenarios finished" % entry["time"] in out
    # Fixed seeds: scored again, the same result (the log files differ only in their zip dates).
    again = tmp_path / "again"
    again.mkdir()
    status, second = _score(again, "--scenarios", SMALL)
    assert status == 0
    for r in (result, second):
        r["scores"][0].pop("log_sha256")
    assert second == result
    capsys.readouterr()
    assert _verify(tmp_path) == 0
    assert capsys.readouterr().out.startswith(
        "%s: verified: 1 scenario re-simulated bit for bit" % (tmp_path / "result.json")
    )


@pytest.mark.parametrize(
    "how, at, reason",
    [
        ("circling", 0, "off track"),
        ("nan", 0, "non-finite"),
        ("still", 0, "timeout"),
        ("failing", 30, "controller error"),
        ("failing", 0, "controller error"),  # before the first step: no log at all
    ],
)
def test_a_run_that_does_not_finish_scores_dnf_with_its_reason(
    tmp_path, ctl_dir, monkeypatch, capsys, how, at, reason
):
    monkeypatch.chdir(ctl_dir)
    status, result = _score(
        tmp_path,
        "score_ctl:make",
        "--scenarios",
        SMALL,
        "--controller-param",
        "how=" + how,
        "--controller-param",
        "at=%d" % at,
    )
    out, err = capsys.readouterr()
    assert status == 0
    (entry,) = result["scores"]
    assert (entry["finished"], entry["reason"], entry["time"]) == (False, reason, None)
    # What the controller raised is said, in one line, beside the score.
    assert err.splitlines() == (
        [
            "velora score: %s: the controller score_ctl:make failed at step %d: ValueError: "
            "no idea where to go" % (SMALL, at)
        ]
        if how == "failing"
        else []
    )
    assert result["total"] == {"finished": 0, "scenarios": 1, "time": 0.0}
    (row,) = [ln for ln in out.splitlines() if ln.startswith(SMALL)]
    assert row.endswith(" DNF  " + reason)
    assert (entry["log"] is None) == (how == "failing" and at == 0)
    # Verified without running the controller again: from the inputs and the scenario's rules.
    monkeypatch.chdir(tmp_path)
    sys.modules.pop("score_ctl", None)
    assert _verify(tmp_path) == 0
    assert "score_ctl" not in sys.modules


def test_a_controller_refused_by_some_cars_is_their_dnf(tmp_path, ctl_dir, monkeypatch, capsys):
    """A controller its factory makes for some scenarios' cars only (a trained policy) scores
    the others as DNF, and the result verifies; one made for none is refused in one line."""
    monkeypatch.chdir(ctl_dir)
    picked = "tt-oval-four_wheel," + SMALL
    status, result = _score(tmp_path, "score_ctl:bicycle_only", "--scenarios", picked)
    out, err = capsys.readouterr()
    assert status == 0
    four_wheel, bicycle = result["scores"]
    assert (four_wheel["reason"], four_wheel["log"], four_wheel["steps"]) == (
        "controller error",
        None,
        0,
    )
    assert bicycle["reason"] == "timeout" and bicycle["log"] is not None
    assert err.splitlines() == [
        "velora score: tt-oval-four_wheel: controller score_ctl:bicycle_only cannot be made: "
        "ValueError: drives the bicycle model only"
    ]
    monkeypatch.chdir(tmp_path)
    assert _verify(tmp_path) == 0
    capsys.readouterr()
    monkeypatch.chdir(ctl_dir)
    other = tmp_path / "none"
    other.mkdir()
    assert _score(other, "score_ctl:bicycle_only", "--scenarios", "tt-oval-four_wheel")[0] == 2
    assert "cannot be made: ValueError" in capsys.readouterr().err


def _edit_result(edit):
    def apply(tmp):
        path = tmp / "result.json"
        data = json.loads(path.read_text())
        edit(data)
        path.write_text(json.dumps(data))

    return apply


def _edit_log(edit, name=SMALL):
    """The log rewritten with ``edit`` applied to its arrays, its digest in the result updated:
    only the re-simulation can tell."""

    def apply(tmp):
        log = tmp / "logs" / (name + ".npz")
        with np.load(str(log)) as z:
            arrays = {k: z[k] for k in z.files}
        edit(arrays)
        with open(str(log), "wb") as f:
            np.savez_compressed(f, **arrays)
        _edit_result(lambda r: r["scores"][0].update(log_sha256=_sha(log)))(tmp)

    return apply


def _flip_byte(tmp):
    log = tmp / "logs" / (SMALL + ".npz")
    data = bytearray(log.read_bytes())
    data[len(data) // 2] ^= 1
    log.write_bytes(bytes(data))


def _faster_in_log(arrays):
    arrays["meta_lap_times"] = arrays["meta_lap_times"] - 1.0


def _add_input(arrays):
    arrays["input"] = arrays["input"].copy()
    arrays["input"][100, 0] += 0.01


def _faster_result(r):
    e = r["scores"][0]
    e["laps"] = [t - 1.0 for t in e["laps"]]
    e["time"] = math.fsum(e["laps"])
    r["total"]["time"] = e["time"]


TAMPERED = [
    ("lap time", _edit_result(lambda r: r["scores"][0]["laps"].__setitem__(1, 9.99)), "laps:"),
    ("score", _edit_result(lambda r: r["scores"][0].update(time=19.5)), "time:"),
    ("faster laps, time and total", _edit_result(_faster_result), "laps:"),
    ("total", _edit_result(lambda r: r["total"].update(time=1.0)), "the total differs"),
    ("log byte", _flip_byte, "is not the one the result was made with"),
    ("logged input", _edit_log(_add_input), "differs from the re-simulation"),
    ("logged laps", _edit_log(_faster_in_log), "lap times its log records"),
    (
        "logged laps and result",
        lambda tmp: (_edit_log(_faster_in_log)(tmp), _edit_result(_faster_result)(tmp)),
        "lap times its log records",
    ),
    ("version", _edit_result(lambda r: r.update(version="0.0.1")), "made by velora 0.0.1"),
    ("missing log", lambda tmp: os.remove(str(tmp / "logs" / (SMALL + ".npz"))), "is missing"),
    ("scenario digest", _edit_result(lambda r: r.update(scenarios_sha256="0" * 64)), "digest"),
    (
        "controller",
        _edit_result(lambda r: r.update(controller="fast:driver")),
        "seed or controller",
    ),
]


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    d = tmp_path_factory.mktemp("scored")
    status, _ = _score(d, "--scenarios", SMALL)
    assert status == 0
    return d


@pytest.mark.parametrize("what, tamper, why", TAMPERED, ids=[t[0] for t in TAMPERED])
def test_verify_rejects_a_tampered_result(tmp_path, scored, capsys, what, tamper, why):
    shutil.copytree(str(scored / "logs"), str(tmp_path / "logs"))
    shutil.copy(str(scored / "result.json"), str(tmp_path / "result.json"))
    assert _verify(tmp_path) == 0  # the copy is a true result
    capsys.readouterr()
    tamper(tmp_path)
    assert _verify(tmp_path) == 1
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and "Traceback" not in err
    assert err.startswith("velora score: error: %s does not verify: " % (tmp_path / "result.json"))
    if what not in ("version", "scenario digest", "total"):
        assert "scenario %s: " % SMALL in err
    if why is not None:
        assert why in err


def _write(name, text):
    def make(tmp):
        (tmp / name).write_text(text)
        return str(tmp / name)

    return make


HOSTILE = [
    ("missing result", ["--verify", "nope.json", "logs"], "result file not found"),
    ("result is a directory", ["--verify", "logs", "logs"], "is a directory"),
    ("result not JSON", ["--verify", _write("r.json", "{"), "logs"], "not valid JSON"),
    ("result nested deep", ["--verify", _write("r.json", "[" * 100000), "logs"], "r.json"),
    ("result a list", ["--verify", _write("r.json", "[1]"), "logs"], "not a velora score"),
    (
        "log outside the logs",
        ["--verify", "evil.json", "logs"],
        "scores[0].log is not a log file name",
    ),
    ("logs missing", ["--verify", "result.json", "nowhere"], "does not exist"),
    ("unknown scenario", ["--scenarios", "tt-moon-bicycle"], "no scenario 'tt-moon-bicycle'"),
    ("unknown suite", ["--suite", "drag-race"], "invalid choice"),
    ("verify and an output", ["--verify", "result.json", "logs", "--output", "x"], "only"),
    ("verify and scenarios", ["--verify", "result.json", "logs", "--scenarios", SMALL], "only"),
    ("no such controller", ["nomodule_here:make"], "nomodule_here"),
    ("no output directory", ["--output", "no/such/dir/r.json"], "does not exist"),
    ("no logs parent", ["--logs", "no/such/logs", "--scenarios", SMALL], "does not exist"),
    ("output a directory", ["--output", "logs"], "output is a directory"),
]
if os.path.exists("/dev/zero"):
    HOSTILE.append(("result is a device", ["--verify", "/dev/zero", "logs"], "/dev/zero"))


@pytest.mark.parametrize("what, args, why", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_bad_input_is_one_line_exit_2(tmp_path, scored, monkeypatch, capsys, what, args, why):
    shutil.copytree(str(scored / "logs"), str(tmp_path / "logs"))
    result = json.loads((scored / "result.json").read_text())
    (tmp_path / "result.json").write_text(json.dumps(result))
    result["scores"][0]["log"] = "../result.json"
    (tmp_path / "evil.json").write_text(json.dumps(result))
    monkeypatch.chdir(tmp_path)
    argv = ["score"] + [a(tmp_path) if callable(a) else a for a in args]
    try:
        status = main(argv)
    except SystemExit as e:  # the parser's refusal, before the command runs
        status = e.code
    err = capsys.readouterr().err
    assert status == 2, err
    assert len(err.splitlines()) == 1 and "Traceback" not in err
    assert err.startswith("velora score: error: ") and why in err


def test_a_race_is_scored_for_the_controllers_car_and_verified(tmp_path, capsys):
    status, result = _score(tmp_path, "--scenarios", RACE)
    out = capsys.readouterr().out
    assert status == 0
    (entry,) = result["scores"]
    scenario = score.scenarios(names=[RACE])[0]
    log = load_race_log(str(tmp_path / "logs" / (RACE + ".npz")))
    own = scenario.controller_car
    # The race log's own record of the race: the controller's car, scored as a student event.
    (row,) = [r for r in log.meta["standings"] if r["car"] == own]
    assert log.meta["controllers"][own] == "velora_lab.sweep:pure_pursuit"
    assert log.meta["options"]["contacts"] == "impulse" and log.cars == scenario.cars == 2
    assert entry["finished"] and entry["reason"] is None
    assert entry["laps"] == row["lap_times"] and len(entry["laps"]) == 2
    assert entry["cones"] == row["cones_down"] and entry["contacts"] == row["contacts"]
    assert entry["time"] == row["finish_time"] + score.CONE_PENALTY * entry["cones"]
    assert (entry["position"], entry["cars"]) == (row["position"], 2)
    assert entry["steps"] == log.steps
    (line,) = [ln for ln in out.splitlines() if ln.startswith(RACE)]
    assert line.split()[1:5] == ["%.2f" % t for t in entry["laps"]] + [
        str(entry["cones"]),
        "%.2f" % entry["time"],
    ]
    assert line.endswith("position %d of 2, %d contacts" % (entry["position"], entry["contacts"]))
    assert _verify(tmp_path) == 0
    # The race log is an ordinary one: velora replay races it again.
    assert main(["replay", str(tmp_path / "logs" / (RACE + ".npz"))]) == 0
    assert "every true and observed state identical" in capsys.readouterr().out


@pytest.mark.parametrize(
    "how, at, reason",
    [
        ("failing", 40, "controller error"),
        ("failing", 0, "controller error"),  # before the race's first step: no log at all
        ("circling", 0, "off track"),
    ],
)
def test_a_race_the_controllers_car_does_not_finish(
    tmp_path, ctl_dir, monkeypatch, capsys, how, at, reason
):
    monkeypatch.chdir(ctl_dir)
    status, result = _score(
        tmp_path,
        "score_ctl:make",
        "--scenarios",
        RACE,
        "--controller-param",
        "how=" + how,
        "--controller-param",
        "at=%d" % at,
    )
    out, err = capsys.readouterr()
    assert status == 0
    (entry,) = result["scores"]
    assert (entry["finished"], entry["reason"], entry["time"]) == (False, reason, None)
    # Stopped where its controller failed: no place; out of a race run to its end: the last.
    assert entry["position"] == (None if how == "failing" else 2)
    assert err.splitlines() == (
        [
            "velora score: %s: the controller score_ctl:make failed at step %d: ValueError: "
            "no idea where to go" % (RACE, at)
        ]
        if how == "failing"
        else []
    )
    (row,) = [ln for ln in out.splitlines() if ln.startswith(RACE)]
    assert " DNF  " + reason in row
    assert (entry["log"] is None) == (how == "failing" and at == 0)
    monkeypatch.chdir(tmp_path)
    sys.modules.pop("score_ctl", None)
    assert _verify(tmp_path) == 0
    assert "score_ctl" not in sys.modules


def test_the_learned_policy_races(tmp_path):
    """A race hands a controller its rows as arrays: the learned policy drives on them as on
    the observer's records of a lone run (it used to fail at its first step)."""
    pytest.importorskip("gymnasium")
    status, result = _score(tmp_path, "velora_lab.learn:policy", "--scenarios", RACE)
    assert status == 0
    (entry,) = result["scores"]
    assert entry["finished"] and entry["reason"] is None and entry["steps"] > 1000
    assert _verify(tmp_path) == 0


def test_a_realistic_sensor_trial_is_scored_and_verified(tmp_path, capsys):
    status, result = _score(tmp_path, "--scenarios", REAL)
    assert status == 0
    (entry,) = result["scores"]
    scenario = score.scenarios(names=[REAL])[0]
    log = load_log(str(tmp_path / "logs" / (REAL + ".npz")))
    assert entry["finished"] and entry["laps"] == log.lap_times[:2]
    assert log.meta["sensor_profile_name"] == score.REALISTIC
    assert json.loads(log.meta["sensor_profile"]) == scenario.profile_content(scenario.files())
    # The camera was on: its frames re-simulate from the log, with misses and false cones.
    frame = perception_frame(log)
    assert frame is not None
    assert _verify(tmp_path) == 0


def _edit_race_log(edit, name=RACE):
    """The race log rewritten with ``edit(arrays, meta)`` applied, its digest in the result
    updated: only the re-race can tell."""

    def apply(tmp):
        log = tmp / "logs" / (name + ".npz")
        with np.load(str(log)) as z:
            arrays = {k: z[k] for k in z.files}
        meta = json.loads(str(arrays["race_meta"][()]))
        edit(arrays, meta)
        arrays["race_meta"] = np.array(json.dumps(meta))
        with open(str(log), "wb") as f:
            np.savez_compressed(f, **arrays)
        _edit_result(lambda r: r["scores"][0].update(log_sha256=_sha(log)))(tmp)

    return apply


def _nudge_input(car):
    def edit(arrays, meta):
        arrays["input"] = arrays["input"].copy()
        arrays["input"][200, car, 0] += 0.01

    return edit


def _truncate(arrays, meta):
    for k in ("time", "input", "observed", "state", "position"):
        arrays[k] = arrays[k][:-50]


def _swap_positions(arrays, meta):
    arrays["position"] = arrays["position"][:, ::-1].copy()


def _opponent_parks(arrays, meta):
    """The other car given no throttle: the controller's car would have the track alone."""
    arrays["input"] = arrays["input"].copy()
    arrays["input"][:, 0, 0] = 0.0


def _options(arrays, meta):
    meta["options"]["restitution"] = 0.9


def _better_place(r):
    r["scores"][0]["position"] = 1


RACE_TAMPERED = [
    ("position", _edit_result(_better_place), "position:"),
    ("contacts", _edit_result(lambda r: r["scores"][0].update(contacts=0, cones=0)), "cones:"),
    ("race time", _edit_result(lambda r: r["scores"][0].update(time=30.0)), "time:"),
    ("controller's input", _edit_race_log(_nudge_input(1)), "differs from the re-simulation"),
    ("driver's input", _edit_race_log(_nudge_input(0)), "car 0's logged inputs"),
    ("opponent parked", _edit_race_log(_opponent_parks), "car 0's logged inputs"),
    ("positions", _edit_race_log(_swap_positions), "(position)"),
    ("log cut short", _edit_race_log(_truncate), "finished:"),
    ("race settings", _edit_race_log(_options), "the log's race is not the scenario's"),
    (
        "controller",
        _edit_race_log(lambda a, m: m.update(controllers=["x:y", "x:y"])),
        "seed or controller",
    ),
]


@pytest.fixture(scope="module")
def raced(tmp_path_factory):
    d = tmp_path_factory.mktemp("raced")
    status, result = _score(d, "--scenarios", RACE)
    assert status == 0
    # The fixture shows what the tampering hides: a contact or a cone to erase, a place to gain.
    entry = result["scores"][0]
    assert entry["position"] == 2 and entry["contacts"] + entry["cones"] > 0
    return d


@pytest.mark.parametrize("what, tamper, why", RACE_TAMPERED, ids=[t[0] for t in RACE_TAMPERED])
def test_verify_rejects_a_tampered_race(tmp_path, raced, capsys, what, tamper, why):
    shutil.copytree(str(raced / "logs"), str(tmp_path / "logs"))
    shutil.copy(str(raced / "result.json"), str(tmp_path / "result.json"))
    tamper(tmp_path)
    assert _verify(tmp_path) == 1
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1 and "Traceback" not in err
    assert err.startswith(
        "velora score: error: %s does not verify: scenario %s: " % (tmp_path / "result.json", RACE)
    )
    assert why in err, err


def _profile_of(name):
    def edit(arrays):
        if name is None:
            del arrays["meta_sensor_profile"], arrays["meta_sensor_profile_name"]
        else:
            with open(os.path.join(score.examples_dir(), "sensors", name + ".json")) as f:
                text = json.dumps(read_sensor(json.load(f)), sort_keys=True)
            arrays["meta_sensor_profile"] = np.array(text)

    return edit


@pytest.mark.parametrize("profile", [None, "lidar"])
def test_verify_rejects_a_realistic_log_with_another_sensor(tmp_path, capsys, profile):
    status, _ = _score(tmp_path, "--scenarios", REAL)
    assert status == 0
    _edit_log(_profile_of(profile), REAL)(tmp_path)
    capsys.readouterr()
    assert _verify(tmp_path) == 1
    err = capsys.readouterr().err
    assert len(err.splitlines()) == 1
    assert "scenario %s: the log's sensor profile is not the scenario's" % REAL in err


def test_a_new_logs_directory_is_made(tmp_path):
    logs = tmp_path / "new_logs"
    status = main(["score", "--scenarios", SMALL, "--logs", str(logs)])
    assert status == 0
    assert sorted(os.listdir(str(logs))) == [SMALL + ".npz"]
