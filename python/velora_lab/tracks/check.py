"""Is a track file a circuit the simulator and the example driver can use?

``check_track`` returns the problems, one line each; ``measure_track`` also returns the
figures that ``velora tracks check`` prints.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ..config import START_LINE
from .geometry import Array, arc_lengths, crossings, project, side_of, turn_radii

TRACK_KEYS = ("X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue")
PAIRS = (("X", "Y"), ("X_i", "Y_i"), ("X_o", "Y_o"), ("X_Red", "Y_Red"), ("X_Blue", "Y_Blue"))

# Narrower than this the bundled car (1.2 m wide) has no room to steer.
MIN_WIDTH = 2.0
# Further apart than this the driver, which sees cones up to 15 m ahead, loses the boundary.
MAX_CONE_GAP = 6.0
MIN_CONES = 3


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _loop(data: Mapping[str, Any], xk: str, yk: str) -> Array:
    p = np.array([data[xk], data[yk]], dtype=float).T.reshape(-1, 2)
    # A repeated first point closes the loop in the file; the geometry closes it itself.
    if len(p) > 1 and np.array_equal(p[0], p[-1]):
        p = p[:-1]
    return p


def _where(p: Array) -> str:
    return "(%.1f, %.1f)" % (p[0], p[1])


def measure_track(data: Mapping[str, Any]) -> Tuple[List[str], Dict[str, str]]:
    """The problems of a track (one line each, empty when it is fine) and its figures."""
    if not isinstance(data, Mapping):
        return ["the track is not a JSON object"], {}
    problems: List[str] = []
    for k in TRACK_KEYS:
        v = data.get(k)
        if not isinstance(v, list):
            problems.append("%s is missing or not an array of numbers" % k)
        elif not all(_is_number(e) for e in v):
            problems.append("%s holds an entry that is not a finite number" % k)
    if problems:
        return problems, {}
    for a, b in PAIRS:
        if len(data[a]) != len(data[b]):
            problems.append("%s and %s differ in length" % (a, b))
    if problems:
        return problems, {}

    figures: Dict[str, str] = {}
    centre = _loop(data, "X", "Y")
    if len(centre) < 10:
        return ["the centre line has %d points, fewer than 10" % len(centre)], {}
    raw = np.array([data["X"], data["Y"]], dtype=float).T
    seg = np.hypot(*np.diff(raw, axis=0).T)
    if np.any(seg == 0.0):
        i = int(np.flatnonzero(seg == 0.0)[0])
        problems.append("centre-line points %d and %d coincide at %s" % (i, i + 1, _where(raw[i])))
    gap = float(np.hypot(*(raw[-1] - raw[0])))
    median = float(np.median(seg)) if len(seg) else 0.0
    if gap > 2.0 * median + 1e-9:
        problems.append(
            "the centre line is not closed: its ends are %.1f m apart at %s and %s"
            % (gap, _where(raw[0]), _where(raw[-1]))
        )
    length = float(arc_lengths(centre)[-1])
    figures["length"] = "%.1f m, %d points" % (length, len(centre))

    # Start: the car is put at the origin heading along +x, and laps are counted where the
    # centre line crosses the simulator's fixed start line.
    heading0 = math.atan2(centre[1, 1] - centre[0, 1], centre[1, 0] - centre[0, 0])
    figures["start"] = "(%.3f, %.3f) heading %.1f deg" % (
        centre[0, 0],
        centre[0, 1],
        math.degrees(heading0),
    )
    if np.hypot(*centre[0]) > 1e-6 or abs(heading0) > 0.1:
        problems.append(
            "the centre line does not start at the origin heading along +x "
            "(it starts at %s heading %.1f deg)" % (_where(centre[0]), math.degrees(heading0))
        )
    line = np.array(START_LINE, dtype=float)
    hits = len(_segment_hits(line, centre))
    if hits != 1:
        problems.append("the centre line crosses the start line %d times, not once" % hits)

    for i, _j in crossings(centre, centre, same=True)[:1]:
        problems.append("the centre line crosses itself near %s" % _where(centre[i]))

    left = _loop(data, "X_i", "Y_i")
    right = _loop(data, "X_o", "Y_o")
    lines_ok = True
    for name, loop in (("inner line", left), ("outer line", right)):
        if len(loop) < 3:
            problems.append("the %s has fewer than 3 points" % name)
            lines_ok = False
            continue
        for i, _j in crossings(loop, loop, same=True)[:1]:
            problems.append("the %s crosses itself near %s" % (name, _where(loop[i])))
    if lines_ok:
        for i, _j in crossings(left, right, same=False)[:1]:
            problems.append("the inner and outer lines cross near %s" % _where(left[i]))
        _, _, dl = project(centre, left)
        _, _, dr = project(centre, right)
        width = dl + dr
        i = int(np.argmin(width))
        figures["width"] = "%.2f to %.2f m (mean %.2f m)" % (width.min(), width.max(), width.mean())
        if width[i] < MIN_WIDTH:
            problems.append(
                "the track is only %.2f m wide near %s (at least %.1f m)"
                % (width[i], _where(centre[i]), MIN_WIDTH)
            )
        radii = turn_radii(centre, 1.0)
        t = int(np.argmin(radii))
        figures["tightest radius"] = "%.1f m at %s" % (radii[t], _where(centre[t]))
        # Tighter than the half width, the inside edge folds over itself.
        inside = np.minimum(dl, dr)
        fold = np.flatnonzero(radii < inside)
        if fold.size:
            t = int(fold[np.argmin(radii[fold])])
            problems.append(
                "the centre line turns with radius %.1f m near %s, tighter than the half width"
                % (radii[t], _where(centre[t]))
            )
    else:
        radii = turn_radii(centre, 1.0)
        figures["tightest radius"] = "%.1f m" % radii.min()

    # Cones: blue on the left, red on the right, along the whole lap.
    for colour, sign in (("blue", 1.0), ("red", -1.0)):
        cones = _loop(data, "X_" + colour.capitalize(), "Y_" + colour.capitalize())
        if len(cones) < MIN_CONES:
            problems.append("%d %s cones, fewer than %d" % (len(cones), colour, MIN_CONES))
            continue
        wrong = np.flatnonzero(side_of(cones, centre) != sign)
        if wrong.size:
            problems.append(
                "%s cone %d at %s is on the %s of the track"
                % (colour, wrong[0], _where(cones[wrong[0]]), "right" if sign > 0 else "left")
            )
        _, along, _ = project(cones, centre)
        ordered = cones[np.argsort(along, kind="stable")]
        gaps = np.hypot(*(np.roll(ordered, -1, axis=0) - ordered).T)
        figures["%s cones" % colour] = "%d, %.1f to %.1f m apart" % (
            len(cones),
            gaps.min(),
            gaps.max(),
        )
        g = int(np.argmax(gaps))
        if gaps[g] > MAX_CONE_GAP:
            problems.append(
                "%s cones %.1f m apart after %s (at most %.1f m)"
                % (colour, gaps[g], _where(ordered[g]), MAX_CONE_GAP)
            )
    return problems, figures


def _segment_hits(segment: Array, loop: Array) -> List[int]:
    """Segments of the loop that the segment crosses, by the simulator's own crossing rule."""

    def ccw(a: Array, b: Array, c: Array) -> npt.NDArray[np.bool_]:
        return (c[..., 1] - a[..., 1]) * (b[..., 0] - a[..., 0]) > (b[..., 1] - a[..., 1]) * (
            c[..., 0] - a[..., 0]
        )

    a, b = segment[0], segment[1]
    c, d = loop, np.roll(loop, -1, axis=0)
    hit = (ccw(c, a, b) != ccw(d, a, b)) & (ccw(c, d, a) != ccw(c, d, b))
    return [int(i) for i in np.flatnonzero(hit)]


def check_track(data: Dict[str, Any]) -> List[str]:
    """Problems of a track dictionary, one line each; empty when it is fine."""
    return measure_track(data)[0]


def format_table(figures: Mapping[str, str], problems: Optional[List[str]] = None) -> str:
    width = max((len(k) for k in figures), default=0)
    rows = ["  %-*s  %s" % (width, k, v) for k, v in figures.items()]
    rows.append("  %-*s  %s" % (width, "verdict", "fails" if problems else "fine"))
    return "\n".join(rows)
