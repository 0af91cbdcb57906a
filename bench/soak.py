#!/usr/bin/env python3
"""Soak: many steps of one simulator and of the batch, resident memory at the start and the end.

    PYTHONPATH=build/py:python python3 bench/soak.py [--steps 1000000] [--cars 100]
        [--only single|batch]

The single simulator: each step is a getObserver, a simTimeStep and a getLapInfo with the bundled
circuit and bicycle. The batch: --cars cars on two threads make as many car-steps in all, each
batch step a step_observe (every car's observation as arrays) or, every other time, a step. Both
restore their context every 25 steps (1 s) so that the cars stay near the track without a
driver. Growth above 1 MB over a run points to a leak. Not a test: it runs by hand and in
`make bench`.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def soak_single(steps: int) -> bool:
    import velora

    from velora_lab.config import RunConfig

    cfg = RunConfig()
    sim = velora.Simulator(cfg.path_to_json(velora))
    sim.setNoiseSeed(1)
    state = velora.State()
    state.vx = 5.0
    sim.setInitState(state)
    start_context = sim.getSimulationContext()
    u = velora.Input()
    u.D = 0.1
    # Warm-up: first allocations of the allocator and the interpreter are not growth.
    for _ in range(2000):
        sim.getObserver()
        sim.simTimeStep(u)
    sim.setSimulationContextWrap(*start_context)
    before = rss_kib()
    t0 = time.perf_counter()
    for k in range(steps):
        sim.getObserver()
        sim.simTimeStep(u)
        sim.getLapInfo()
        if k % 25 == 24:
            sim.setSimulationContextWrap(*start_context)
    wall = time.perf_counter() - t0
    return report("single simulator, %d steps" % steps, wall, before)


def soak_batch(car_steps: int, cars: int) -> bool:
    import numpy as np
    import velora

    import velora_lab
    from velora_lab.config import RunConfig

    cfg = RunConfig()
    batch = velora_lab.BatchSimulator(cfg.path_to_json(velora), n=cars, threads=2)
    states = np.zeros((cars, 8))
    states[:, 0] = -0.5
    states[:, 3] = 5.0
    batch.reset(states, seeds=np.arange(1, cars + 1))
    start_contexts = batch.get_contexts()
    u = np.zeros((cars, 6))
    u[:, 0] = 0.1
    steps = max(1, car_steps // cars)
    for _ in range(200):
        batch.step_observe(u)
    batch.set_contexts(start_contexts)
    before = rss_kib()
    t0 = time.perf_counter()
    for k in range(steps):
        if k % 2:
            batch.step(u)
        else:
            batch.step_observe(u)
        if k % 25 == 24:
            batch.set_contexts(start_contexts)
    wall = time.perf_counter() - t0
    return report("batch of %d cars, %d car-steps" % (cars, steps * cars), wall, before)


def report(what: str, wall: float, before: int) -> bool:
    after = rss_kib()
    print("soak: %s in %.1f s" % (what, wall))
    print("  RSS at start %d KiB, at end %d KiB, growth %d KiB" % (before, after, after - before))
    return after - before <= 1024


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=1_000_000, help="steps (car-steps for the batch)")
    p.add_argument("--cars", type=int, default=100, help="cars of the batch")
    p.add_argument("--only", choices=("single", "batch"))
    args = p.parse_args()
    ok = True
    if args.only != "batch":
        ok = soak_single(args.steps) and ok
    if args.only != "single":
        ok = soak_batch(args.steps, args.cars) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
