"""One loop, one rule of leaving the track: drive, sweep episodes and the environment agree on
the same run; the loop's ends; the margin as a setting of drive and of sweep files."""

import json
import math

import pytest

velora = pytest.importorskip("velora")
pytest.importorskip("velora_lab._native")
np = pytest.importorskip("numpy")
gym = pytest.importorskip("gymnasium")

from support import run_velora  # noqa: E402
from velora_lab import true_state  # noqa: E402
from velora_lab.config import RunConfig  # noqa: E402
from velora_lab.driver import CarParams, Driver, DriverConfig  # noqa: E402
from velora_lab.envs import RaceEnv  # noqa: E402
from velora_lab.offtrack import DEFAULT_MARGIN, OffTrackRule  # noqa: E402
from velora_lab.rollout import (  # noqa: E402
    COMPLETED,
    NONFINITE,
    OFF_TRACK,
    STOPPED,
    TIMEOUT,
    ControllerFailure,
    ControllerPolicy,
    DriverPolicy,
    InputsPolicy,
    Recorder,
    Termination,
    rollout,
)
from velora_lab.runlog import load_log  # noqa: E402
from velora_lab.sweep import load_sweep  # noqa: E402
from velora_lab.sweep.episode import Payload, Worker  # noqa: E402
from velora_lab.sweep.sweep_file import SweepError  # noqa: E402

# Full lock and a constant push, whatever the car sees: it turns off the track at a point set by
# the car alone. The inputs are exact in the environment's float32 actions too (1.0 * max_steer,
# 0.5 of the drive, 0.5 * Cm1/4 per wheel).
SCRIPTED = """
class Scripted:
    def __init__(self, model, Ts):
        four = model["ModelType"] == "four_wheel"
        self.D = 0.0 if four else 0.5
        self.wheel = 0.5 * float(model["Cm1"]) / 4.0 if four else 0.0

    def step(self, path, cones, observed, u):
        u.D = self.D
        u.Delta = 0.45
        u.l_f = u.r_f = u.l_r = u.r_r = self.wheel
"""
CONTROLLER = "rollout_scripted:Scripted"


def env_steps(track, model, margin, simulation):
    """(steps until terminated, l then, info) of the environment with the scripted action."""
    options = {} if margin is None else {"off_track_margin": margin}
    env = RaceEnv(track=track, model=model, simulation=simulation, **options)
    action = np.array([0.5, 1.0] if model == "bicycle" else [1.0, 0.5, 0.5, 0.5, 0.5])
    env.reset(seed=5, options={"pose": (0.0, 0.0, 0.0)})  # where drive and sweeps start
    for k in range(1, 5000):
        _obs, _reward, terminated, truncated, info = env.step(action.astype(np.float32))
        if terminated:
            return k, info["l"], info, env.settings.off_track
    raise AssertionError("the environment never terminated")


@pytest.mark.parametrize(
    "track, model, margin",
    [
        ("oval", "bicycle", None),
        ("circuit", "four_wheel", None),
        ("oval", "bicycle", 0.0),
        ("circuit", "bicycle", 2.5),
    ],
)
def test_drive_sweep_and_environment_leave_the_track_at_the_same_step(
    tmp_path, track, model, margin
):
    (tmp_path / "rollout_scripted.py").write_text(SCRIPTED)
    cfg = RunConfig(track, model)
    limit = cfg.half_width + (DEFAULT_MARGIN if margin is None else margin)

    # velora drive, with its log.
    args = ["drive", "--track", track, "--model", model, "--seed", "3", "--no-plot"]
    args += ["--controller", CONTROLLER, "--log", "run.npz"]
    if margin is not None:
        args += ["--off-track-margin", repr(margin)]
    proc = run_velora(args, tmp_path)
    assert proc.returncode == 1, proc.stderr
    assert "velora drive: error: the car left the track after" in proc.stderr
    summary = [ln for ln in proc.stdout.splitlines() if ln.endswith("real time)")]
    drive_steps = int(summary[0].split()[0])
    assert "left the track beyond %.2f m" % limit in proc.stdout
    log = load_log(str(tmp_path / "run.npz"))
    assert log.steps == drive_steps and log.meta["lost"] and not log.meta["completed"]
    # Every logged step began on the track; the run stopped on the projection after the last.
    assert (log.l <= limit).all()

    # A sweep episode of the same run.
    sweep = {"tracks": [track], "models": [model], "seeds": [3], "laps": 1}
    sweep["controller"] = {"callable": CONTROLLER}
    if margin is not None:
        sweep["off_track_margin"] = margin
    (tmp_path / "sweep.json").write_text(json.dumps(sweep))
    loaded = load_sweep(str(tmp_path / "sweep.json"))
    payload = Payload(
        "t", loaded.configs, loaded.controller, loaded.laps, loaded.time_limit,
        loaded.search, loaded.off_track_margin,
    )  # fmt: skip
    row = Worker(payload).run(loaded.episodes[0])
    Ts = float(cfg.simulation["Ts"])
    assert row["status"] == "off_track" and row["left_track"], row
    assert round(row["left_time"] / Ts) == drive_steps
    assert (row["left_x"], row["left_y"]) == (log.state[-1, 0], log.state[-1, 1])
    assert row["max_abs_l"] > limit

    # The environment, on the drive's simulation file, from the same start.
    steps, lateral, info, rule = env_steps(track, model, margin, cfg.simulation_path)
    assert steps == drive_steps and not info["nonfinite"]
    assert rule.limit == limit and rule.left(lateral) and lateral == row["max_abs_l"]


def test_the_margin_moves_the_step_at_which_a_run_leaves():
    # The same car leaves later with a larger margin: the setting reaches the rule.
    cfg = RunConfig("oval", "bicycle")
    steps = [env_steps("oval", "bicycle", m, cfg.simulation_path)[0] for m in (0.0, 1.0, 3.0)]
    assert steps[0] < steps[1] < steps[2]


class Constant:
    def __init__(self, D=0.3, Delta=0.0, fail_at=None):
        self.D, self.Delta, self.fail_at, self.n = D, Delta, fail_at, 0

    def step(self, path, cones, observed, u):
        if self.n == self.fail_at:
            raise ValueError("scripted failure")
        self.n += 1
        u.D, u.Delta = self.D, self.Delta


def oval_sim(state=None):
    sim = velora.Simulator(RunConfig("oval", "bicycle").path_to_json(velora))
    sim.setNoiseSeed(7)
    sim.setInitState(state if state is not None else velora.State())
    return sim


class Every(Recorder):
    def __init__(self, stop_after=None):
        self.seen, self.stop_after = [], stop_after

    def stepped(self, out, sim, observation, before, u, count):
        self.seen.append(out.steps)
        return out.steps == self.stop_after


def blown_up():
    st = velora.State()
    st.vx = float("nan")
    return st


@pytest.mark.parametrize(
    "case, termination, policy, state, stop, status, steps",
    [
        ("time limit", Termination(30), Constant(), None, None, TIMEOUT, 30),
        ("a recorder stops", Termination(30), Constant(), None, 12, STOPPED, 12),
        ("state not finite", Termination(30), Constant(), blown_up(), None, NONFINITE, 0),
        ("nonfinite not checked", Termination(3, finite=False), Constant(), blown_up(), None,
         TIMEOUT, 3),
        ("full lock off the track", Termination(2000, OffTrackRule(1.75, 0.0)),
         Constant(0.5, 0.45), None, None, OFF_TRACK, None),
        ("laps", Termination(20000, OffTrackRule(1.75), laps=1),
         "driver", None, None, COMPLETED, None),
    ],
)  # fmt: skip
def test_rollout_ends(case, termination, policy, state, stop, status, steps):
    if policy == "driver":
        cfg = RunConfig("oval", "bicycle")
        policy = DriverPolicy(Driver(CarParams(cfg.model), float(cfg.simulation["Ts"]),
                                     DriverConfig()))  # fmt: skip
    else:
        policy = ControllerPolicy(policy)
    rec = Every(stop)
    out = rollout(oval_sim(state), policy, termination, velora.Input(), (rec,))
    assert out.status == status, case
    if steps is not None:
        assert out.steps == steps
    assert rec.seen == list(range(1, out.steps + 1))
    if status == OFF_TRACK:
        assert out.left_state is not None and out.left_state[7] > 1.75
        assert out.max_offset == out.left_state[7]
    if status == COMPLETED:
        assert len(out.lap_times) == 1 and out.max_offset < 1.75 + DEFAULT_MARGIN
    if status == NONFINITE:
        assert out.nonfinite[0] == "vx" and math.isnan(out.nonfinite[1])


class Keep(Recorder):
    """Every step's input and the true state after it, in bits."""

    def __init__(self):
        self.inputs, self.states = [], []

    def acted(self, step, observation, u):
        self.inputs.append((u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r))
        return False

    def stepped(self, out, sim, observation, before, u, count):
        self.states.append(true_state(sim).tobytes())
        return False


def test_a_failing_policy_names_its_step_and_given_inputs_repeat_a_run():
    with pytest.raises(ControllerFailure) as e:
        rollout(oval_sim(), ControllerPolicy(Constant(fail_at=9)), Termination(30), velora.Input())
    assert e.value.step == 9 and str(e.value) == "failed at step 9: ValueError: scripted failure"
    run = Keep()
    rollout(
        oval_sim(), ControllerPolicy(Constant(0.4, 0.1)), Termination(50), velora.Input(), (run,)
    )
    again = Keep()
    policy = InputsPolicy(np.array(run.inputs))
    rollout(oval_sim(), policy, Termination(50), velora.Input(), (again,))
    assert again.inputs == run.inputs and again.states == run.states and len(run.states) == 50


@pytest.mark.parametrize(
    "value, message",
    [
        (-0.5, "off_track_margin must be a number of metres >= 0"),
        ("1", 'off_track_margin must be a number, not "1"'),
        (True, "off_track_margin must be a number, not true"),
    ],
)
def test_a_bad_margin_in_a_sweep_file_is_one_line(tmp_path, value, message):
    path = tmp_path / "s.json"
    path.write_text(
        json.dumps({"tracks": ["oval"], "models": ["bicycle"], "off_track_margin": value})
    )
    with pytest.raises(SweepError) as e:
        load_sweep(str(path))
    assert str(e.value) == "sweep file %s: %s" % (path, message)


def test_a_sweep_file_without_a_margin_keeps_loading_with_the_default(tmp_path):
    path = tmp_path / "s.json"
    path.write_text(json.dumps({"tracks": ["oval"], "models": ["bicycle"], "seeds": 1}))
    assert load_sweep(str(path)).off_track_margin == DEFAULT_MARGIN == 1.0


@pytest.mark.parametrize("value", ["-1", "inf", "nan", "x"])
def test_a_bad_drive_margin_is_refused_before_the_run(tmp_path, value):
    proc = run_velora(["drive", "--no-plot", "--off-track-margin", value], tmp_path)
    assert proc.returncode == 2 and "Traceback" not in proc.stderr
    assert proc.stderr.splitlines()[-1].startswith(
        "velora drive: error: argument --off-track-margin"
    )


FAILING = """
class Failing:
    def __init__(self, model, Ts, at=0):
        self.n, self.at = 0, at

    def step(self, path, cones, observed, u):
        if self.at and self.n == self.at:
            raise ValueError("no idea where to go")
        self.n += 1
        u.D, u.Delta = 0.3, 0.05
"""


def test_replay_names_a_controller_that_fails_not_the_logs_files(tmp_path):
    # A controller's ValueError in a replay is the controller's failure (exit 1), not a refused
    # configuration (exit 2), and says at which step.
    (tmp_path / "failing_ctl.py").write_text(FAILING)
    args = ["drive", "--track", "oval", "--laps", "1", "--seed", "3", "--no-plot"]
    args += ["--controller", "failing_ctl:Failing", "--max-time", "1", "--log", "run.npz"]
    assert run_velora(args, tmp_path).returncode == 1  # the time limit: not a lap
    with np.load(str(tmp_path / "run.npz")) as z:
        arrays = {k: z[k] for k in z.files}
    arrays["meta_controller_params"] = np.array(json.dumps({"at": 7}))
    np.savez(str(tmp_path / "failing.npz"), **arrays)
    p = run_velora(["replay", "failing.npz", "--rerun-controller"], tmp_path)
    assert p.returncode == 1
    assert p.stderr.splitlines() == [
        "velora replay: error: the controller failed in the replay at step 7: ValueError: "
        "no idea where to go"
    ]
