from __future__ import annotations

import pytest
from sweep_support import comparable, read, write_sweep

from velora_lab.sweep import SweepError, load_sweep, run_sweep
from velora_lab.sweep.episode import Payload, Worker

REALISM = {
    "tracks": ["oval"],
    "models": ["bicycle"],
    "seeds": [3, 4],
    "laps": 1,
    "time_limit": 12.0,
    "sensor_profile": "camera",
    "randomize": {"Cm1": {"uniform": [2600.0, 3400.0]}},
}


def test_sweep_rows_carry_the_drawn_car_and_run_again_exactly(tmp_path):
    path = write_sweep(tmp_path, REALISM)
    sweep = load_sweep(path)
    assert sweep.sensor_profile is not None and sweep.sensor_profile["max_range"] == 25.0
    out = str(tmp_path / "a.csv")
    run_sweep(sweep, out, workers=1, progress=False)
    rows = read(out)
    drawn = [float(r["randomize.Cm1"]) for r in rows]
    assert len(set(drawn)) == 2 and all(2600.0 <= v <= 3400.0 for v in drawn)
    again = str(tmp_path / "b.csv")
    run_sweep(load_sweep(path), again, workers=2, progress=False)
    assert comparable(read(again)) == comparable(rows)


def test_randomized_episode_equals_a_fixed_car_of_its_draw(tmp_path):
    sweep = load_sweep(write_sweep(tmp_path, REALISM))
    ep = sweep.episodes[0]
    value = float(ep.combo[-1])
    fixed = load_sweep(
        write_sweep(
            tmp_path,
            dict(REALISM, randomize={"Cm1": {"uniform": [value, value]}}),
            name="fixed.json",
        )
    )

    def run(s):
        payload = Payload(
            "t",
            s.configs,
            s.controller,
            s.laps,
            s.time_limit,
            sensor_profile=s.sensor_profile,
            randomize=s.randomize,
        )
        res = Worker(payload).run(s.episodes[0])
        res.pop("cpu_time")
        return res

    assert run(sweep) == run(fixed)
    assert run(sweep)["max_abs_l"] > 0.0


@pytest.mark.parametrize(
    "change, message",
    [
        ({"sensor_profile": "sonar"}, "sensor_profile"),
        ({"sensor_profile": 3}, "sensor_profile"),
        ({"randomize": {"Cm1": {"uniform": [2, 1]}}}, "randomize"),
        ({"randomize": {"wings": {"uniform": [0, 1]}}}, "randomize"),
    ],
)
def test_bad_realism_keys_are_one_line(tmp_path, change, message):
    with pytest.raises(SweepError, match=message) as e:
        load_sweep(write_sweep(tmp_path, dict(REALISM, **change)))
    assert "\n" not in str(e.value)
