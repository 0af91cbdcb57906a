"""Hostile values in every State and Input field: no crash, no hang, the defined behaviour."""

import math

import pytest
import velora

from support import full_input, moving_state

STATE_FIELDS = ("X", "Y", "phi", "vx", "vy", "r", "s", "l")
INPUT_FIELDS = ("D", "Delta", "l_f", "r_f", "l_r", "r_r")
HOSTILE = (float("nan"), float("inf"), -float("inf"), 1e308, -1e308)


def run(sim, state, u, steps=3):
    sim.setInitState(state)
    for _ in range(steps):
        sim.getObserver()
        sim.simTimeStep(u)
        sim.getTireForces()
    return sim.getSimulationContext()


@pytest.mark.parametrize("value", HOSTILE, ids=repr)
@pytest.mark.parametrize("field", STATE_FIELDS)
def test_hostile_state_field(sim, field, value):
    state = moving_state()
    setattr(state, field, value)
    now, _last, _count, _times, _last_lap, steps = run(sim, state, full_input())
    assert steps == 3
    # A negative or NaN longitudinal speed is stored as 0 after a step.
    assert now.vx >= 0.0


@pytest.mark.parametrize("value", HOSTILE, ids=repr)
@pytest.mark.parametrize("field", INPUT_FIELDS)
def test_hostile_input_field(sim, field, value):
    u = full_input()
    setattr(u, field, value)
    now = run(sim, moving_state(), u)[0]
    assert now.vx >= 0.0
    # Pickling the record keeps the value exactly, NaN included.
    restored = velora.Input.__new__(velora.Input)
    restored.__setstate__(u.__getstate__())
    got = getattr(restored, field)
    assert got == value or math.isnan(got) and math.isnan(value)
