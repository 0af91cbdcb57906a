"""velora_lab: the Python companion of the velora simulator.

The console script ``velora`` (also ``python -m velora_lab``) drives timed laps on a bundled
track and draws the run; ``Driver`` is the example controller, usable on its own with any
``velora.Simulator``.
"""

from __future__ import annotations

import importlib
import pkgutil
from typing import TYPE_CHECKING, Any

# A build tree puts the native part in its own velora_lab/ directory (build/py/velora_lab);
# with that build directory on the path, the package finds it there.
__path__ = pkgutil.extend_path(__path__, __name__)

from ._version import __version__  # noqa: E402
from .config import ConfigError, RunConfig, examples_dir  # noqa: E402
from .diagnostics import (  # noqa: E402
    capture_diagnostics,
    diagnostic_handler,
    discard_diagnostic,
    flush_diagnostics,
    set_diagnostic_handler,
    silence_diagnostics,
)
from .driver import CarParams, Driver, DriverConfig  # noqa: E402
from .run import RunResult, drive  # noqa: E402

# The native names load on first use, so that the package imports (and the command line can say
# what is missing) even where the extension is not built.
_NATIVE = (
    "BatchObservation",
    "BatchSimulator",
    "input_from_numpy",
    "lap_count",
    "noise_state",
    "observe",
    "observe_rows",
    "set_noise_state",
    "state_from_numpy",
    "tire_forces",
    "to_numpy",
    "true_state",
)

if TYPE_CHECKING:
    from ._native import (
        BatchObservation,
        BatchSimulator,
        input_from_numpy,
        lap_count,
        noise_state,
        observe,
        observe_rows,
        set_noise_state,
        state_from_numpy,
        tire_forces,
        to_numpy,
        true_state,
    )


def __getattr__(name: str) -> Any:
    if name in _NATIVE:
        from . import _native

        return getattr(_native, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


__all__ = [
    "BatchObservation",
    "BatchSimulator",
    "CarParams",
    "ConfigError",
    "Driver",
    "DriverConfig",
    "RunConfig",
    "RunResult",
    "__version__",
    "capture_diagnostics",
    "diagnostic_handler",
    "discard_diagnostic",
    "drive",
    "examples_dir",
    "flush_diagnostics",
    "input_from_numpy",
    "lap_count",
    "noise_state",
    "observe",
    "observe_rows",
    "set_diagnostic_handler",
    "set_noise_state",
    "silence_diagnostics",
    "state_from_numpy",
    "tire_forces",
    "to_numpy",
    "true_state",
]

# make_simulator and the races build on the native part: it loads on first use, as the names above do.
if TYPE_CHECKING:
    from .race import Race, RaceBatch
    from .world import make_simulator

_native_attribute = __getattr__


def __getattr__(name: str) -> Any:  # type: ignore[no-redef]  # noqa: F811
    if name == "make_simulator":
        return importlib.import_module(".world", __name__).make_simulator
    if name in ("Race", "RaceBatch"):
        return getattr(importlib.import_module(".race", __name__), name)
    return _native_attribute(name)


__all__ += ["Race", "RaceBatch", "make_simulator"]
