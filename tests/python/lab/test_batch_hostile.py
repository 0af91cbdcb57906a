"""Hostile values in every input and state field of the batch: no crash, no hang, the car that
got one reported by `nonfinite` exactly when its state is no longer finite, the others untouched.
"""

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
from support import SIMULATION, ConfigFiles  # noqa: E402

STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")
INPUT_FIELDS = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")
HOSTILE = (float("nan"), float("inf"), -float("inf"), 1e308, -1e308)
N, BAD, STEPS = 3, 1, 3


@pytest.fixture(scope="module")
def batch(tmp_path_factory):
    files = ConfigFiles(tmp_path_factory.mktemp("hostile"))
    # A short local path keeps the runs quick under the sanitizers.
    return lab.BatchSimulator(files.paths(simulation=dict(SIMULATION, ExtS=12.0, dS=0.1)), n=N)


def _states():
    s = np.zeros((N, 8))
    s[:, 0] = -0.5
    s[:, 3] = 5.0
    return s


def _inputs():
    u = np.zeros((N, 6))
    u[:, 0] = 0.2
    u[:, 1] = 0.05
    u[:, 2:] = 40.0
    return u


def _run(batch, states, inputs, method):
    """Steps from `states` with `inputs`; returns the states and the last step's flags."""
    batch.reset(states, seeds=np.arange(1, N + 1))
    for _ in range(STEPS):
        if method == "step":
            flags = batch.step(inputs)
        else:
            obs = batch.step_observe(inputs)
            flags = obs.nonfinite
            for a in (obs.paths, obs.cones, obs.s, obs.l):
                assert np.isfinite(np.delete(a, BAD, axis=0)).all()
    return batch.states(), flags


@pytest.fixture(scope="module")
def clean(batch):
    return {m: _run(batch, _states(), _inputs(), m)[0] for m in ("step", "step_observe")}


def _check(batch, clean, states, inputs, method):
    got, flags = _run(batch, states, inputs, method)
    others = [i for i in range(N) if i != BAD]
    assert got[others].tobytes() == clean[method][others].tobytes()
    assert not flags[others].any()
    assert flags[BAD] == (not np.isfinite(got[BAD]).all())
    # A negative or NaN longitudinal speed is stored as 0 after a step, as for one simulator.
    assert got[BAD, 3] >= 0.0 or flags[BAD]


@pytest.mark.parametrize("method", ["step", "step_observe"])
@pytest.mark.parametrize("value", HOSTILE, ids=repr)
@pytest.mark.parametrize("field", INPUT_FIELDS)
def test_hostile_input_field(batch, clean, field, value, method):
    u = _inputs()
    u[BAD, INPUT_FIELDS.index(field)] = value
    _check(batch, clean, _states(), u, method)


@pytest.mark.parametrize("value", HOSTILE, ids=repr)
@pytest.mark.parametrize("field", STATE_FIELDS)
def test_hostile_reset_field(batch, clean, field, value):
    s = _states()
    s[BAD, STATE_FIELDS.index(field)] = value
    _check(batch, clean, s, _inputs(), "step_observe")
