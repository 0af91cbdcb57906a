"""Optional dependencies: each belongs to an extra of velora-sim, named when it is missing."""

from __future__ import annotations

import importlib
from types import ModuleType


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message is one line naming the extra."""


def require(module: str, extra: str, purpose: str) -> ModuleType:
    """Import ``module``, or raise MissingExtra saying which extra of velora-sim brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        top = module.split(".")[0]
        raise MissingExtra(
            "%s needs %s, which is not installed: pip install 'velora-sim[%s]'"
            % (purpose, top, extra)
        ) from e
