#!/usr/bin/env python3
"""Cost of calling the simulator from Python next to the same work done from C++.

Builds the configuration of bench/simulator_bench.cpp (a wavy ~300 m loop with 300 cones, the
single-track car, Ts = 0.04 s) in a temporary directory and times, in ns per call:

  setInitState + simTimeStep   the loop body of BM_SimTimeStep/0
  simTimeStep                  one step alone, the car driving on
  getObserver                  the by-value observer, as BM_GetObserverWrap
  getObserver + points         the same, reading the 1,126 local-path points as Python objects
  getLapInfo                   a call that does almost nothing: the binding's own cost
  velora_lab.observe           the same observation as arrays (velora_lab._native), against the
                               C++ getObserver that reuses its records (BM_GetObserver)

and the batch from Python: 64 cars of the same loop on every core, step_observe with the local
path and the cones, in car-steps per second of wall and CPU time (median and spread of the
repeats). The cars restart on the centre line every 25 steps, outside the timing.

With --cpp PATH (the simulator_bench executable) the C++ figures are measured too and shown
side by side. --json prints one JSON line instead of the table.

    PYTHONPATH=build/<dir>:python python3 bench/python_overhead.py --cpp build/bench/simulator_bench
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

import velora

try:
    import numpy as np

    import velora_lab
    from velora_lab import _native  # noqa: F401  (the arrays need the native part)
except ImportError:  # the companion or its extension is not built: the module's figures only
    velora_lab = None

TWO_PI = 6.283185307179586


def track():
    n_points, n_cones = 400, 150

    def radius(a):
        return 46.0 + 5.0 * math.sin(3.0 * a)

    data = {
        k: [] for k in ("X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue")
    }
    for k in range(n_points + 1):
        a = TWO_PI * k / n_points
        r = radius(a)
        for suffix, offset in (("", 0.0), ("_i", -3.0), ("_o", 3.0)):
            data["X" + suffix].append((r + offset) * math.sin(a))
            data["Y" + suffix].append(46.0 - (r + offset) * math.cos(a))
    for k in range(n_cones):
        a = TWO_PI * k / n_cones
        r = radius(a)
        for colour, offset in (("Red", 3.0), ("Blue", -3.0)):
            data["X_" + colour].append((r + offset) * math.sin(a))
            data["Y_" + colour].append(46.0 - (r + offset) * math.cos(a))
    return data


def write_config(directory):
    model = {
        "ModelType": "bicycle",
        "Cm1": 2000.0,
        "Cm2": 20.0,
        "Cr0": 30.0,
        "Cr1": 0.5,
        "Cr2": 0.8,
        "Br": 10.0,
        "Cr": 1.4,
        "Dr": -1.2,
        "Bf": 10.0,
        "Cf": 1.4,
        "Df": -1.2,
        "m": 200.0,
        "Iz": 110.0,
        "lf": 0.8,
        "lr": 0.75,
        "car_l": 2.9,
        "car_w": 1.3,
    }
    simulation = {
        "Ts": 0.04,
        "dS": 0.08,
        "ExtS": 90.0,
        "g": 9.81,
        "R_in": 0.0,
        "R_out": 0.0,
        "max_dist_proj": 5.0,
        "E_long": 0.0,
        "E_eps": 0.0,
        "maxAlpha": 0.0,
        "initial_velocity": 0.0,
        "s_trust_region": 0.0,
        "vx_zero": 0.1,
    }
    sensor = {
        "noise_x": 0.03,
        "noise_y": 0.03,
        "noise_phi": 0.005,
        "noise_vx": 0.05,
        "noise_vy": 0.02,
        "noise_r": 0.01,
        "cone_range": 15.0,
        "noise_cone_x": 0.0,
        "noise_cone_y": 0.0,
        "wrong_color_probability": 0.02,
    }
    files = []
    for name, content in (
        ("simulation", simulation),
        ("model", model),
        ("track", track()),
        ("sensor", sensor),
    ):
        path = os.path.join(directory, name + ".json")
        with open(path, "w") as f:
            json.dump(content, f)
        files.append(path)
    return velora.PathToJson(*files, "", "")


def start_state(sim, s=50.0):
    """On the centre line at progress s, heading along it at 10 m/s."""
    points = sim.getFullPath().points
    p = points[int(round(s / 0.08))]
    state = velora.State()
    state.X, state.Y, state.phi, state.vx, state.s = p.x, p.y, p.yaw, 10.0, s
    return state


def per_call_ns(body, calls, repeats):
    """Median over `repeats` of the CPU time of `calls` calls of body, per call."""
    samples = []
    for _ in range(repeats):
        start = time.process_time_ns()
        body(calls)
        samples.append((time.process_time_ns() - start) / calls)
    return statistics.median(samples)


def python_figures(paths, repeats):
    sim = velora.Simulator(paths)
    sim.setNoiseSeed(1)
    start = start_state(sim)
    u = velora.Input()
    u.D, u.Delta = 0.3, 0.05
    u.l_f = u.r_f = 60.0
    u.l_r = u.r_r = 120.0

    def reset_and_step(n):
        set_init, step = sim.setInitState, sim.simTimeStep
        for _ in range(n):
            set_init(start)
            step(u)

    def step_only(n):
        sim.setInitState(start)
        step = sim.simTimeStep
        for _ in range(n):
            step(u)

    def observe(n):
        sim.setInitState(start)
        get = sim.getObserver
        for _ in range(n):
            get()

    def observe_points(n):
        sim.setInitState(start)
        get = sim.getObserver
        for _ in range(n):
            get()[0].points  # noqa: B018 - the read is what is timed

    def lap_info(n):
        get = sim.getLapInfo
        for _ in range(n):
            get()

    def empty_loop(n):
        for _ in range(n):
            pass

    def observe_arrays(n):
        sim.setInitState(start)
        get, s = velora_lab.observe, sim
        for _ in range(n):
            get(s)

    loop = per_call_ns(empty_loop, 100000, repeats)
    out = {
        "setInitState + simTimeStep": per_call_ns(reset_and_step, 2000, repeats) - loop,
        "simTimeStep": per_call_ns(step_only, 2000, repeats) - loop,
        "getObserver": per_call_ns(observe, 200, repeats) - loop,
        "getObserver + points": per_call_ns(observe_points, 200, repeats) - loop,
        "getLapInfo": per_call_ns(lap_info, 100000, repeats) - loop,
    }
    if velora_lab is not None:
        out["velora_lab.observe"] = per_call_ns(observe_arrays, 1000, repeats) - loop
    return out


BATCH_CARS = 64
BATCH_RESTART = 25


def batch_figures(paths, repeats, calls=200):
    """Car-steps per second of BatchSimulator.step_observe, wall and CPU: median, min, max."""
    lone = velora.Simulator(paths)
    points = lone.getFullPath().points
    starts = np.zeros((BATCH_CARS, 8))
    for k in range(BATCH_CARS):
        s = 4.0 * k + 1.0
        p = points[int(round(s / 0.08))]
        starts[k, :4] = p.x, p.y, p.yaw, 10.0
        starts[k, 6] = s
    batch = velora_lab.BatchSimulator(paths, n=BATCH_CARS, threads=0)
    inputs = np.tile([0.3, 0.05, 60.0, 60.0, 120.0, 120.0], (BATCH_CARS, 1))
    step_observe = batch.step_observe

    def run():
        wall = cpu = 0.0
        for first in range(0, calls, BATCH_RESTART):
            batch.reset(starts)
            w, c = time.perf_counter(), time.process_time()
            for _ in range(min(BATCH_RESTART, calls - first)):
                step_observe(inputs)
            wall += time.perf_counter() - w
            cpu += time.process_time() - c
        return BATCH_CARS * calls / wall, BATCH_CARS * calls / cpu

    run()  # warm-up
    runs = [run() for _ in range(repeats)]

    def spread(values):
        return {"median": statistics.median(values), "min": min(values), "max": max(values)}

    return {
        "threads": batch.threads,
        "wall": spread([w for w, _ in runs]),
        "cpu": spread([c for _, c in runs]),
    }


CPP_NAMES = {
    "setInitState + simTimeStep": "BM_SimTimeStep/0",
    "getObserver": "BM_GetObserverWrap",
    "velora_lab.observe": "BM_GetObserver",
}


def cpp_figures(exe, repeats):
    out = subprocess.run(
        [
            exe,
            "--benchmark_filter=BM_SimTimeStep/0|BM_GetObserver",
            "--benchmark_format=json",
            "--benchmark_repetitions=%d" % repeats,
            "--benchmark_report_aggregates_only=true",
        ],
        check=True,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    ).stdout
    data = json.loads(out[out.find("{") :])
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    # One repetition gives no aggregates: then the run itself is the median.
    kind = "median" if repeats > 1 else None
    medians = {
        b["run_name"]: b["cpu_time"] * scale[b["time_unit"]]
        for b in data["benchmarks"]
        if b.get("aggregate_name") == kind
    }
    return {label: medians.get(name) for label, name in CPP_NAMES.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", help="path of the simulator_bench executable")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON line")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velora_overhead_") as directory:
        paths = write_config(directory)
        py = python_figures(paths, args.repeats)
        batch = batch_figures(paths, args.repeats) if velora_lab is not None else None
    cpp = cpp_figures(args.cpp, min(args.repeats, 5)) if args.cpp else {}

    if args.json:
        print(json.dumps({"python_ns": py, "cpp_ns": cpp, "batch": batch}))
        return

    print("velora from %s (Python %s)" % (velora.__file__, sys.version.split()[0]))
    print("%-28s %12s %12s %12s" % ("ns per call", "Python", "C++", "overhead"))
    for label, ns in py.items():
        native = cpp.get(label)
        if native is None:
            print("%-28s %12.0f %12s %12s" % (label, ns, "-", "-"))
        else:
            print(
                "%-28s %12.0f %12.0f %11.0f%%" % (label, ns, native, 100.0 * (ns - native) / native)
            )
    if batch is not None:
        print(
            "batch of %d cars, step_observe on %d threads: %.0f car-steps/s wall (%.0f-%.0f), "
            "%.0f CPU; %.0fx real time"
            % (
                BATCH_CARS,
                batch["threads"],
                batch["wall"]["median"],
                batch["wall"]["min"],
                batch["wall"]["max"],
                batch["cpu"]["median"],
                0.04 * batch["wall"]["median"],
            )
        )


if __name__ == "__main__":
    main()
