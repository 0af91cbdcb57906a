#pragma once
// Transcendental functions of our own: the same bits on every IEEE-754 machine and compiler we
// build with, within 1 ulp of the exact result, and correct (finite where the function is) for
// every finite argument; NaN and infinities as IEEE-754 expects. The C library's functions differ
// in their last bits between versions and systems; these do not.
//
// Each function has a scalar form and vector forms (AVX2: 4 doubles, AVX-512: 8 doubles) that give
// identical bits for every argument. The array forms below run the form chosen at run time; code
// that wants the kernels inline (a vector loop of its own) includes det_math_kernels.h.

// Worst errors measured over 10^7 arguments each (tests/cpp/det_math_test.cpp), in the ranges the
// simulator meets and over all finite doubles: sin 0.87, cos 0.84, atan 0.76, atan2 0.81, exp 0.77,
// expm1 0.88, log 0.56, hypot 0.75, x^1.5 0.75 ulp. Angles of any size are reduced exactly
// (headings of a car that spins for days included); |x| up to 1.6e6 takes the fast reduction.

#include <cstddef>

#include "simulator/det_math_kernels.h"

namespace simulator {
namespace dmath {

// The scalar forms are inline in every file that calls them, with internal linkage as the
// kernels have: a model's inner loop pays no call, and no copy compiled for AVX can stand in
// for another file's.
namespace {
inline double sin(double x) { return detail::sin(x); }
inline double cos(double x) { return detail::cos(x); }
inline void sincos(double x, double& sin_out, double& cos_out) {
  detail::sincos(x, sin_out, cos_out);
}
inline double atan(double x) { return detail::atan(x); }
inline double atan2(double y, double x) { return detail::atan2(y, x); }
inline double exp(double x) { return detail::exp(x); }
inline double expm1(double x) { return detail::expm1(x); }
inline double log(double x) { return detail::log(x); }
inline double hypot(double x, double y) { return detail::hypot(x, y); }
/// x^(3/2), as pow(x, 1.5): +0 at +-0, +inf at +-inf, NaN below zero.
inline double powThreeHalves(double x) { return detail::powThreeHalves(x); }
}  // namespace

enum class SimdForm { scalar, avx2, avx512 };

/// "scalar", "avx2" or "avx512".
const char* simdFormName(SimdForm form);
/// Doubles per vector: 1, 4 or 8.
int simdWidth(SimdForm form);
/// Whether this build has the form and this CPU can run it.
bool simdFormAvailable(SimdForm form);
/// The form asked for by `request` (the value of VELORA_SIMD: scalar, avx2 or avx512), or the
/// widest available one when `request` is null or empty.
/// @throws std::runtime_error (one line) for an unknown name or a form this CPU or build lacks.
SimdForm chooseSimdForm(const char* request);
/// The process's form: chooseSimdForm(getenv("VELORA_SIMD")), decided at the first call.
SimdForm simdForm();

/// out[i] = f(in[i]) for i < n over whole arrays, in one form. Every form gives the same bits.
struct ArrayKernels {
  using Unary = void (*)(const double* x, double* out, std::size_t n);
  using Binary = void (*)(const double* a, const double* b, double* out, std::size_t n);
  SimdForm form;
  Unary sin, cos;
  void (*sincos)(const double* x, double* sin_out, double* cos_out, std::size_t n);
  Unary atan;
  Binary atan2;  ///< a = y, b = x.
  Unary exp, expm1, log;
  Binary hypot;
  Unary powThreeHalves;
};

/// The array kernels of `form`. @throws std::runtime_error when the form is not available.
const ArrayKernels& arrayKernels(SimdForm form);
/// The array kernels of simdForm().
const ArrayKernels& arrayKernels();

}  // namespace dmath
}  // namespace simulator
