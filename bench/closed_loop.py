#!/usr/bin/env python3
"""Closed-loop speed of velora from Python.

One lap of the bundled circuit is driven once by the example driver and its inputs recorded.
The inputs are then replayed, which retraces the same trajectory (the noise touches only the
observation, never the true state), and timed four ways:

  step+getObserver    simTimeStep + getObserver: the observation as records
  step+observe        simTimeStep + velora_lab.observe: the whole observation as arrays
                      (path (n, 5), cones (m, 3), observed state (8,)); the target loop
  step+observe+read   the same, plus the driver's reading of the path (read_path)
  full driver         the same, plus the driver's own computation of the input

Times are CPU time (process time): median of the repetitions with the fastest and slowest.

    PYTHONPATH=build/<dir>:python python3 bench/closed_loop.py [--model bicycle] [--json]
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))

import velora  # noqa: E402

from velora_lab import CarParams, Driver, DriverConfig, RunConfig  # noqa: E402
from velora_lab._native import observe  # noqa: E402
from velora_lab.run import make_simulator  # noqa: E402


def record_inputs(cfg, steps):
    sim = make_simulator(velora, cfg, seed=1)
    driver = Driver(CarParams(cfg.model), cfg.simulation["Ts"], DriverConfig())
    inputs = []
    for _ in range(steps):
        path, cones, observed, _far = observe(sim)
        u = driver.step(path, cones, observed, velora.Input())
        inputs.append(u)
        sim.simTimeStep(u)
    return inputs


def time_replay(cfg, inputs, mode, repeats):
    samples = []
    Ts = cfg.simulation["Ts"]
    for _ in range(repeats):
        sim = make_simulator(velora, cfg, seed=1)
        driver = Driver(CarParams(cfg.model), Ts, DriverConfig())
        read_path = driver.read_path
        step = sim.simTimeStep
        get_observer = sim.getObserver
        u_out = velora.Input()
        t0 = time.process_time()
        if mode == "step+getObserver":
            for u in inputs:
                get_observer()
                step(u)
        elif mode == "step+observe":
            for u in inputs:
                observe(sim)
                step(u)
        elif mode == "step+observe+read":
            for u in inputs:
                read_path(observe(sim)[0])
                step(u)
        else:
            for u in inputs:
                path, cones, observed, _far = observe(sim)
                driver.step(path, cones, observed, u_out)
                step(u)  # the recorded input keeps the trajectory identical
        samples.append(time.process_time() - t0)
    t = statistics.median(samples)
    return {
        "steps_per_s": len(inputs) / t,
        "us_per_step": 1e6 * t / len(inputs),
        "sim_to_wall": len(inputs) * Ts / t,
        "steps_per_s_min": len(inputs) / max(samples),
        "steps_per_s_max": len(inputs) / min(samples),
    }


MODES = ("step+getObserver", "step+observe", "step+observe+read", "full driver")


def run(model="bicycle", track="circuit", steps=600, repeats=5):
    cfg = RunConfig(track, model)
    inputs = record_inputs(cfg, steps)
    out = {}
    for mode in MODES:
        out[mode] = time_replay(cfg, inputs, mode, repeats)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="closed-loop speed of velora from Python")
    ap.add_argument("--model", default="bicycle")
    ap.add_argument("--track", default="circuit")
    ap.add_argument("--steps", type=int, default=600)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = ap.parse_args(argv)
    res = run(args.model, args.track, args.steps, args.repeats)
    if args.json:
        print(json.dumps(res))
        return 0
    print(
        "%-20s %12s %17s %10s %10s"
        % ("loop (%s)" % args.model, "steps/s", "(min-max)", "us/step", "sim/wall")
    )
    for mode, r in res.items():
        print(
            "%-20s %12.0f %8.0f-%-8.0f %10.1f %10.0f"
            % (
                mode,
                r["steps_per_s"],
                r["steps_per_s_min"],
                r["steps_per_s_max"],
                r["us_per_step"],
                r["sim_to_wall"],
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
