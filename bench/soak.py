#!/usr/bin/env python3
"""Soak: many steps of one simulator, resident memory at the start and at the end.

    PYTHONPATH=build/py:python python3 bench/soak.py [--steps 1000000]

Each step is a getObserver, a simTimeStep and a getLapInfo with the bundled circuit and
bicycle; the context is restored every 25 steps (1 s) so that the car stays near the
track without a driver. Growth above 1 MB over the run points to a leak. Not a test: it runs
by hand and in `make bench`.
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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=1_000_000)
    args = p.parse_args()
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
    for k in range(args.steps):
        sim.getObserver()
        sim.simTimeStep(u)
        sim.getLapInfo()
        if k % 25 == 24:
            sim.setSimulationContextWrap(*start_context)
    wall = time.perf_counter() - t0
    after = rss_kib()
    print("soak: single simulator, %d steps in %.1f s" % (args.steps, wall))
    print("  RSS at start %d KiB, at end %d KiB, growth %d KiB" % (before, after, after - before))
    return 0 if after - before <= 1024 else 1


if __name__ == "__main__":
    sys.exit(main())
