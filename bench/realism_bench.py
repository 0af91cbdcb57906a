#!/usr/bin/env python3
"""Cost of the realism layer's perception: the observation of one car with the camera+lidar
profile against the ideal one (the core's sensor), measured in the same run.

    python3 bench/realism_bench.py [--json] [--repeats N] [--steps N]

The car drives the circuit with the example driver once; the benchmark then replays its true
states. "ideal" is the core's observation (local path, cones, observed state, as arrays);
"camera+lidar" is the same plus the layer's frame (detection, colour, noise, false cones,
latency) from the car's true state. CPU time per observation, median of the repeats; the
target is a ratio of at most 1.5.
"""

from __future__ import annotations

import argparse
import json
import statistics
import time
from typing import Any, Dict, List

import numpy as np
import velora

from velora_lab import _native, realism, world
from velora_lab.config import RunConfig
from velora_lab.run import drive

TARGET = 1.5


def trajectory(steps: int) -> np.ndarray:
    """True states (steps, 8) of the example driver on the circuit."""
    cfg = RunConfig("circuit", "bicycle", None, None)
    res = drive(velora, cfg, laps=1, seed=1, max_sim_time=steps * float(cfg.simulation["Ts"]))
    states = res.log.arrays()["state"]
    return np.ascontiguousarray(states[:steps])


def per_observation_us(states: np.ndarray, profile: str) -> float:
    cfg = RunConfig("circuit", "bicycle", None, None)
    sim = world.make_simulator()
    sim.setNoiseSeed(1)
    layer = realism.Layer(profile, cfg.model, cfg.track, float(cfg.simulation["Ts"]))
    layer.reset([0], [1])
    sensing = layer.sensing
    observe, set_state = _native.observe, _native.state_from_numpy
    rows = [row[None] for row in states]
    t = time.process_time()
    for row in rows:
        sim.setInitState(set_state(row[0]))
        observe(sim)
        if sensing:
            layer.observe(row)
    return (time.process_time() - t) / len(rows) * 1e6


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--json", action="store_true", help="print the figures as JSON, last line")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--steps", type=int, default=1500)
    args = ap.parse_args()
    states = trajectory(args.steps)
    runs: Dict[str, List[float]] = {"ideal": [], "camera+lidar": []}
    for _ in range(args.repeats):  # interleaved: both see the same machine load
        for profile in runs:
            runs[profile].append(per_observation_us(states, profile))
    result: Dict[str, Any] = {k: statistics.median(v) for k, v in runs.items()}
    result["ratio"] = result["camera+lidar"] / result["ideal"]
    result["target"] = TARGET
    if args.json:
        print(json.dumps(result))
        return
    print("ideal observation:        %.2f us" % result["ideal"])
    print("camera+lidar observation: %.2f us" % result["camera+lidar"])
    verdict = "ok" if result["ratio"] <= TARGET else "SLOW"
    print("ratio %.2f, %s (<= %.1f)" % (result["ratio"], verdict, TARGET))


if __name__ == "__main__":
    main()
