#!/usr/bin/env python3
"""Speed of the Gymnasium environment velora/Race-v0.

    python3 bench/env_bench.py [--json] [--repeats N]

Measures, each as the median of --repeats runs with the spread (min-max):
- the single environment's step (bicycle, default observation) against the simulator alone
  doing the same work: simTimeStep + the array observation (velora_lab.observe where the
  extension has it, else getObserver converted to arrays); CPU time per step;
- the vector environment (vector_entry_point) of 64 cars against SyncVectorEnv of 64 single
  environments: env-steps per second of wall time (and CPU), default and dict observation;
- BatchSimulator.step_observe alone on 64 cars of the same files with the same kind of
  actions: the floor of the vector environment, which it is reported against;
- an rgb_array frame of 600 x 600.

Random actions with a fixed seed; cars that leave the track restart, as in training.
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from typing import Any, Callable, Dict, List, Tuple

import gymnasium as gym
import numpy as np
import velora

import velora_lab.envs  # noqa: F401  (registers velora/Race-v0)
from velora_lab.envs import race

NUM_ENVS = 64


def spread(values: List[float]) -> Dict[str, float]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def repeat(fn: Callable[[], float], n: int) -> Dict[str, float]:
    fn()  # warm-up
    return spread([fn() for _ in range(n)])


def single_env_us(steps: int, obs_type: str = "vector") -> float:
    env = race.RaceEnv(obs_type=obs_type)
    rng = np.random.default_rng(0)
    actions = rng.uniform([0.2, -0.3], [1.0, 0.3], (steps, 2)).astype(np.float32)
    env.reset(seed=0)
    t = time.process_time()
    for a in actions:
        if env.step(a)[2]:
            env.reset()
    return (time.process_time() - t) / steps * 1e6


def simulator_us(steps: int) -> float:
    """simTimeStep + the array observation, what the environment's step builds on: the same
    actions, and a restart (a context reset) where the environment's episode ends."""
    env = race.RaceEnv()
    settings, sim = env.settings, env.sim
    rng = np.random.default_rng(0)
    actions = rng.uniform([0.2, -0.3], [1.0, 0.3], (steps, 2))
    inputs = settings.inputs(actions, steps).tolist()
    limit = settings.half_width + settings.off_track_margin
    env.reset(seed=0)
    start = velora.State()
    start.X, start.Y, start.phi = (float(v) for v in env._start[:3])
    observe = race._observe
    t = time.process_time()
    for u in inputs:
        inp = velora.Input()
        inp.D, inp.Delta, inp.l_f, inp.r_f, inp.l_r, inp.r_r = u
        sim.simTimeStep(inp)
        if not abs(observe(sim)[2][7]) <= limit:
            sim.setSimulationContextWrap(start, start, 0, [], 0, 0)
    return (time.process_time() - t) / steps * 1e6


def vector_rates(mode: str, steps: int, obs_type: str) -> Tuple[float, float]:
    """(wall, CPU) env-steps per second of a vector environment of NUM_ENVS cars."""
    envs = gym.make_vec(
        "velora/Race-v0", num_envs=NUM_ENVS, vectorization_mode=mode, obs_type=obs_type
    )
    envs.action_space.seed(0)
    actions = [envs.action_space.sample() for _ in range(steps)]
    envs.reset(seed=0)
    wall, cpu = time.perf_counter(), time.process_time()
    for a in actions:
        envs.step(a)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    envs.close()
    return NUM_ENVS * steps / wall, NUM_ENVS * steps / cpu


def batch_rates(steps: int) -> Tuple[float, float]:
    """(wall, CPU) car-steps per second of BatchSimulator.step_observe alone on NUM_ENVS cars
    of the environment's files, every core, the vector environment's random actions; a car
    that leaves the track restarts (a batch reset), as the environment's would. The floor of
    the vector environment: everything it adds is the difference."""
    from velora_lab._native import BatchSimulator

    env = race.RaceEnv()
    settings = env.settings
    batch = BatchSimulator(settings.config.path_to_json(velora), n=NUM_ENVS, threads=0)
    space = gym.vector.utils.batch_space(settings.action_space, NUM_ENVS)
    space.seed(0)
    inputs = [settings.inputs(space.sample(), NUM_ENVS) for _ in range(steps)]
    start = np.tile(env._start, (NUM_ENVS, 1))
    limit = settings.half_width + settings.off_track_margin
    batch.reset(start, seeds=np.arange(1, NUM_ENVS + 1))
    wall, cpu = time.perf_counter(), time.process_time()
    for u in inputs:
        out = batch.step_observe(u)
        off = np.flatnonzero(~(np.abs(out.l) <= limit))
        if off.size:
            batch.reset(start[off], index=off)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return NUM_ENVS * steps / wall, NUM_ENVS * steps / cpu


def render_ms(frames: int) -> float:
    env = race.RaceEnv(render_mode="rgb_array")
    env.reset(seed=0)
    for _ in range(30):
        env.step(np.array([0.5, 0.0], dtype=np.float32))
    t = time.process_time()
    for _ in range(frames):
        env.render()
    return (time.process_time() - t) / frames * 1e3


def measure(repeats: int) -> Dict[str, Any]:
    r: Dict[str, Any] = {}
    r["observe"] = "velora_lab.observe"  # the environment needs the compiled part
    r["single_step_us"] = repeat(lambda: single_env_us(2000), repeats)
    r["sim_step_observe_us"] = repeat(lambda: simulator_us(2000), repeats)
    r["single_ratio"] = r["single_step_us"]["median"] / r["sim_step_observe_us"]["median"]
    r["single_dict_step_us"] = repeat(lambda: single_env_us(1000, "dict"), repeats)
    for obs_type in ("vector", "dict"):
        for mode, steps in (("vector_entry_point", 200), ("sync", 30)):
            key = "%s_%s" % (mode, obs_type)
            vector_rates(mode, steps, obs_type)  # warm-up
            runs = [vector_rates(mode, steps, obs_type) for _ in range(repeats)]
            r[key + "_wall"] = spread([w for w, _ in runs])
            r[key + "_cpu"] = spread([c for _, c in runs])
        r["vector_speedup_" + obs_type] = (
            r["vector_entry_point_%s_wall" % obs_type]["median"]
            / r["sync_%s_wall" % obs_type]["median"]
        )
    batch_rates(200)  # warm-up
    runs = [batch_rates(200) for _ in range(repeats)]
    r["batch_step_observe_wall"] = spread([w for w, _ in runs])
    r["batch_step_observe_cpu"] = spread([c for _, c in runs])
    r["vector_of_batch"] = (
        r["vector_entry_point_vector_wall"]["median"] / r["batch_step_observe_wall"]["median"]
    )
    r["render_ms"] = repeat(lambda: render_ms(100), repeats)
    return r


def fmt(d: Dict[str, float], unit: str, digits: int = 1) -> str:
    return "%.*f %s (%.*f-%.*f)" % (digits, d["median"], unit, digits, d["min"], digits, d["max"])


def main() -> int:
    p = argparse.ArgumentParser(description="Speed of velora/Race-v0")
    p.add_argument("--json", action="store_true", help="print one JSON line")
    p.add_argument("--repeats", type=int, default=5)
    args = p.parse_args()
    r = measure(args.repeats)
    if args.json:
        print(json.dumps(r))
        return 0
    print("observation from: %s" % r["observe"])
    print("single env step:            %s" % fmt(r["single_step_us"], "us"))
    print("simTimeStep + observe:      %s" % fmt(r["sim_step_observe_us"], "us"))
    print("  ratio %.2f (target <= 1.5)" % r["single_ratio"])
    print("single env step, dict obs:  %s" % fmt(r["single_dict_step_us"], "us"))
    for obs_type in ("vector", "dict"):
        for mode in ("vector_entry_point", "sync"):
            key = "%s_%s" % (mode, obs_type)
            print(
                "%-18s %-6s %d envs: %s wall, %s CPU"
                % (
                    mode,
                    obs_type,
                    NUM_ENVS,
                    fmt(r[key + "_wall"], "steps/s", 0),
                    fmt(r[key + "_cpu"], "steps/s", 0),
                )
            )
        print("  speed-up over sync (%s): %.1fx" % (obs_type, r["vector_speedup_" + obs_type]))
    if "batch_step_observe_wall" in r:
        print(
            "BatchSimulator.step_observe alone, %d cars: %s wall, %s CPU"
            % (
                NUM_ENVS,
                fmt(r["batch_step_observe_wall"], "car-steps/s", 0),
                fmt(r["batch_step_observe_cpu"], "car-steps/s", 0),
            )
        )
        print("  vector env (vector obs) at %.0f%% of it" % (100.0 * r["vector_of_batch"]))
    print("rgb_array frame 600x600:    %s" % fmt(r["render_ms"], "ms", 2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
