"""Configuration files for the simulator tests, small record builders, and the ``velora``
command run as a user runs it."""

import json
import math
import subprocess
import sys

import pytest
import velora

SIMULATION = {
    "Ts": 0.04,
    "dS": 0.08,
    "ExtS": 90.0,
    "g": 9.81,
    "R_in": 1.75,
    "R_out": 1.75,
    "max_dist_proj": 5.0,
    "E_long": 0.1,
    "E_eps": 0.01,
    "maxAlpha": 0.25,
    "initial_velocity": 1.0,
    "s_trust_region": 30.0,
    "vx_zero": 0.3,
}

MODEL = {
    "ModelType": "bicycle",
    "Cm1": 3000.0,
    "Cm2": 40.0,
    "Cr0": 30.0,
    "Cr1": 1.8,
    "Cr2": 0.8,
    "Br": 12.0,
    "Cr": 1.5,
    "Dr": -1.6,
    "Bf": 11.0,
    "Cf": 1.5,
    "Df": -1.5,
    "m": 200.0,
    "Iz": 110.0,
    "lf": 0.8,
    "lr": 0.73,
    "car_l": 2.9,
    "car_w": 1.2,
}

SENSOR = {
    "noise_x": 0.03,
    "noise_y": 0.03,
    "noise_phi": 0.005,
    "noise_vx": 0.05,
    "noise_vy": 0.03,
    "noise_r": 0.01,
    "cone_range": 15.0,
    "noise_cone_x": 0.05,
    "noise_cone_y": 0.05,
    "wrong_color_probability": 0.02,
}

# The vehicle models of the tests (tests/cpp/models/), which the extensions hold when built with
# VELORA_TEST_MODELS=ON (the builds of make check and make py-test, never a wheel): one row each,
# (ModelType, Input fields it reads, action components as (Input field, what scales it, factor)),
# as MODEL_TABLE in lab/test_world.py. A car for one is MODEL under its ModelType.
TEST_MODEL_TABLE = [
    ("point_mass", ("D", "Delta"), (("Delta", "max_steer", 1.0), ("D", "", 1.0))),
]


def needs_test_models(models):
    """Skips a test when the extensions, whose models are ``models``, lack the tests' models."""
    return pytest.mark.skipif(
        not any(name in models for name, _, _ in TEST_MODEL_TABLE),
        reason="the extensions were built without the tests' vehicle models "
        "(configure with -DVELORA_TEST_MODELS=ON, as make check and make py-test do)",
    )


RADIUS = 30.0
HALF_WIDTH = 1.75


def ring(radius, count):
    """A circle through the origin region, centred at (0, RADIUS), counter-clockwise, starting
    at the bottom so that the start line x = 0 crosses the track there."""
    angles = [2.0 * math.pi * i / count for i in range(count)]
    xs = [radius * math.sin(a) for a in angles]
    ys = [RADIUS - radius * math.cos(a) for a in angles]
    return xs, ys


def track_data():
    x, y = ring(RADIUS, 200)
    x_i, y_i = ring(RADIUS - HALF_WIDTH, 200)
    x_o, y_o = ring(RADIUS + HALF_WIDTH, 200)
    x_red, y_red = ring(RADIUS + HALF_WIDTH, 60)
    x_blue, y_blue = ring(RADIUS - HALF_WIDTH, 50)
    return {
        "X": x,
        "Y": y,
        "X_i": x_i,
        "Y_i": y_i,
        "X_o": x_o,
        "Y_o": y_o,
        "X_Red": x_red,
        "Y_Red": y_red,
        "X_Blue": x_blue,
        "Y_Blue": y_blue,
    }


class ConfigFiles:
    """Writes a complete configuration into a directory; every file can be overridden."""

    def __init__(self, directory):
        self.directory = directory

    def write(self, name, content):
        path = self.directory / name
        if isinstance(content, str):
            path.write_text(content)
        else:
            path.write_text(json.dumps(content))
        return str(path)

    def paths(self, simulation=None, model=None, track=None, sensor=None):
        """A PathToJson naming the four files, each the default content unless given."""
        return velora.PathToJson(
            self.write("simulation.json", SIMULATION if simulation is None else simulation),
            self.write("model.json", MODEL if model is None else model),
            self.write("track.json", track_data() if track is None else track),
            self.write("sensor.json", SENSOR if sensor is None else sensor),
            "",
            "",
        )


def moving_state(x=-0.5, vx=5.0):
    """A car on the centre line just before the start line, driving along the track."""
    state = velora.State()
    state.X = x
    state.vx = vx
    return state


def full_input(d=0.2, delta=0.01):
    u = velora.Input()
    u.D = d
    u.Delta = delta
    return u


def run_velora(args, cwd, timeout=300, **kw):
    """``python -m velora_lab ARGS`` in ``cwd`` with this interpreter and environment; text
    output captured."""
    return subprocess.run(
        [sys.executable, "-m", "velora_lab"] + list(args),
        cwd=str(cwd),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=timeout,
        **kw,
    )
