#pragma once
// The array kernels of one form, from det_math_kernels.h and that form's pack type. Included by
// the translation unit of each form only.

#include <cstddef>

#include "simulator/det_math.h"
#include "simulator/det_math_kernels.h"

namespace simulator {
namespace dmath {
namespace detail {

const ArrayKernels* avx2ArrayKernels();    ///< null when the build has no AVX2 form
const ArrayKernels* avx512ArrayKernels();  ///< null when the build has no AVX-512 form

namespace {

// A partial last vector is padded with zeros, computed whole, and only its used lanes kept.
template <class V, V (*F)(V)>
void unaryArray(const double* x, double* out, std::size_t n) {
  constexpr std::size_t w = Pack<V>::width;
  std::size_t i = 0;
  for (; i + w <= n; i += w) store(F(load(x + i, V(0.0))), out + i);
  if (i < n) {
    double a[w] = {}, r[w];
    for (std::size_t j = 0; i + j < n; ++j) a[j] = x[i + j];
    store(F(load(a, V(0.0))), r);
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = r[j];
  }
}

template <class V, V (*F)(V, V)>
void binaryArray(const double* x, const double* y, double* out, std::size_t n) {
  constexpr std::size_t w = Pack<V>::width;
  std::size_t i = 0;
  for (; i + w <= n; i += w) store(F(load(x + i, V(0.0)), load(y + i, V(0.0))), out + i);
  if (i < n) {
    double a[w] = {}, b[w] = {}, r[w];
    for (std::size_t j = 0; i + j < n; ++j) {
      a[j] = x[i + j];
      b[j] = y[i + j];
    }
    store(F(load(a, V(0.0)), load(b, V(0.0))), r);
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = r[j];
  }
}

template <class V>
void sincosArray(const double* x, double* s, double* c, std::size_t n) {
  constexpr std::size_t w = Pack<V>::width;
  std::size_t i = 0;
  V vs, vc;
  for (; i + w <= n; i += w) {
    sincos(load(x + i, V(0.0)), vs, vc);
    store(vs, s + i);
    store(vc, c + i);
  }
  if (i < n) {
    double a[w] = {}, rs[w], rc[w];
    for (std::size_t j = 0; i + j < n; ++j) a[j] = x[i + j];
    sincos(load(a, V(0.0)), vs, vc);
    store(vs, rs);
    store(vc, rc);
    for (std::size_t j = 0; i + j < n; ++j) {
      s[i + j] = rs[j];
      c[i + j] = rc[j];
    }
  }
}

template <class V>
ArrayKernels makeArrayKernels(SimdForm form) {
  ArrayKernels k;
  k.form = form;
  k.sin = &unaryArray<V, sin<V>>;
  k.cos = &unaryArray<V, cos<V>>;
  k.sincos = &sincosArray<V>;
  k.atan = &unaryArray<V, atan<V>>;
  k.atan2 = &binaryArray<V, atan2<V>>;
  k.exp = &unaryArray<V, exp<V>>;
  k.expm1 = &unaryArray<V, expm1<V>>;
  k.log = &unaryArray<V, log<V>>;
  k.hypot = &binaryArray<V, hypot<V>>;
  k.powThreeHalves = &unaryArray<V, powThreeHalves<V>>;
  return k;
}

}  // namespace
}  // namespace detail
}  // namespace dmath
}  // namespace simulator
