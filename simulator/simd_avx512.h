/*
 * Gives kernels templated on a pack type the operators and named helpers they need to run on
 * AVX-512 registers. Values travel as D8, their raw 64-bit patterns as I8, and comparisons yield
 * M8 with one bit per lane. A branch becomes a merge: both results are computed and sel picks per
 * lane by the mask. Going between D8 and I8 reinterprets bits and converts no numbers.
 */
#pragma once
// A pack of eight doubles for det_math_kernels.h, through AVX-512F intrinsics. Include only in
// translation units compiled for AVX-512F (with -ffp-contract=off, so no FMA): each operation is
// the IEEE-754 one of the scalar form, lane by lane.

#include <immintrin.h>

#include <cstdint>

#include "simulator/det_math_kernels.h"

namespace simulator {
namespace dmath {
namespace detail {
namespace {

struct D8 {
  __m512d v;
  D8() = default;
  D8(__m512d a) : v(a) {}                 // NOLINT: implicit by design
  D8(double a) : v(_mm512_set1_pd(a)) {}  // NOLINT: constants broadcast
};
struct M8 {
  __mmask8 v;
};
struct I8 {
  __m512i v;
  I8() = default;
  I8(__m512i a) : v(a) {}                                         // NOLINT
  // The cast keeps all 64 bits, so a constant with its top bit set arrives unchanged.
  I8(u64 a) : v(_mm512_set1_epi64(static_cast<long long>(a))) {}  // NOLINT
};

template <>
struct Pack<D8> {
  using M = M8;
  using I = I8;
  static constexpr int width = 8;
};

inline D8 operator+(D8 a, D8 b) { return _mm512_add_pd(a.v, b.v); }
inline D8 operator-(D8 a, D8 b) { return _mm512_sub_pd(a.v, b.v); }
inline D8 operator*(D8 a, D8 b) { return _mm512_mul_pd(a.v, b.v); }
inline D8 operator/(D8 a, D8 b) { return _mm512_div_pd(a.v, b.v); }
inline I8 operator+(I8 a, I8 b) { return _mm512_add_epi64(a.v, b.v); }
inline I8 operator-(I8 a, I8 b) { return _mm512_sub_epi64(a.v, b.v); }
inline I8 operator&(I8 a, I8 b) { return _mm512_and_si512(a.v, b.v); }
inline I8 operator|(I8 a, I8 b) { return _mm512_or_si512(a.v, b.v); }
inline I8 operator^(I8 a, I8 b) { return _mm512_xor_si512(a.v, b.v); }

inline I8 bitsOf(D8 a) { return _mm512_castpd_si512(a.v); }
inline D8 fromBits(I8 a) { return _mm512_castsi512_pd(a.v); }
// The intrinsic takes its last operand where the mask bit is set, hence the swapped order: a set
// bit yields a, a clear one b.
inline D8 sel(M8 m, D8 a, D8 b) { return _mm512_mask_blend_pd(m.v, b.v, a.v); }
inline M8 lt(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LT_OQ)}; }
inline M8 le(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ)}; }
inline M8 gt(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_GT_OQ)}; }
inline M8 eq(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_EQ_OQ)}; }
// Unordered, unlike the comparisons above: a NaN lane gives true here and false there, as the
// scalar operators do.
inline M8 ne(D8 a, D8 b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_NEQ_UQ)}; }
inline M8 mand(M8 a, M8 b) { return {static_cast<__mmask8>(a.v & b.v)}; }
inline M8 mor(M8 a, M8 b) { return {static_cast<__mmask8>(a.v | b.v)}; }
inline M8 mxor(M8 a, M8 b) { return {static_cast<__mmask8>(a.v ^ b.v)}; }
// The operand is promoted to int before ~, so the cast drops the extra high bits.
inline M8 mnot(M8 a) { return {static_cast<__mmask8>(~a.v)}; }
inline bool anyOf(M8 a) { return a.v != 0; }
inline M8 nonZero(I8 a) { return {_mm512_test_epi64_mask(a.v, a.v)}; }
inline D8 vabs(D8 a) {
  // Clears the sign bit through the integer form, since the AND on doubles needs AVX-512DQ.
  return _mm512_castsi512_pd(
      _mm512_and_si512(_mm512_castpd_si512(a.v), _mm512_set1_epi64(0x7fffffffffffffffLL)));
}
inline D8 vsqrt(D8 a) { return _mm512_sqrt_pd(a.v); }
template <int N>
inline I8 shl(I8 a) {
  return _mm512_slli_epi64(a.v, N);
}
// Logical shift: zeros enter from the top, even when the sign bit is set.
template <int N>
inline I8 shr(I8 a) {
  return _mm512_srli_epi64(a.v, N);
}
inline void store(D8 a, double* p) { _mm512_storeu_pd(p, a.v); }
inline void storeI(I8 a, u64* p) { _mm512_storeu_si512(p, a.v); }
// The unnamed second argument only selects the overload by pack type.
inline D8 load(const double* p, D8) { return _mm512_loadu_pd(p); }
inline I8 loadI(const u64* p, I8) { return _mm512_loadu_si512(p); }

}  // namespace
}  // namespace detail
}  // namespace dmath
}  // namespace simulator
