"""Polynomial coefficients and constants of simulator/det_math_kernels.h and det_math.cpp.

    python3 tools/det_math_coefficients.py

Each polynomial interpolates its function at Chebyshev nodes (close to the minimax one) in
80-digit decimal arithmetic of the standard library; printed as C++ hexadecimal literals with
the worst relative error of the fit over a dense grid, the rounding of the coefficients to
doubles included. The constants follow: pi/2 and ln 2 in parts, rounded pairs, 2/pi bits.
"""

from __future__ import annotations

from decimal import Decimal, getcontext
from typing import Callable, List, Tuple

getcontext().prec = 80
ONE = Decimal(1)


def eps() -> Decimal:
    return Decimal(10) ** (-getcontext().prec - 5)


def atan_series(x: Decimal) -> Decimal:
    """atan x for |x| < 1, by its Taylor series."""
    total, power, k = Decimal(0), x, 0
    while abs(power) > eps():
        total += (power if k % 2 == 0 else -power) / (2 * k + 1)
        power *= x * x
        k += 1
    return total


def atanh_series(x: Decimal) -> Decimal:
    total, power, k = Decimal(0), x, 0
    while abs(power) > eps():
        total += power / (2 * k + 1)
        power *= x * x
        k += 1
    return total


def pi() -> Decimal:
    return 16 * atan_series(ONE / 5) - 4 * atan_series(ONE / 239)


def sin_cos(x: Decimal) -> Tuple[Decimal, Decimal]:
    s, c, term, k = Decimal(0), Decimal(0), ONE, 0
    while abs(term) > eps() or k < 2:
        if k % 2 == 0:
            c += term if k % 4 == 0 else -term
        else:
            s += term if k % 4 == 1 else -term
        k += 1
        term = term * x / k
    return s, c


def exp(x: Decimal) -> Decimal:
    total, term, k = Decimal(0), ONE, 0
    while abs(term) > eps():
        total += term
        k += 1
        term = term * x / k
    return total


def fit(g: Callable[[Decimal], Decimal], lo: Decimal, hi: Decimal, degree: int) -> List[float]:
    p = pi()
    n = degree + 1
    nodes = [
        (lo + hi) / 2 + (hi - lo) / 2 * sin_cos(p * (2 * i + 1) / (2 * n))[1] for i in range(n)
    ]
    rows = [[z**j for j in range(n)] + [g(z)] for z in nodes]
    for col in range(n):  # Gaussian elimination, partial pivoting
        pivot = max(range(col, n), key=lambda r: abs(rows[r][col]))
        rows[col], rows[pivot] = rows[pivot], rows[col]
        for r in range(col + 1, n):
            f = rows[r][col] / rows[col][col]
            rows[r] = [a - f * b for a, b in zip(rows[r], rows[col])]
    c = [Decimal(0)] * n
    for r in reversed(range(n)):
        c[r] = (rows[r][n] - sum(rows[r][j] * c[j] for j in range(r + 1, n))) / rows[r][r]
    return [float(v) for v in c]


def worst(g: Callable[[Decimal], Decimal], c: List[float], lo: Decimal, hi: Decimal) -> float:
    err = Decimal(0)
    for i in range(401):
        z = lo + (hi - lo) * i / 400
        p = Decimal(0)
        for k in reversed(c):
            p = p * z + Decimal(k)
        gz = g(z)
        err = max(err, abs(p - gz) / abs(gz))
    return float(err)


def sin_g(z: Decimal) -> Decimal:
    if z == 0:
        return -ONE / 6
    r = z.sqrt()
    return (sin_cos(r)[0] - r) / (r * z)


def cos_g(z: Decimal) -> Decimal:
    if z == 0:
        return ONE / 24
    return (sin_cos(z.sqrt())[1] - 1 + z / 2) / (z * z)


def atan_g(z: Decimal) -> Decimal:
    if z == 0:
        return -ONE / 3
    t = z.sqrt()
    return (atan_series(t) - t) / (t * z)


def exp_g(r: Decimal) -> Decimal:
    if abs(r) < Decimal("1e-30"):  # the grid's middle point, zero but for rounding
        return ONE / 2
    return (exp(r) - 1 - r) / (r * r)


def log_g(z: Decimal) -> Decimal:
    if z == 0:
        return Decimal(2) / 3
    s = z.sqrt()
    return (2 * atanh_series(s) - 2 * s) / (s * z)


def main() -> None:
    p = pi()
    ln2 = 2 * atanh_series(ONE / 3)
    pio4_sq = (p / 4) ** 2 * Decimal("1.001")
    half_ln2 = ln2 / 2 * Decimal("1.001")
    s_max = (Decimal(2).sqrt() - 1) / (Decimal(2).sqrt() + 1) * Decimal("1.001")
    fits: List[Tuple[str, Callable[[Decimal], Decimal], Decimal, Decimal, int]] = [
        ("kSin", sin_g, Decimal(0), pio4_sq, 5),
        ("kCos", cos_g, Decimal(0), pio4_sq, 5),
        ("kAtan", atan_g, Decimal(0), Decimal("0.4375") ** 2 * Decimal("1.001"), 10),
        ("kExp", exp_g, -half_ln2, half_ln2, 11),
        ("kLog", log_g, Decimal(0), s_max * s_max, 6),
    ]
    for name, g, lo, hi, degree in fits:
        c = fit(g, lo, hi, degree)
        print(f"// worst relative error of the fit: {worst(g, c, lo, hi):.3g}")
        print(f"constexpr double {name}[{len(c)}] = {{{', '.join(x.hex() for x in c)}}};")
    constants(p, ln2)


def split_bits(value: Decimal, bits: int) -> float:
    """`value` truncated to `bits` significant bits (so small multiples of it stay exact)."""
    e = 0
    while Decimal(2) ** (e + 1) <= abs(value):
        e += 1
    while Decimal(2) ** e > abs(value):
        e -= 1
    scale = Decimal(2) ** (bits - 1 - e)
    return float((value * scale).to_integral_value(rounding="ROUND_FLOOR") / scale)


def constants(p: Decimal, ln2: Decimal) -> None:
    half_pi = p / 2
    parts = []
    rest = half_pi
    for _ in range(3):
        part = split_bits(rest, 33)
        parts.append(part)
        rest -= Decimal(part)
    parts.append(float(rest))
    print("// pi/2 in four parts, the first three of 33 bits")
    print(", ".join(v.hex() for v in parts))
    l1 = split_bits(ln2, 42)
    print("// ln 2 in two parts, the first of 42 bits")
    print(l1.hex(), float(ln2 - Decimal(l1)).hex())
    pairs = [
        ("pi/2", half_pi),
        ("pi", p),
        ("pi/4", p / 4),
        ("atan(1/2)", atan_series(ONE / 2)),
        ("atan(3/2)", half_pi - atan_series(Decimal(2) / 3)),
    ]
    for name, v in pairs:
        h = float(v)
        print(f"// {name} hi, lo:", h.hex(), float(v - Decimal(h)).hex())
    sqrt2 = Decimal(2).sqrt()
    print("// 1/ln2, 2/pi, sqrt2:", float(1 / ln2).hex(), float(2 / p).hex(), float(sqrt2).hex())
    getcontext().prec = 420
    wide = pi()
    bits = int((2 / wide * Decimal(2) ** 1280).to_integral_value(rounding="ROUND_FLOOR"))
    words = [(bits >> (1280 - 64 * (j + 1))) & ((1 << 64) - 1) for j in range(20)]
    print("// 2/pi, 64 bits a word")
    print(", ".join(f"0x{w:016x}u" for w in words))


if __name__ == "__main__":
    main()
