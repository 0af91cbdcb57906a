"""The bundled car: a step steer settles, with both models, up to the grip limit."""

import json
import os

import pytest

velora = pytest.importorskip("velora")

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir))
EXAMPLES = os.path.join(REPO, "examples")
TS = 0.04


def _simulator(model_file):
    return velora.Simulator(
        velora.PathToJson(
            os.path.join(EXAMPLES, "simulation.json"),
            model_file,
            os.path.join(EXAMPLES, "tracks", "oval.json"),
            os.path.join(EXAMPLES, "sensor.json"),
            "",
            "",
        )
    )


def _model_file(tmp_path, model, **override):
    with open(os.path.join(EXAMPLES, model + ".json")) as f:
        data = json.load(f)
    if not override:
        return os.path.join(EXAMPLES, model + ".json")
    data.update(override)
    path = tmp_path / ("%s_changed.json" % model)
    path.write_text(json.dumps(data))
    return str(path)


def _hold_speed_input(model, params, vx, v_ref, delta):
    """Drive force that holds v_ref against the resistance, with a little feedback."""
    force = params["Cr0"] + params["Cr2"] * vx * vx + params["m"] * 2.0 * (v_ref - vx)
    u = velora.Input()
    u.Delta = delta
    if model == "bicycle":
        u.D = force / (params["Cm1"] - params["Cm2"] * vx)
    else:
        u.l_r = u.r_r = 0.5 * force
    return u


def step_steer(model_file, model, v0, delta, seconds=4.0):
    """Yaw rate and speed every step after a steering step at 0.2 s."""
    with open(model_file) as f:
        params = json.load(f)
    sim = _simulator(model_file)
    state = velora.State()
    state.vx = v0
    sim.setInitState(state)
    rates, speeds = [], []
    for k in range(int(seconds / TS)):
        true_state = sim.getSimulationContext()[0]
        u = _hold_speed_input(model, params, true_state.vx, v0, delta if k * TS >= 0.2 else 0.0)
        sim.simTimeStep(u)
        true_state = sim.getSimulationContext()[0]
        rates.append(true_state.r)
        speeds.append(true_state.vx)
    return rates, speeds


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
@pytest.mark.parametrize("v0, delta", [(8.0, 0.05), (12.0, 0.04), (15.0, 0.08), (10.0, 0.25)])
def test_step_steer_settles(model, v0, delta, tmp_path):
    # From a gentle step to one past the grip limit (10 m/s with 0.25 rad asks for more
    # than the tyres give): the yaw rate turns the way of the steering and settles.
    rates, speeds = step_steer(_model_file(tmp_path, model), model, v0, delta)
    last = rates[-25:]  # the last second
    assert min(last) > 0.0
    assert max(last) - min(last) < 0.01 * max(last) + 1e-3, "yaw rate still moving"
    assert max(rates) < 1.5 * last[-1], "more than 50 % overshoot"
    # Turning with the car, not spinning: a yaw rate that the speed can carry.
    assert last[-1] * speeds[-1] < 25.0
    assert speeds[-1] > 0.5 * v0


@pytest.mark.parametrize("model", ["bicycle", "four_wheel"])
def test_positive_peak_factors_make_the_car_spin(model, tmp_path):
    # The lateral tyre law is not negated: with positive factors the tyre pushes along the
    # slip instead of against it, and the same step steer no longer settles.
    flipped = _model_file(tmp_path, model, Df=1.5, Dr=1.6)
    rates, _ = step_steer(flipped, model, 12.0, 0.04, seconds=2.0)
    last = rates[-25:]
    assert not (min(last) > 0 and max(last) - min(last) < 0.01 * max(last) + 1e-3)


def test_kinematic_yaw_rate_at_low_lateral_acceleration(tmp_path):
    # 8 m/s with 0.05 rad: 2 m/s^2 of lateral acceleration, far below the limit; the car
    # turns at close to the kinematic rate v * delta / wheelbase, slightly less (understeer).
    with open(os.path.join(EXAMPLES, "bicycle.json")) as f:
        p = json.load(f)
    rates, speeds = step_steer(_model_file(tmp_path, "bicycle"), "bicycle", 8.0, 0.05)
    kinematic = speeds[-1] * 0.05 / (p["lf"] + p["lr"])
    assert 0.8 * kinematic < rates[-1] <= kinematic
