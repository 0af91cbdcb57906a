"""Sweeps: the same episode over tracks, models, car, tyre, simulation, sensor and driver
settings and seeds, on local processes or on a Ray cluster.

``load_sweep(path)`` reads and checks a sweep file (TOML or JSON), ``run_sweep(sweep, output)``
runs what the results file does not hold yet; ``velora sweep`` is the command line of both.
"""

from __future__ import annotations

from .runner import Outcome, run_sweep
from .sweep_file import Episode, Sweep, SweepError, load_sweep, pure_pursuit

__all__ = ["Episode", "Outcome", "Sweep", "SweepError", "load_sweep", "pure_pursuit", "run_sweep"]
