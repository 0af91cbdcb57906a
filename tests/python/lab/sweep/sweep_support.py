"""Sweep tests' support: small sweep files, rows compared without CPU times, and controllers
that fail, die, or wait to be killed."""

import csv
import json
import os
import signal
import time

from velora_lab.sweep import pure_pursuit

# 2 tracks x 2 models x 2 seeds; one lap of the oval fits in the time limit, not of the circuit.
SMALL = {
    "tracks": ["circuit", "oval"],
    "models": ["bicycle", "four_wheel"],
    "seeds": 2,
    "laps": 1,
    "time_limit": 15.0,
}


def write_sweep(tmp_path, data, name="sweep.json"):
    path = tmp_path / name
    path.write_text(data if isinstance(data, str) else json.dumps(data))
    return str(path)


def read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def comparable(rows):
    """Rows without the CPU time, in a fixed order."""
    out = [{k: v for k, v in r.items() if k != "cpu_time"} for r in rows]
    return sorted(out, key=lambda r: json.dumps(r, sort_keys=True))


def faulty(model, Ts, fail=0):
    if fail:
        raise ValueError("broken on purpose")
    return pure_pursuit(model, Ts)


def dying(model, Ts, die=0):
    if die:
        os.kill(os.getpid(), signal.SIGKILL)
    return pure_pursuit(model, Ts)


def _claim(path):
    """True for the first caller only, across processes."""
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
    except FileExistsError:
        return False
    return True


def wait_to_be_killed(model, Ts, victim=0, marker=""):
    """The first victim episode to start writes its pid to ``marker`` and waits to be killed;
    every other one (and that episode's retry) drives. The claim is atomic, so two workers
    starting victim episodes at once never both wait."""
    if victim and _claim(marker + ".claim"):
        tmp = marker + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(os.getpid()))
        os.replace(tmp, marker)
        deadline = time.monotonic() + 60.0
        while time.monotonic() < deadline:
            time.sleep(0.05)
        raise RuntimeError("the test did not kill this worker")
    return pure_pursuit(model, Ts)


def exiting(model, Ts, how=0):
    """Leaves the episode as a script would: sys.exit() (1) or KeyboardInterrupt (2)."""
    if how == 1:
        raise SystemExit(3)
    if how == 2:
        raise KeyboardInterrupt()
    return pure_pursuit(model, Ts)


def typed(model, Ts, gain: float = 1.0, count: int = 1, name: str = ""):
    """A controller declaring its parameters' types."""
    return pure_pursuit(model, Ts)
