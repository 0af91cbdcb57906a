"""Gymnasium environments of velora (the ``gym`` extra).

Importing this package registers ``velora/Race-v0``; Gymnasium also finds it through the
package's ``gymnasium.envs`` entry point, so ``gymnasium.make("velora/Race-v0")`` works once
velora-sim[gym] is installed. ``gymnasium.make_vec("velora/Race-v0", num_envs=N,
vectorization_mode="vector_entry_point")`` gives the vector environment that steps all cars
in one call of the batch simulator.
"""

from __future__ import annotations

from .._extras import require

require("gymnasium", "gym", "the velora Gymnasium environments")

from .race import DEFAULT_MAX_EPISODE_STEPS, RaceEnv  # noqa: E402

ENV_ID = "velora/Race-v0"

__all__ = ["DEFAULT_MAX_EPISODE_STEPS", "ENV_ID", "RaceEnv", "register_envs"]


def register_envs() -> None:
    """Registers ``velora/Race-v0`` with Gymnasium (once; the entry point calls it too)."""
    import gymnasium

    if ENV_ID in gymnasium.registry:
        return
    gymnasium.register(
        id=ENV_ID,
        entry_point="velora_lab.envs.race:RaceEnv",
        vector_entry_point="velora_lab.envs.vector:RaceVectorEnv",
        max_episode_steps=DEFAULT_MAX_EPISODE_STEPS,
    )


register_envs()
