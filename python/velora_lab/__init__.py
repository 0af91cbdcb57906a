"""velora_lab: the Python companion of the velora simulator.

The console script ``velora`` (also ``python -m velora_lab``) drives timed laps on a bundled
track and draws the run; ``Driver`` is the example controller, usable on its own with any
``velora.Simulator``.
"""

from ._version import __version__
from .config import ConfigError, RunConfig, examples_dir
from .driver import CarParams, Driver, DriverConfig
from .run import RunResult, drive

__all__ = [
    "CarParams",
    "ConfigError",
    "Driver",
    "DriverConfig",
    "RunConfig",
    "RunResult",
    "__version__",
    "drive",
    "examples_dir",
]
