#!/usr/bin/env python3
"""What the Python side adds to the simulator's own work, in instructions.

    PYTHONPATH=build/<dir>:python python3 bench/instructions.py [--json]

Timed differences of a few microseconds drown in this machine's noise (its speed changes by
up to 1.6x between two runs of the same command); instruction counts do not depend on load.
Each figure runs a loop of calls under callgrind twice, with `short` and `long` calls, and
divides the difference by the extra calls, so start-up and imports cancel out. Within the same
runs callgrind gives the instructions spent inside the C++ functions that do the work
(Simulator::getObserver, Simulator::simTimeStep); the rest of a call is what reaching them
from Python costs:

  observe      velora_lab.observe(sim) against the Simulator::getObserver it runs
  batch step   BatchSimulator.step of 64 cars, 1 thread, against 64 Simulator::simTimeStep
  batch step_observe   the same with the observation, against 64 x (simTimeStep + getObserver)

The configuration is bench/python_overhead.py's (a ~300 m loop, 300 cones, 1,126 path points).
To turn an instruction overhead into time, the script also reports the instructions per
microsecond of the observation timed on this machine in the same run.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CARS = 64
# NumPy's BLAS starts threads that spin now and then; callgrind would count them in the calls.
QUIET_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")

# mode -> (calls in the short and the long run, C++ functions whose inclusive cost is the work)
MODES = {
    "observe": ((50, 250), ("getObserver",)),
    "batch step": ((10, 40), ("simTimeStep",)),
    "batch step_observe": ((3, 13), ("simTimeStep", "getObserver")),
}


def child(mode, calls):
    sys.path.insert(0, HERE)
    import numpy as np
    import velora

    import python_overhead as po
    import velora_lab

    tmp = tempfile.TemporaryDirectory()
    paths = po.write_config(tmp.name)
    sim = velora.Simulator(paths)
    sim.setNoiseSeed(1)
    start = po.start_state(sim)
    if mode == "observe":
        sim.setInitState(start)
        observe = velora_lab.observe
        for _ in range(calls):
            observe(sim)
        return
    batch = velora_lab.BatchSimulator(paths, n=CARS, threads=1)
    row = [start.X, start.Y, start.phi, start.vx, start.vy, start.r, start.s, start.l]
    batch.reset(np.tile(np.array(row), (CARS, 1)))
    inputs = np.tile(np.array([0.3, 0.05, 60.0, 60.0, 120.0, 120.0]), (CARS, 1))
    call = batch.step if mode == "batch step" else batch.step_observe
    for _ in range(calls):
        call(inputs)


def callgrind(mode, calls, functions):
    """(total instructions, inclusive instructions of each C++ function) of one child run."""
    with tempfile.TemporaryDirectory(prefix="velora-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--callgrind-out-file=" + out,
                sys.executable,
                os.path.abspath(__file__),
                "--child",
                mode,
                str(calls),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=QUIET_ENV,
        )
        text = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    total = None
    inside = {f: 0 for f in functions}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if not m:
            continue
        count, where = int(m.group(1).replace(",", "")), m.group(2)
        if "PROGRAM TOTALS" in where:
            total = count
        for f in functions:
            # The core's own function, not a binding that shares its name.
            if "simulator::Simulator::" + f + "(" in where:
                inside[f] += count
    if total is None:
        raise RuntimeError("callgrind_annotate printed no total for " + mode)
    return total, inside


def figure(mode):
    (short, long_), functions = MODES[mode]
    t0, f0 = callgrind(mode, short, functions)
    t1, f1 = callgrind(mode, long_, functions)
    extra = long_ - short
    per_call = (t1 - t0) / extra
    work = sum(f1[f] - f0[f] for f in functions) / extra
    return {"per_call": per_call, "work": work, "overhead": per_call - work}


def observe_rate():
    """Instructions per microsecond of velora_lab.observe on this machine now: its callgrind
    count over its CPU time, so that an instruction overhead reads as a time."""
    sys.path.insert(0, HERE)
    import velora

    import python_overhead as po
    import velora_lab

    tmp = tempfile.TemporaryDirectory()
    sim = velora.Simulator(po.write_config(tmp.name))
    sim.setNoiseSeed(1)
    sim.setInitState(po.start_state(sim))
    calls = 300
    start = time.process_time()
    for _ in range(calls):
        velora_lab.observe(sim)
    return (time.process_time() - start) / calls * 1e6


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", action="store_true", help="one JSON line instead of a table")
    parser.add_argument("--child", nargs=2, metavar=("MODE", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]))
        return 0
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        print("instructions.py: valgrind is not installed; nothing measured", file=sys.stderr)
        return 1
    result = {mode: figure(mode) for mode in MODES}
    observe_us = observe_rate()
    result["observe"]["us_per_call"] = observe_us
    result["observe"]["instructions_per_us"] = result["observe"]["per_call"] / observe_us
    if args.json:
        print(json.dumps(result))
        return 0
    print(
        "%-20s %14s %14s %12s %8s"
        % ("per call", "instructions", "in C++ work", "overhead", "ratio")
    )
    for mode, r in result.items():
        print(
            "%-20s %14.0f %14.0f %12.0f %8.4f"
            % (mode, r["per_call"], r["work"], r["overhead"], r["per_call"] / r["work"])
        )
    rate = result["observe"]["instructions_per_us"]
    print(
        "observe: %.1f us per call here, %.0f instructions/us: overhead %.2f us"
        % (observe_us, rate, result["observe"]["overhead"] / rate)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
