"""Polynomial coefficients of simulator/det_math: interpolation at Chebyshev nodes (near minimax).

Run once by hand (needs mpmath); prints the coefficients as C++ hex literals with the worst
relative error of each fit over a dense grid, double-rounded coefficients included.
"""

from __future__ import annotations

from typing import Callable, List, Tuple

import mpmath as mp

mp.mp.dps = 60


def fit(g: Callable[[mp.mpf], mp.mpf], lo: float, hi: float, degree: int) -> List[float]:
    a, b = mp.mpf(lo), mp.mpf(hi)
    nodes = [
        (a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (2 * i + 1) / (2 * (degree + 1)))
        for i in range(degree + 1)
    ]
    matrix = mp.matrix([[z**j for j in range(degree + 1)] for z in nodes])
    values = mp.matrix([g(z) for z in nodes])
    coefficients = mp.lu_solve(matrix, values)
    return [float(c) for c in coefficients]


def worst(g: Callable[[mp.mpf], mp.mpf], c: List[float], lo: float, hi: float) -> float:
    err = mp.mpf(0)
    for i in range(2001):
        z = mp.mpf(lo) + (mp.mpf(hi) - mp.mpf(lo)) * i / 2000
        p = mp.mpf(0)
        for k in reversed(c):
            p = p * z + mp.mpf(k)
        gz = g(z)
        err = max(err, abs(p - gz) / abs(gz))
    return float(err)


def sin_g(z: mp.mpf) -> mp.mpf:
    if z == 0:
        return mp.mpf(-1) / 6
    r = mp.sqrt(z)
    return (mp.sin(r) - r) / (r * z)


def cos_g(z: mp.mpf) -> mp.mpf:
    if z == 0:
        return mp.mpf(1) / 24
    r = mp.sqrt(z)
    return (mp.cos(r) - 1 + z / 2) / (z * z)


def atan_g(z: mp.mpf) -> mp.mpf:
    if z == 0:
        return mp.mpf(-1) / 3
    t = mp.sqrt(z)
    return (mp.atan(t) - t) / (t * z)


def exp_g(r: mp.mpf) -> mp.mpf:
    if r == 0:
        return mp.mpf(1) / 2
    return (mp.exp(r) - 1 - r) / (r * r)


def log_g(z: mp.mpf) -> mp.mpf:
    if z == 0:
        return mp.mpf(2) / 3
    s = mp.sqrt(z)
    return (mp.log((1 + s) / (1 - s)) - 2 * s) / (s * z)


PIO4 = float(mp.pi / 4)
LN2_HALF = float(mp.log(2) / 2) * 1.001
S_MAX = float((mp.sqrt(2) - 1) / (mp.sqrt(2) + 1)) * 1.001
FITS: List[Tuple[str, Callable[[mp.mpf], mp.mpf], float, float, int]] = [
    ("kSin", sin_g, 0.0, PIO4 * PIO4 * 1.001, 5),
    ("kCos", cos_g, 0.0, PIO4 * PIO4 * 1.001, 5),
    ("kAtan", atan_g, 0.0, 0.4375 * 0.4375 * 1.001, 10),
    ("kExp", exp_g, -LN2_HALF, LN2_HALF, 11),
    ("kLog", log_g, 0.0, S_MAX * S_MAX, 6),
]


def main() -> None:
    for name, g, lo, hi, degree in FITS:
        c = fit(g, lo, hi, degree)
        print(f"// worst relative error of the fit: {worst(g, c, lo, hi):.3g}")
        body = ", ".join(x.hex() for x in c)
        print(f"constexpr double {name}[{len(c)}] = {{{body}}};")


def split_bits(value: mp.mpf, bits: int) -> float:
    """`value` truncated to `bits` significant bits (so small multiples of it stay exact)."""
    e = int(mp.floor(mp.log(abs(value), 2)))
    scale = mp.mpf(2) ** (bits - 1 - e)
    return float(mp.floor(value * scale) / scale)


def constants() -> None:
    half_pi = mp.pi / 2
    parts = []
    rest = half_pi
    for _ in range(3):
        p = split_bits(rest, 33)
        parts.append(p)
        rest -= mp.mpf(p)
    parts.append(float(rest))
    print("// pi/2 in four parts, the first three of 33 bits")
    print(", ".join(p.hex() for p in parts))
    ln2 = mp.log(2)
    l1 = split_bits(ln2, 42)
    print("// ln 2 in two parts, the first of 42 bits")
    print(l1.hex(), float(ln2 - mp.mpf(l1)).hex())
    for name, v in [
        ("pi/2", half_pi),
        ("pi", mp.pi),
        ("pi/4", mp.pi / 4),
        ("atan(1/2)", mp.atan(mp.mpf(1) / 2)),
        ("atan(3/2)", mp.atan(mp.mpf(3) / 2)),
    ]:
        h = float(v)
        print(f"// {name} hi, lo:", h.hex(), float(v - mp.mpf(h)).hex())
    print(
        "// 1/ln2, 2/pi, sqrt2:",
        float(1 / ln2).hex(),
        float(2 / mp.pi).hex(),
        float(mp.sqrt(2)).hex(),
    )
    bits = int(mp.floor((2 / mp.pi) * mp.mpf(2) ** 1280))
    words = [(bits >> (1280 - 64 * (j + 1))) & ((1 << 64) - 1) for j in range(20)]
    print("// 2/pi, 64 bits a word")
    print(", ".join(f"0x{w:016x}u" for w in words))


if __name__ == "__main__":
    main()
    constants()
