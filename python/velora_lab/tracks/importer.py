"""Cone map -> track file, and back.

The boundaries are the cones of each side put in order along the track (nearest neighbour,
then 2-opt until no two legs cross); the centre line is the midpoints between each boundary
and its nearest points on the other, smoothed over a few metres and resampled evenly. The
track is then moved so that its start lies on the simulator's fixed start line: at the
origin, heading along +x in the driving direction.

The move is kept in the file as the extra member ``source_frame`` = {"x": x0, "y": y0,
"heading": h}: the point (x, y) of the track file lies at

    (x0 + x cos h - y sin h,  y0 + x sin h + y cos h)

in the cone map it came from. The simulator ignores the member.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .check import check_track
from .cones import ConeMap, TrackFileError, format_cone_map
from .geometry import (
    Array,
    arc_lengths,
    closed,
    crossings,
    project,
    resample_loop,
    side_of,
    smooth_loop,
)

CENTRE_SPACING = 0.5  # m between centre-line points in the file
DENSE_SPACING = 0.25  # m, boundary sampling while the centre line is built
SMOOTHING = 3.0  # m, span of the moving average that takes the corners out of the midpoints
MIN_SIDE_CONES = 4
FRAME_KEY = "source_frame"


def _order_loop(p: Array, first: int, what: str, name: str, strict: bool) -> Array:
    """Indices of p in order along a closed loop starting at ``first``."""
    n = len(p)
    d = np.hypot(p[:, None, 0] - p[None, :, 0], p[:, None, 1] - p[None, :, 1])
    order = [first]
    free = np.ones(n, dtype=bool)
    free[first] = False
    for _ in range(n - 1):
        row = np.where(free, d[order[-1]], np.inf)
        j = int(np.argmin(row))
        order.append(j)
        free[j] = False
    tour = np.array(order)
    # 2-opt: reverse a stretch wherever that shortens the tour; removes every crossing.
    for _ in range(50 * n):
        improved = False
        for i in range(n - 2):
            a, b = tour[i], tour[i + 1]
            c = tour[i + 2 :]
            dd = np.roll(tour, -1)[i + 2 :]
            delta = d[a, c] + d[b, dd] - d[a, b] - d[c, dd]
            if i == 0:
                delta[-1] = 0.0  # that leg is (a, b) itself
            j = int(np.argmin(delta))
            if delta[j] < -1e-9:
                k = i + 2 + j
                tour[i + 1 : k + 1] = tour[i + 1 : k + 1][::-1].copy()
                improved = True
        if not improved:
            break
    if not strict:
        return tour
    q = p[tour]
    legs = np.hypot(*(np.roll(q, -1, axis=0) - q).T)
    median = float(np.median(legs))
    worst = int(np.argmax(legs))
    if legs[worst] > 4.0 * median and legs[worst] > 8.0:
        raise TrackFileError(
            "%s: the %s cones cannot be put in order along the track: the next one after "
            "(%.1f, %.1f) is %.1f m away, %.0f times the usual spacing"
            % (name, what, q[worst, 0], q[worst, 1], legs[worst], legs[worst] / median)
        )
    if len(crossings(q, q, same=True)):
        raise TrackFileError(
            "%s: the %s cones cannot be put in order along the track without crossing"
            % (name, what)
        )
    return tour


def _dense(loop: Array) -> Array:
    """The loop with every leg cut into pieces of at most DENSE_SPACING."""
    nxt = np.roll(loop, -1, axis=0)
    parts = []
    for a, b in zip(loop, nxt):
        k = max(1, int(math.ceil(math.hypot(*(b - a)) / DENSE_SPACING)))
        t = np.arange(k)[:, None] / k
        parts.append(a + t * (b - a))
    return np.vstack(parts)


def _centre(left: Array, right: Array) -> Array:
    """Centre line between two ordered boundary loops, in the order of ``left``."""
    dl, dr = _dense(left), _dense(right)
    foot_r, _, _ = project(dl, right)
    along_l = arc_lengths(dl)[:-1]
    foot_l, along_from_r, _ = project(dr, dl)
    mids = np.vstack([0.5 * (dl + foot_r), 0.5 * (dr + foot_l)])
    along = np.concatenate([along_l, along_from_r])
    c = mids[np.argsort(along, kind="stable")]
    keep = np.hypot(*(np.roll(c, -1, axis=0) - c).T) > 1e-6
    c = c[keep]
    length = float(arc_lengths(c)[-1])
    count = max(10, int(round(length / DENSE_SPACING)))
    c = resample_loop(c, count)
    window = max(1, int(round(SMOOTHING / (length / count)))) | 1
    return smooth_loop(smooth_loop(c, window), window)


def _start_point(cmap: ConeMap, warnings: List[str]) -> Tuple[Array, Optional[float]]:
    """Where the start line crosses the track, and the car's heading when the map has it."""
    heading = cmap.car_start[2] if cmap.car_start else None
    big = cmap.cones["big_orange"]
    if big:
        return np.array([np.mean([c.x for c in big]), np.mean([c.y for c in big])]), heading
    if cmap.car_start:
        return np.array(cmap.car_start[:2]), heading
    first = [min(cmap.cones[t], key=lambda c: c.line) for t in ("blue", "yellow")]
    warnings.append(
        "%s: no big_orange cones and no car_start: the start line is put at the first blue "
        "and yellow cones of the file (lines %d and %d)" % (cmap.name, first[0].line, first[1].line)
    )
    return np.array([0.5 * (first[0].x + first[1].x), 0.5 * (first[0].y + first[1].y)]), None


def _xy(cones: List[Any]) -> Array:
    return np.array([[c.x, c.y] for c in cones], dtype=float).reshape(-1, 2)


def _ordered(p: Array, start: Array, what: str, name: str, strict: bool = True) -> Array:
    first = int(np.argmin(np.hypot(*(p - start).T)))
    ordered: Array = p[_order_loop(p, first, what, name, strict)]
    return ordered


def cone_map_to_track(cmap: ConeMap) -> Tuple[Dict[str, Any], List[str]]:
    """The track of a cone map, and warnings (one line each); raises TrackFileError."""
    name = cmap.name
    warnings: List[str] = []
    blue, yellow = _xy(cmap.cones["blue"]), _xy(cmap.cones["yellow"])
    for what, p in (("blue", blue), ("yellow", yellow)):
        if len(p) < MIN_SIDE_CONES:
            raise TrackFileError(
                "%s: %d %s cones; a boundary needs at least %d"
                % (name, len(p), what, MIN_SIDE_CONES)
            )
    start, car_heading = _start_point(cmap, warnings)

    # A first centre line from blue and yellow alone decides the side of each orange cone.
    orange = _xy(cmap.cones["orange"])
    # Orange cones leave gaps in the sides; the order is judged once they are in.
    lb = _ordered(blue, start, "blue", name, strict=not len(orange))
    ly = _ordered(yellow, start, "yellow", name, strict=not len(orange))
    if len(orange):
        side = side_of(orange, _centre(lb, ly))
        if side_of(blue, _centre(lb, ly)).mean() < 0:
            side = -side  # the first centre line runs against blue-on-the-left
        lb = _ordered(np.vstack([blue, orange[side > 0]]), start, "blue", name)
        ly = _ordered(np.vstack([yellow, orange[side < 0]]), start, "yellow", name)

    # Drive with blue on the left: turn the loops round if the centre runs the other way.
    centre = _centre(lb, ly)
    if side_of(lb, centre).mean() < 0:
        lb = np.vstack([lb[:1], lb[1:][::-1]])
        ly = np.vstack([ly[:1], ly[1:][::-1]])
        centre = _centre(lb, ly)
    s_all = arc_lengths(centre)
    _, s0a, _ = project(start[None, :], centre)
    s0 = float(s0a[0])
    if car_heading is not None:
        i = int(np.searchsorted(s_all, s0, side="right") - 1) % len(centre)
        t = centre[(i + 1) % len(centre)] - centre[i]
        if t[0] * math.cos(car_heading) + t[1] * math.sin(car_heading) < 0:
            raise TrackFileError(
                "%s:%d: car_start heads against the driving direction that puts blue on the "
                "left (blue is the left boundary, yellow the right)" % (name, cmap.car_start[3])
                if cmap.car_start
                else name
            )

    length = float(s_all[-1])
    count = max(10, int(round(length / CENTRE_SPACING)))
    c = resample_loop(centre, count, s0)
    tangent = c[1] - c[-1]
    heading = math.atan2(tangent[1], tangent[0])
    origin = c[0].copy()

    def to_track(p: Array) -> Array:
        d = p - origin
        ch, sh = math.cos(heading), math.sin(heading)
        return np.stack([ch * d[:, 0] + sh * d[:, 1], -sh * d[:, 0] + ch * d[:, 1]], axis=1)

    c = to_track(c)
    c[0] = 0.0
    lb, ly = to_track(lb), to_track(ly)
    inner, _, _ = project(c, lb)
    outer, _, _ = project(c, ly)

    def r6(a: Array) -> List[float]:
        return [round(float(v), 6) + 0.0 for v in a]

    data: Dict[str, Any] = {
        "X": r6(closed(c)[:, 0]),
        "Y": r6(closed(c)[:, 1]),
        "X_i": r6(closed(inner)[:, 0]),
        "Y_i": r6(closed(inner)[:, 1]),
        "X_o": r6(closed(outer)[:, 0]),
        "Y_o": r6(closed(outer)[:, 1]),
        "X_Red": r6(ly[:, 0]),
        "Y_Red": r6(ly[:, 1]),
        "X_Blue": r6(lb[:, 0]),
        "Y_Blue": r6(lb[:, 1]),
        FRAME_KEY: {
            "x": round(float(origin[0]), 9),
            "y": round(float(origin[1]), 9),
            "heading": round(heading, 12),
        },
    }
    return data, warnings


def import_cone_map(cmap: ConeMap, check: bool = True) -> Tuple[Dict[str, Any], List[str]]:
    """As cone_map_to_track, and refuse a result that fails the track check."""
    data, warnings = cone_map_to_track(cmap)
    if check:
        problems = check_track(data)
        if problems:
            raise TrackFileError("%s: the track built from it fails: %s" % (cmap.name, problems[0]))
    return data, warnings


def source_frame(data: Dict[str, Any]) -> Optional[Tuple[float, float, float]]:
    """The stored move (x0, y0, heading) of an imported track, None when there is none."""
    f = data.get(FRAME_KEY)
    if not isinstance(f, dict):
        return None
    try:
        v = (float(f["x"]), float(f["y"]), float(f["heading"]))
    except (KeyError, TypeError, ValueError):
        return None
    return v if all(math.isfinite(e) for e in v) else None


def track_to_cone_map(data: Dict[str, Any], original_frame: bool = True) -> str:
    """CSV text of a track's cones: blue and red (as yellow), a big orange cone at each end of
    the start line, and the car's start pose; in the cone map's frame when the track was
    imported and ``original_frame`` is set, else in the track's own frame."""
    frame = source_frame(data) if original_frame else None
    x0, y0, h = frame if frame else (0.0, 0.0, 0.0)
    ch, sh = math.cos(h), math.sin(h)

    def back(x: float, y: float) -> Tuple[float, float]:
        return x0 + ch * x - sh * y, y0 + sh * x + ch * y

    rows: List[Tuple[str, float, float, Optional[float]]] = []
    for tag, xs, ys in (("blue", "X_Blue", "Y_Blue"), ("yellow", "X_Red", "Y_Red")):
        for x, y in zip(data[xs], data[ys]):
            rows.append((tag,) + back(float(x), float(y)) + (None,))
    for xs, ys in (("X_i", "Y_i"), ("X_o", "Y_o")):
        rows.append(("big_orange",) + back(float(data[xs][0]), float(data[ys][0])) + (None,))
    rows.append(("car_start",) + back(0.0, 0.0) + (h,))
    return format_cone_map(rows)
