"""The same bits on every machine and in every SIMD form: a long run of both models with the
noise on, driven by the example driver, through lone simulators and through the batch, gives one
pinned digest whatever VELORA_SIMD asks for.

Each form runs in a process of its own (the form is chosen once per process). A form this CPU
or build lacks is reported as skipped with the simulator's own one-line reason.

Run as a script (``python test_cross_machine.py``) it prints the digest of this process's form.
"""

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

velora = pytest.importorskip("velora")
lab = pytest.importorskip("velora_lab")
pytest.importorskip("velora_lab._native")
from velora_lab.config import RunConfig  # noqa: E402
from velora_lab.driver import BatchDriver, CarParams, Driver  # noqa: E402

STEPS = 20_000
MODELS = ("bicycle", "four_wheel")
SEEDS = (27, 2027)
# Exit status of the child when the form asked for cannot run here.
UNAVAILABLE = 3

# sha256 (first 16 hex digits) of every true state of the two cars, step after step. The
# driver's math.hypot rounds differently before CPython 3.10 (as in test_laps), so the value is
# pinned on the interpreters that share the newer one; the forms agree with each other everywhere.
DIGEST = "dd58d4aa7c481bf1"


def _run_here():
    """(digest of the lone simulators, digest of the batch, laps of each car) in this process."""
    cfgs = [RunConfig("circuit", model) for model in MODELS]
    paths = [cfg.path_to_json(velora) for cfg in cfgs]
    cars = [CarParams(dict(cfg.model)) for cfg in cfgs]
    Ts = float(cfgs[0].simulation["Ts"])
    start = np.zeros((len(MODELS), 8))

    lone = []
    for path, seed, state in zip(paths, SEEDS, start):
        sim = velora.Simulator(path)
        sim.setNoiseSeed(seed)
        sim.setInitState(lab.state_from_numpy(state))
        lone.append(sim)
    drivers = [Driver(car, Ts) for car in cars]
    digest, u = hashlib.sha256(), velora.Input()
    for _ in range(STEPS):
        for sim, driver in zip(lone, drivers):
            path, cones, observed, _far = lab.observe(sim)
            driver.step(path, cones, observed, u)
            sim.simTimeStep(u)
        for sim in lone:
            digest.update(lab.to_numpy(sim.getSimulationContext()[0]).tobytes())
    laps = [sim.getLapInfo()[0] for sim in lone]

    batch = lab.BatchSimulator(paths, threads=2)
    batch.reset(start, seeds=list(SEEDS))
    batch_driver = BatchDriver(cars, Ts)
    batch_digest = hashlib.sha256()
    for _ in range(STEPS):
        batch.step(batch_driver.step(batch.observe()))
        batch_digest.update(np.ascontiguousarray(batch.states()).tobytes())
    assert list(batch.lap_counts()) == laps
    return digest.hexdigest()[:16], batch_digest.hexdigest()[:16], laps


def _unavailable(text):
    """The simulator's one-line refusal of the form asked for, if ``text`` holds one."""
    for line in text.splitlines():
        if "VELORA_SIMD=" in line:
            return line[line.index("VELORA_SIMD=") :].strip()
    return None


def _main():
    try:
        lone, batch, laps = _run_here()
    except Exception as e:
        reason = _unavailable(str(e))
        if reason is None:
            raise
        sys.stderr.write(reason + "\n")
        return UNAVAILABLE
    print(lone, batch, " ".join(str(n) for n in laps))
    return 0


# The digest of each form run so far: every form gives the same bits, on any interpreter.
_digests = {}


@pytest.mark.parametrize("form", ["scalar", "avx2", "avx512"])
def test_long_run_digest_is_pinned_in_every_simd_form(form):
    env = dict(os.environ, VELORA_SIMD=form)
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        env=env,
        timeout=900,
    )
    # Refused where the process starts (the module's import) or where the batch chooses its
    # path: either way the simulator's own reason, reported as a skip.
    reason = _unavailable(proc.stderr) if proc.returncode != 0 else None
    if reason is not None:
        pytest.skip(reason)
    assert proc.returncode == 0, proc.stderr
    # The last line: the simulator may print its notes on the models before it.
    lone, batch, laps = proc.stdout.strip().splitlines()[-1].split(None, 2)
    # The batch of the same cars is the lone simulators, bit for bit, in every form.
    assert batch == lone
    # The cars lap the circuit all the way (about 40 laps in 800 s), not parked off the track.
    assert all(int(n) >= 30 for n in laps.split()), laps
    for other, digest in _digests.items():
        assert lone == digest, "%s and %s differ" % (form, other)
    _digests[form] = lone
    if sys.version_info >= (3, 10):
        assert lone == DIGEST


if __name__ == "__main__":
    sys.exit(_main())
