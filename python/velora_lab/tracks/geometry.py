"""Plane geometry of closed polylines, shared by the track importer, generator and check."""

from __future__ import annotations

from typing import Dict, List, Tuple

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]


def closed(p: Array) -> Array:
    """The points of a loop with the first repeated at the end."""
    return np.vstack([p, p[:1]])


def arc_lengths(p: Array) -> Array:
    """Cumulative length along the loop p (n points), n + 1 values from 0 to the full length."""
    seg = np.hypot(*np.diff(closed(p), axis=0).T)
    return np.concatenate([[0.0], np.cumsum(seg)])


def resample_loop(p: Array, count: int, start: float = 0.0) -> Array:
    """``count`` points evenly spaced along the loop p, the first at arc length ``start``."""
    s = arc_lengths(p)
    q = closed(p)
    sq = np.mod(start + np.arange(count) * (s[-1] / count), s[-1])
    return np.stack([np.interp(sq, s, q[:, 0]), np.interp(sq, s, q[:, 1])], axis=1)


def smooth_loop(p: Array, window: int) -> Array:
    """Periodic moving average of the loop p over ``window`` points (odd; 1 leaves it)."""
    if window <= 1:
        return p.copy()
    half = window // 2
    padded = np.vstack([p[-half:], p, p[:half]])
    kernel = np.ones(window) / window
    return np.stack([np.convolve(padded[:, k], kernel, mode="valid") for k in range(2)], axis=1)


def project(points: Array, loop: Array) -> Tuple[Array, Array, Array]:
    """Nearest point on the closed polyline ``loop`` for each of ``points``.

    Returns the nearest points, their arc lengths along the loop and their distances. The
    nearest point is sought on the two segments at the nearest vertex, which is where it lies
    unless the loop has segments much longer than the distance to it.
    """
    n = len(loop)
    d2v = (points[:, 0, None] - loop[None, :, 0]) ** 2 + (
        points[:, 1, None] - loop[None, :, 1]
    ) ** 2
    v = np.argmin(d2v, axis=1)
    s = arc_lengths(loop)
    best_foot = np.zeros_like(points)
    best_along = np.zeros(len(points))
    best_d2 = np.full(len(points), np.inf)
    for j in ((v - 1) % n, v):
        a = loop[j]
        ab = loop[(j + 1) % n] - a
        len2 = np.maximum((ab**2).sum(axis=1), 1e-300)
        t = np.clip(((points - a) * ab).sum(axis=1) / len2, 0.0, 1.0)
        foot = a + t[:, None] * ab
        d2 = ((points - foot) ** 2).sum(axis=1)
        better = d2 < best_d2
        best_d2 = np.where(better, d2, best_d2)
        best_foot = np.where(better[:, None], foot, best_foot)
        best_along = np.where(better, s[j] + t * np.sqrt(len2), best_along)
    return best_foot, best_along, np.sqrt(best_d2)


def signed_area(p: Array) -> float:
    """Positive for a counter-clockwise loop."""
    x, y = p[:, 0], p[:, 1]
    return 0.5 * float(np.dot(x, np.roll(y, -1)) - np.dot(np.roll(x, -1), y))


def crossings(p: Array, q: Array, same: bool) -> Array:
    """Index pairs (i, j) where segment i of loop p crosses segment j of loop q.

    With ``same`` (q is p) neighbouring segments, which share an end point, are not counted.
    Segments that only touch or overlap on a line are not counted either.
    """
    a, b = p, np.roll(p, -1, axis=0)
    c, d = q, np.roll(q, -1, axis=0)
    # Only segments whose midpoints lie within one longest segment of each other can
    # cross: bin the midpoints in a grid of that size and compare neighbouring cells.
    h = max(
        float(np.hypot(*(b - a).T).max(initial=0.0)),
        float(np.hypot(*(d - c).T).max(initial=0.0)),
        1e-9,
    )
    cp = np.floor(0.5 * (a + b) / h).astype(np.int64)
    cq = np.floor(0.5 * (c + d) / h).astype(np.int64)
    cells: Dict[Tuple[int, int], List[int]] = {}
    for j, (gx, gy) in enumerate(cq.tolist()):
        cells.setdefault((gx, gy), []).append(j)
    ii: List[int] = []
    jj: List[int] = []
    for i, (gx, gy) in enumerate(cp.tolist()):
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for j in cells.get((gx + dx, gy + dy), ()):
                    ii.append(i)
                    jj.append(j)
    i_arr = np.array(ii, dtype=np.int64)
    j_arr = np.array(jj, dtype=np.int64)
    if same:
        n = len(p)
        keep = (j_arr > i_arr) & ((j_arr - i_arr) % n != 1) & ((i_arr - j_arr) % n != 1)
        i_arr, j_arr = i_arr[keep], j_arr[keep]

    def orient(u: Array, v: Array, w: Array) -> Array:
        return np.sign(
            (v[:, 0] - u[:, 0]) * (w[:, 1] - u[:, 1]) - (v[:, 1] - u[:, 1]) * (w[:, 0] - u[:, 0])
        )

    A, B, C, D = a[i_arr], b[i_arr], c[j_arr], d[j_arr]
    hit = (orient(A, B, C) * orient(A, B, D) < 0) & (orient(C, D, A) * orient(C, D, B) < 0)
    return np.stack([i_arr[hit], j_arr[hit]], axis=1)


def turn_radii(p: Array, reach: float) -> Array:
    """Radius of the circle through the points ``reach`` metres behind, at and ahead of each
    point of the loop p (evenly spaced): the local radius of curvature, infinite on a straight."""
    seg = float(np.mean(np.hypot(*np.diff(closed(p), axis=0).T)))
    k = max(1, int(round(reach / max(seg, 1e-12))))
    a, b, c = np.roll(p, k, axis=0), p, np.roll(p, -k, axis=0)
    ab = np.hypot(*(b - a).T)
    bc = np.hypot(*(c - b).T)
    ca = np.hypot(*(a - c).T)
    cross = (b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0])
    with np.errstate(divide="ignore", invalid="ignore"):
        r = ab * bc * ca / (2.0 * np.abs(cross))
    return np.where(np.abs(cross) > 1e-12, r, np.inf)


def side_of(points: Array, loop: Array) -> Array:
    """+1 where a point lies left of the driving direction of ``loop`` (at its nearest segment),
    -1 where it lies right."""
    foot, along, _ = project(points, loop)
    s = arc_lengths(loop)
    j = np.clip(np.searchsorted(s, along, side="right") - 1, 0, len(loop) - 1)
    a = loop[j]
    b = np.roll(loop, -1, axis=0)[j]
    cross = (b[:, 0] - a[:, 0]) * (points[:, 1] - a[:, 1]) - (b[:, 1] - a[:, 1]) * (
        points[:, 0] - a[:, 0]
    )
    del foot
    return np.where(cross >= 0, 1.0, -1.0)
