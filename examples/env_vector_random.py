#!/usr/bin/env python3
"""Step a vector environment of velora/Race-v0 with random actions.

All cars advance in one call of the batch simulator; episodes that end (off the track, or at
the step limit) restart on the next step.

    python3 examples/env_vector_random.py [--envs N] [--steps N] [--seed N]
"""

from __future__ import annotations

import argparse
import sys
import time

import gymnasium as gym
import numpy as np

import velora_lab.envs  # noqa: F401  (registers velora/Race-v0)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--envs", type=int, default=16)
    p.add_argument("--steps", type=int, default=500)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args()

    envs = gym.make_vec(
        "velora/Race-v0", num_envs=args.envs, vectorization_mode="vector_entry_point"
    )
    envs.action_space.seed(args.seed)
    envs.reset(seed=args.seed)
    episodes, progress = 0, 0.0
    start = time.perf_counter()
    for _ in range(args.steps):
        _obs, reward, terminated, truncated, _info = envs.step(envs.action_space.sample())
        progress += float(reward.sum())
        episodes += int(np.count_nonzero(terminated | truncated))
    wall = time.perf_counter() - start
    envs.close()
    print(
        "%d envs x %d steps: %d episodes ended, total reward %.1f, %.0f env-steps/s"
        % (args.envs, args.steps, episodes, progress, args.envs * args.steps / wall)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
