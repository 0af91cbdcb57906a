#include "simulator/cubic_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kInf;
using velora_test::kNaN;
using velora_test::sameBits;
using velora_test::vec;

CubicSpline fitted(const std::vector<double>& x, const std::vector<double>& y, bool regular) {
  CubicSpline spline;
  spline.genSpline(vec(x), vec(y), regular);
  return spline;
}

// Irregular knots 0, 1, 3 and regular knots with spacing 0.5 (0 ... 2).
struct IndexCase {
  bool regular;
  double x;
  int index;
};

class CubicSplineIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(CubicSplineIndexTest, SegmentOfWrappedArgument) {
  const IndexCase& c = GetParam();
  const CubicSpline spline = c.regular ? fitted({0, 0.5, 1, 1.5, 2}, {0, 1, 0, 1, 0}, true)
                                       : fitted({0, 1, 3}, {0, 2, 1}, false);
  EXPECT_EQ(spline.getIndex(c.x), c.index);
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, CubicSplineIndexTest,
    ::testing::Values(
        // Inner knot belongs to the segment it starts; below the first knot or beyond the last
        // there is no segment; the last knot itself is index n - 1.
        IndexCase{false, 1.0, 1}, IndexCase{false, 0.5, 0}, IndexCase{false, 0.0, 0},
        IndexCase{false, -0.1, -1}, IndexCase{false, 3.0, 2}, IndexCase{false, 3.5, -1},
        IndexCase{false, 2.999, 1},
        // The raw argument is divided by the spacing.
        IndexCase{true, 1.2, 2}, IndexCase{true, 0.0, 0}, IndexCase{true, 1.9999, 3},
        IndexCase{true, 2.0, 4},
        // Whatever reaches a regular lookup stays inside [0, n - 1].
        IndexCase{true, kNaN, 0}, IndexCase{true, kInf, 4}, IndexCase{true, -kInf, 0},
        IndexCase{true, 1e300, 4}, IndexCase{true, -1e300, 0}, IndexCase{true, -0.3, 0},
        IndexCase{true, 7.0, 4}));

struct WrapCase {
  double x;
  double wrapped;
};

class CubicSplineWrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(CubicSplineWrapTest, WrapsIntoOnePeriod) {
  const CubicSpline spline = fitted({0, 1, 2, 4}, {1, 3, 2, 5}, false);
  EXPECT_DOUBLE_EQ(spline.unwrapInput(GetParam().x), GetParam().wrapped);
}

INSTANTIATE_TEST_SUITE_P(Period4, CubicSplineWrapTest,
                         ::testing::Values(WrapCase{0.0, 0.0}, WrapCase{1.5, 1.5},
                                           WrapCase{4.0, 0.0}, WrapCase{8.0, 0.0},
                                           WrapCase{-1.0, 3.0}, WrapCase{9.0, 1.0},
                                           WrapCase{-7.0, 1.0}));

// The wrap skips its division inside the period; the result must still be exactly
// x - floor(x / period) * period, signed zeros and NaN included.
TEST(CubicSplineTest, WrapIsExactlyTheFloorFormula) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (double period : {1.0, 0.7, 300.115, 3.5, 1e-310, 1e300, 0.0, -2.0, kInf, kNaN}) {
    std::vector<double> xs = {0.0,  -0.0,   tiny,    -tiny,      1e-300,       -1e-300,       0.5,
                              -0.5, 1e6,    -1e6,    1e300,      -1e300,       kInf,          -kInf,
                              kNaN, period, -period, 2 * period, 3.3 * period, -0.25 * period};
    for (double f : {1.0 - 1e-16, 1.0 - 2e-16, 1.0 - 1e-15, 1.0 - 1e-14, 0.999999}) {
      xs.push_back(f * period);
    }
    double near = period;
    for (int k = 0; k < 64; ++k) {
      near = std::nextafter(near, 0.0);
      xs.push_back(near);
    }
    for (double x : xs) {
      const double expected = x - std::floor(x / period) * period;
      EXPECT_TRUE(sameBits(wrapPeriodic(x, period), expected))
          << "x " << x << " period " << period << ": " << wrapPeriodic(x, period) << " vs "
          << expected;
    }
  }
}

TEST(CubicSplineTest, PeriodicEvaluation) {
  const CubicSpline spline = fitted({0, 1, 2, 4}, {1, 3, 2, 5}, false);
  // The last knot value is one period: it evaluates as the first knot.
  EXPECT_DOUBLE_EQ(spline.getPoint(4.0), 1.0);
  EXPECT_EQ(spline.getPoint(-1.0), spline.getPoint(3.0));
  EXPECT_EQ(spline.getDerivative(5.5), spline.getDerivative(1.5));
}

TEST(CubicSplineTest, TwoKnotsGiveTheLine) {
  for (bool regular : {false, true}) {
    const CubicSpline spline = fitted({0, 2}, {0, 4}, regular);
    EXPECT_DOUBLE_EQ(spline.getPoint(1.0), 2.0);
    for (double x : {0.0, 0.5, 1.0, 1.99}) {
      EXPECT_DOUBLE_EQ(spline.getDerivative(x), 2.0) << x;
      EXPECT_EQ(spline.getSecondDerivative(x), 0.0) << x;
    }
  }
}

TEST(CubicSplineTest, HandComputedNaturalSpline) {
  // Knots (0,0), (1,1), (2,0): c_1 = -1.5, S_0(t) = 1.5 t - 0.5 t^3.
  const CubicSpline spline = fitted({0, 1, 2}, {0, 1, 0}, false);
  const SplineParams& p = spline.getSplineParams();
  ASSERT_EQ(p.a.size(), 3);
  ASSERT_EQ(p.b.size(), 2);
  ASSERT_EQ(p.c.size(), 3);
  ASSERT_EQ(p.d.size(), 2);
  EXPECT_DOUBLE_EQ(p.c(1), -1.5);
  EXPECT_DOUBLE_EQ(p.b(0), 1.5);
  EXPECT_DOUBLE_EQ(p.d(0), -0.5);
  EXPECT_DOUBLE_EQ(spline.getPoint(0.5), 0.6875);
  EXPECT_DOUBLE_EQ(spline.getPoint(1.5), 0.6875);
  EXPECT_DOUBLE_EQ(spline.getDerivative(1.0), 0.0);
}

// Interpolation, natural ends and C2 continuity on uneven knots, for both lookups.
class CubicSplineFitTest : public ::testing::TestWithParam<bool> {};

TEST_P(CubicSplineFitTest, NaturalC2Interpolant) {
  const bool regular = GetParam();
  std::vector<double> x;
  std::vector<double> y;
  for (int i = 0; i < 12; ++i) {
    x.push_back(regular ? 0.75 * i : 0.75 * i + 0.2 * std::sin(1.3 * i) * (i > 0 && i < 11));
    y.push_back(std::cos(0.9 * i) + 0.1 * i * i);
  }
  const CubicSpline spline = fitted(x, y, regular);
  const SplineParams& p = spline.getSplineParams();
  EXPECT_EQ(p.c(0), 0.0);
  EXPECT_EQ(p.c(11), 0.0);
  EXPECT_EQ(spline.getSecondDerivative(0.0), 0.0);
  for (int i = 0; i < 11; ++i) {
    EXPECT_NEAR(spline.getPoint(x[i]), y[i], 1e-12) << i;
  }
  // Value, slope and curvature of segment i-1 at its end meet segment i.
  for (int i = 1; i < 11; ++i) {
    const double h = x[i] - x[i - 1];
    const double end = p.a(i - 1) + p.b(i - 1) * h + p.c(i - 1) * h * h + p.d(i - 1) * h * h * h;
    const double slope = p.b(i - 1) + 2 * p.c(i - 1) * h + 3 * p.d(i - 1) * h * h;
    const double second = 2 * p.c(i - 1) + 6 * p.d(i - 1) * h;
    EXPECT_NEAR(end, y[i], 1e-12) << i;
    EXPECT_NEAR(slope, p.b(i), 1e-11) << i;
    EXPECT_NEAR(second, 2 * p.c(i), 1e-10) << i;
  }
  // The natural end: curvature of the last segment vanishes at the last knot.
  const double h = x[11] - x[10];
  EXPECT_NEAR(2 * p.c(10) + 6 * p.d(10) * h, 0.0, 1e-10);
}

INSTANTIATE_TEST_SUITE_P(Lookups, CubicSplineFitTest, ::testing::Values(false, true));

// Index n - 1 has no b or d entry: value y_{n-1}, slope of the end of the last segment,
// second derivative 0, and nothing is read past b or d.
TEST_P(CubicSplineFitTest, LastKnotIndex) {
  const bool regular = GetParam();
  const CubicSpline spline = fitted({0, 1, 2, 3}, {0, 2, 1, 3}, regular);
  const SplineParams& p = spline.getSplineParams();
  const double end_slope = p.b(2) + 2 * p.c(2) + 3 * p.d(2);
  const SplineSegment seg{3, 0.0};
  EXPECT_EQ(spline.getPoint(seg), 3.0);
  EXPECT_DOUBLE_EQ(spline.getDerivative(seg), end_slope);
  EXPECT_EQ(spline.getSecondDerivative(seg), 0.0);
  // A tiny negative argument wraps onto the last knot exactly.
  EXPECT_EQ(spline.getIndex(spline.unwrapInput(-1e-300)), 3);
  EXPECT_EQ(spline.getPoint(-1e-300), 3.0);
  EXPECT_DOUBLE_EQ(spline.getDerivative(-1e-300), end_slope);
  EXPECT_EQ(spline.getSecondDerivative(-1e-300), 0.0);
  // Continuous with the last segment just below the last knot.
  EXPECT_NEAR(spline.getPoint(3.0 - 1e-9), 3.0, 1e-8);
  EXPECT_NEAR(spline.getDerivative(3.0 - 1e-9), end_slope, 1e-8);
}

TEST(CubicSplineTest, RegularLookupRoundingUpToLastKnot) {
  // Knots i * 0.7 up to 3.5: the argument just below 3.5 divides to 5 = n - 1.
  std::vector<double> x;
  for (int i = 0; i < 6; ++i) x.push_back(i * 0.7);
  const CubicSpline spline = fitted(x, {0, 1, 0, 1, 0, 1}, true);
  const double below = std::nextafter(3.5, 0.0);
  ASSERT_EQ(spline.getIndex(below), 5);
  EXPECT_NEAR(spline.getPoint(below), 1.0, 1e-12);
  EXPECT_NEAR(spline.getDerivative(below), spline.getDerivative(3.5 - 1e-9), 1e-8);
  EXPECT_EQ(spline.getSecondDerivative(below), 0.0);
}

TEST_P(CubicSplineFitTest, SegmentOverloadsMatchQueriesBitwise) {
  const CubicSpline spline = GetParam()
                                 ? fitted({0, 0.4, 0.8, 1.2, 1.6}, {0, 0.3, -0.2, 0.5, 0.1}, true)
                                 : fitted({0, 0.3, 0.8, 1.3, 1.6}, {0, 0.3, -0.2, 0.5, 0.1}, false);
  // -1e-300 wraps onto the last knot (index n - 1).
  for (double x : {-3.1, -1e-300, 0.0, 0.1, 0.4, 0.79, 1.2, 1.5999, 1.6, 1.6000001, 7.7}) {
    const SplineSegment seg = spline.getSegment(x);
    const SplineValues values = spline.getValues(seg);
    EXPECT_EQ(spline.getPoint(seg), spline.getPoint(x)) << x;
    EXPECT_EQ(spline.getDerivative(seg), spline.getDerivative(x)) << x;
    EXPECT_EQ(spline.getSecondDerivative(seg), spline.getSecondDerivative(x)) << x;
    EXPECT_EQ(values.point, spline.getPoint(x)) << x;
    EXPECT_EQ(values.derivative, spline.getDerivative(x)) << x;
    EXPECT_EQ(values.second_derivative, spline.getSecondDerivative(x)) << x;
  }
}

TEST(CubicSplineTest, LengthMismatchKeepsFittedSpline) {
  CubicSpline spline = fitted({0, 1, 2}, {0, 1, 0}, false);
  const double before = spline.getPoint(0.5);
  for (bool regular : {false, true}) {
    velora_test::CoutCapture capture;
    if (regular) {
      spline.setRegularData(vec({0, 1, 2}), vec({0, 1, 0, 4}), 1.0);
    } else {
      spline.setData(vec({0, 1, 2}), vec({0, 1, 0, 4}));
    }
    EXPECT_EQ(capture.str(), "input data does not have the same length\n");
    EXPECT_EQ(spline.getSplineData().n_points, 3);
    EXPECT_FALSE(spline.getSplineData().is_regular);
    EXPECT_EQ(spline.getPoint(0.5), before);
  }
}

TEST(CubicSplineTest, RepeatedAbscissaKeepsLaterIndex) {
  CubicSpline spline;
  spline.setData(vec({0, 1, 1, 2}), vec({0, 1, 2, 3}));
  EXPECT_EQ(spline.getSplineData().x_map.size(), 3u);
  EXPECT_EQ(spline.getSplineData().x_map.at(1.0), 2);
  EXPECT_EQ(spline.getSplineData().delta, 0.0);
}

TEST(CubicSplineTest, UnfittedSplineEvaluatesToNaN) {
  CubicSpline spline;
  EXPECT_FALSE(spline.isDataSet());
  EXPECT_FALSE(spline.compSplineParams());
  EXPECT_TRUE(std::isnan(spline.getPoint(0.5)));
  EXPECT_TRUE(std::isnan(spline.getDerivative(0.5)));
  EXPECT_EQ(spline.getIndex(0.5), -1);

  // New data of another size: the old coefficients are not read with the new knots.
  spline = fitted({0, 1, 2}, {0, 1, 0}, false);
  spline.setData(vec({0, 1, 2, 3, 4, 5}), vec({0, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(std::isnan(spline.getPoint(4.5)));
  EXPECT_TRUE(std::isnan(spline.getSecondDerivative(4.5)));
  EXPECT_TRUE(spline.compSplineParams());
  EXPECT_NEAR(spline.getPoint(4.0), 0.0, 1e-12);
}

TEST(CubicSplineTest, FewerThanTwoKnotsThrow) {
  for (int n : {0, 1}) {
    CubicSpline spline;
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    try {
      spline.genSpline(x, x, n == 0);
      FAIL() << "no exception for " << n << " knots";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("at least two knots"), std::string::npos);
    }
    EXPECT_TRUE(std::isnan(spline.getPoint(0.0)));
  }
}

TEST(CubicSplineTest, IrregularOutOfRangeEvaluationStaysInBounds) {
  // Knots not starting at 0: wrapped arguments below the first knot use the first segment.
  const CubicSpline spline = fitted({1, 2, 3}, {1, 2, 3}, false);
  EXPECT_EQ(spline.getIndex(0.5), -1);
  EXPECT_NEAR(spline.getPoint(0.5), 0.5, 1e-12);
  EXPECT_TRUE(std::isnan(spline.getPoint(kNaN)));
  EXPECT_TRUE(std::isnan(spline.getPoint(kInf)));
}

}  // namespace
}  // namespace simulator
