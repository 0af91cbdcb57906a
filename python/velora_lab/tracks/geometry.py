"""Plane geometry of closed polylines, shared by the track importer, generator and check."""

from __future__ import annotations

import math
from typing import List, Tuple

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


def nearest(points: Array, targets: Array) -> Tuple[npt.NDArray[np.int64], Array]:
    """Index of the nearest of ``targets`` for each of ``points``, and its distance.

    Grid buckets: each point looks in the 3 x 3 cells around its own; a candidate no further
    than one cell away is the nearest. Points with none that close look again in a grid of
    twice the cell size. Time and memory grow as n log n for points near the targets (the
    usual case: cones, boundaries and centre lines of one track), never as a full matrix.
    """
    n = len(points)
    best = np.zeros(n, dtype=np.int64)
    best_d2 = np.full(n, np.inf)
    if n == 0 or len(targets) == 0:
        return best, np.sqrt(best_d2)
    both = np.vstack([points, targets])
    lo = both.min(axis=0)
    extent = float((both.max(axis=0) - lo).max())
    # Start with cells of about the targets' spacing along a line, or of the typical distance
    # of a point to its nearest target (from a sample) when that is larger.
    sample = points[:: max(1, n // 64)][:64]
    typical = float(
        np.median(
            np.min(
                (sample[:, None, 0] - targets[None, :, 0]) ** 2
                + (sample[:, None, 1] - targets[None, :, 1]) ** 2,
                axis=1,
            )
        )
    )
    h = max(extent / max(len(targets), 1) * 4.0, math.sqrt(typical), extent * 1e-12, 1e-300)
    pending = np.arange(n)
    while pending.size:
        last = h >= extent  # every target is within the 3 x 3 cells of every point
        tc = np.floor((targets - lo) / h).astype(np.int64)
        width = int(tc[:, 1].max()) + 3
        tkey = (tc[:, 0] + 1) * width + tc[:, 1] + 1
        order = np.argsort(tkey, kind="stable")
        skey = tkey[order]
        q = points[pending]
        qc = np.floor((q - lo) / h).astype(np.int64)
        qkey = (qc[:, 0] + 1) * width + qc[:, 1] + 1
        offsets = [dx * width + dy for dx in (-1, 0, 1) for dy in (-1, 0, 1)]
        starts = np.stack([np.searchsorted(skey, qkey + o, "left") for o in offsets], axis=1)
        ends = np.stack([np.searchsorted(skey, qkey + o, "right") for o in offsets], axis=1)
        counts = (ends - starts).sum(axis=1)
        if last or int(counts.sum()) >= len(pending) * len(targets):
            # Cells as large as the map: compare with every target, a million pairs at once.
            step = max(1, 1_000_000 // len(targets))
            for first in range(0, len(pending), step):
                sl = pending[first : first + step]
                d2 = ((points[sl, None, :] - targets[None, :, :]) ** 2).sum(axis=2)
                best[sl] = np.argmin(d2, axis=1)
                best_d2[sl] = d2[np.arange(len(sl)), best[sl]]
            break
        # Chunks of at most about a million candidate pairs.
        cum = np.cumsum(counts)
        marks = np.arange(1, int(cum[-1]) // 1_000_000 + 1) * 1_000_000
        edges = np.unique(np.concatenate([[0], np.searchsorted(cum, marks, "right"), [q.shape[0]]]))
        for first, stop in zip(edges[:-1].tolist(), edges[1:].tolist()):
            st, en = starts[first:stop].ravel(), ends[first:stop].ravel()
            cnt = en - st
            qi = np.repeat(np.repeat(np.arange(first, stop), 9), cnt)
            run_start = np.repeat(np.cumsum(cnt) - cnt, cnt)
            cand = order[np.repeat(st, cnt) + (np.arange(int(cnt.sum())) - run_start)]
            if not cand.size:
                continue
            dx = q[qi, 0] - targets[cand, 0]
            dy = q[qi, 1] - targets[cand, 1]
            d2 = dx * dx + dy * dy
            # The pairs come grouped by point: the least of each group, and its first holder.
            group = np.flatnonzero(np.r_[True, qi[1:] != qi[:-1]])
            low = np.minimum.reduceat(d2, group)
            sizes = np.diff(np.append(group, len(qi)))
            at = np.flatnonzero(d2 == np.repeat(low, sizes))
            _, first_at = np.unique(qi[at], return_index=True)
            at = at[first_at]
            who = pending[qi[at]]
            best[who] = cand[at]
            best_d2[who] = d2[at]
        # Resolved: nothing outside the 3 x 3 cells can be nearer than the candidate.
        margin = np.minimum(q - lo - (qc - 1) * h, (qc + 2) * h - (q - lo)).min(axis=1)
        done = best_d2[pending] <= margin * margin
        pending = pending[~done]
        h *= 2.0
    return best, np.sqrt(best_d2)


def _nearest_loop_vertex(points: Array, loop: Array) -> npt.NDArray[np.int64]:
    """Nearest vertex of the closed polyline ``loop`` for each point. A loop sampled much
    finer than the points' distance to it is searched every k-th vertex first, then among the
    2k vertices on either side of the one found: the cost of a grid search grows with the
    vertices within that distance."""
    n = len(loop)
    if n < 64 or len(points) == 0:
        return nearest(points, loop)[0]
    spacing = float(np.median(np.hypot(*np.diff(loop, axis=0).T)))
    sample = points[:: max(1, len(points) // 64)][:64]
    _, d = nearest(sample, loop[:: max(1, n // 4096)])
    k = int(float(np.median(d)) / max(4.0 * spacing, 1e-300))
    k = min(k, n // 8)
    if k < 4:
        return nearest(points, loop)[0]
    coarse, _ = nearest(points, loop[::k])
    centre = coarse * k
    window = np.arange(-2 * k, 2 * k + 1)
    out = np.empty(len(points), dtype=np.int64)
    step = max(1, 1_000_000 // len(window))
    for first in range(0, len(points), step):
        idx = (centre[first : first + step, None] + window[None, :]) % n
        dx = loop[idx, 0] - points[first : first + step, None, 0]
        dy = loop[idx, 1] - points[first : first + step, None, 1]
        out[first : first + step] = idx[np.arange(len(idx)), np.argmin(dx * dx + dy * dy, axis=1)]
    return out


def project(points: Array, loop: Array) -> Tuple[Array, Array, Array]:
    """Nearest point on the closed polyline ``loop`` for each of ``points``.

    Returns the nearest points, their arc lengths along the loop and their distances. The
    nearest point is sought on the two segments at the nearest vertex, which is where it lies
    unless the loop has segments much longer than the distance to it.
    """
    n = len(loop)
    v = _nearest_loop_vertex(points, loop)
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


def _orient(u: Array, v: Array, w: Array) -> Array:
    return np.sign(
        (v[:, 0] - u[:, 0]) * (w[:, 1] - u[:, 1]) - (v[:, 1] - u[:, 1]) * (w[:, 0] - u[:, 0])
    )


def _cells(a: Array, b: Array, lo: Array, h: float) -> Tuple[npt.NDArray[np.int64], ...]:
    """(segment, cell key) for every grid cell the bounding box of a segment covers, for the
    segments covering at most 16 cells; and the indices of the longer ones."""
    c0 = np.floor((np.minimum(a, b) - lo) / h).astype(np.int64)
    c1 = np.floor((np.maximum(a, b) - lo) / h).astype(np.int64)
    nx, ny = c1[:, 0] - c0[:, 0] + 1, c1[:, 1] - c0[:, 1] + 1
    short = nx * ny <= 16
    idx = np.flatnonzero(short)
    seg = np.repeat(idx, (nx * ny)[idx])
    k = np.arange(len(seg)) - np.repeat(np.cumsum((nx * ny)[idx]) - (nx * ny)[idx], (nx * ny)[idx])
    cx = c0[seg, 0] + k // ny[seg]
    cy = c0[seg, 1] + k % ny[seg]
    return seg, cx * (1 << 31) + cy, np.flatnonzero(~short)


def crossings(p: Array, q: Array, same: bool, limit: int = 0) -> Array:
    """Index pairs (i, j) where segment i of loop p crosses segment j of loop q.

    With ``same`` (q is p) neighbouring segments, which share an end point, are not counted.
    Segments that only touch or overlap on a line are not counted either. With ``limit`` the
    search stops once that many are found. Only segments sharing a grid cell are compared, a
    million pairs at a time, so memory stays bounded whatever the loops look like.
    """
    a, b = p, np.roll(p, -1, axis=0)
    c, d = q, np.roll(q, -1, axis=0)
    found: List[Array] = []
    total = 0
    if len(p) == 0 or len(q) == 0:
        return np.zeros((0, 2), dtype=np.int64)
    seg_len = np.concatenate([np.hypot(*(b - a).T), np.hypot(*(d - c).T)])
    lo = np.minimum(p.min(axis=0), q.min(axis=0))
    hi = np.maximum(p.max(axis=0), q.max(axis=0))
    # At least a millionth of the map's size, so that cell numbers stay small integers.
    h = max(2.0 * float(np.median(seg_len)), float((hi - lo).max()) * 1e-6, 1e-300)
    sp, kp, longp = _cells(a, b, lo, h)
    sq, kq, longq = _cells(c, d, lo, h)
    order = np.argsort(kq, kind="stable")
    kq_s, sq_s = kq[order], sq[order]
    n = len(p)

    def test(i_arr: npt.NDArray[np.int64], j_arr: npt.NDArray[np.int64]) -> int:
        if same:
            keep = (j_arr > i_arr) & ((j_arr - i_arr) % n != 1) & ((i_arr - j_arr) % n != 1)
            i_arr, j_arr = i_arr[keep], j_arr[keep]
        A, B, C, D = a[i_arr], b[i_arr], c[j_arr], d[j_arr]
        hit = (_orient(A, B, C) * _orient(A, B, D) < 0) & (_orient(C, D, A) * _orient(C, D, B) < 0)
        if hit.any():
            found.append(np.stack([i_arr[hit], j_arr[hit]], axis=1))
        return int(hit.sum())

    # Short against short, through the cells they share.
    st = np.searchsorted(kq_s, kp, "left")
    cnt = np.searchsorted(kq_s, kp, "right") - st
    cum = np.cumsum(cnt)
    marks = np.arange(1, int(cum[-1] if len(cum) else 0) // 1_000_000 + 1) * 1_000_000
    edges = np.unique(np.concatenate([[0], np.searchsorted(cum, marks, "right"), [len(kp)]]))
    for first, stop in zip(edges[:-1].tolist(), edges[1:].tolist()):
        cn = cnt[first:stop]
        rs = np.repeat(np.cumsum(cn) - cn, cn)
        j_arr = sq_s[np.repeat(st[first:stop], cn) + (np.arange(int(cn.sum())) - rs)]
        total += test(np.repeat(sp[first:stop], cn), j_arr)
        if limit and total >= limit:
            break
    # Long segments against everything.
    for longs, other, flip in ((longp, len(q), False), (longq, len(p), True)):
        if limit and total >= limit:
            break
        step = max(1, 1_000_000 // max(other, 1))
        for first in range(0, len(longs), step):
            li = np.repeat(longs[first : first + step], other)
            oi = np.tile(np.arange(other), len(longs[first : first + step]))
            total += test(oi, li) if flip else test(li, oi)
            if limit and total >= limit:
                break
    if not found:
        return np.zeros((0, 2), dtype=np.int64)
    pairs = np.unique(np.vstack(found), axis=0)
    return pairs[:limit] if limit else pairs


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
