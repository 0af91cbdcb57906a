from __future__ import annotations

import json
import math

import numpy as np
import pytest

from velora_lab import realism
from velora_lab.config import examples_dir


def camera_dict():
    return realism.read_sensor("camera")


@pytest.mark.parametrize("profile", realism.PROFILES)
def test_bundled_profiles_read_with_every_key(profile):
    d = realism.read_sensor(profile)
    assert set(d) == set(realism._native.sensor_keys())
    # The file as written reads back to the same values.
    assert realism.read_sensor(d) == d


@pytest.mark.parametrize(
    "key, value, named",
    [
        ("min_range", -1.0, "min_range"),
        ("max_range", -2.0, "max_range"),
        ("color_range", -0.5, "color_range"),
        ("detection_floor", 1.5, "detection_floor"),
        ("color_confusion_at_max", -0.1, "color_confusion_at_max"),
        ("range_noise", math.nan, "range_noise"),
        ("latency_ms", math.nan, "latency_ms"),
        ("detection_linear", math.inf, "detection_linear"),
        ("occlusion", "yes", "occlusion"),
        ("false_detection_colors", {"unknown": 2.0}, "false_detection_colors"),
        ("color_confusion", {"blue": [0, 1]}, "color_confusion"),
        ("max_rang", 10.0, "max_rang"),
    ],
)
def test_hostile_settings_are_refused_in_one_line_naming_the_key(key, value, named):
    d = camera_dict()
    if isinstance(value, dict) and isinstance(d.get(key), dict):
        d[key] = dict(d[key], **value)
    else:
        d[key] = value
    with pytest.raises(ValueError) as e:
        realism.read_sensor(d)
    text = str(e.value)
    assert "\n" not in text and named in text


def test_a_bad_file_is_named(tmp_path):
    path = tmp_path / "mine.json"
    d = camera_dict()
    d["detection_floor"] = 7
    path.write_text(json.dumps(d))
    with pytest.raises(ValueError, match=r"mine\.json: detection_floor"):
        realism.read_sensor(str(path))
    with pytest.raises(ValueError, match="unknown profile 'radar'"):
        realism.read_sensor("radar")


RANDOMIZE = {"Cm1": {"uniform": [2800, 3200]}, "Df": {"normal": [1.0, 0.5], "bounds": [0.9, 1.1]}}


def test_randomized_cars_follow_the_seed_and_the_bounds():
    spec = realism.check_randomize(RANDOMIZE)
    draws = [realism.draw_car(spec, seed) for seed in range(300)]
    assert realism.draw_car(spec, 5) == draws[5]
    assert draws[5] != draws[6]
    cm1 = np.array([d["Cm1"] for d in draws])
    df = np.array([d["Df"] for d in draws])
    assert cm1.min() >= 2800 and cm1.max() <= 3200
    assert df.min() >= 0.9 and df.max() <= 1.1
    # Uniform over 400 N: the mean of 300 draws lies within 5 standard errors (115/sqrt(300)).
    assert abs(cm1.mean() - 3000) < 5 * 115.5 / math.sqrt(300)


@pytest.mark.parametrize(
    "spec, message",
    [
        ({"Cm1": {"uniform": [3, 1]}}, "Cm1.uniform"),
        ({"Cm1": {"uniform": [1, math.nan]}}, "Cm1.uniform"),
        ({"Df": {"normal": [1, 0.1]}}, "Df.normal needs bounds"),
        ({"Df": {"normal": [1, -0.1], "bounds": [0, 2]}}, "Df.normal"),
        ({"Df": {"gamma": [1, 2]}}, "Df must be"),
        ({"Df": {"uniform": [1, 2], "bounds": [0, 3]}}, "Df.bounds"),
        ("Cm1", "randomize must be a dict"),
    ],
)
def test_bad_randomize_tables_are_refused(spec, message):
    with pytest.raises(ValueError, match=message):
        realism.check_randomize(spec)


def test_profiles_are_bundled_files():
    for name in realism.PROFILES:
        assert realism.profile_source(name).startswith(examples_dir())
