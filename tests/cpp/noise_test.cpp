#include "simulator/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "simulator/det_math.h"
#include "test_helpers.h"

namespace {

using simulator::NoiseEngine;
using velora_test::bits;

// An independent, written-out copy of the draw arithmetic (uniforms from the engine's outputs,
// the polar method with our own log), used to check the implementation bit for bit.
class ReferenceSource {
 public:
  explicit ReferenceSource(std::uint64_t seed) : x_(seed) {}

  std::uint64_t next() {
    x_ = 16807 * x_ % 2147483647;
    return x_;
  }

  double uniform() {
    const double x1 = static_cast<double>(next() - 1);
    const double x2 = static_cast<double>(next() - 1);
    double u = (x1 + x2 * 2147483646.0) / 4.6116860098374533e18;
    if (u >= 1.0) u = 0.9999999999999999;
    return u;
  }

  double gaussian(double mean, double stddev) {
    double x;
    double y;
    double r2;
    do {
      x = 2.0 * uniform() - 1.0;
      y = 2.0 * uniform() - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    const double mult = std::sqrt(-2.0 * simulator::dmath::log(r2) / r2);
    return y * mult * stddev + mean;
  }

 private:
  std::uint64_t x_;
};

TEST(NoiseSeed, ReducesModuloTheEngineModulusAndAvoidsZero) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 1},
      {1, 1},
      {5, 5},
      {2147483646, 2147483646},
      {2147483647, 1},
      {2147483648, 1},
      {2 * 2147483647ull, 1},
      {2 * 2147483647ull + 3, 3},
      {std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() % 2147483647},
  };
  for (const auto& [value, seed] : cases) {
    EXPECT_EQ(simulator::toNoiseSeed(value), seed) << value;
  }
}

TEST(NoiseSeed, ClockSeedIsAValidEngineSeed) {
  for (int i = 0; i < 100; ++i) {
    const auto seed = simulator::clockSeed();
    EXPECT_GE(seed, 1u);
    EXPECT_LE(seed, 2147483646u);
  }
}

TEST(NoiseEngine, IsTheMinimalStandardLehmerGenerator) {
  NoiseEngine engine(1);
  EXPECT_EQ(engine(), 16807u);
  EXPECT_EQ(engine(), 282475249u);
  EXPECT_EQ(engine.min(), 1u);
  EXPECT_EQ(engine.max(), 2147483646u);
}

// Values of the first draws for seed 42, pinned so that a change of engine, canonical uniform
// or polar method shows up even if the reference copy above changed with it.
TEST(NoiseSkip, JumpsAsFarAsTheSameNumberOfOutputs) {
  for (std::uint_fast32_t seed : {1u, 42u, 2147483646u}) {
    for (std::uint64_t n : {0ull, 1ull, 2ull, 3ull, 7ull, 600ull, 1048579ull}) {
      NoiseEngine stepped(seed);
      NoiseEngine jumped(seed);
      stepped.discard(n);
      simulator::skipNoise(jumped, n);
      EXPECT_EQ(stepped, jumped) << "seed " << seed << ", " << n << " outputs";
      EXPECT_EQ(stepped(), jumped());
    }
  }
}

TEST(NoisePinned, FirstDrawsForSeed42) {
  NoiseEngine uniform_engine(42);
  EXPECT_EQ(simulator::getUniformNoise(uniform_engine), 0.5245871017917538);
  EXPECT_EQ(simulator::getUniformNoise(uniform_engine), 0.26330554078427826);
  EXPECT_EQ(simulator::getUniformNoise(uniform_engine), 0.19628582558072902);

  NoiseEngine gaussian_engine(42);
  EXPECT_EQ(simulator::getGaussianNoise(0.0, 1.0, gaussian_engine), -1.7141127395876619);
  EXPECT_EQ(simulator::getGaussianNoise(0.0, 1.0, gaussian_engine), 0.057178867692959344);
  EXPECT_EQ(simulator::getGaussianNoise(0.0, 1.0, gaussian_engine), 0.7562839875677255);
}

class NoiseReference : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NoiseReference, UniformMatchesTheFormulaBitwiseAndUsesTwoOutputs) {
  const std::uint64_t seed = GetParam();
  NoiseEngine engine(static_cast<std::uint_fast32_t>(seed));
  ReferenceSource reference(seed);
  for (int i = 0; i < 2000; ++i) {
    const double u = simulator::getUniformNoise(engine);
    ASSERT_EQ(bits(u), bits(reference.uniform())) << "draw " << i;
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  EXPECT_EQ(engine(), reference.next());
}

TEST_P(NoiseReference, GaussianMatchesThePolarFormulaBitwise) {
  const std::uint64_t seed = GetParam();
  // Zero and negative deviations, signed-zero means and a non-unit scale all follow
  // y * mult * stddev + mean exactly.
  const std::vector<std::pair<double, double>> params = {
      {0.0, 1.0}, {2.5, 0.3}, {-1.0, 4.0}, {7.0, 0.0}, {-0.0, 0.0}, {0.0, -1.0}, {3.0, -0.2},
  };
  for (const auto& [mean, stddev] : params) {
    NoiseEngine engine(static_cast<std::uint_fast32_t>(seed));
    ReferenceSource reference(seed);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(bits(simulator::getGaussianNoise(mean, stddev, engine)),
                bits(reference.gaussian(mean, stddev)))
          << "mean " << mean << " stddev " << stddev << " draw " << i;
    }
    // Same number of engine outputs consumed, rejections included.
    EXPECT_EQ(engine(), reference.next());
  }
}

// The draws follow the standard library's polar method in draw order and engine use; only the
// log is ours, so each value is within a few ulps of the library's (whose log differs between
// systems) and both engines end at the same output.
TEST_P(NoiseReference, GaussianFollowsTheLibraryDistributionToAFewUlps) {
  const std::uint64_t seed = GetParam();
  NoiseEngine engine(static_cast<std::uint_fast32_t>(seed));
  NoiseEngine library_engine(static_cast<std::uint_fast32_t>(seed));
  for (int i = 0; i < 500; ++i) {
    std::normal_distribution<double> fresh(0.0, 1.0);
    const double library = fresh(library_engine);
    const double ours = simulator::getGaussianNoise(0.0, 1.0, engine);
    ASSERT_LE(std::abs(ours - library),
              4 * std::numeric_limits<double>::epsilon() * std::abs(library))
        << "draw " << i;
  }
  EXPECT_EQ(engine(), library_engine());
}

INSTANTIATE_TEST_SUITE_P(Seeds, NoiseReference,
                         ::testing::Values(1u, 42u, 16807u, 123456789u, 2147483646u));

TEST(NoiseGaussian, ZeroDeviationGivesTheMeanAndNegativeMirrors) {
  NoiseEngine zero(7);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(simulator::getGaussianNoise(3.25, 0.0, zero), 3.25);

  NoiseEngine positive(7);
  NoiseEngine negative(7);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(simulator::getGaussianNoise(0.0, -2.0, negative),
              -simulator::getGaussianNoise(0.0, 2.0, positive));
  }
}

TEST(NoiseStatistics, DrawsHaveTheExpectedMomentsForAFixedSeed) {
  constexpr int kDraws = 200000;
  NoiseEngine engine(20240601);

  double sum = 0.0;
  double sum_sq = 0.0;
  for (int i = 0; i < kDraws; ++i) {
    const double g = simulator::getGaussianNoise(2.0, 0.5, engine);
    sum += g;
    sum_sq += (g - 2.0) * (g - 2.0);
  }
  const double mean = sum / kDraws;
  const double stddev = std::sqrt(sum_sq / kDraws);
  // Five standard errors: sigma / sqrt(n) for the mean, sigma / sqrt(2n) for the deviation.
  EXPECT_NEAR(mean, 2.0, 5 * 0.5 / std::sqrt(kDraws));
  EXPECT_NEAR(stddev, 0.5, 5 * 0.5 / std::sqrt(2.0 * kDraws));

  double usum = 0.0;
  int below_tenth = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double u = simulator::getUniformNoise(engine);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    usum += u;
    below_tenth += u < 0.1;
  }
  EXPECT_NEAR(usum / kDraws, 0.5, 5 * std::sqrt(1.0 / 12.0 / kDraws));
  EXPECT_NEAR(below_tenth / static_cast<double>(kDraws), 0.1, 5 * std::sqrt(0.09 / kDraws));
}

TEST(NoiseSequence, FixedSeedReproducesAndConsecutiveDrawsDiffer) {
  NoiseEngine first(99);
  NoiseEngine second(99);
  std::vector<double> a;
  std::vector<double> b;
  for (int i = 0; i < 1000; ++i) {
    a.push_back(simulator::getGaussianNoise(0.0, 1.0, first));
    a.push_back(simulator::getUniformNoise(first));
    b.push_back(simulator::getGaussianNoise(0.0, 1.0, second));
    b.push_back(simulator::getUniformNoise(second));
  }
  EXPECT_EQ(a, b);
  for (std::size_t i = 2; i < a.size(); ++i) {
    ASSERT_NE(a[i], a[i - 2]) << "draw " << i;
  }
}

TEST(NoiseConvenience, OwnEngineAdvancesBetweenDraws) {
  // Reseeding from the clock at every draw would repeat values within one clock tick.
  double last_u = simulator::getUniformNoise();
  double last_g = simulator::getGaussianNoise(0.0, 1.0);
  for (int i = 0; i < 1000; ++i) {
    const double u = simulator::getUniformNoise();
    const double g = simulator::getGaussianNoise(0.0, 1.0);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    ASSERT_NE(u, last_u);
    ASSERT_NE(g, last_g);
    last_u = u;
    last_g = g;
  }
  EXPECT_EQ(simulator::getGaussianNoise(-4.5, 0.0), -4.5);

  // The convenience forms draw from the engine that clockSeededEngine() hands out.
  NoiseEngine copy = simulator::clockSeededEngine();
  EXPECT_EQ(simulator::getUniformNoise(), simulator::getUniformNoise(copy));
}

}  // namespace
