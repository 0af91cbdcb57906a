#!/usr/bin/env python3
"""Generate velora track files from a few control points and a width.

A track is a closed periodic cubic spline through its control points (chord-length
parametrised, so the curvature is continuous all the way round). The curve is moved and
turned so that the first control point lies at the origin with the tangent along +x: the
default start line (``velora_lab.config.START_LINE``, across the origin) is then crossed at the
origin, driving towards +x. Control point 0 should therefore sit on a straight. Driving order
is the order of the control points.

The track file holds the centre line sampled every ~0.5 m (the first point repeated at the
end so the loop is closed), the left ("inner" on a counter-clockwise track) and right
("outer") lines at half the width, blue cones along the left line and red cones along the
right line, evenly spaced at 3-5 m.

    velora tracks generate             # rewrite every bundled track
    velora tracks generate --check    # only validate the files on disk
    velora tracks generate --points my.json --width 3.5 --out my_track.json

A custom control-point file is a JSON list of [x, y] pairs.  Needs only numpy.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ..config import START_LINE, examples_dir
from .check import check_track as full_check

CENTRE_SPACING = 0.5  # m between centre-line samples in the file
CONE_SPACING = 4.0  # m, target spacing of the cones on each side

# The bundled tracks. Coordinates are design coordinates in metres; the generator moves
# control point 0 to the origin. Both run counter-clockwise.
TRACKS: Dict[str, Dict[str, Any]] = {
    # ~330 m technical circuit: start straight, a right-end hairpin, a chicane on the back
    # straight, an infield loop with a second hairpin and a fast sweeper back to the start.
    "circuit": {
        "width": 3.5,
        "points": [
            (0.0, 0.0),
            (25.0, 0.0),
            (50.0, 0.0),
            (62.0, 0.5),  # main straight
            (69.0, 4.0),
            (70.5, 10.0),
            (66.0, 15.0),
            (58.0, 16.0),  # hairpin 1 (left)
            (50.0, 16.0),
            (44.5, 17.0),
            (40.0, 20.0),
            (35.5, 21.0),  # chicane: left,
            (31.0, 19.0),
            (26.0, 16.5),  # then right
            (17.0, 16.5),
            (11.0, 20.5),
            (9.0, 28.0),
            (9.0, 38.0),  # right-hander up
            (8.5, 47.0),
            (6.0, 52.5),
            (0.5, 55.0),
            (-5.0, 52.5),  # hairpin 2 (left)
            (-7.0, 46.0),
            (-8.0, 37.0),
            (-12.0, 29.0),
            (-21.0, 25.0),  # right kink
            (-31.0, 21.0),
            (-37.0, 12.0),
            (-33.0, 3.0),
            (-20.0, 0.0),  # final sweeper
        ],
    },
    # ~150 m oval: two 35 m straights and two wide bends.
    "oval": {
        "width": 3.5,
        "points": [
            (0.0, 0.0),
            (17.0, 0.0),
            (28.0, 2.0),
            (33.0, 10.0),
            (28.0, 18.0),
            (17.0, 20.0),
            (0.0, 20.0),
            (-17.0, 20.0),
            (-28.0, 18.0),
            (-33.0, 10.0),
            (-28.0, 2.0),
            (-17.0, 0.0),
        ],
    },
}


def periodic_spline_coeffs(t: Any, v: Any) -> Any:
    """Second derivatives of the closed cubic spline through v at knots t (t[-1] is the period)."""
    n = len(v)
    h = np.diff(t)  # n intervals: knot i to knot i+1 (the last closes the loop)
    a = np.zeros((n, n))
    rhs = np.zeros(n)
    for i in range(n):
        hp = h[i - 1]  # interval before knot i (wraps for i = 0)
        hn = h[i]
        a[i, (i - 1) % n] += hp
        a[i, i] += 2.0 * (hp + hn)
        a[i, (i + 1) % n] += hn
        rhs[i] = 6.0 * ((v[(i + 1) % n] - v[i]) / hn - (v[i] - v[i - 1]) / hp)
    return np.linalg.solve(a, rhs)


class ClosedSpline:
    """x(t), y(t) through closed control points, t the cumulative chord length."""

    def __init__(self, points: Any) -> None:
        p = np.asarray(points, dtype=float)
        if p.ndim != 2 or p.shape[1] != 2 or len(p) < 3:
            raise ValueError("need at least three [x, y] control points")
        chords = np.hypot(*np.diff(np.vstack([p, p[:1]]), axis=0).T)
        if np.any(chords <= 0.0):
            raise ValueError("two consecutive control points coincide")
        self.p = p
        self.t = np.concatenate([[0.0], np.cumsum(chords)])
        self.period = self.t[-1]
        self.mx = periodic_spline_coeffs(self.t, p[:, 0])
        self.my = periodic_spline_coeffs(self.t, p[:, 1])

    def _eval(self, v: Any, m: Any, tq: Any, der: int) -> Any:
        n = len(v)
        tq = np.mod(tq, self.period)
        i = np.clip(np.searchsorted(self.t, tq, side="right") - 1, 0, n - 1)
        h = self.t[i + 1] - self.t[i]
        a = self.t[i + 1] - tq
        b = tq - self.t[i]
        v0, v1 = v[i], v[(i + 1) % n]
        m0, m1 = m[i], m[(i + 1) % n]
        if der == 0:
            return (
                (m0 * a**3 + m1 * b**3) / (6 * h)
                + (v0 / h - m0 * h / 6) * a
                + (v1 / h - m1 * h / 6) * b
            )
        if der == 1:
            return (
                (-m0 * a**2 + m1 * b**2) / (2 * h) - (v0 / h - m0 * h / 6) + (v1 / h - m1 * h / 6)
            )
        return (m0 * a + m1 * b) / h

    def position(self, tq: Any) -> Tuple[Any, Any]:
        return self._eval(self.p[:, 0], self.mx, tq, 0), self._eval(self.p[:, 1], self.my, tq, 0)

    def derivative(self, tq: Any, der: int = 1) -> Tuple[Any, Any]:
        return self._eval(self.p[:, 0], self.mx, tq, der), self._eval(
            self.p[:, 1], self.my, tq, der
        )


def resample_closed(x: Any, y: Any, spacing: float) -> Tuple[Any, Any]:
    """Points evenly spaced in arc length along the closed polyline x, y (no repeated end)."""
    xc, yc = np.append(x, x[0]), np.append(y, y[0])
    s = np.concatenate([[0.0], np.cumsum(np.hypot(np.diff(xc), np.diff(yc)))])
    n = max(3, int(round(s[-1] / spacing)))
    sq = np.arange(n) * (s[-1] / n)
    return np.interp(sq, s, xc), np.interp(sq, s, yc)


def build_track(
    points: Any,
    width: float,
    spacing: float = CENTRE_SPACING,
    cone_spacing: float = CONE_SPACING,
    start: float = 0.0,
) -> Dict[str, Any]:
    """Build the ten arrays of a track file from control points and a width; the track
    starts ``start`` metres of chord length after control point 0."""
    sp = ClosedSpline(points)
    # Dense samples to measure arc length, then even samples in arc length.
    tf = np.linspace(0.0, sp.period, 200 * len(sp.p), endpoint=False)
    xf, yf = sp.position(tf)
    sf = np.concatenate(
        [[0.0], np.cumsum(np.hypot(np.diff(np.append(xf, xf[0])), np.diff(np.append(yf, yf[0]))))]
    )
    length = sf[-1]
    n = int(round(length / spacing))
    s0 = float(np.interp(start, np.append(tf, sp.period), sf)) if start else 0.0
    sq = np.mod(s0 + np.arange(n) * (length / n), length)
    tq = np.interp(sq, sf, np.append(tf, sp.period))
    if start:
        tq[0] = start
    x, y = sp.position(tq)
    dx, dy = sp.derivative(tq)

    # Start at the start point, heading along +x.
    dx0, dy0 = sp.derivative(np.array([float(start)]))
    px0, py0 = sp.position(np.array([float(start)]))
    ang = -math.atan2(dy0[0], dx0[0])
    c, s = math.cos(ang), math.sin(ang)
    x, y = x - px0[0], y - py0[0]
    x, y = c * x - s * y, s * x + c * y
    dx, dy = c * dx - s * dy, s * dx + c * dy
    x[0], y[0] = 0.0, 0.0  # exact, not 1e-15

    norm = np.hypot(dx, dy)
    nx, ny = -dy / norm, dx / norm  # unit normal to the left of the driving direction
    half = 0.5 * width
    xl, yl = x + half * nx, y + half * ny
    xr, yr = x - half * nx, y - half * ny

    def cones(bx: Any, by: Any) -> Tuple[Any, Any]:
        bl = np.hypot(np.diff(np.append(bx, bx[0])), np.diff(np.append(by, by[0]))).sum()
        return resample_closed(bx, by, bl / max(3, round(bl / cone_spacing)))

    xb, yb = cones(xl, yl)
    xrd, yrd = cones(xr, yr)

    def close(a: Any) -> Any:
        return np.append(a, a[0])  # the file's loops repeat their first point

    def r6(a: Any) -> Any:
        return [round(float(v), 6) for v in a]

    return {
        "X": r6(close(x)),
        "Y": r6(close(y)),
        "X_i": r6(close(xl)),
        "Y_i": r6(close(yl)),
        "X_o": r6(close(xr)),
        "Y_o": r6(close(yr)),
        "X_Red": r6(xrd),
        "Y_Red": r6(yrd),
        "X_Blue": r6(xb),
        "Y_Blue": r6(yb),
    }


def _segments_cross(p1: Any, p2: Any, q1: Any, q2: Any) -> bool:
    def ccw(a: Any, b: Any, c: Any) -> bool:
        return bool((c[1] - a[1]) * (b[0] - a[0]) > (b[1] - a[1]) * (c[0] - a[0]))

    return ccw(p1, q1, q2) != ccw(p2, q1, q2) and ccw(p1, p2, q1) != ccw(p1, p2, q2)


def check_track(data: Dict[str, Any], width: Optional[float] = None) -> List[str]:
    """Return a list of problems of a track dictionary (empty when it is a valid circuit)."""
    problems: List[str] = []
    keys = ["X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue"]
    for key in keys:
        v = data.get(key)
        if not isinstance(v, list) or not all(
            isinstance(e, (int, float)) and not isinstance(e, bool) for e in v
        ):
            problems.append("%s is not an array of numbers" % key)
    if problems:
        return problems
    for a, b in (
        ("X", "Y"),
        ("X_i", "Y_i"),
        ("X_o", "Y_o"),
        ("X_Red", "Y_Red"),
        ("X_Blue", "Y_Blue"),
    ):
        if len(data[a]) != len(data[b]):
            problems.append("%s and %s differ in length" % (a, b))
    if problems:
        return problems
    x, y = np.array(data["X"]), np.array(data["Y"])
    if len(x) < 10:
        return ["centre line has fewer than 10 points"]
    if np.hypot(x[-1] - x[0], y[-1] - y[0]) > 1e-9:
        problems.append("centre line is not closed")
    x, y = x[:-1], y[:-1]
    seg = np.hypot(np.diff(np.append(x, x[0])), np.diff(np.append(y, y[0])))
    length = seg.sum()
    if seg.min() < 0.7 * seg.mean():
        problems.append("centre-line points are unevenly spaced")
    # Start: through the origin along +x, and nowhere else across the start line.
    if abs(x[0]) > 1e-9 or abs(y[0]) > 1e-9 or not (x[1] > 0 and abs(y[1]) < 0.05 * x[1]):
        problems.append("centre line does not start at the origin heading along +x")
    start_a, start_b = START_LINE
    xc, yc = np.append(x, x[0]), np.append(y, y[0])
    crossings = sum(
        _segments_cross(start_a, start_b, (xc[i], yc[i]), (xc[i + 1], yc[i + 1]))
        for i in range(len(x))
    )
    if crossings != 1:
        problems.append("centre line crosses the start line %d times" % crossings)
    # Half width from the boundary lines, and curvature radius larger than the half width
    # (otherwise an offset line folds over itself).
    for side in ("i", "o"):
        bx, by = np.array(data["X_" + side])[:-1], np.array(data["Y_" + side])[:-1]
        if len(bx) != len(x):
            problems.append("line %s does not pair with the centre line" % side)
            continue
        d = np.hypot(bx - x, by - y)
        if width is None:
            width = 2.0 * d.mean()
        if np.max(np.abs(d - 0.5 * width)) > 1e-3:
            problems.append("line %s is not at half the width" % side)
    if width is None:
        return problems  # neither line pairs with the centre line: no width to check against
    tx, ty = np.gradient(xc)[:-1], np.gradient(yc)[:-1]
    heading = np.unwrap(np.arctan2(np.diff(yc), np.diff(xc)))
    kappa = (
        np.diff(
            np.append(
                heading, heading[0] + 2 * np.pi * round((heading[-1] - heading[0]) / (2 * np.pi))
            )
        )
        / seg
    )
    turning = (
        heading[-1]
        - heading[0]
        + (math.atan2(yc[1] - yc[0], xc[1] - xc[0]) - heading[-1] + math.pi) % (2 * math.pi)
        - math.pi
    )
    if abs(abs(turning) - 2 * math.pi) > 0.1:
        problems.append("centre line does not make one turn (total %.2f rad)" % turning)
    min_radius = 1.0 / max(np.abs(kappa).max(), 1e-12)
    if min_radius < 0.5 * width + 2.0:
        problems.append("tightest radius %.1f m is too small for the width" % min_radius)
    # Clearance: parts of the track apart along the lap keep apart in the plane.
    pts = np.stack([x, y], axis=1)
    idx = np.arange(len(x))

    def far_apart(i: int) -> Any:
        return np.minimum(np.abs(idx - i), len(x) - np.abs(idx - i)) * (length / len(x)) > 3 * width

    for i in range(0, len(x), 2):
        mask = far_apart(i)
        if mask.any():
            dmin = np.hypot(*(pts[mask] - pts[i]).T).min()
            if dmin < 2.0 * width:
                problems.append(
                    "track comes within %.1f m of itself near (%.1f, %.1f)" % (dmin, x[i], y[i])
                )
                break
    # Cones: blue on the left, red on the right, 3-5 m apart, each at half the width.
    del tx, ty
    for name, sign in (("Blue", 1.0), ("Red", -1.0)):
        cx, cy = np.array(data["X_" + name]), np.array(data["Y_" + name])
        if len(cx) < 3:
            problems.append("too few %s cones" % name.lower())
            continue
        gaps = np.hypot(np.diff(np.append(cx, cx[0])), np.diff(np.append(cy, cy[0])))
        if gaps.min() < 3.0 - 1e-6 or gaps.max() > 5.0 + 1e-6:
            problems.append(
                "%s cone spacing %.2f-%.2f m is outside 3-5 m"
                % (name.lower(), gaps.min(), gaps.max())
            )
        for k in range(len(cx)):
            d2 = (x - cx[k]) ** 2 + (y - cy[k]) ** 2
            j = int(np.argmin(d2))
            dj = math.sqrt(d2[j])
            jn = (j + 1) % len(x)
            side = (x[jn] - x[j]) * (cy[k] - y[j]) - (y[jn] - y[j]) * (cx[k] - x[j])
            if abs(dj - 0.5 * width) > 0.05 * width or side * sign <= 0:
                problems.append(
                    "%s cone %d at (%.1f, %.1f) is off its line" % (name.lower(), k, cx[k], cy[k])
                )
                break
    return problems


def track_length(data: Dict[str, Any]) -> float:
    x, y = np.array(data["X"]), np.array(data["Y"])
    return float(np.hypot(np.diff(x), np.diff(y)).sum())


def write_track(data: Dict[str, Any], path: str) -> None:
    with open(path, "w") as f:
        json.dump(data, f, separators=(",", ":"))
        f.write("\n")


def add_arguments(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--check", action="store_true", help="validate the bundled track files only")
    ap.add_argument("--points", help="JSON file with a list of [x, y] control points")
    ap.add_argument("--width", type=float, default=3.5, help="track width in m (default 3.5)")
    ap.add_argument("--out", help="output track file (with --points)")


def run(args: argparse.Namespace) -> int:
    """Build the track of ``--points`` into ``--out``, or rewrite (``--check``: validate) the
    bundled tracks; returns the exit status."""
    if args.points:
        if not args.out:
            print("error: --points needs --out", file=sys.stderr)
            return 2
        try:
            with open(args.points) as f:
                pts = [tuple(map(float, p)) for p in json.load(f)]
            data = build_track(pts, args.width)
        except (OSError, ValueError, TypeError) as e:
            print("error: %s" % e, file=sys.stderr)
            return 2
        problems = check_track(data, args.width)
        write_track(data, args.out)
        print("%s: %.1f m" % (args.out, track_length(data)))
        for p in problems:
            print("warning: " + p, file=sys.stderr)
        return 1 if problems else 0

    status = 0
    for name, design in TRACKS.items():
        path = os.path.join(examples_dir(), "tracks", name + ".json")
        if args.check:
            with open(path) as f:
                data = json.load(f)
        else:
            data = build_track(design["points"], design["width"])
            write_track(data, path)
        problems = check_track(data, design["width"])
        print(
            "%s: %.1f m, %d red and %d blue cones%s"
            % (
                name,
                track_length(data),
                len(data["X_Red"]),
                len(data["X_Blue"]),
                "" if not problems else "; " + "; ".join(problems),
            )
        )
        status |= bool(problems)
    return status


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(ap)
    return run(ap.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())


def _too_close(sp: ClosedSpline, tf: Any, width: float) -> bool:
    """Whether parts of the track that are far apart along the lap come within two widths of
    each other in the plane (the cones of one would stand in the other)."""
    x, y = sp.position(tf[::4])
    p = np.stack([x, y], axis=1)
    s = np.concatenate([[0.0], np.cumsum(np.hypot(np.diff(x), np.diff(y)))])
    total = s[-1] + math.hypot(x[0] - x[-1], y[0] - y[-1])
    apart = np.abs(s[:, None] - s[None, :])
    apart = np.minimum(apart, total - apart)
    d = np.hypot(p[:, None, 0] - p[None, :, 0], p[:, None, 1] - p[None, :, 1])
    return bool(np.any((apart > 3.0 * width) & (d < 2.0 * width)))


def random_track(
    seed: int,
    length: Tuple[float, float] = (150.0, 300.0),
    width: float = 3.5,
    min_radius: float = 8.0,
    attempts: int = 500,
) -> Dict[str, Any]:
    """A random closed track: reproducible by ``seed``, its centre line between the two
    ``length`` limits (m), nowhere tighter than ``min_radius`` (m), passing check_track.

    Control points go round a circle at jittered angles and radii; the closed spline through
    them is scaled to a length drawn between the limits. Drafts that turn too tightly or come
    too close to themselves are drawn again from the same random stream.
    """
    lo, hi = length
    rng = np.random.default_rng(seed)
    for _ in range(attempts):
        k = int(rng.integers(8, 15))
        ang = 2 * np.pi * (np.arange(k) + rng.uniform(-0.3, 0.3, k)) / k
        rad = 1.0 + rng.uniform(-0.35, 0.35, k)
        pts = np.stack([rad * np.cos(ang), rad * np.sin(ang)], axis=1)
        target = rng.uniform(lo, hi)
        sp = ClosedSpline(pts)
        tf = np.linspace(0.0, sp.period, 100 * k, endpoint=False)
        xf, yf = sp.position(tf)
        perimeter = np.hypot(np.diff(np.append(xf, xf[0])), np.diff(np.append(yf, yf[0]))).sum()
        pts = pts * (target / perimeter)
        sp = ClosedSpline(pts)
        tf = np.linspace(0.0, sp.period, 100 * k, endpoint=False)
        dx, dy = sp.derivative(tf)
        ddx, ddy = sp.derivative(tf, 2)
        kappa = np.abs(dx * ddy - dy * ddx) / np.hypot(dx, dy) ** 3
        if 1.0 / kappa.max() < max(min_radius, 0.5 * width + 1.0):
            continue
        # Start on the straightest part, so that the start line crosses the track square on.
        t0 = float(tf[int(np.argmin(kappa))])
        if _too_close(sp, tf, width):
            continue
        data = build_track(pts, width, start=t0)
        lap = track_length(data)
        if not lo <= lap <= hi or full_check(data):
            continue
        return data
    raise ValueError(
        "no track found in %d attempts within these limits (length %g:%g m, width %g m, "
        "radius %g m)" % (attempts, lo, hi, width, min_radius)
    )
