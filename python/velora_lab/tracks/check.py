"""Is a track file a circuit the simulator and the example driver can use?

``check_track`` returns the problems, one line each; ``measure_track`` also returns the
figures that ``velora tracks check`` prints and the warnings, which do not fail a track.

Limits: at most MAX_POINTS (200,000) points in any array of a track and coordinates within
MAX_COORDINATE (1,000 km) of the origin, else the track is refused before it is measured;
cones of one colour closer than MIN_CONE_SPACING (0.3 m, about the base of a cone) stand in
each other and fail the check; cones further apart than MAX_CONE_GAP (10 m, the example
driver's longest look-ahead) are a warning: the simulator drives on the centre line.
"""

from __future__ import annotations

import difflib
import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ..config import START_LINE, TRACK_KEYS, TRACK_OPTIONAL_KEYS
from .geometry import Array, arc_lengths, crossings, project, side_of, turn_radii

PAIRS = (("X", "Y"), ("X_i", "Y_i"), ("X_o", "Y_o"), ("X_Red", "Y_Red"), ("X_Blue", "Y_Blue"))

# Narrower than this the bundled car (1.2 m wide) has no room to steer.
MIN_WIDTH = 2.0
# Gaps wider than the example driver's longest look-ahead (DriverConfig.lookahead_max) are
# reported; they do not fail a track, which the simulator drives on its centre line.
MAX_CONE_GAP = 10.0
# Two cones of one colour closer than about a cone's base stand in each other.
MIN_CONE_SPACING = 0.3
MIN_CONES = 3
# Bounds that keep the check's time and memory small: a 100 km track has 200,000 centre-line
# points at the file's 0.5 m spacing.
MAX_POINTS = 200_000
MAX_COORDINATE = 1e6
# Extra members a track file may hold (the importer's record of its move).
OPTIONAL_KEYS = TRACK_OPTIONAL_KEYS


def _is_number(v: Any) -> bool:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return False
    try:
        return math.isfinite(v) and abs(v) <= MAX_COORDINATE
    except OverflowError:  # an integer beyond the range of a double
        return False


def unknown_keys(data: Mapping[str, Any], known: Tuple[str, ...]) -> Dict[str, str]:
    """Each key of ``data`` not in ``known``, with a one-line description naming the closest
    valid key."""
    out: Dict[str, str] = {}
    for k in data:
        if k in known:
            continue
        close = difflib.get_close_matches(str(k), known, n=1)
        out[str(k)] = "unknown key %r%s" % (
            k,
            " (closest valid key: %r)" % close[0] if close else "",
        )
    return out


def _loop(data: Mapping[str, Any], xk: str, yk: str) -> Array:
    p = np.array([data[xk], data[yk]], dtype=float).T.reshape(-1, 2)
    # A repeated first point closes the loop in the file; the geometry closes it itself.
    if len(p) > 1 and np.array_equal(p[0], p[-1]):
        p = p[:-1]
    return p


def _plain_where(p: Array) -> str:
    return "(%.1f, %.1f)" % (p[0], p[1])


Where = Callable[[Array], str]


def measure_track(
    data: Mapping[str, Any], where: Optional[Where] = None
) -> Tuple[List[str], Dict[str, str], List[str]]:
    """The problems of a track (one line each, empty when it is fine), its figures and its
    warnings. ``where`` writes a position of the track in the problems (default: its
    coordinates); the importer names them in the cone map's own frame."""
    _where = where or _plain_where
    if not isinstance(data, Mapping):
        return ["the track is not a JSON object"], {}, []
    problems: List[str] = []
    warnings: List[str] = []
    unknown = unknown_keys(data, TRACK_KEYS + OPTIONAL_KEYS)
    for k in TRACK_KEYS:
        v = data.get(k)
        if not isinstance(v, list):
            # A misspelt key explains a missing one.
            named = [u for u in unknown.values() if "%r)" % k in u]
            problems.append(named[0] if named else "%s is missing or not an array of numbers" % k)
        elif len(v) > MAX_POINTS:
            problems.append("%s holds %d points, more than %d" % (k, len(v), MAX_POINTS))
        elif not all(_is_number(e) for e in v):
            problems.append(
                "%s holds an entry that is not a finite number within %g m of the origin"
                % (k, MAX_COORDINATE)
            )
    if problems:
        return problems, {}, []
    warnings += [u for u in unknown.values()]
    for a, b in PAIRS:
        if len(data[a]) != len(data[b]):
            problems.append("%s and %s differ in length" % (a, b))
    if problems:
        return problems, {}, warnings

    figures: Dict[str, str] = {}
    centre = _loop(data, "X", "Y")
    if len(centre) < 10:
        return ["the centre line has %d points, fewer than 10" % len(centre)], {}, warnings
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

    for i, _j in crossings(centre, centre, same=True, limit=1):
        problems.append("the centre line crosses itself near %s" % _where(centre[i]))

    left = _loop(data, "X_i", "Y_i")
    right = _loop(data, "X_o", "Y_o")
    lines_ok = True
    for name, loop in (("inner line", left), ("outer line", right)):
        if len(loop) < 3:
            problems.append("the %s has fewer than 3 points" % name)
            lines_ok = False
            continue
        for i, _j in crossings(loop, loop, same=True, limit=1):
            problems.append("the %s crosses itself near %s" % (name, _where(loop[i])))
    if lines_ok:
        for i, _j in crossings(left, right, same=False, limit=1):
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
            warnings.append(
                "%s cones %.1f m apart after %s (the driver looks %.0f m ahead at most)"
                % (colour, gaps[g], _where(ordered[g]), MAX_CONE_GAP)
            )
        # Ordered along the lap, two cones standing in each other are neighbours.
        c = int(np.argmin(gaps))
        if gaps[c] < MIN_CONE_SPACING:
            problems.append(
                "%s cones stand %.2f m apart at %s (at least %.1f m)"
                % (colour, gaps[c], _where(ordered[c]), MIN_CONE_SPACING)
            )
    return problems, figures, warnings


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


def format_table(
    figures: Mapping[str, str],
    problems: Optional[List[str]] = None,
    warnings: Optional[List[str]] = None,
) -> str:
    width = max([len(k) for k in figures] + [len("warning")])
    rows = ["  %-*s  %s" % (width, k, v) for k, v in figures.items()]
    rows += ["  %-*s  %s" % (width, "warning", w) for w in warnings or ()]
    rows.append("  %-*s  %s" % (width, "verdict", "fails" if problems else "fine"))
    return "\n".join(rows)
