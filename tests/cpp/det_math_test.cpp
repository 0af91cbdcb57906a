// The deterministic math layer: accuracy against a higher-precision reference over the argument
// ranges the simulator meets, IEEE special values, the same bits from every vector form as from
// the scalar one, and the choice of the form.
//
// Reference: the C library's long double functions (x87 extended, 64-bit significand). They are
// within a few units of their own last place, i.e. about 2^-62 relative: an error measured against
// them is off by at most ~0.002 ulp of a double, so "below 1 ulp" is decided with a wide margin.
// Being within 1 ulp of the exact value puts a result within 1 ulp of the correctly rounded one.

#include "simulator/det_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

namespace dm = simulator::dmath;
using velora_test::bits;
using velora_test::hex;
using velora_test::kInf;
using velora_test::kNaN;

constexpr std::uint64_t kArguments = 10'000'000;
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();

enum class Fn { sin, cos, atan, atan2, exp, expm1, log, hypot, powThreeHalves };

struct FnInfo {
  Fn fn;
  const char* name;
  bool binary;
};

const FnInfo kFunctions[] = {
    {Fn::sin, "sin", false},    {Fn::cos, "cos", false},    {Fn::atan, "atan", false},
    {Fn::atan2, "atan2", true}, {Fn::exp, "exp", false},    {Fn::expm1, "expm1", false},
    {Fn::log, "log", false},    {Fn::hypot, "hypot", true}, {Fn::powThreeHalves, "pow32", false},
};

std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

/// Draws of one argument: uniform, log-uniform, any finite double.
class Draw {
 public:
  explicit Draw(std::uint64_t key) : state_(mix(key)) {}
  std::uint64_t next() { return state_ = mix(state_); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  /// Random significand and a binary exponent in [lo, hi], random sign if `signed_`.
  double logUniform(int lo, int hi, bool signed_) {
    const std::uint64_t r = next();
    const int e = lo + static_cast<int>((r >> 12) % static_cast<std::uint64_t>(hi - lo + 1));
    const std::uint64_t b =
        (static_cast<std::uint64_t>(e + 1023) << 52) | (next() & 0x000fffffffffffffu);
    double v;
    std::memcpy(&v, &b, sizeof v);
    return signed_ && (r & 1) ? -v : v;
  }
  /// Any finite double (subnormals included), random sign if `signed_`.
  double anyFinite(bool signed_) {
    for (;;) {
      std::uint64_t b = next();
      if (!signed_) b &= 0x7fffffffffffffffu;
      double v;
      std::memcpy(&v, &b, sizeof v);
      if (std::isfinite(v)) return v;
    }
  }

 private:
  std::uint64_t state_;
};

/// Argument i of a function: a quarter each from four ranges. The first ranges are those the
/// simulator meets (comments); the last ones cover every finite argument.
void argument(Fn fn, std::uint64_t i, double& a, double& b) {
  Draw d(i * 16 + static_cast<std::uint64_t>(fn));
  const int part = static_cast<int>(i % 4);
  b = 0.0;
  switch (fn) {
    case Fn::sin:
    case Fn::cos:
      // Bearings, steering and headings of the first turns; headings of a car spinning for
      // hours (10 rad/s for a day is under 1e6 rad); any magnitude below that; any double.
      if (part == 0) a = d.uniform(-8.0, 8.0);
      if (part == 1) a = d.uniform(-1e6, 1e6);
      if (part == 2) a = d.logUniform(-40, 20, true);
      if (part == 3) a = d.anyFinite(true);
      break;
    case Fn::atan:
      // B alpha of the tyre law (slip angles times stiffness factors), and the law's inner atan.
      if (part == 0) a = d.uniform(-100.0, 100.0);
      if (part == 1) a = d.uniform(-2.0, 2.0);
      if (part == 2) a = d.logUniform(-60, 60, true);
      if (part == 3) a = d.anyFinite(true);
      break;
    case Fn::atan2:
      // Slip angles (velocities), spline tangents and sensor bearings; then any scale.
      if (part == 0) {
        a = d.uniform(-60.0, 60.0);
        b = d.uniform(-60.0, 60.0);
      }
      if (part == 1) {
        a = d.uniform(-1.0, 1.0);
        b = d.uniform(0.0, 40.0);
      }
      if (part == 2) {
        a = d.logUniform(-40, 40, true);
        b = d.logUniform(-40, 40, true);
      }
      if (part == 3) {
        a = d.anyFinite(true);
        b = d.anyFinite(true);
      }
      break;
    case Fn::exp:
      // exp(-rate) of the false-detection draws; then the whole finite-result range and more.
      if (part == 0) a = d.uniform(-100.0, 0.0);
      if (part == 1) a = d.uniform(-1.0, 1.0);
      if (part == 2) a = d.uniform(-750.0, 712.0);
      if (part == 3) a = d.logUniform(-60, 10, true);
      break;
    case Fn::expm1:
      // -dt / tau of the actuators' first-order lags; then everything around.
      if (part == 0) a = d.uniform(-10.0, 0.0);
      if (part == 1) a = d.logUniform(-60, 0, true);
      if (part == 2) a = d.uniform(-60.0, 712.0);
      if (part == 3) a = d.logUniform(-1074, 10, true);
      break;
    case Fn::log:
      // Uniform draws of (0, 1] (normal noise); then every positive double.
      if (part == 0) a = d.unit() + 0x1p-54;
      if (part == 1) a = d.uniform(0.5, 2.0);
      if (part == 2) a = d.logUniform(-60, 60, false);
      if (part == 3) a = d.anyFinite(false);
      break;
    case Fn::hypot:
      // Speeds and distances; then any scale, and pairs of very different sizes.
      if (part == 0) {
        a = d.uniform(-100.0, 100.0);
        b = d.uniform(-100.0, 100.0);
      }
      if (part == 1) {
        a = d.logUniform(-30, 30, true);
        b = d.logUniform(-30, 30, true);
      }
      if (part == 2) {
        a = d.anyFinite(true);
        b = d.anyFinite(true);
      }
      if (part == 3) {
        a = d.logUniform(-1074, 1023, true);
        b = a * d.uniform(0.5, 2.0);
      }
      break;
    case Fn::powThreeHalves:
      // Squared lengths of spline tangents; then every non-negative double.
      if (part == 0) a = d.uniform(0.0, 1e4);
      if (part == 1) a = d.logUniform(-60, 60, false);
      if (part == 2) a = d.anyFinite(false);
      if (part == 3) a = d.uniform(0.0, 2.0);
      break;
  }
}

double scalarForm(Fn fn, double a, double b) {
  switch (fn) {
    case Fn::sin:
      return dm::sin(a);
    case Fn::cos:
      return dm::cos(a);
    case Fn::atan:
      return dm::atan(a);
    case Fn::atan2:
      return dm::atan2(a, b);
    case Fn::exp:
      return dm::exp(a);
    case Fn::expm1:
      return dm::expm1(a);
    case Fn::log:
      return dm::log(a);
    case Fn::hypot:
      return dm::hypot(a, b);
    case Fn::powThreeHalves:
      return dm::powThreeHalves(a);
  }
  return kNaN;
}

long double reference(Fn fn, double a, double b) {
  const long double x = a;
  const long double y = b;
  switch (fn) {
    case Fn::sin:
      return sinl(x);
    case Fn::cos:
      return cosl(x);
    case Fn::atan:
      return atanl(x);
    case Fn::atan2:
      return atan2l(x, y);
    case Fn::exp:
      return expl(x);
    case Fn::expm1:
      return expm1l(x);
    case Fn::log:
      return logl(x);
    case Fn::hypot:
      return hypotl(x, y);
    case Fn::powThreeHalves:
      return x * sqrtl(x);
  }
  return 0.0L;
}

/// |got - exact| in units of the last place of doubles at the exact value (subnormal spacing
/// below the normal range). A result that overflowed (underflowed) must be what the reference
/// rounds to.
/// The exact value rounded to a double; beyond the largest double plus half an ulp, infinity
/// (a plain conversion out of the range would be undefined).
double toDouble(long double exact) {
  if (fabsl(exact) >= 0x1.fffffffffffffcp1023L) return exact > 0 ? kInf : -kInf;
  return static_cast<double>(exact);
}

long double ulpError(double got, long double exact) {
  if (std::isnan(exact)) return std::isnan(got) ? 0.0L : 1e9L;
  const double rounded = toDouble(exact);
  if (std::isinf(rounded) || std::isinf(got)) return rounded == got ? 0.0L : 1e9L;
  int e = 0;
  frexpl(fabsl(exact), &e);
  const long double ulp = ldexpl(1.0L, std::max(e - 53, -1074));
  return fabsl(static_cast<long double>(got) - exact) / ulp;
}

class DetMathAccuracy : public ::testing::TestWithParam<FnInfo> {};

TEST_P(DetMathAccuracy, WithinOneUlpOfTheExactResult) {
  const FnInfo info = GetParam();
  long double worst = 0.0L;
  double worst_a = 0.0, worst_b = 0.0, worst_got = 0.0;
  for (std::uint64_t i = 0; i < kArguments; ++i) {
    double a, b;
    argument(info.fn, i, a, b);
    const double got = scalarForm(info.fn, a, b);
    const long double err = ulpError(got, reference(info.fn, a, b));
    if (!(err <= worst)) {
      worst = err;
      worst_a = a;
      worst_b = b;
      worst_got = got;
    }
  }
  std::cout << info.name << ": worst error " << static_cast<double>(worst) << " ulp at "
            << hex(worst_a) << (info.binary ? ", " + hex(worst_b) : std::string()) << "\n";
  EXPECT_LT(worst, 1.0L) << info.name << "(" << hex(worst_a) << ", " << hex(worst_b)
                         << ") = " << hex(worst_got) << ", exact "
                         << toDouble(reference(info.fn, worst_a, worst_b));
}

INSTANTIATE_TEST_SUITE_P(Functions, DetMathAccuracy, ::testing::ValuesIn(kFunctions),
                         [](const auto& param) { return std::string(param.param.name); });

struct Special {
  Fn fn;
  double a, b;
  double expected;
};

constexpr double kPio2 = 0x1.921fb54442d18p+0;
constexpr double kPi = 0x1.921fb54442d18p+1;
constexpr double kPio4 = 0x1.921fb54442d18p-1;
constexpr double k3Pio4 = 0x1.2d97c7f3321d2p+1;

// IEEE-754 / C99 Annex F values: signed zeros, infinities, NaN, and the edges of the range.
const Special kSpecials[] = {
    {Fn::sin, 0.0, 0, 0.0},
    {Fn::sin, -0.0, 0, -0.0},
    {Fn::sin, kMinSub, 0, kMinSub},
    {Fn::sin, -1e-300, 0, -1e-300},
    {Fn::sin, kInf, 0, kNaN},
    {Fn::sin, -kInf, 0, kNaN},
    {Fn::sin, kNaN, 0, kNaN},
    {Fn::cos, 0.0, 0, 1.0},
    {Fn::cos, -0.0, 0, 1.0},
    {Fn::cos, kInf, 0, kNaN},
    {Fn::cos, kNaN, 0, kNaN},
    {Fn::atan, 0.0, 0, 0.0},
    {Fn::atan, -0.0, 0, -0.0},
    {Fn::atan, kInf, 0, kPio2},
    {Fn::atan, -kInf, 0, -kPio2},
    {Fn::atan, kMax, 0, kPio2},
    {Fn::atan, -kMinSub, 0, -kMinSub},
    {Fn::atan, kNaN, 0, kNaN},
    {Fn::atan2, 0.0, 0.0, 0.0},
    {Fn::atan2, -0.0, 0.0, -0.0},
    {Fn::atan2, 0.0, -0.0, kPi},
    {Fn::atan2, -0.0, -0.0, -kPi},
    {Fn::atan2, 0.0, -1.0, kPi},
    {Fn::atan2, -0.0, -1.0, -kPi},
    {Fn::atan2, 0.0, 1.0, 0.0},
    {Fn::atan2, -0.0, 1.0, -0.0},
    {Fn::atan2, -1.0, 0.0, -kPio2},
    {Fn::atan2, 1.0, -0.0, kPio2},
    {Fn::atan2, 1.0, -kInf, kPi},
    {Fn::atan2, -1.0, -kInf, -kPi},
    {Fn::atan2, 1.0, kInf, 0.0},
    {Fn::atan2, -1.0, kInf, -0.0},
    {Fn::atan2, kInf, 1.0, kPio2},
    {Fn::atan2, -kInf, -1.0, -kPio2},
    {Fn::atan2, kInf, -kInf, k3Pio4},
    {Fn::atan2, -kInf, -kInf, -k3Pio4},
    {Fn::atan2, kInf, kInf, kPio4},
    {Fn::atan2, -kInf, kInf, -kPio4},
    {Fn::atan2, kMax, kMax, kPio4},
    {Fn::atan2, kMinSub, -kMinSub, k3Pio4},
    {Fn::atan2, 1e-300, 1e300, 0.0},
    {Fn::atan2, 1e300, 1e-300, kPio2},
    {Fn::atan2, kNaN, 1.0, kNaN},
    {Fn::atan2, 0.0, kNaN, kNaN},
    {Fn::atan2, kInf, kNaN, kNaN},
    {Fn::exp, 0.0, 0, 1.0},
    {Fn::exp, -0.0, 0, 1.0},
    {Fn::exp, kInf, 0, kInf},
    {Fn::exp, -kInf, 0, 0.0},
    {Fn::exp, 710.0, 0, kInf},
    {Fn::exp, kMax, 0, kInf},
    {Fn::exp, -746.0, 0, 0.0},
    {Fn::exp, -kMax, 0, 0.0},
    {Fn::exp, kNaN, 0, kNaN},
    {Fn::expm1, 0.0, 0, 0.0},
    {Fn::expm1, -0.0, 0, -0.0},
    {Fn::expm1, kMinSub, 0, kMinSub},
    {Fn::expm1, -1e-300, 0, -1e-300},
    {Fn::expm1, kInf, 0, kInf},
    {Fn::expm1, -kInf, 0, -1.0},
    {Fn::expm1, 710.0, 0, kInf},
    {Fn::expm1, -800.0, 0, -1.0},
    {Fn::expm1, kNaN, 0, kNaN},
    {Fn::log, 1.0, 0, 0.0},
    {Fn::log, 0.0, 0, -kInf},
    {Fn::log, -0.0, 0, -kInf},
    {Fn::log, -1.0, 0, kNaN},
    {Fn::log, -kMinSub, 0, kNaN},
    {Fn::log, kInf, 0, kInf},
    {Fn::log, -kInf, 0, kNaN},
    {Fn::log, kNaN, 0, kNaN},
    {Fn::hypot, 3.0, 4.0, 5.0},
    {Fn::hypot, -3.0, -4.0, 5.0},
    {Fn::hypot, 0.0, -0.0, 0.0},
    {Fn::hypot, -0.0, -0.0, 0.0},
    {Fn::hypot, kMinSub, 0.0, kMinSub},
    {Fn::hypot, kMax, kMax, kInf},
    {Fn::hypot, 0x1p-1074, 0x1p-1074, 0x1p-1074},
    {Fn::hypot, kInf, kNaN, kInf},
    {Fn::hypot, kNaN, -kInf, kInf},
    {Fn::hypot, kNaN, 1.0, kNaN},
    {Fn::powThreeHalves, 0.0, 0, 0.0},
    {Fn::powThreeHalves, -0.0, 0, 0.0},
    {Fn::powThreeHalves, 4.0, 0, 8.0},
    {Fn::powThreeHalves, 0x1p-100, 0, 0x1p-150},
    {Fn::powThreeHalves, kInf, 0, kInf},
    {Fn::powThreeHalves, -kInf, 0, kInf},
    {Fn::powThreeHalves, 1e300, 0, kInf},
    {Fn::powThreeHalves, kMinSub, 0, 0.0},
    {Fn::powThreeHalves, -1.0, 0, kNaN},
    {Fn::powThreeHalves, kNaN, 0, kNaN},
};

const char* nameOf(Fn fn) {
  for (const FnInfo& info : kFunctions) {
    if (info.fn == fn) return info.name;
  }
  return "?";
}

TEST(DetMath, SpecialValuesAsIeeeExpects) {
  for (const Special& s : kSpecials) {
    const double got = scalarForm(s.fn, s.a, s.b);
    const bool ok = std::isnan(s.expected) ? std::isnan(got) : bits(got) == bits(s.expected);
    EXPECT_TRUE(ok) << nameOf(s.fn) << "(" << hex(s.a) << ", " << hex(s.b) << ") = " << hex(got)
                    << ", expected " << hex(s.expected);
  }
}

// The array forms of one SIMD form against the scalar functions, bit for bit: kArguments
// arguments per function in chunks of odd length (so every chunk ends in a partial vector),
// then the special values.
void expectSameBitsAsScalar(const dm::ArrayKernels& k) {
  constexpr std::size_t kChunk = 4093;
  std::vector<double> a(kChunk), b(kChunk), out(kChunk), out2(kChunk);
  for (const FnInfo& info : kFunctions) {
    std::uint64_t mismatches = 0;
    std::string first;
    auto run = [&](std::size_t n) {
      switch (info.fn) {
        case Fn::sin:
          k.sin(a.data(), out.data(), n);
          break;
        case Fn::cos:
          k.cos(a.data(), out.data(), n);
          break;
        case Fn::atan:
          k.atan(a.data(), out.data(), n);
          break;
        case Fn::atan2:
          k.atan2(a.data(), b.data(), out.data(), n);
          break;
        case Fn::exp:
          k.exp(a.data(), out.data(), n);
          break;
        case Fn::expm1:
          k.expm1(a.data(), out.data(), n);
          break;
        case Fn::log:
          k.log(a.data(), out.data(), n);
          break;
        case Fn::hypot:
          k.hypot(a.data(), b.data(), out.data(), n);
          break;
        case Fn::powThreeHalves:
          k.powThreeHalves(a.data(), out.data(), n);
          break;
      }
      for (std::size_t j = 0; j < n; ++j) {
        const double want = scalarForm(info.fn, a[j], b[j]);
        if (bits(out[j]) == bits(want)) continue;
        if (mismatches++ == 0) {
          first = std::string(info.name) + "(" + hex(a[j]) + ", " + hex(b[j]) +
                  "): " + hex(out[j]) + " vs scalar " + hex(want);
        }
      }
    };
    for (std::uint64_t i = 0; i < kArguments; i += kChunk) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kArguments - i));
      for (std::size_t j = 0; j < n; ++j) argument(info.fn, i + j, a[j], b[j]);
      run(n);
    }
    std::size_t n = 0;
    for (const Special& s : kSpecials) {
      if (s.fn != info.fn) continue;
      a[n] = s.a;
      b[n] = s.b;
      ++n;
    }
    run(n);
    EXPECT_EQ(mismatches, 0u) << simdFormName(k.form) << ": first " << first;
  }
  // sincos gives what sin and cos give.
  for (std::size_t j = 0; j < kChunk; ++j) {
    double unused;
    argument(Fn::sin, j, a[j], unused);
  }
  k.sincos(a.data(), out.data(), out2.data(), kChunk);
  for (std::size_t j = 0; j < kChunk; ++j) {
    ASSERT_EQ(bits(out[j]), bits(dm::sin(a[j]))) << hex(a[j]);
    ASSERT_EQ(bits(out2[j]), bits(dm::cos(a[j]))) << hex(a[j]);
  }
}

class DetMathForms : public ::testing::TestWithParam<dm::SimdForm> {};

TEST_P(DetMathForms, SameBitsAsTheScalarForm) {
  const dm::SimdForm form = GetParam();
  if (!dm::simdFormAvailable(form)) {
    GTEST_SKIP() << "form " << dm::simdFormName(form)
                 << " not available: this CPU (or build) lacks its instructions";
  }
  expectSameBitsAsScalar(dm::arrayKernels(form));
}

INSTANTIATE_TEST_SUITE_P(Forms, DetMathForms,
                         ::testing::Values(dm::SimdForm::scalar, dm::SimdForm::avx2,
                                           dm::SimdForm::avx512),
                         [](const auto& param) {
                           return std::string(dm::simdFormName(param.param));
                         });

std::string errorOf(const char* request) {
  try {
    dm::chooseSimdForm(request);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(DetMath, FormChosenByRequestOrWidestAvailable) {
  // Unset or empty: the widest form this CPU runs.
  dm::SimdForm widest = dm::SimdForm::scalar;
  for (dm::SimdForm f : {dm::SimdForm::avx2, dm::SimdForm::avx512}) {
    if (dm::simdFormAvailable(f)) widest = f;
  }
  EXPECT_EQ(dm::chooseSimdForm(nullptr), widest);
  EXPECT_EQ(dm::chooseSimdForm(""), widest);
  EXPECT_EQ(dm::chooseSimdForm("scalar"), dm::SimdForm::scalar);
  for (dm::SimdForm f : {dm::SimdForm::avx2, dm::SimdForm::avx512}) {
    const std::string name = dm::simdFormName(f);
    if (dm::simdFormAvailable(f)) {
      EXPECT_EQ(dm::chooseSimdForm(name.c_str()), f);
    } else {
      const std::string error = errorOf(name.c_str());
      EXPECT_EQ(error.rfind("VELORA_SIMD=" + name + ": ", 0), 0u) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_THROW(dm::arrayKernels(f), std::runtime_error);
    }
  }
  EXPECT_EQ(errorOf("AVX2"), "VELORA_SIMD: expected scalar, avx2 or avx512, got 'AVX2'");
  EXPECT_EQ(errorOf("sse"), "VELORA_SIMD: expected scalar, avx2 or avx512, got 'sse'");
  EXPECT_EQ(dm::arrayKernels(dm::SimdForm::scalar).form, dm::SimdForm::scalar);
}

}  // namespace
