#!/usr/bin/env python3
"""This tree against a kept build of an earlier commit: BatchSimulator.step_observe of 64 cars.

    python3 bench/against_baseline.py --baseline build/baseline --current build/bench

Each side runs in its own process, with its own extensions and its own package on the path
(`--baseline-python`, `--current-python`); the two alternate, A B A B ..., and the ratio is taken
pair by pair, so that a machine whose speed drifts still gives a fair figure. Printed: each
side's car-steps per second of wall time (median of the pairs) and the median of the pair
ratios. `make bench` builds the baseline from BENCH_BASELINE (see the Makefile).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

NUM_CARS = 64


def child(steps: int, threads: int) -> None:
    """Prints the car-steps per second of a batch step with the environment's default (vector)
    observation, on this process's extensions (imported here: the parent imports neither
    build): what the vector environment does per step, without its Python bookkeeping."""
    import numpy as np
    import velora

    from velora_lab._native import BatchSimulator
    from velora_lab.envs import race

    env = race.RaceEnv()
    settings = env.settings
    batch = BatchSimulator(settings.config.path_to_json(velora), n=NUM_CARS, threads=threads)
    rng = np.random.default_rng(0)
    low, high = settings.action_space.low, settings.action_space.high
    actions = [rng.uniform(low, high, size=(NUM_CARS,) + low.shape) for _ in range(steps)]
    inputs = [settings.inputs(a, NUM_CARS) for a in actions]
    start = np.tile(env._start, (NUM_CARS, 1))
    limit = settings.half_width + settings.off_track_margin
    batch.reset(start, seeds=np.arange(1, NUM_CARS + 1))
    # A car that leaves the track restarts, as in the environment.
    wall = time.perf_counter()
    for u in inputs:
        out = batch.step_observe(u)
        settings.observation(out.paths, out.path_lengths, out.cones, out.cone_counts, out.states)
        off = np.flatnonzero(~(np.abs(out.l) <= limit))
        if off.size:
            batch.reset(start[off], index=off)
    wall = time.perf_counter() - wall
    print(NUM_CARS * steps / wall)


def run_side(build: str, python_dir: str, steps: int, threads: int) -> float:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build), os.path.abspath(python_dir)])
    # NumPy's BLAS threads would compete with the batch's for the cores.
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(steps), str(threads)]
    done = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False, cwd=ROOT)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no output"])[-1]
        raise SystemExit("against_baseline: %s failed: %s" % (build, last))
    return float(done.stdout.strip().splitlines()[-1])


def main() -> int:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(int(sys.argv[2]), int(sys.argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--baseline", required=True, help="build directory of the baseline")
    parser.add_argument("--baseline-python", default=None, help="its package (default: beside)")
    parser.add_argument("--current", required=True, help="build directory of this tree")
    parser.add_argument("--current-python", default=os.path.join(ROOT, "python"))
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--steps", type=int, default=300)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    base_python = args.baseline_python or os.path.join(args.baseline + "-src", "python")
    rates = {"current": [], "baseline": []}
    ratios = []
    for _ in range(args.pairs):
        a = run_side(args.current, args.current_python, args.steps, args.threads)
        b = run_side(args.baseline, base_python, args.steps, args.threads)
        rates["current"].append(a)
        rates["baseline"].append(b)
        ratios.append(a / b)
    print(
        "BatchSimulator.step_observe + the velora/Race-v0 observation, %d cars, %d threads, "
        "%d steps, %d pairs" % (NUM_CARS, args.threads, args.steps, args.pairs)
    )
    for side in ("current", "baseline"):
        print("  %-9s %12.0f car-steps/s (median)" % (side, statistics.median(rates[side])))
    print(
        "  current / baseline: %.2fx (median of pairs; min %.2f, max %.2f)"
        % (statistics.median(ratios), min(ratios), max(ratios))
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
