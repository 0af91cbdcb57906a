"""The version of the distribution velora-sim, set once in pyproject.toml."""

from __future__ import annotations

import os
import re
from importlib.metadata import PackageNotFoundError, version


def _read_version() -> str:
    # A source checkout (PYTHONPATH=python) reads its own pyproject, so that it never reports
    # the version of another copy installed next to it.
    here = os.path.dirname(os.path.abspath(__file__))
    pyproject = os.path.join(here, os.pardir, os.pardir, "pyproject.toml")
    if os.path.isfile(pyproject):
        with open(pyproject, encoding="utf-8") as f:
            m = re.search(r'^version\s*=\s*"([^"]+)"', f.read(), re.MULTILINE)
        if m:
            return m.group(1)
    try:
        return version("velora-sim")
    except PackageNotFoundError:
        return "0+unknown"


__version__ = _read_version()
