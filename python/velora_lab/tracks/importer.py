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

Maps as teams publish them are taken as they are: big orange cones standing in the two
boundary lines at the start join the side they stand on (and mark the start line), sides may
be sparse and unequal, rows come in any order. Gaps wider than the example driver's
look-ahead (10 m) are warnings; exact repeats of a cone are merged with a warning. Refused,
in one line naming the map's line and its own coordinates: fewer than 3 cones a side, more
than 20,000 cones, cones spread over less than a 10 m or more than a 100 km track, cones of
a side closer than 0.3 m, a start or orange cone far from the track, a side that makes no
single loop, boundaries that cross. Every search is a grid-bucket or sort-based one: time
and memory grow as n log n with the number of cones.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Set, Tuple

import numpy as np
import numpy.typing as npt

from .check import MAX_CONE_GAP, MIN_CONE_SPACING, measure_track
from .cones import MAX_CONES, Cone, ConeMap, TrackFileError, format_cone_map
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
MIN_SIDE_CONES = 3
FRAME_KEY = "source_frame"
# The physical range of a track: the length of its blue boundary, in metres.
MIN_TRACK_LENGTH = 10.0
MAX_TRACK_LENGTH = 100_000.0
# Tours that still cross after this many repairs are refused, not searched further.
MAX_REPAIRS = 100


class _Side:
    """The cones of one boundary: positions and the file lines they came from."""

    def __init__(self, what: str, p: Array, lines: npt.NDArray[np.int64]) -> None:
        self.what = what
        self.p = p
        self.lines = lines

    def take(self, order: npt.NDArray[np.int64]) -> "_Side":
        return _Side(self.what, self.p[order], self.lines[order])


def _nn_tour(p: Array, first: int) -> npt.NDArray[np.int64]:
    """Nearest-neighbour tour of p from ``first``: grid buckets, so each step looks only at
    the cells around the last cone (n log n for cones along a line)."""
    n = len(p)
    lo = p.min(axis=0)
    span = p.max(axis=0) - lo
    h = max(2.0 * float(span.sum()) / n, float(span.max()) * 1e-9, 1e-300)
    cell = np.floor((p - lo) / h).astype(np.int64)
    grid: Dict[Tuple[int, int], Set[int]] = {}
    for i, (cx, cy) in enumerate(cell.tolist()):
        grid.setdefault((cx, cy), set()).add(i)
    free = np.ones(n, dtype=bool)
    tour = [first]
    free[first] = False
    grid[(int(cell[first, 0]), int(cell[first, 1]))].discard(first)
    for _ in range(n - 1):
        last = tour[-1]
        cx, cy = cell[last].tolist()
        best, best_d = -1, math.inf
        for r in range(33):
            ring = [
                (cx + dx, cy + dy)
                for dx in range(-r, r + 1)
                for dy in range(-r, r + 1)
                if max(abs(dx), abs(dy)) == r
            ]
            for key in ring:
                for j in grid.get(key, ()):
                    d = math.hypot(p[j, 0] - p[last, 0], p[j, 1] - p[last, 1])
                    if d < best_d or (d == best_d and j < best):
                        best, best_d = j, d
            if best >= 0 and best_d <= r * h:
                break
        else:
            rest = np.flatnonzero(free)
            k = int(np.argmin(np.hypot(*(p[rest] - p[last]).T)))
            if best < 0 or np.hypot(*(p[rest[k]] - p[last])) < best_d:
                best = int(rest[k])
        tour.append(best)
        free[best] = False
        grid[(int(cell[best, 0]), int(cell[best, 1]))].discard(best)
    return np.array(tour, dtype=np.int64)


def _order(side: _Side, start: Array, name: str) -> _Side:
    """The cones of a side in order along a loop from the one nearest the start, with no two
    legs crossing: a nearest-neighbour tour, then a 2-opt move at each crossing."""
    first = int(np.argmin(np.hypot(*(side.p - start).T)))
    tour = _nn_tour(side.p, first)
    for _ in range(MAX_REPAIRS):
        hit = crossings(side.p[tour], side.p[tour], same=True, limit=1)
        if not len(hit):
            return side.take(tour)
        i, j = sorted(int(v) for v in hit[0])
        tour[i + 1 : j + 1] = tour[i + 1 : j + 1][::-1].copy()
    q = side.take(tour)
    i = int(crossings(q.p, q.p, same=True, limit=1)[0][0])
    raise TrackFileError(
        "%s:%d: the %s cones cannot be put in order along the track without crossing "
        "(near the cone at (%.1f, %.1f))" % (name, q.lines[i], side.what, q.p[i, 0], q.p[i, 1])
    )


def _check_loop(side: _Side, name: str, warnings: List[str]) -> None:
    """Refuse a side whose cones make no single loop; warn about wide gaps."""
    q = side.p
    legs = np.hypot(*(np.roll(q, -1, axis=0) - q).T)
    median = float(np.median(legs))
    worst = int(np.argmax(legs))
    nxt = (worst + 1) % len(q)
    if legs[worst] > 5.0 * median and legs[worst] > 1.5 * MAX_CONE_GAP:
        raise TrackFileError(
            "%s: the %s cones cannot be put in order along the track: the next one after "
            "line %d at (%.1f, %.1f) is %.1f m away (line %d), %.0f times the usual spacing"
            % (
                name,
                side.what,
                side.lines[worst],
                q[worst, 0],
                q[worst, 1],
                legs[worst],
                side.lines[nxt],
                legs[worst] / median,
            )
        )
    close = int(np.argmin(legs))
    nc = (close + 1) % len(q)
    if legs[close] < MIN_CONE_SPACING:
        raise TrackFileError(
            "%s:%d: the %s cone at (%.3f, %.3f) stands %.3f m from the one on line %d "
            "(cones stand at least %.1f m apart)"
            % (
                name,
                side.lines[nc],
                side.what,
                q[nc, 0],
                q[nc, 1],
                legs[close],
                side.lines[close],
                MIN_CONE_SPACING,
            )
        )
    for k in np.flatnonzero(legs > MAX_CONE_GAP)[:3].tolist():
        n2 = (k + 1) % len(q)
        warnings.append(
            "%s: %s cones %.1f m apart between lines %d and %d, at (%.1f, %.1f) and "
            "(%.1f, %.1f) (the driver looks %.0f m ahead at most)"
            % (
                name,
                side.what,
                legs[k],
                side.lines[k],
                side.lines[n2],
                q[k, 0],
                q[k, 1],
                q[n2, 0],
                q[n2, 1],
                MAX_CONE_GAP,
            )
        )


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


def _side(cones: List[Cone], what: str) -> _Side:
    p = np.array([[c.x, c.y] for c in cones], dtype=float).reshape(-1, 2)
    return _Side(what, p, np.array([c.line for c in cones], dtype=np.int64))


def _merge_duplicates(cmap: ConeMap, warnings: List[str]) -> None:
    """Drop exact repeats of a cone (same tag and position), with a warning each."""
    for tag, cones in cmap.cones.items():
        seen: Dict[Tuple[float, float], int] = {}
        kept: List[Cone] = []
        for c in cones:
            if (c.x, c.y) in seen:
                warnings.append(
                    "%s:%d: the %s cone at (%g, %g) repeats the one on line %d; merged"
                    % (cmap.name, c.line, tag, c.x, c.y, seen[(c.x, c.y)])
                )
                continue
            seen[(c.x, c.y)] = c.line
            kept.append(c)
        cmap.cones[tag] = kept


def _check_size(cmap: ConeMap, blue: _Side, yellow: _Side) -> None:
    """Refuse maps with too many cones or outside the physical range, before any geometry."""
    name = cmap.name
    total = sum(len(c) for c in cmap.cones.values())
    if total > MAX_CONES:
        raise TrackFileError("%s: %d cones, more than %d" % (name, total, MAX_CONES))
    both = np.vstack([blue.p, yellow.p])
    with np.errstate(over="ignore", invalid="ignore"):
        span = float(np.max(both.max(axis=0) - both.min(axis=0)))
    if span == 0.0:
        raise TrackFileError(
            "%s: all %d blue and yellow cones stand at one point (%g, %g)"
            % (name, len(both), both[0, 0], both[0, 1])
        )
    # A loop of length L spans at least L / pi one way and at most L / 2.
    if not span <= MAX_TRACK_LENGTH / 2.0 or span < MIN_TRACK_LENGTH / math.pi:
        raise TrackFileError(
            "%s: the cones spread over %.3g m; a track is %g m to %g km long (positions in "
            "metres)" % (name, span, MIN_TRACK_LENGTH, MAX_TRACK_LENGTH / 1000.0)
        )


def _far_cones(cmap: ConeMap, tag: str, side: _Side, centre: Array, half: float) -> None:
    """Refuse a start or orange cone that stands nowhere near the track."""
    if not len(side.p):
        return
    _, _, d = project(side.p, centre)
    k = int(np.argmax(d))
    if d[k] > max(4.0 * half, half + 10.0):
        raise TrackFileError(
            "%s:%d: the %s cone at (%g, %g) stands %.1f m from the track, whose boundaries "
            "are about %.1f m from its middle"
            % (cmap.name, side.lines[k], tag, side.p[k, 0], side.p[k, 1], d[k], half)
        )


def cone_map_to_track(cmap: ConeMap) -> Tuple[Dict[str, Any], List[str]]:
    """The track of a cone map, and warnings (one line each); raises TrackFileError.

    Orange and big orange cones stand in the boundary on whichever side they are nearer; the
    big orange ones also mark the start line. Sparse and unequal sides are accepted, gaps
    wider than MAX_CONE_GAP are warnings. Refused, in one line in the map's own coordinates
    and lines: fewer than MIN_SIDE_CONES a side, more than MAX_CONES in all, a map outside
    MIN_TRACK_LENGTH to MAX_TRACK_LENGTH, all cones at one point, cones closer than
    MIN_CONE_SPACING, a start or orange cone far from the track, a side that makes no single
    loop, boundaries that cross.
    """
    name = cmap.name
    warnings: List[str] = []
    total = sum(len(c) for c in cmap.cones.values())
    if total > MAX_CONES:
        raise TrackFileError("%s: %d cones, more than %d" % (name, total, MAX_CONES))
    every = [(c.x, c.y) for t in ("blue", "yellow") for c in cmap.cones[t]]
    if len(every) > 1 and len(set(every)) == 1:
        raise TrackFileError(
            "%s: all %d blue and yellow cones stand at one point (%g, %g)"
            % (name, len(every), every[0][0], every[0][1])
        )
    _merge_duplicates(cmap, warnings)
    blue, yellow = _side(cmap.cones["blue"], "blue"), _side(cmap.cones["yellow"], "yellow")
    for side in (blue, yellow):
        if len(side.p) < MIN_SIDE_CONES:
            raise TrackFileError(
                "%s: %d %s cones; a boundary needs at least %d"
                % (name, len(side.p), side.what, MIN_SIDE_CONES)
            )
    _check_size(cmap, blue, yellow)
    start, car_heading = _start_point(cmap, warnings)

    # A first centre line from blue and yellow alone decides the side of each orange cone.
    lb, ly = _order(blue, start, name), _order(yellow, start, name)
    first = _centre(lb.p, ly.p)
    half = float(np.median(project(np.vstack([lb.p, ly.p]), first)[2]))
    flip = side_of(lb.p, first).mean() < 0  # the first centre line runs against blue-left
    extra = [_side(cmap.cones[t], t) for t in ("orange", "big_orange")]
    for tag, side in zip(("orange", "big_orange"), extra):
        _far_cones(cmap, tag, side, first, half)
    if any(len(e.p) for e in extra):
        for e in extra:
            if not len(e.p):
                continue
            left = side_of(e.p, first) > 0
            if flip:
                left = ~left
            for target, mask in ((blue, left), (yellow, ~left)):
                target.p = np.vstack([target.p, e.p[mask]])
                target.lines = np.concatenate([target.lines, e.lines[mask]])
        lb, ly = _order(blue, start, name), _order(yellow, start, name)
    for side in (lb, ly):
        _check_loop(side, name, warnings)
    hit = crossings(lb.p, ly.p, same=False, limit=1)
    if len(hit):
        i = int(hit[0][0])
        raise TrackFileError(
            "%s:%d: the blue and yellow boundaries cross after the blue cone at (%.1f, %.1f)"
            % (name, lb.lines[i], lb.p[i, 0], lb.p[i, 1])
        )
    lines_b, lines_y = lb.lines, ly.lines
    del lines_b, lines_y
    length_b = float(arc_lengths(lb.p)[-1])
    if not MIN_TRACK_LENGTH <= length_b <= MAX_TRACK_LENGTH:
        raise TrackFileError(
            "%s: the blue boundary is %.3g m long; a track is %g m to %g km long"
            % (name, length_b, MIN_TRACK_LENGTH, MAX_TRACK_LENGTH / 1000.0)
        )
    # The boundaries of the centre line leave the big orange cones out: they stand in pairs a
    # little off the line, and the start straight runs straight across their gap anyway.
    big_lines = set(c.line for c in cmap.cones["big_orange"])
    keep_b = np.array([v not in big_lines for v in lb.lines.tolist()])
    keep_y = np.array([v not in big_lines for v in ly.lines.tolist()])
    if keep_b.sum() < MIN_SIDE_CONES or keep_y.sum() < MIN_SIDE_CONES:
        keep_b[:] = True
        keep_y[:] = True
    lb_p, ly_p = lb.p, ly.p

    # Drive with blue on the left: turn the loops round if the centre runs the other way.
    centre = _centre(lb_p[keep_b], ly_p[keep_y])
    if side_of(lb_p, centre).mean() < 0:
        lb_p = np.vstack([lb_p[:1], lb_p[1:][::-1]])
        ly_p = np.vstack([ly_p[:1], ly_p[1:][::-1]])
        keep_b = np.concatenate([keep_b[:1], keep_b[1:][::-1]])
        keep_y = np.concatenate([keep_y[:1], keep_y[1:][::-1]])
        centre = _centre(lb_p[keep_b], ly_p[keep_y])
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
    # The file's cones are the map's blue, yellow and orange ones; the big orange cones are
    # the start line (an exported track writes them there again).
    lbt, lyt = to_track(lb_p[keep_b]), to_track(ly_p[keep_y])
    inner, _, _ = project(c, lbt)
    outer, _, _ = project(c, lyt)

    def r6(a: Array) -> List[float]:
        return [round(float(v), 6) + 0.0 for v in a]

    data: Dict[str, Any] = {
        "X": r6(closed(c)[:, 0]),
        "Y": r6(closed(c)[:, 1]),
        "X_i": r6(closed(inner)[:, 0]),
        "Y_i": r6(closed(inner)[:, 1]),
        "X_o": r6(closed(outer)[:, 0]),
        "Y_o": r6(closed(outer)[:, 1]),
        "X_Red": r6(lyt[:, 0]),
        "Y_Red": r6(lyt[:, 1]),
        "X_Blue": r6(lbt[:, 0]),
        "Y_Blue": r6(lbt[:, 1]),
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
        x0, y0, h = data[FRAME_KEY]["x"], data[FRAME_KEY]["y"], data[FRAME_KEY]["heading"]
        ch, sh = math.cos(h), math.sin(h)

        def in_map(p: Array) -> str:
            # Positions in the problems are those of the cone map, not of the track file.
            x, y = float(p[0]), float(p[1])
            return "(%.1f, %.1f) in the map" % (x0 + ch * x - sh * y, y0 + sh * x + ch * y)

        problems = measure_track(data, in_map)[0]
        own = ("start at the origin", "start line", "not closed", "coincide")
        # Problems of the importer's own making (where it put the start) follow from others
        # about the map; name those first.
        problems = [p for p in problems if not any(o in p for o in own)] + [
            p for p in problems if any(o in p for o in own)
        ]
        if problems and any(o in problems[0] for o in own):
            # The importer puts the start on the origin itself: when that fails the cones
            # enclose no loop it can follow, which is what the map's author needs to hear.
            raise TrackFileError(
                "%s: the blue and yellow cones enclose no loop a car can follow (the "
                "boundaries are too close together or turn too tightly for a centre line)"
                % cmap.name
            )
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
