// The scalar form of the deterministic math, the reduction of large angles, and the choice of
// the form at run time.
#include "simulator/det_math.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "simulator/det_math_arrays.h"
#include "simulator/det_math_kernels.h"

namespace simulator {
namespace dmath {
namespace detail {

namespace {

// The bits of 2/pi after the binary point, 64 a word (tools/det_math_coefficients.py): enough
// for the largest double (exponent 1023, 53 bits, 192 bits kept after the quadrant).
constexpr std::uint64_t kTwoOverPiBits[20] = {
    0xa2f9836e4e441529u, 0xfc2757d1f534ddc0u, 0xdb6295993c439041u, 0xfe5163abdebbc561u,
    0xb7246e3a424dd2e0u, 0x06492eea09d1921cu, 0xfe1deb1cb129a73eu, 0xe88235f52ebb4484u,
    0xe99c7026b45f7e41u, 0x3991d639835339f4u, 0x9c845f8bbdf9283bu, 0x1ff897ffde05980fu,
    0xef2f118b5a0a6d1fu, 0x6d367ecf27cb09b7u, 0x4f463f669e5fea2du, 0x7527bac7ebe5f17bu,
    0x3d0739f78a5292eau, 0x6bfb5fb11f8d5d08u, 0x56033046fc7b6babu, 0xf0cfbc209af4361du};

/// 64 bits of 2/pi from bit i on (bit i weighs 2^-i; bits at i <= 0 are zero).
std::uint64_t twoOverPiBits(int i) {
  const int p = i - 1;  // position in the table's bit stream
  if (p <= -64) return 0;
  if (p < 0) return kTwoOverPiBits[0] >> -p;
  const int word = p / 64;
  const int offset = p % 64;
  if (offset == 0) return kTwoOverPiBits[word];
  return (kTwoOverPiBits[word] << offset) | (kTwoOverPiBits[word + 1] >> (64 - offset));
}

/// 2^n for n in [-1022, 1023], from its bits.
double twoTo(int n) { return fromBits(static_cast<u64>(n + 1023) << 52); }

}  // namespace

int reduceLargeHalfPi(double x, double& hi, double& lo) {
  if (!(vabs(x) <= 1.7976931348623157e308)) {
    hi = lo = x - x;  // NaN for NaN and the infinities
    return 0;
  }
  const u64 bits = bitsOf(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased < 1023 - 1) {  // |x| < 0.5: no reduction
    hi = x;
    lo = 0.0;
    return 0;
  }
  // |x| = m 2^e with an integer m of 53 bits. Bits of 2/pi above 2^-(e-1) give multiples of 4
  // (whole turns) and drop out; 192 bits from there on leave 2 bits of quadrant and 190 of
  // fraction, the truncation's error below 2^-135 of a quarter turn.
  const u64 m = (bits & 0x000fffffffffffffu) | 0x0010000000000000u;
  const int e = biased - 1075;
  const u64 w0 = twoOverPiBits(e - 1);
  const u64 w1 = twoOverPiBits(e - 1 + 64);
  const u64 w2 = twoOverPiBits(e - 1 + 128);
  __extension__ typedef unsigned __int128 u128;
  const u128 p2 = static_cast<u128>(m) * w2;
  const u128 p1 = static_cast<u128>(m) * w1;
  const u128 mid = (p2 >> 64) + static_cast<u64>(p1);
  u64 r0 = static_cast<u64>(p2);
  u64 r1 = static_cast<u64>(mid);
  u64 r2 = static_cast<u64>(mid >> 64) + static_cast<u64>(p1 >> 64) + m * w0;
  int q = static_cast<int>(r2 >> 62);
  // The fraction of a quarter turn, as a 192-bit number (value 2^-192 per unit).
  r2 = (r2 << 2) | (r1 >> 62);
  r1 = (r1 << 2) | (r0 >> 62);
  r0 <<= 2;
  bool negative = false;
  if (r2 >> 63) {  // above half: round the quadrant up, the fraction becomes negative
    q += 1;
    negative = true;
    r0 = ~r0;
    r1 = ~r1;
    r2 = ~r2;
    if (++r0 == 0 && ++r1 == 0) ++r2;
  }
  // Normalise: the fraction is above 2^-70 for every double (its nearest approach to a
  // multiple of pi/2), so two words always hold its leading 128 bits.
  int shift = 0;
  while (r2 == 0) {
    r2 = r1;
    r1 = r0;
    r0 = 0;
    shift += 64;
  }
  const int lead = __builtin_clzll(r2);
  if (lead > 0) {
    r2 = (r2 << lead) | (r1 >> (64 - lead));
    r1 = (r1 << lead) | (r0 >> (64 - lead));
  }
  shift += lead;
  const double scale = twoTo(-64 - shift);
  const double fh = static_cast<double>(r2 & ~u64{0x7ff}) * scale;
  const double fl =
      (static_cast<double>(r2 & 0x7ff) + static_cast<double>(r1 >> 11) * 0x1p-53) * scale;
  // r = f pi/2 as a pair.
  double p, pe;
  twoProd(fh, kPio2Hi, p, pe);
  const double tail = pe + (fh * kPio2Lo + fl * kPio2Hi);
  double h, l;
  twoSum(p, tail, h, l);
  if (negative) {
    h = -h;
    l = -l;
  }
  if (x < 0) {
    h = -h;
    l = -l;
    q = -q;
  }
  hi = h;
  lo = l;
  return q & 3;
}

}  // namespace detail

const char* simdFormName(SimdForm form) {
  switch (form) {
    case SimdForm::avx2:
      return "avx2";
    case SimdForm::avx512:
      return "avx512";
    case SimdForm::scalar:
      break;
  }
  return "scalar";
}

int simdWidth(SimdForm form) {
  switch (form) {
    case SimdForm::avx2:
      return 4;
    case SimdForm::avx512:
      return 8;
    case SimdForm::scalar:
      break;
  }
  return 1;
}

namespace {

// Whether the CPU (and the operating system, which must save the wide registers) runs the form.
bool cpuRuns(SimdForm form) {
#if defined(__x86_64__) || defined(__i386__)
  switch (form) {
    case SimdForm::avx2:
      return __builtin_cpu_supports("avx2");
    case SimdForm::avx512:
      return __builtin_cpu_supports("avx512f");
    case SimdForm::scalar:
      break;
  }
  return true;
#else
  return form == SimdForm::scalar;
#endif
}

bool built(SimdForm form) {
  switch (form) {
    case SimdForm::avx2:
#if defined(VELORA_DMATH_AVX2)
      return true;
#else
      return false;
#endif
    case SimdForm::avx512:
#if defined(VELORA_DMATH_AVX512)
      return true;
#else
      return false;
#endif
    case SimdForm::scalar:
      break;
  }
  return true;
}

constexpr SimdForm kForms[] = {SimdForm::scalar, SimdForm::avx2, SimdForm::avx512};

std::string availableForms() {
  std::string names;
  for (SimdForm form : kForms) {
    if (!simdFormAvailable(form)) continue;
    if (!names.empty()) names += ", ";
    names += simdFormName(form);
  }
  return names;
}

}  // namespace

bool simdFormAvailable(SimdForm form) { return built(form) && cpuRuns(form); }

SimdForm chooseSimdForm(const char* request) {
  if (request == nullptr || *request == '\0') {
    SimdForm widest = SimdForm::scalar;
    for (SimdForm form : kForms) {
      if (simdFormAvailable(form)) widest = form;
    }
    return widest;
  }
  const std::string name(request);
  for (SimdForm form : kForms) {
    if (name != simdFormName(form)) continue;
    if (!simdFormAvailable(form)) {
      throw std::runtime_error("VELORA_SIMD=" + name + ": " +
                               (built(form) ? "this CPU cannot run it" : "this build lacks it") +
                               " (available: " + availableForms() + ")");
    }
    return form;
  }
  throw std::runtime_error("VELORA_SIMD: expected scalar, avx2 or avx512, got '" + name + "'");
}

SimdForm simdForm() {
  static const SimdForm form = chooseSimdForm(std::getenv("VELORA_SIMD"));
  return form;
}

const ArrayKernels& arrayKernels(SimdForm form) {
  if (!simdFormAvailable(form)) {
    throw std::runtime_error(std::string("SIMD form ") + simdFormName(form) +
                             ": not available here (available: " + availableForms() + ")");
  }
  switch (form) {
    case SimdForm::avx2:
      return *detail::avx2ArrayKernels();
    case SimdForm::avx512:
      return *detail::avx512ArrayKernels();
    case SimdForm::scalar:
      break;
  }
  static const ArrayKernels scalar = detail::makeArrayKernels<double>(SimdForm::scalar);
  return scalar;
}

const ArrayKernels& arrayKernels() { return arrayKernels(simdForm()); }

}  // namespace dmath
}  // namespace simulator
