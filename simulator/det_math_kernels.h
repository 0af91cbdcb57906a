#pragma once
// The deterministic math functions written once, as templates over a pack of doubles: `double`
// itself (the scalar form) or a SIMD pack (simd_avx2.h, simd_avx512.h). Every form runs the same
// sequence of IEEE-754 operations on each lane, so all forms give the same bits. Only +, -, *, /,
// sqrt, comparisons and bit operations are used: no FMA, no C library, a fixed evaluation order.
//
// Everything here has internal linkage: each translation unit (compiled with or without AVX)
// gets its own copy, so an AVX-compiled instance can never replace the one the scalar form runs.
// Coefficients and constants: tools/det_math_coefficients.py.

#include <cstdint>
#include <cstring>

namespace simulator {
namespace dmath {
namespace detail {

/// Reduces a finite x to r = hi + lo in [-pi/4, pi/4] with x = r + q pi/2 (q returned, 0..3),
/// exactly enough for any double (Payne-Hanek with 2/pi to 1280 bits). A non-finite x gives
/// NaN. Scalar, defined once in det_math.cpp; the vector forms call it for rare large lanes.
int reduceLargeHalfPi(double x, double& hi, double& lo);

namespace {

using u64 = std::uint64_t;

// ---- The scalar pack: plain doubles, bool masks, 64-bit integers.

template <class V>
struct Pack;
template <>
struct Pack<double> {
  using M = bool;
  using I = u64;
  static constexpr int width = 1;
};

inline u64 bitsOf(double a) {
  u64 u;
  std::memcpy(&u, &a, sizeof u);
  return u;
}
inline double fromBits(u64 u) {
  double a;
  std::memcpy(&a, &u, sizeof a);
  return a;
}
inline double sel(bool m, double a, double b) { return m ? a : b; }
inline bool lt(double a, double b) { return a < b; }
inline bool le(double a, double b) { return a <= b; }
inline bool gt(double a, double b) { return a > b; }
inline bool eq(double a, double b) { return a == b; }
inline bool ne(double a, double b) { return a != b; }
inline bool mand(bool a, bool b) { return a && b; }
inline bool mor(bool a, bool b) { return a || b; }
inline bool mxor(bool a, bool b) { return a != b; }
inline bool mnot(bool a) { return !a; }
inline bool anyOf(bool a) { return a; }
inline bool nonZero(u64 a) { return a != 0; }
inline double vabs(double a) { return fromBits(bitsOf(a) & 0x7fffffffffffffffu); }
inline double vsqrt(double a) { return __builtin_sqrt(a); }
template <int N>
inline u64 shl(u64 a) {
  return a << N;
}
template <int N>
inline u64 shr(u64 a) {
  return a >> N;
}
inline void store(double a, double* p) { *p = a; }
inline void storeI(u64 a, u64* p) { *p = a; }
inline double load(const double* p, double) { return *p; }
inline u64 loadI(const u64* p, u64) { return *p; }

// ---- Constants (tools/det_math_coefficients.py).

constexpr double kSin[6] = {-0x1.5555555555555p-3, 0x1.1111111110babp-7,   -0x1.a01a019e820aep-13,
                            0x1.71de37946ed6dp-19, -0x1.ae6008d114485p-26, 0x1.5e0a4fc16be59p-33};
constexpr double kCos[6] = {0x1.5555555555555p-5,   -0x1.6c16c16c16963p-10, 0x1.a01a019f4ddfdp-16,
                            -0x1.27e4fa16cc2d1p-22, 0x1.1eeb67d026ec6p-29,  -0x1.907cd8ff5ede7p-37};
constexpr double kAtan[11] = {-0x1.5555555555554p-2, 0x1.999999999883ap-3,  -0x1.24924923aec39p-3,
                              0x1.c71c713562334p-4,  -0x1.745cff3f33e2cp-4, 0x1.3b115eae24108p-4,
                              -0x1.10ecfa0fc7230p-4, 0x1.df095242d93dep-5,  -0x1.9c566526c99f1p-5,
                              0x1.35c0ac6fb5058p-5,  -0x1.1f3fc77b05525p-6};
constexpr double kExp[12] = {0x1.0000000000000p-1,  0x1.5555555555555p-3,  0x1.5555555555557p-5,
                             0x1.1111111111111p-7,  0x1.6c16c16c15a48p-10, 0x1.a01a01a01969bp-13,
                             0x1.a01a01a9f72adp-16, 0x1.71de3a5aaefb9p-19, 0x1.27e4d3f50d87fp-22,
                             0x1.ae642c5c1fa33p-26, 0x1.1f7f6aa421dd8p-29, 0x1.61bff1c64f494p-33};
constexpr double kLog[7] = {0x1.5555555555558p-1, 0x1.9999999995204p-2, 0x1.2492492e09d4dp-2,
                            0x1.c71c62c639fdep-3, 0x1.7462bd8f7796ep-3, 0x1.39fd392179a95p-3,
                            0x1.2b6688a387e03p-3};

// pi/2 in four parts; the first three have 33 bits, so k times each is exact for k < 2^20.
constexpr double kPio2_1 = 0x1.921fb54400000p+0;
constexpr double kPio2_2 = 0x1.0b4611a600000p-34;
constexpr double kPio2_3 = 0x1.3198a2e000000p-69;
constexpr double kPio2_4 = 0x1.b839a252049c1p-104;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
// Largest |x| reduced by the parts above: round(x 2/pi) stays below 2^20.
constexpr double kCodyWaiteLimit = 1.6e6;
constexpr double kPio2Hi = 0x1.921fb54442d18p+0, kPio2Lo = 0x1.1a62633145c07p-54;
constexpr double kPiHi = 0x1.921fb54442d18p+1, kPiLo = 0x1.1a62633145c07p-53;
constexpr double kPio4Hi = 0x1.921fb54442d18p-1, kPio4Lo = 0x1.1a62633145c07p-55;
constexpr double kAtanHalfHi = 0x1.dac670561bb4fp-2, kAtanHalfLo = 0x1.a2b7f222f65e2p-56;
constexpr double kAtan3HalfHi = 0x1.f730bd281f69bp-1, kAtan3HalfLo = 0x1.007887af0cbbdp-56;
// ln 2 in two parts; the first has 42 bits, so k times it is exact for |k| < 2^11.
constexpr double kLn2_1 = 0x1.62e42fefa3800p-1;
constexpr double kLn2_2 = 0x1.ef35793c76730p-45;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kSqrt2 = 0x1.6a09e667f3bcdp+0;
// Adding 1.5 * 2^52 rounds to an integer, which then sits in the low bits.
constexpr double kRoundMagic = 0x1.8p52;
constexpr u64 kRoundMagicBits = 0x4338000000000000u;
constexpr u64 kSignBit = 0x8000000000000000u;

// ---- Error-free transformations (no FMA: Dekker's product).

template <class V>
inline void twoSum(V a, V b, V& s, V& e) {
  s = a + b;
  const V bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

template <class V>
inline void split(V a, V& hi, V& lo) {
  const V c = a * 134217729.0;
  hi = c - (c - a);
  lo = a - hi;
}

/// p + e = a * b exactly, for |a|, |b| well inside the range (no overflow in the split).
template <class V>
inline void twoProd(V a, V b, V& p, V& e) {
  p = a * b;
  V ah, al, bh, bl;
  split(a, ah, al);
  split(b, bh, bl);
  e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
}

template <class V, int N>
inline V horner(V z, const double (&c)[N]) {
  V p = V(c[N - 1]);
  for (int i = N - 2; i >= 0; --i) p = p * z + c[i];
  return p;
}

template <class V>
inline V negate(V a) {
  return fromBits(bitsOf(a) ^ typename Pack<V>::I(kSignBit));
}

/// a with its sign flipped where m holds.
template <class V>
inline V negateWhere(typename Pack<V>::M m, V a) {
  return sel(m, negate(a), a);
}

/// a with the sign bit of s added (xor): |a| signed as s.
template <class V>
inline V xorSign(V a, V s) {
  return fromBits(bitsOf(a) ^ (bitsOf(s) & typename Pack<V>::I(kSignBit)));
}

/// NaN results as one quiet NaN: which operand's NaN an instruction passes on depends on the
/// operand order the compiler picks, and every form must give the same bits.
template <class V>
inline V canonical(V r) {
  return sel(ne(r, r), V(__builtin_nan("")), r);
}

// ---- sin, cos.

/// x = hi + lo + q pi/2 with |hi + lo| <= pi/4 (q mod 4 in the low two bits of q).
template <class V>
inline void reduceHalfPi(V x, V& hi, V& lo, typename Pack<V>::I& q) {
  using I = typename Pack<V>::I;
  const V km = x * kTwoOverPi + kRoundMagic;
  const V k = km - kRoundMagic;
  q = bitsOf(km) & I(3);
  const V t = x - k * kPio2_1;  // exact: t and k pi/2 lie within a factor of two
  V a, ae, b, be;
  twoSum(t, negate(V(k * kPio2_2)), a, ae);
  twoSum(a, negate(V(k * kPio2_3)), b, be);
  const V tail = (ae + be) - k * kPio2_4;
  twoSum(b, tail, hi, lo);
  const typename Pack<V>::M large = mnot(le(vabs(x), V(kCodyWaiteLimit)));
  if (anyOf(large)) {
    constexpr int n = Pack<V>::width;
    double xs[n], hs[n], ls[n], large_lane[n];
    u64 qs[n];
    store(x, xs);
    store(hi, hs);
    store(lo, ls);
    storeI(q, qs);
    store(sel(large, V(1.0), V(0.0)), large_lane);
    for (int i = 0; i < n; ++i) {
      if (large_lane[i] != 0.0) qs[i] = static_cast<u64>(reduceLargeHalfPi(xs[i], hs[i], ls[i]));
    }
    hi = load(hs, hi);
    lo = load(ls, lo);
    q = loadI(qs, q);
  }
}

/// Sine and cosine of r = hi + lo, |r| <= pi/4.
template <class V>
inline void sinCosKernel(V hi, V lo, V& s, V& c) {
  V z, ze;
  twoProd(hi, hi, z, ze);
  const V ps = horner(z, kSin);
  s = hi + (lo * (1.0 - 0.5 * z) + (hi * z) * ps);
  const V hz = 0.5 * z;
  const V w = 1.0 - hz;
  const V tail = (1.0 - w) - hz;
  const V pc = horner(z, kCos);
  c = w + (tail + ((z * z) * pc - (0.5 * ze + hi * lo)));
}

template <class V>
inline void sincos(V x, V& s_out, V& c_out) {
  using I = typename Pack<V>::I;
  V hi, lo, s, c;
  I q;
  reduceHalfPi(x, hi, lo, q);
  sinCosKernel(hi, lo, s, c);
  const auto odd = nonZero(q & I(1));
  const auto half = nonZero(q & I(2));
  // sin: s, c, -s, -c; cos: c, -s, -c, s by quadrant.
  const V sr = negateWhere(half, sel(odd, c, s));
  s_out = canonical(sel(lt(vabs(x), V(0x1p-26)), x, sr));  // sin x rounds to x; keeps -0
  c_out = canonical(negateWhere(mxor(odd, half), sel(odd, s, c)));
}

/// The scalar form: only the reduction the argument needs, and none below 0.78 (there k = 0:
/// the pack form's operations give hi = x, lo = +0, q = 0 exactly for x != 0), the quadrant by
/// branches. The same operations where they are done, so the same bits as the pack forms.
template <>
inline void sincos<double>(double x, double& s_out, double& c_out) {
  double hi, lo, s, c;
  u64 q;
  const double ax = vabs(x);
  if (ax < 0.78 && x != 0.0) {
    sinCosKernel(x, 0.0, s, c);
    s_out = ax < 0x1p-26 ? x : s;
    c_out = c;
    return;
  }
  if (ax <= kCodyWaiteLimit) {
    const double km = x * kTwoOverPi + kRoundMagic;
    const double k = km - kRoundMagic;
    q = bitsOf(km) & 3u;
    const double t = x - k * kPio2_1;
    double a, ae, b, be;
    twoSum(t, negate(double(k * kPio2_2)), a, ae);
    twoSum(a, negate(double(k * kPio2_3)), b, be);
    const double tail = (ae + be) - k * kPio2_4;
    twoSum(b, tail, hi, lo);
  } else {
    q = static_cast<u64>(reduceLargeHalfPi(x, hi, lo));
  }
  sinCosKernel(hi, lo, s, c);
  const bool odd = (q & 1u) != 0;
  const bool half = (q & 2u) != 0;
  const double sr = negateWhere(half, odd ? c : s);
  s_out = canonical(ax < 0x1p-26 ? x : sr);
  c_out = canonical(negateWhere(odd != half, odd ? s : c));
}

template <class V>
inline V sin(V x) {
  V s, c;
  sincos(x, s, c);
  return s;
}

/// The scalar sine for 2^-26 <= |x| < 0.78: the kernel's sine with lo = +0, where the lo term
/// adds +0 to a nonzero number (x z >= 2^-78): the same bits as the pack forms.
template <>
inline double sin<double>(double x) {
  const double ax = vabs(x);
  if (ax < 0.78 && ax >= 0x1p-26) {
    const double z = x * x;
    return x + (x * z) * horner(z, kSin);
  }
  double s, c;
  sincos(x, s, c);
  return s;
}

template <class V>
inline V cos(V x) {
  V s, c;
  sincos(x, s, c);
  return c;
}

// ---- atan, atan2.

/// atan(a + al) = hi + lo (unrounded sum) for a >= 0 (any a, inf included), |al| << a.
template <class V>
inline void atanPair(V a_in, V al, V& hi, V& lo) {
  using M = typename Pack<V>::M;
  // atan(2^60) rounds to pi/2 already; the bound keeps the products below finite.
  const V a = sel(gt(a_in, V(0x1p60)), V(0x1p60), a_in);
  // atan(a) = base + atan(t), t = num / den with |t| <= 7/16.
  const M c1 = le(V(0.4375), a);
  const M c2 = le(V(0.6875), a);
  const M c3 = le(V(1.1875), a);
  const M c4 = le(V(2.4375), a);
  const M c4n = mor(c4, ne(a, a));
  V s2, e2, s1, e1, p15, e15, s15, e15s;
  twoSum(V(2.0), a, s2, e2);  // 2 + a
  twoSum(V(1.0), a, s1, e1);  // 1 + a
  twoProd(V(1.5), a, p15, e15);
  twoSum(V(1.0), p15, s15, e15s);  // 1 + 1.5 a
  // Numerators (high parts exact by Sterbenz's lemma in their ranges).
  V nh = sel(c1, 2.0 * a - 1.0, a);
  nh = sel(c2, a - 1.0, nh);
  nh = sel(c3, a - 1.5, nh);
  nh = sel(c4n, V(-1.0), nh);
  V nl = sel(c1, 2.0 * al, al);
  nl = sel(c2, al, nl);
  nl = sel(c4n, V(0.0), nl);
  V dh = sel(c1, s2, V(1.0));
  dh = sel(c2, s1, dh);
  dh = sel(c3, s15, dh);
  dh = sel(c4n, a, dh);
  V dl = sel(c1, e2 + al, V(0.0));
  dl = sel(c2, e1 + al, dl);
  dl = sel(c3, (e15s + e15) + 1.5 * al, dl);
  dl = sel(c4n, al, dl);
  V bh = sel(c1, V(kAtanHalfHi), V(0.0));
  bh = sel(c2, V(kPio4Hi), bh);
  bh = sel(c3, V(kAtan3HalfHi), bh);
  bh = sel(c4n, V(kPio2Hi), bh);
  V bl = sel(c1, V(kAtanHalfLo), V(0.0));
  bl = sel(c2, V(kPio4Lo), bl);
  bl = sel(c3, V(kAtan3HalfLo), bl);
  bl = sel(c4n, V(kPio2Lo), bl);
  // t = th + tl = (nh + nl) / (dh + dl).
  const V th = nh / dh;
  V p, pe;
  twoProd(th, dh, p, pe);
  const V tl = ((((nh - p) - pe) + nl) - th * dl) / dh;
  const V z = th * th;
  const V poly = (th * z) * horner(z, kAtan);
  V se;
  twoSum(bh, th, hi, se);
  lo = se + (bl + (tl + poly));
}

/// The scalar form of atanPair: the same operations for the one interval a falls in, the others'
/// left out (the pack form computes all four and selects), so the bits are the same.
template <>
inline void atanPair<double>(double a_in, double al, double& hi, double& lo) {
  const double a = a_in > 0x1p60 ? 0x1p60 : a_in;
  double nh, nl, dh, dl, bh, bl;
  if (2.4375 <= a || a != a) {
    nh = -1.0, nl = 0.0, dh = a, dl = al, bh = kPio2Hi, bl = kPio2Lo;
  } else if (1.1875 <= a) {
    double p15, e15, s15, e15s;
    twoProd(1.5, a, p15, e15);
    twoSum(1.0, p15, s15, e15s);
    nh = a - 1.5, nl = al, dh = s15, dl = (e15s + e15) + 1.5 * al;
    bh = kAtan3HalfHi, bl = kAtan3HalfLo;
  } else if (0.6875 <= a) {
    double s1, e1;
    twoSum(1.0, a, s1, e1);
    nh = a - 1.0, nl = al, dh = s1, dl = e1 + al, bh = kPio4Hi, bl = kPio4Lo;
  } else if (0.4375 <= a) {
    double s2, e2;
    twoSum(2.0, a, s2, e2);
    nh = 2.0 * a - 1.0, nl = 2.0 * al, dh = s2, dl = e2 + al;
    bh = kAtanHalfHi, bl = kAtanHalfLo;
  } else {
    // t = a / 1: th = a, its error term exactly +0 (Dekker's product by one), so tl = al + 0; no
    // base (hi = a, se = +0). The zeros are still added: they decide the sign of a zero lo.
    const double z = a * a;
    const double poly = (a * z) * horner(z, kAtan);
    const double tl = al + 0.0;
    hi = a;
    lo = 0.0 + (0.0 + (tl + poly));
    return;
  }
  const double th = nh / dh;
  double p, pe;
  twoProd(th, dh, p, pe);
  const double tl = ((((nh - p) - pe) + nl) - th * dl) / dh;
  const double z = th * th;
  const double poly = (th * z) * horner(z, kAtan);
  double se;
  twoSum(bh, th, hi, se);
  lo = se + (bl + (tl + poly));
}

template <class V>
inline V atan(V x) {
  V hi, lo;
  atanPair(vabs(x), V(0.0), hi, lo);
  return canonical(xorSign(V(hi + lo), x));
}

/// The scalar arctangent below 0.4375: atanPair's reduction there is t = a / 1 with a zero
/// error term and a zero base, so the result is a + poly exactly (a + 0 where poly underflows);
/// the same bits as the pack forms without the division.
template <>
inline double atan<double>(double x) {
  const double a = vabs(x);
  if (a < 0.4375) {
    const double z = a * a;
    return xorSign(double(a + (a * z) * horner(z, kAtan)), x);
  }
  double hi, lo;
  atanPair(a, 0.0, hi, lo);
  return canonical(xorSign(double(hi + lo), x));
}

template <class V>
inline V atan2Pack(V y, V x) {
  using M = typename Pack<V>::M;
  using I = typename Pack<V>::I;
  const V ay = vabs(y);
  const V ax = vabs(x);
  const M swap = gt(ay, ax);
  V n = sel(swap, ax, ay);
  V d = sel(swap, ay, ax);
  // Scaled by a power of two (the ratio stays) so that the products below neither overflow nor
  // lose their low parts.
  const M huge = gt(d, V(0x1p960));
  const M tiny = lt(d, V(0x1p-900));
  const V scale = sel(huge, V(0x1p-128), sel(tiny, V(0x1p600), V(1.0)));
  n = n * scale;
  d = d * scale;
  const M both_inf = mand(eq(n, V(__builtin_inf())), eq(d, V(__builtin_inf())));
  // No tail where the division has none, nor where n q would be subnormal (inexact): there
  // q < 2^-60, and atan q rounds as q.
  const M no_tail = mor(mor(eq(n, V(0.0)), eq(d, V(__builtin_inf()))), lt(n, V(0x1p-960)));
  V qh = n / d;
  V p, pe;
  twoProd(qh, d, p, pe);
  V ql = ((n - p) - pe) / d;
  qh = sel(both_inf, V(1.0), sel(eq(n, V(0.0)), V(0.0), qh));
  ql = sel(mor(both_inf, no_tail), V(0.0), ql);
  V hi, lo;
  atanPair(qh, ql, hi, lo);
  // Quadrant: 0 + r, pi - r, pi/2 - r, pi/2 + r.
  const M xneg = nonZero(bitsOf(x) & I(kSignBit));
  const M minus = mxor(swap, xneg);
  hi = negateWhere(minus, hi);
  lo = negateWhere(minus, lo);
  const V base_hi = sel(swap, V(kPio2Hi), sel(xneg, V(kPiHi), V(0.0)));
  const V base_lo = sel(swap, V(kPio2Lo), sel(xneg, V(kPiLo), V(0.0)));
  V h, e;
  twoSum(base_hi, hi, h, e);
  const V r = xorSign(V(h + (e + (base_lo + lo))), y);
  return sel(mor(ne(x, x), ne(y, y)), V(__builtin_nan("")), canonical(r));
}

template <class V>
inline V atan2(V y, V x) {
  return atan2Pack(y, x);
}

/// The scalar form for ordinary arguments (finite, the larger in [2^-900, 2^960], the smaller
/// zero or at least 2^-960: no scaling, no special case): the pack form's operations without its
/// selects, so the same bits; other arguments take the pack form's path.
template <>
inline double atan2<double>(double y, double x) {
  const double ay = vabs(y);
  const double ax = vabs(x);
  const bool swap = ay > ax;
  const double n = swap ? ax : ay;
  const double d = swap ? ay : ax;
  if (!(d >= 0x1p-900 && d <= 0x1p960 && n >= 0x1p-960)) return atan2Pack(y, x);
  const double qh = n / d;
  double p, pe;
  twoProd(qh, d, p, pe);
  const double ql = ((n - p) - pe) / d;
  double hi, lo;
  atanPair(qh, ql, hi, lo);
  const bool xneg = (bitsOf(x) & kSignBit) != 0;
  if (swap != xneg) {
    hi = negate(hi);
    lo = negate(lo);
  }
  const double base_hi = swap ? kPio2Hi : (xneg ? kPiHi : 0.0);
  const double base_lo = swap ? kPio2Lo : (xneg ? kPiLo : 0.0);
  double h, e;
  twoSum(base_hi, hi, h, e);
  return canonical(xorSign(double(h + (e + (base_lo + lo))), y));
}

// ---- exp, expm1.

/// x = k ln2 + r, r = rh + rl; m = e^r - 1 - rh (unrounded: rh + m is expm1(r)).
/// Scale factors s1 s2 = 2^k, both normal for the clamped x.
template <class V>
inline void expReduce(V x, V& rh, V& m, V& s1, V& s2, V& k) {
  using I = typename Pack<V>::I;
  const V km = x * kInvLn2 + kRoundMagic;
  k = km - kRoundMagic;
  const V t = x - k * kLn2_1;  // exact
  V rl;
  twoSum(t, negate(V(k * kLn2_2)), rh, rl);
  const V z = rh * rh;
  m = rl + (rl * rh + z * horner(rh, kExp));
  // k + 2048 split in two halves so that each power of two is normal (k in [-1082, 1039]).
  const I kb = (bitsOf(km) & I(0x000fffffffffffffu)) - I(0x0008000000000000u) + I(2048);
  const I half = shr<1>(kb);
  const I other = kb - half;
  s1 = fromBits(shl<52>(I(half - I(1))));
  s2 = fromBits(shl<52>(I(other - I(1))));
}

template <class V>
inline V exp(V x) {
  const V xc = sel(gt(x, V(720.0)), V(720.0), sel(lt(x, V(-750.0)), V(-750.0), x));
  V rh, m, s1, s2, k;
  expReduce(xc, rh, m, s1, s2, k);
  V u, ue;
  twoSum(V(1.0), rh, u, ue);
  return canonical(V(((u + (ue + m)) * s1) * s2));
}

template <class V>
inline V expm1(V x) {
  const V xc = sel(gt(x, V(720.0)), V(720.0), sel(lt(x, V(-60.0)), V(-60.0), x));
  V rh, m, s1, s2, k;
  expReduce(xc, rh, m, s1, s2, k);
  // Far up the -1 is below the last bit: e^x itself.
  V u, ue;
  twoSum(V(1.0), rh, u, ue);
  const V big = ((u + (ue + m)) * s1) * s2;
  // expm1 x = 2^k rh + (2^k - 1) + 2^k m, 2^k - 1 kept exact as a pair.
  const V p2 = s1 * s2;
  V bh, bl, sh, se;
  twoSum(p2, V(-1.0), bh, bl);
  twoSum(V(rh * p2), bh, sh, se);
  const V mid = sh + (se + (bl + m * p2));
  const V r = sel(gt(xc, V(700.0)), big, mid);
  return canonical(sel(lt(vabs(x), V(0x1p-54)), x, r));  // expm1 x rounds to x; keeps -0
}

// ---- log.

template <class V>
inline V log(V x) {
  using I = typename Pack<V>::I;
  const typename Pack<V>::M sub = lt(x, V(0x1p-1022));
  const V xs = sel(sub, x * 0x1p54, x);
  const I bits = bitsOf(xs);
  V m = fromBits((bits & I(0x000fffffffffffffu)) | I(0x3ff0000000000000u));
  const typename Pack<V>::M upper = gt(m, V(kSqrt2));
  m = sel(upper, 0.5 * m, m);
  // The exponent, as a double through the rounding constant's bits.
  const I ebias = shr<52>(bits & I(0x7fffffffffffffffu));
  const V ed = (fromBits(I(kRoundMagicBits) + ebias) - kRoundMagic) - 1023.0 +
               sel(upper, V(1.0), V(0.0)) - sel(sub, V(54.0), V(0.0));
  const V f = m - 1.0;  // exact
  V dh, de;
  twoSum(V(2.0), f, dh, de);
  const V sh = f / dh;
  V p, pe;
  twoProd(sh, dh, p, pe);
  const V sl = (((f - p) - pe) - sh * de) / dh;
  const V z = sh * sh;
  const V poly = (sh * z) * horner(z, kLog);
  V h, he;
  twoSum(V(ed * kLn2_1), V(2.0 * sh), h, he);
  const V r = h + (he + ((ed * kLn2_2 + 2.0 * sl) + poly));
  // log 0 = -inf, log of a negative = NaN, log inf = inf, NaN stays.
  V out = sel(eq(x, V(0.0)), V(-__builtin_inf()), r);
  out = sel(lt(x, V(0.0)), V(__builtin_nan("")), out);
  return canonical(sel(mor(eq(x, V(__builtin_inf())), ne(x, x)), x, out));
}

// ---- hypot, x^1.5.

template <class V>
inline V hypotPack(V x, V y) {
  using M = typename Pack<V>::M;
  const V ax = vabs(x);
  const V ay = vabs(y);
  const V big = sel(gt(ax, ay), ax, ay);
  const M up = lt(big, V(0x1p-500));
  const M down = gt(big, V(0x1p500));
  const V scale = sel(down, V(0x1p-600), sel(up, V(0x1p600), V(1.0)));
  const V unscale = sel(down, V(0x1p600), sel(up, V(0x1p-600), V(1.0)));
  const V xs = ax * scale;
  const V ys = ay * scale;
  V a, ae, b, be, sh, se, h, l;
  twoProd(xs, xs, a, ae);
  twoProd(ys, ys, b, be);
  twoSum(a, b, sh, se);
  twoSum(sh, V(se + (ae + be)), h, l);
  // One Newton step on the square root of the pair h + l.
  const V r = vsqrt(h);
  V rr, rre;
  twoProd(r, r, rr, rre);
  const V d = ((h - rr) - rre) + l;
  const V root = sel(eq(h, V(0.0)), V(0.0), r + (0.5 * d) / r);
  const V out = root * unscale;
  const V inf = V(__builtin_inf());
  return sel(mor(eq(ax, inf), eq(ay, inf)), inf, canonical(out));
}

template <class V>
inline V hypot(V x, V y) {
  return hypotPack(x, y);
}

/// The scalar form for moderate arguments (the larger in [2^-500, 2^500]: no scaling): the pack
/// form's operations without the scale factors of one, so the same bits.
template <>
inline double hypot<double>(double x, double y) {
  const double ax = vabs(x);
  const double ay = vabs(y);
  const double big = ax > ay ? ax : ay;
  if (!(big >= 0x1p-500 && big <= 0x1p500)) return hypotPack(x, y);
  double a, ae, b, be, sh, se, h, l;
  twoProd(ax, ax, a, ae);
  twoProd(ay, ay, b, be);
  twoSum(a, b, sh, se);
  twoSum(sh, double(se + (ae + be)), h, l);
  const double r = vsqrt(h);
  double rr, rre;
  twoProd(r, r, rr, rre);
  const double d = ((h - rr) - rre) + l;
  return r + (0.5 * d) / r;
}

/// x^(3/2): x sqrt(x) with the square root's rounding error put back.
template <class V>
inline V powThreeHalves(V x) {
  using M = typename Pack<V>::M;
  const M down = gt(x, V(0x1p600));
  const M up = lt(x, V(0x1p-600));
  const V xs = x * sel(down, V(0x1p-800), sel(up, V(0x1p800), V(1.0)));
  const V unscale = sel(down, V(0x1p600), sel(up, V(0x1p-600), V(1.0)));
  const V s = vsqrt(xs);
  V ss, sse, h, l;
  twoProd(s, s, ss, sse);
  const V d = (xs - ss) - sse;  // xs - s^2, exact
  twoProd(xs, s, h, l);
  const V r = (h + (l + xs * ((0.5 * d) / s))) * unscale * unscale;
  const V inf = V(__builtin_inf());
  // As pow: +0 at +-0, +inf at +-inf, NaN below zero.
  return sel(eq(x, V(0.0)), V(0.0), sel(eq(vabs(x), inf), inf, canonical(r)));
}

}  // namespace
}  // namespace detail
}  // namespace dmath
}  // namespace simulator
