#!/usr/bin/env python3
"""Drive one lap of velora/Race-v0 with the example pure-pursuit driver.

The driver sees only the environment's observation (the dict form: the local path with its
curvature, and the observed speed; or the vector form's path points) and answers with the
environment's action: ``Driver.for_env(env)`` and ``driver.act(obs)``.

    python3 examples/env_drive_lap.py [--model bicycle|four_wheel] [--obs-type dict|vector]
                                      [--seed N] [--max-steps N]
"""

from __future__ import annotations

import argparse
import sys

import gymnasium as gym

import velora_lab.envs  # noqa: F401  (registers velora/Race-v0)
from velora_lab.driver import Driver


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", default="bicycle", choices=["bicycle", "four_wheel"])
    p.add_argument("--obs-type", default="dict", choices=["dict", "vector"])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument(
        "--max-steps", type=int, default=None, help="stop after this many steps (default: a lap)"
    )
    args = p.parse_args()

    env = gym.make("velora/Race-v0", model=args.model, obs_type=args.obs_type)
    driver = Driver.for_env(env)
    obs, info = env.reset(seed=args.seed)
    steps, total = 0, 0.0
    terminated = truncated = False
    while not (info["lap_times"] or terminated or truncated):
        if args.max_steps is not None and steps >= args.max_steps:
            break
        obs, reward, terminated, truncated, info = env.step(driver.act(obs))
        steps += 1
        total += float(reward)
    env.close()
    if args.max_steps is not None and not info["lap_times"] and not terminated:
        print("%d steps, %.1f m of progress" % (steps, total))
        return 0
    if not info["lap_times"]:
        print("no lap after %d steps (terminated=%s)" % (steps, terminated), file=sys.stderr)
        return 1
    print(
        "lap %.2f s in %d steps, reward %.1f (%.1f m of progress)"
        % (info["lap_times"][0], steps, total, total)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
