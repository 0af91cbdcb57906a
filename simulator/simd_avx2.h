/*
 * Supplies number, integer and mask packs whose operators work on four lanes at once. Comparisons
 * yield masks, `sel` uses them to choose between two results lane by lane, and `bitsOf` and
 * `fromBits` reinterpret the same 256 bits without converting values. The unnamed namespace gives
 * each translation unit its own copy, so the linker cannot merge these functions with code built
 * for another instruction set.
 */
#pragma once
// A pack of four doubles for det_math_kernels.h, through AVX2 intrinsics. Include only in
// translation units compiled for AVX2 (-mavx2, no FMA): each operation is the IEEE-754 one of
// the scalar form, lane by lane.

#include <immintrin.h>

#include <cstdint>

#include "simulator/det_math_kernels.h"

namespace simulator {
namespace dmath {
namespace detail {
namespace {

// The default constructor leaves the lanes uninitialised.
struct D4 {
  __m256d v;
  D4() = default;
  D4(__m256d a) : v(a) {}                 // NOLINT: implicit by design
  D4(double a) : v(_mm256_set1_pd(a)) {}  // NOLINT: constants broadcast
};
// Each lane is all ones for true or all zeros for false.
struct M4 {
  __m256d v;
};
struct I4 {
  __m256i v;
  I4() = default;
  I4(__m256i a) : v(a) {}                                          // NOLINT
  I4(u64 a) : v(_mm256_set1_epi64x(static_cast<long long>(a))) {}  // NOLINT
};

template <>
struct Pack<D4> {
  using M = M4;
  using I = I4;
  static constexpr int width = 4;
};

inline D4 operator+(D4 a, D4 b) { return _mm256_add_pd(a.v, b.v); }
inline D4 operator-(D4 a, D4 b) { return _mm256_sub_pd(a.v, b.v); }
inline D4 operator*(D4 a, D4 b) { return _mm256_mul_pd(a.v, b.v); }
inline D4 operator/(D4 a, D4 b) { return _mm256_div_pd(a.v, b.v); }
// Integer sums and differences wrap modulo 2^64 in each lane, like unsigned scalar arithmetic.
inline I4 operator+(I4 a, I4 b) { return _mm256_add_epi64(a.v, b.v); }
inline I4 operator-(I4 a, I4 b) { return _mm256_sub_epi64(a.v, b.v); }
inline I4 operator&(I4 a, I4 b) { return _mm256_and_si256(a.v, b.v); }
inline I4 operator|(I4 a, I4 b) { return _mm256_or_si256(a.v, b.v); }
inline I4 operator^(I4 a, I4 b) { return _mm256_xor_si256(a.v, b.v); }

inline I4 bitsOf(D4 a) { return _mm256_castpd_si256(a.v); }
inline D4 fromBits(I4 a) { return _mm256_castsi256_pd(a.v); }
// The blend takes its second operand where the mask is set, hence b before a: the result is a
// where m is true.
inline D4 sel(M4 m, D4 a, D4 b) { return _mm256_blendv_pd(b.v, a.v, m.v); }
// Ordered comparisons are false when either side is NaN, as in scalar code.
inline M4 lt(D4 a, D4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
inline M4 le(D4 a, D4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }
inline M4 gt(D4 a, D4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
inline M4 eq(D4 a, D4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
// The unordered form is true for NaN, so ne(x, x) marks the NaN lanes.
inline M4 ne(D4 a, D4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_NEQ_UQ)}; }
inline M4 mand(M4 a, M4 b) { return {_mm256_and_pd(a.v, b.v)}; }
inline M4 mor(M4 a, M4 b) { return {_mm256_or_pd(a.v, b.v)}; }
inline M4 mxor(M4 a, M4 b) { return {_mm256_xor_pd(a.v, b.v)}; }
inline M4 mnot(M4 a) { return {_mm256_xor_pd(a.v, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)))}; }
inline bool anyOf(M4 a) { return _mm256_movemask_pd(a.v) != 0; }
// AVX2 has an integer equality test but no inequality, so the lanes are compared with zero and the
// mask is inverted.
inline M4 nonZero(I4 a) {
  return mnot(M4{_mm256_castsi256_pd(_mm256_cmpeq_epi64(a.v, _mm256_setzero_si256()))});
}
// -0.0 has only the sign bit set, and andnot clears that bit in each lane.
inline D4 vabs(D4 a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a.v); }
inline D4 vsqrt(D4 a) { return _mm256_sqrt_pd(a.v); }
template <int N>
inline I4 shl(I4 a) {
  return _mm256_slli_epi64(a.v, N);
}
// The shift is logical: zeros enter from the top even when the highest bit is set.
template <int N>
inline I4 shr(I4 a) {
  return _mm256_srli_epi64(a.v, N);
}
// Loads and stores use the unaligned forms, so p needs no 32-byte alignment.
inline void store(D4 a, double* p) { _mm256_storeu_pd(p, a.v); }
inline void storeI(I4 a, u64* p) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a.v); }
// The unnamed second argument only selects the pack type by overload; its value is not read.
inline D4 load(const double* p, D4) { return _mm256_loadu_pd(p); }
inline I4 loadI(const u64* p, I4) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace
}  // namespace detail
}  // namespace dmath
}  // namespace simulator
