"""Leaving the track: one definition for every closed loop of velora_lab.

A car whose distance from the centre line (``l`` of its state) is ``lateral``

- is *outside* the track's edges when ``|lateral| > half_width``: still racing (the
  environments take a penalty for every such step);
- has *left* the track when ``|lateral| > half_width + margin``: the run, the sweep episode or
  the environment's episode ends there.

A distance that is not a number counts as outside and as left, so that a blown-up state never
passes for one on the track. ``margin`` is a setting (``off_track_margin`` of the environments,
``DEFAULT_MARGIN`` by default). The comparison is the core's, the same that the environments'
reward and termination use.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

try:
    from . import _native
except ImportError:  # not built: the package still imports (and says so when a run starts)
    _native = None  # type: ignore[assignment]

DEFAULT_MARGIN = 1.0  # m beyond the edge before a car has left the track


class OffTrackRule:
    """The rule for one track: ``half_width`` (m, > 0; infinite: nothing ever leaves) and
    ``margin`` (m, >= 0). A bad value is a ValueError naming it."""

    __slots__ = ("half_width", "margin")

    def __init__(self, half_width: float, margin: float = DEFAULT_MARGIN) -> None:
        if not (_is_number(half_width) and float(half_width) > 0.0):
            raise ValueError("half_width must be a positive number of metres, not %r" % half_width)
        if not (_is_number(margin) and math.isfinite(margin) and margin >= 0.0):
            raise ValueError("off_track_margin must be a number of metres >= 0, not %r" % margin)
        self.half_width = float(half_width)
        self.margin = float(margin)

    @property
    def limit(self) -> float:
        """The distance from the centre line beyond which a car has left the track."""
        return self.half_width + self.margin

    def outside(self, lateral: float) -> bool:
        """The car is beyond the track's edges (not necessarily gone)."""
        return _native.off_track(lateral, self.half_width, 0.0)

    def left(self, lateral: float) -> bool:
        """The car has left the track: its run ends."""
        return _native.off_track(lateral, self.half_width, self.margin)

    def __repr__(self) -> str:
        return "OffTrackRule(half_width=%r, margin=%r)" % (self.half_width, self.margin)


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)
