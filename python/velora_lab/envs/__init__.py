"""Gymnasium environments of velora (the ``gym`` extra), and its PettingZoo races
(``race_parallel``, ``race_parallel_batch``: the ``race`` extra).

Importing this package registers ``velora/Race-v0``. Without the import,
``gymnasium.make("velora_lab.envs:velora/Race-v0")`` imports it first. The package also
declares the ``gymnasium.envs`` entry point ``register_envs`` for the Gymnasium versions and
tools that load plugins; Gymnasium 1.x itself does not read that group. ``gymnasium.make_vec("velora/Race-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` gives the vector environment that steps all cars
in one call of the batch simulator.
"""

from __future__ import annotations

from .._extras import require

require("gymnasium", "gym", "the velora Gymnasium environments")

import importlib  # noqa: E402
from typing import Any  # noqa: E402

import gymnasium  # noqa: E402

from .race import DEFAULT_MAX_EPISODE_STEPS, RaceEnv  # noqa: E402

ENV_ID = "velora/Race-v0"

__all__ = [
    "DEFAULT_MAX_EPISODE_STEPS",
    "ENV_ID",
    "RaceEnv",
    "RaceParallelEnv",
    "race_parallel",
    "race_parallel_batch",
    "register_envs",
]

# The PettingZoo races need the extra race: loaded on first use, so that the Gymnasium
# environments import without it.
_PARALLEL = ("RaceParallelEnv", "RaceParallelBatch", "race_parallel", "race_parallel_batch")


def __getattr__(name: str) -> Any:
    if name in _PARALLEL:
        return getattr(importlib.import_module(".parallel", __name__), name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def register_envs() -> None:
    """Registers ``velora/Race-v0`` with Gymnasium (once; the entry point calls it too)."""
    if ENV_ID in gymnasium.registry:
        return
    gymnasium.register(
        id=ENV_ID,
        entry_point="velora_lab.envs.race:RaceEnv",
        vector_entry_point="velora_lab.envs.vector:RaceVectorEnv",
        max_episode_steps=DEFAULT_MAX_EPISODE_STEPS,
    )


register_envs()
