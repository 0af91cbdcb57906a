#!/usr/bin/env python3
"""Drive one lap of velora/Race-v0 with the example pure-pursuit driver.

The driver sees only the environment's observation (the dict form: the local path with its
curvature, and the observed speed) and answers with the environment's action.

    python3 examples/env_drive_lap.py [--model bicycle|four_wheel] [--seed N]
"""

from __future__ import annotations

import argparse
import sys
from types import SimpleNamespace
from typing import Any, Dict

import gymnasium as gym
import numpy as np

import velora_lab.envs  # noqa: F401  (registers velora/Race-v0)
from velora_lab import CarParams, Driver


def as_records(obs: Dict[str, Any]) -> Any:
    """The observation in the shape the driver reads: path points and an observed state."""
    n = int(obs["path_mask"].sum())
    points = [
        SimpleNamespace(x=float(x), y=float(y), curvature=float(k))
        for x, y, _yaw, k in obs["path"][:n]
    ]
    vx, vy, r = (float(v) for v in obs["velocity"])
    return SimpleNamespace(points=points), SimpleNamespace(vx=vx, vy=vy, r=r)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--model", default="bicycle", choices=["bicycle", "four_wheel"])
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()

    env = gym.make("velora/Race-v0", model=args.model, obs_type="dict")
    settings = env.unwrapped.settings
    driver = Driver(CarParams(settings.config.model), settings.Ts)
    scale = settings.action_scale
    obs, info = env.reset(seed=args.seed)
    steps, total = 0, 0.0
    while True:
        path, observed = as_records(obs)
        u = SimpleNamespace(D=0.0, Delta=0.0, l_f=0.0, r_f=0.0, l_r=0.0, r_r=0.0)
        driver.step(path, None, observed, u)
        if settings.model_type == "bicycle":
            command = [u.D, u.Delta]
        else:
            command = [u.Delta, u.l_f, u.r_f, u.l_r, u.r_r]
        action = np.asarray(command) / scale
        obs, reward, terminated, truncated, info = env.step(action.astype(np.float32))
        steps += 1
        total += reward
        if info["lap_times"] or terminated or truncated:
            break
    env.close()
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
