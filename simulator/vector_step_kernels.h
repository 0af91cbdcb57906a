#pragma once
// The models' evaluations and the RK4 sub-steps over a pack of cars, V a pack type of
// det_math_kernels.h. Each line repeats the scalar code's expression with its order of
// operations (bicycle_model.cpp, four_wheel_model.cpp, model_base.h, integrator.cpp), so each
// lane gives the scalar bits; a change there must be made here too (the batch test compares).
// Include only in a file compiled for V's ISA, after its pack header. Internal linkage
// throughout, as the math kernels.

#include "simulator/det_math_kernels.h"
#include "simulator/vector_step.h"

namespace simulator {
namespace vstep {
namespace detail {
namespace {

namespace dm = dmath::detail;

template <class V>
struct PackParam {
  V Cm1, Cm2, neg_Cr0, Cr1, Cr2, Br, Cr, Dr, Bf, Cf, Df, m, neg_m, Iz, lf, lr, car_w, vx_eps;
};

template <class V>
struct PackState {
  V X, Y, phi, vx, vy, r, s;
};

template <class V>
struct PackInput {
  V D, Delta, l_f, r_f, l_r, r_r;
  V sin_delta, cos_delta;  ///< Steering(u): constant over the sample.
};

// The math calls of the models. Where every lane lies in the range of one of the scalar forms'
// shortcuts (det_math_kernels.h: sin below 0.78, atan and atanPair below 0.4375, hypot and
// atan2 of ordinary arguments), the pack runs that shortcut's operations, which give the scalar
// form's bits, the same as the full pack form's; otherwise the full pack form.

/// Whether m holds in every lane.
template <class M>
inline bool allOf(M m) {
  return !dm::anyOf(dm::mnot(m));
}

template <class V>
inline V sinOf(V x) {
  const V ax = dm::vabs(x);
  if (allOf(dm::mand(dm::lt(ax, V(0.78)), dm::le(V(0x1p-26), ax)))) {
    const V z = x * x;
    return x + (x * z) * dm::horner(z, dm::kSin);
  }
  return dm::sin(x);
}

template <class V>
inline V atanOf(V x) {
  const V a = dm::vabs(x);
  if (allOf(dm::lt(a, V(0.4375)))) {
    const V z = a * a;
    return dm::xorSign(V(a + (a * z) * dm::horner(z, dm::kAtan)), x);
  }
  return dm::atan(x);
}

template <class V>
inline V hypotOf(V x, V y) {
  const V ax = dm::vabs(x);
  const V ay = dm::vabs(y);
  const V big = dm::sel(dm::gt(ax, ay), ax, ay);
  if (!allOf(dm::mand(dm::le(V(0x1p-500), big), dm::le(big, V(0x1p500))))) return dm::hypot(x, y);
  V a, ae, b, be, sh, se, h, l;
  dm::twoProd(ax, ax, a, ae);
  dm::twoProd(ay, ay, b, be);
  dm::twoSum(a, b, sh, se);
  dm::twoSum(sh, V(se + (ae + be)), h, l);
  const V r = dm::vsqrt(h);
  V rr, rre;
  dm::twoProd(r, r, rr, rre);
  const V d = ((h - rr) - rre) + l;
  return r + (0.5 * d) / r;
}

template <class V>
inline V atan2Of(V y, V x) {
  using I = typename dm::Pack<V>::I;
  const V ay = dm::vabs(y);
  const V ax = dm::vabs(x);
  const auto swap = dm::gt(ay, ax);
  const V n = dm::sel(swap, ax, ay);
  const V d = dm::sel(swap, ay, ax);
  const auto ordinary =
      dm::mand(dm::mand(dm::le(V(0x1p-900), d), dm::le(d, V(0x1p960))), dm::le(V(0x1p-960), n));
  if (!allOf(ordinary)) return dm::atan2(y, x);
  const V qh = n / d;
  V p, pe;
  dm::twoProd(qh, d, p, pe);
  const V ql = ((n - p) - pe) / d;
  V hi, lo;
  if (allOf(dm::lt(qh, V(0.4375)))) {
    // atanPair's scalar form below 0.4375 (t = qh / 1: no division, no base).
    const V z = qh * qh;
    const V poly = (qh * z) * dm::horner(z, dm::kAtan);
    const V tl = ql + 0.0;
    hi = qh;
    lo = 0.0 + (0.0 + (tl + poly));
  } else {
    dm::atanPair(qh, ql, hi, lo);
  }
  const auto xneg = dm::nonZero(dm::bitsOf(x) & I(dm::kSignBit));
  const auto minus = dm::mxor(swap, xneg);
  hi = dm::negateWhere(minus, hi);
  lo = dm::negateWhere(minus, lo);
  const V base_hi = dm::sel(swap, V(dm::kPio2Hi), dm::sel(xneg, V(dm::kPiHi), V(0.0)));
  const V base_lo = dm::sel(swap, V(dm::kPio2Lo), dm::sel(xneg, V(dm::kPiLo), V(0.0)));
  V h, e;
  dm::twoSum(base_hi, hi, h, e);
  return dm::canonical(dm::xorSign(V(h + (e + (base_lo + lo))), y));
}

/// ModelBase::evalTerms.
template <class V>
struct Terms {
  V sin_phi, cos_phi, law_f, law_r, speed;
};

template <class V>
inline Terms<V> evalTerms(const PackParam<V>& p, const PackState<V>& x, const PackInput<V>& u) {
  Terms<V> t;
  const V alpha_f = atan2Of(V(x.vy + p.lf * x.r), V(x.vx + p.vx_eps)) - u.Delta;
  const V alpha_r = atan2Of(V(x.vy - p.lr * x.r), V(x.vx + p.vx_eps));
  dm::sincos(x.phi, t.sin_phi, t.cos_phi);
  const V atan_f = atanOf(V(p.Bf * alpha_f));
  const V atan_r = atanOf(V(p.Br * alpha_r));
  t.speed = hypotOf(x.vx, x.vy);
  t.law_f = sinOf(V(p.Cf * atan_f));
  t.law_r = sinOf(V(p.Cr * atan_r));
  return t;
}

template <class V>
inline V normalLoad(const PackParam<V>& p, const PackState<V>& x) {
  return 9.8 * p.m + p.Cr1 * (x.vx * x.vx);
}
template <class V>
inline V forceFriction(const PackParam<V>& p, const PackState<V>& x) {
  return p.neg_Cr0 - p.Cr2 * (x.vx * x.vx);
}

/// getF's derivative, as a pack per row.
template <class V>
struct PackDeriv {
  V f[7];
};

template <class V>
inline void kinematicRows(const PackState<V>& x, const Terms<V>& t, PackDeriv<V>& d) {
  d.f[0] = x.vx * t.cos_phi - x.vy * t.sin_phi;
  d.f[1] = x.vx * t.sin_phi + x.vy * t.cos_phi;
  d.f[2] = x.r;
  d.f[6] = t.speed;
}

/// BicycleModel::getF.
template <class V>
inline void bicycleF(const PackParam<V>& p, const PackState<V>& x, const PackInput<V>& u,
                     PackDeriv<V>& d) {
  const Terms<V> t = evalTerms(p, x, u);
  const V Fz = normalLoad(p, x);
  const V Ffy = Fz * p.lr / (p.lf + p.lr) * p.Df * t.law_f;
  const V Fry = Fz * p.lf / (p.lf + p.lr) * p.Dr * t.law_r;
  const V Frx = p.Cm1 * u.D - p.Cm2 * u.D * x.vx;
  const V Ffric = forceFriction(p, x);
  const V m = p.m;
  kinematicRows(x, t, d);
  d.f[3] = (Frx + Ffric - Ffy * u.sin_delta + m * x.vy * x.r) / m;
  d.f[4] = (Fry + Ffy * u.cos_delta - m * x.vx * x.r) / m;
  d.f[5] = (Ffy * p.lf * u.cos_delta - Fry * p.lr) / p.Iz;
}

/// FourWheelModel::getF.
template <class V>
inline void fourWheelF(const PackParam<V>& p, const PackState<V>& x, const PackInput<V>& u,
                       PackDeriv<V>& d) {
  const Terms<V> t = evalTerms(p, x, u);
  const V s = u.sin_delta;
  const V c = u.cos_delta;
  const V Fz = normalLoad(p, x);
  const V Fy_LF = Fz * 0.5 * p.lr / (p.lr + p.lf) * p.Df * t.law_f;
  const V Fy_RF = Fy_LF;
  const V Fy_LR = Fz * 0.5 * p.lf / (p.lf + p.lr) * p.Dr * t.law_r;
  const V Fy_RR = Fy_LR;
  const V Fx_LF = u.l_f;
  const V Fx_RF = u.r_f;
  const V Fx_LR = u.l_r;
  const V Fx_RR = u.r_r;
  const V Ffric = forceFriction(p, x);
  const V LFx = c * Fx_LF - s * Fy_LF;
  const V LFy = s * Fx_LF + c * Fy_LF;
  const V RFx = c * Fx_RF - s * Fy_RF;
  const V RFy = s * Fx_RF + c * Fy_RF;
  const V m = p.m;
  kinematicRows(x, t, d);
  d.f[3] = (m * x.vy * x.r + LFx + RFx + Fx_LR + Fx_RR + Ffric) / m;
  d.f[4] = (p.neg_m * x.vx * x.r + LFy + RFy + Fy_LR + Fy_RR) / m;
  d.f[5] =
      ((LFy + RFy) * p.lf - (Fy_LR + Fy_RR) * p.lr + (RFx - LFx + Fx_RR - Fx_LR) * 0.5 * p.car_w) /
      p.Iz;
}

/// integrator.cpp's stageState: base + c * k.
template <class V>
inline PackState<V> stageState(const PackState<V>& b, V c, const PackDeriv<V>& k) {
  PackState<V> s;
  s.X = b.X + c * k.f[0];
  s.Y = b.Y + c * k.f[1];
  s.phi = b.phi + c * k.f[2];
  s.vx = b.vx + c * k.f[3];
  s.vy = b.vy + c * k.f[4];
  s.r = b.r + c * k.f[5];
  s.s = b.s + c * k.f[6];
  return s;
}

/// Integrator::RK4 with the model `F`.
template <class V,
          void (*F)(const PackParam<V>&, const PackState<V>&, const PackInput<V>&, PackDeriv<V>&)>
inline PackState<V> rk4(const PackParam<V>& p, const PackState<V>& x0, const PackInput<V>& u,
                        double h) {
  const V half = V(h / 2.0);
  PackDeriv<V> k1, k2, k3, k4, sum;
  F(p, x0, u, k1);
  F(p, stageState(x0, half, k1), u, k2);
  F(p, stageState(x0, half, k2), u, k3);
  F(p, stageState(x0, V(h), k3), u, k4);
  for (int i = 0; i < 7; ++i) {
    sum.f[i] = k1.f[i] / V(6.0) + k2.f[i] / V(3.0) + k3.f[i] / V(3.0) + k4.f[i] / V(6.0);
  }
  return stageState(x0, V(h), sum);
}

template <class V,
          void (*F)(const PackParam<V>&, const PackState<V>&, const PackInput<V>&, PackDeriv<V>&)>
inline void integrate(const PackParam<V>& p, PackState<V>& x, const PackInput<V>& u, std::int32_t n,
                      double h) {
  for (std::int32_t i = 0; i < n; ++i) x = rk4<V, F>(p, x, u, h);
}

/// Lane i of the pack from field(lane i); lanes past `count` repeat lane 0 (their results are
/// dropped, and a real car's values keep them as cheap as the others).
template <class V, class Get>
inline V gather(const Lane* lanes, int count, Get field) {
  constexpr int w = dm::Pack<V>::width;
  double a[w];
  for (int i = 0; i < w; ++i) a[i] = field(lanes[i < count ? i : 0]);
  return dm::load(a, V(0.0));
}

template <class V>
void stepGroup(VectorModel kind, std::int32_t n, double h, const Lane* lanes, int count,
               Lane::StateRow* out) {
  constexpr int w = dm::Pack<V>::width;
  PackParam<V> p;
  p.Cm1 = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cm1; });
  p.Cm2 = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cm2; });
  p.neg_Cr0 = gather<V>(lanes, count, [](const Lane& l) { return -l.p.Cr0; });
  p.Cr1 = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cr1; });
  p.Cr2 = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cr2; });
  p.Br = gather<V>(lanes, count, [](const Lane& l) { return l.p.Br; });
  p.Cr = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cr; });
  p.Dr = gather<V>(lanes, count, [](const Lane& l) { return l.p.Dr; });
  p.Bf = gather<V>(lanes, count, [](const Lane& l) { return l.p.Bf; });
  p.Cf = gather<V>(lanes, count, [](const Lane& l) { return l.p.Cf; });
  p.Df = gather<V>(lanes, count, [](const Lane& l) { return l.p.Df; });
  p.m = gather<V>(lanes, count, [](const Lane& l) { return l.p.m; });
  p.neg_m = gather<V>(lanes, count, [](const Lane& l) { return -l.p.m; });
  p.Iz = gather<V>(lanes, count, [](const Lane& l) { return l.p.Iz; });
  p.lf = gather<V>(lanes, count, [](const Lane& l) { return l.p.lf; });
  p.lr = gather<V>(lanes, count, [](const Lane& l) { return l.p.lr; });
  p.car_w = gather<V>(lanes, count, [](const Lane& l) { return l.p.car_w; });
  p.vx_eps = gather<V>(lanes, count, [](const Lane& l) { return l.p.vx_eps; });

  PackState<V> x;
  x.X = gather<V>(lanes, count, [](const Lane& l) { return l.x.X; });
  x.Y = gather<V>(lanes, count, [](const Lane& l) { return l.x.Y; });
  x.phi = gather<V>(lanes, count, [](const Lane& l) { return l.x.phi; });
  x.vx = gather<V>(lanes, count, [](const Lane& l) { return l.x.vx; });
  x.vy = gather<V>(lanes, count, [](const Lane& l) { return l.x.vy; });
  x.r = gather<V>(lanes, count, [](const Lane& l) { return l.x.r; });
  x.s = gather<V>(lanes, count, [](const Lane& l) { return l.x.s; });

  PackInput<V> u;
  u.D = gather<V>(lanes, count, [](const Lane& l) { return l.u.D; });
  u.Delta = gather<V>(lanes, count, [](const Lane& l) { return l.u.Delta; });
  u.l_f = gather<V>(lanes, count, [](const Lane& l) { return l.u.l_f; });
  u.r_f = gather<V>(lanes, count, [](const Lane& l) { return l.u.r_f; });
  u.l_r = gather<V>(lanes, count, [](const Lane& l) { return l.u.l_r; });
  u.r_r = gather<V>(lanes, count, [](const Lane& l) { return l.u.r_r; });
  dm::sincos(u.Delta, u.sin_delta, u.cos_delta);

  if (kind == VectorModel::four_wheel) {
    integrate<V, fourWheelF<V>>(p, x, u, n, h);
  } else {
    integrate<V, bicycleF<V>>(p, x, u, n, h);
  }

  double X[w], Y[w], phi[w], vx[w], vy[w], r[w], s[w];
  dm::store(x.X, X);
  dm::store(x.Y, Y);
  dm::store(x.phi, phi);
  dm::store(x.vx, vx);
  dm::store(x.vy, vy);
  dm::store(x.r, r);
  dm::store(x.s, s);
  for (int i = 0; i < count; ++i) out[i] = {X[i], Y[i], phi[i], vx[i], vy[i], r[i], s[i]};
}

}  // namespace
}  // namespace detail
}  // namespace vstep
}  // namespace simulator
