"""Example driving stack for the velora simulator.

``python -m velora_driver`` (or ``velora-drive``) drives timed laps on a bundled track and
draws the run; ``Driver`` is the controller, usable on its own with any ``velora.Simulator``.
"""

from .config import ConfigError, RunConfig, examples_dir
from .driver import CarParams, Driver, DriverConfig
from .run import RunResult, drive

__all__ = ["CarParams", "ConfigError", "Driver", "DriverConfig", "RunConfig", "RunResult", "drive",
           "examples_dir"]
