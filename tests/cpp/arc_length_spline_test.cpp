/*
 * Builds closed curves parametrised by arc length from sample points and checks the answers they
 * give. Raw points go through gen2DSpline, which stores 5000 equally spaced samples, and the tests
 * compare those samples and the position, yaw and curvature queries with circles and a stadium
 * whose values are known. projectOnSpline then takes a car state with a guessed progress and moves
 * that progress to the foot point, so a curve must exist before a projection means anything. The
 * circle projections share one spline per test suite. For the combined lookups, the separate
 * queries serve as the exact reference.
 */
#include "simulator/arc_length_spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kInf;
using velora_test::kNaN;
using velora_test::kPi;
using velora_test::vec;

struct Line {
  Eigen::VectorXd X;
  Eigen::VectorXd Y;
};

// Circle of radius r around the origin starting at (r, 0); `closed` repeats the first point.
Line circle(double r, int n, bool ccw, bool closed) {
  const int count = closed ? n + 1 : n;
  Line line{Eigen::VectorXd(count), Eigen::VectorXd(count)};
  for (int i = 0; i < count; ++i) {
    // The modulo makes the repeated point bit for bit the first one: with n = 100, i = 100 gives
    // angle 0 again, whereas the sine of a rounded 2 pi would be a tiny nonzero number.
    const double angle = (ccw ? 1.0 : -1.0) * 2.0 * kPi * (i % n) / n;
    line.X(i) = r * std::cos(angle);
    line.Y(i) = r * std::sin(angle);
  }
  return line;
}

// A stadium: two straights of 30 m joined by half circles of radius 10 m, sampled every ~1 m.
Line stadium() {
  std::vector<double> x;
  std::vector<double> y;
  // Each of the four pieces stops one sample short of its end, and the next piece supplies that
  // point. This straight ends at x = 29 and the arc below starts at (30, -10), so no point occurs
  // twice and the closing step is about as long as the others.
  for (int i = 0; i < 30; ++i) {
    x.push_back(i);
    y.push_back(-10.0);
  }
  for (int i = 0; i < 31; ++i) {
    const double a = -kPi / 2 + kPi * i / 31;
    x.push_back(30.0 + 10.0 * std::cos(a));
    y.push_back(10.0 * std::sin(a));
  }
  for (int i = 0; i < 30; ++i) {
    x.push_back(30.0 - i);
    y.push_back(10.0);
  }
  for (int i = 0; i < 31; ++i) {
    const double a = kPi / 2 + kPi * i / 31;
    x.push_back(10.0 * std::cos(a));
    y.push_back(10.0 * std::sin(a));
  }
  return Line{vec(x), vec(y)};
}

// Signed difference of two arc lengths on a closed curve of length L, in [-L/2, L/2].
double cyclicDiff(double a, double b, double length) { return std::remainder(a - b, length); }

// A simulation file whose projection switches to the global search at 3 m.
std::unique_ptr<ArcLengthSpline> makeSpline(const velora_test::TempDir& dir, const Line& line) {
  const std::string sim =
      dir.write("simulation.json",
                R"({"Ts": 0.04, "dS": 0.08, "ExtS": 90.0, "g": 9.81, "R_in": 3.0, "R_out": 4.0,
          "max_dist_proj": 3.0, "E_long": 0.0, "E_eps": 0.0, "maxAlpha": 0.5,
          "initial_velocity": 1.0, "s_trust_region": 1.0, "vx_zero": 0.3})");
  // The simulation file is the single path filled in; construction works with the other five left
  // empty. The curve comes from the given points, not from a track file.
  auto spline = std::make_unique<ArcLengthSpline>(PathToJson(sim, "", "", "", "", ""));
  spline->gen2DSpline(line.X, line.Y);
  return spline;
}

// ---------------------------------------------------------------------------------------------
// Removal of crowded points (Y is 0 everywhere).

struct CrowdedCase {
  const char* name;
  std::vector<double> x;
  // Expected x values, in input order. They can be compared exactly because points are dropped or
  // kept, not moved.
  std::vector<double> kept;
};

class OutlierRemovalTest : public ::testing::TestWithParam<CrowdedCase> {};

TEST_P(OutlierRemovalTest, KeepsSpreadPoints) {
  const CrowdedCase& c = GetParam();
  const Eigen::VectorXd zeros = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.x.size()));
  ArcLengthSpline spline;
  const auto kept = spline.outlierRemoval(vec(c.x), zeros);
  EXPECT_EQ(kept.first, vec(c.kept));
  EXPECT_EQ(kept.second, Eigen::VectorXd::Zero(static_cast<Eigen::Index>(c.kept.size())));
}

// The thresholds quoted below equal 0.7 times the mean spacing: 3 m over 4 gaps is 0.75, giving
// 0.525, and 3 m over 5 gaps is 0.6, giving 0.42. In LastAlwaysKept the mean is 0.775 and the
// threshold 0.5425, so 3.1 would go, being 0.1 from 3, if the end point were not exempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutlierRemovalTest,
    ::testing::Values(
        // Spacings 1, 0.1, 0.9, 1: threshold 0.525, 1.1 is 0.1 from the kept 1.
        CrowdedCase{"Example", {0, 1, 1.1, 2, 3}, {0, 1, 2, 3}},
        CrowdedCase{"LastAlwaysKept", {0, 1, 2, 3, 3.1}, {0, 1, 2, 3, 3.1}},
        CrowdedCase{"FirstAlwaysKept", {0, 0.1, 1, 2, 3}, {0, 1, 2, 3}},
        // Threshold 0.42: measured to the last kept point, every second point survives.
        CrowdedCase{"MeasuredToLastKept", {0, 0.3, 0.6, 0.9, 1.2, 3}, {0, 0.6, 1.2, 3}},
        // A last point that repeats the last kept one would be a zero-length knot interval.
        CrowdedCase{"DuplicateLastDropped", {0, 1, 2, 2}, {0, 1, 2}},
        CrowdedCase{"TwoPoints", {0, 5}, {0, 5}}),
    [](const ::testing::TestParamInfo<CrowdedCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------------------------
// Construction invariants for several inputs.

struct ShapeCase {
  const char* name;
  Line line;
  double expected_length;  // 0: not checked
  double length_tol;
  bool unit_speed;  // densely sampled smooth input: the tangent has unit length
};

class ConstructionTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ConstructionTest, ClosedCurveOfFiveThousandSamples) {
  const ShapeCase& c = GetParam();
  ArcLengthSpline spline;
  spline.gen2DSpline(c.line.X, c.line.Y);
  const PathData& data = spline.getPathData();
  ASSERT_EQ(data.n_points, 5000);
  ASSERT_EQ(data.X.size(), 5000);
  ASSERT_EQ(data.Y.size(), 5000);
  ASSERT_EQ(data.s.size(), 5000);
  const double length = spline.getLength();
  EXPECT_EQ(length, data.s(4999));
  EXPECT_EQ(data.s(0), 0.0);
  for (int i = 0; i < 4999; ++i) {
    // 5000 samples leave 4999 intervals. The comparison is exact, so the step must be divided
    // first and then multiplied; i * length / 4999 can round differently. The last sample is left
    // out of the loop because it has to be the length itself, not 4999 rounded steps.
    ASSERT_EQ(data.s(i), i * (length / 4999)) << i;
  }
  EXPECT_EQ(data.X(4999), data.X(0));
  EXPECT_EQ(data.Y(4999), data.Y(0));
  EXPECT_TRUE(data.X.allFinite());
  EXPECT_TRUE(data.Y.allFinite());
  if (c.expected_length > 0) {
    EXPECT_NEAR(length, c.expected_length, c.length_tol);
  }
  // Equal spacing in arc length. Sparse input is not: a long closing chord, for one, becomes
  // a single cubic segment whose speed differs from 1.
  if (c.unit_speed) {
    // For a curve in true arc length the derivative is a unit vector. The fractions fall at
    // irregular places, so the check does not depend on one special spot of the shape.
    for (double f : {0.1, 0.37, 0.5, 0.81}) {
      EXPECT_NEAR(spline.getDerivative(f * length).norm(), 1.0, 1e-3) << f;
    }
  }
}

// The tolerances are chosen to tell methods apart. The polygon through 100 points of the circle is
// about 62.8215 m long against 62.8319 m for the arc, so 0.01 m already rejects a plain sum of
// chords. TwoPoints expects about 9.998 m, and 1e-9 separates that from the full 10 m out and
// back.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConstructionTest,
    ::testing::Values(
        // The open circle is closed by the chord back to its start.
        ShapeCase{"OpenCircle", circle(10, 100, true, false), 2 * kPi * 10, 0.01, true},
        ShapeCase{"ClosedCircle", circle(10, 100, true, true), 2 * kPi * 10, 0.01, true},
        ShapeCase{"Stadium", stadium(), 60 + 2 * kPi * 10, 0.05, true},
        ShapeCase{"Square", Line{vec({0, 4, 4, 0}), vec({0, 0, 4, 4})}, 0, 0, false},
        // Out and back: the first pass stops at 4998 D / 4999 and returns to the start.
        ShapeCase{"TwoPoints", Line{vec({0, 5}), vec({0, 0})}, 2 * 4998 * 5.0 / 4999, 1e-9, false},
        // The duplicated last point is dropped instead of giving NaN coefficients.
        ShapeCase{"DuplicateLast", Line{vec({0, 4, 4, 0, 0}), vec({0, 0, 4, 4, 4})}, 0, 0, false}),
    [](const ::testing::TestParamInfo<ShapeCase>& p) { return std::string(p.param.name); });

TEST(ArcLengthSplineTest, DuplicateLastPointGivesTheSameCurve) {
  const Line line = stadium();
  Eigen::VectorXd X(line.X.size() + 1);
  Eigen::VectorXd Y(line.Y.size() + 1);
  // The comma initializer joins the whole vector and one more copy of its last entry, which fills
  // exactly the size reserved above. The results must then be equal to the last bit, since
  // dropping the copy leaves the same input.
  X << line.X, line.X(line.X.size() - 1);
  Y << line.Y, line.Y(line.Y.size() - 1);
  ArcLengthSpline plain;
  ArcLengthSpline doubled;
  plain.gen2DSpline(line.X, line.Y);
  doubled.gen2DSpline(X, Y);
  EXPECT_EQ(plain.getPathData().X, doubled.getPathData().X);
  EXPECT_EQ(plain.getPathData().Y, doubled.getPathData().Y);
  EXPECT_EQ(plain.getLength(), doubled.getLength());
}

struct BadInputCase {
  const char* name;
  std::vector<double> x;
  std::vector<double> y;
  // A part of the exception text that must be found, which ties each bad input to its own check
  // instead of to just some std::invalid_argument.
  const char* message;
};

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, RejectedWithoutTouchingTheCurve) {
  const BadInputCase& c = GetParam();
  ArcLengthSpline spline;
  const Line good = circle(5, 40, true, false);
  spline.gen2DSpline(good.X, good.Y);
  // A copy, not a reference: it has to keep the old samples while the failing call below runs on
  // the same spline.
  const Eigen::VectorXd before = spline.getPathData().X;
  try {
    spline.gen2DSpline(vec(c.x), vec(c.y));
    // Reached when the bad input was accepted. An exception of another type is not caught here and
    // fails the test as well.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_EQ(spline.getPathData().X, before);
}

// Some cases get past the earlier checks on purpose. AllCoincide has enough points but no extent,
// and LengthOverflows has finite coordinates whose squared distance, 1e400, is beyond the range of
// a double, so it is the length that has to be tested and not just the input.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(BadInputCase{"Empty", {}, {}, "at least two points"},
                      BadInputCase{"OnePoint", {1}, {2}, "at least two points"},
                      BadInputCase{"YShorter", {0, 1, 2}, {0, 1}, "differ in length"},
                      BadInputCase{"YLonger", {0, 1}, {0, 1, 2}, "differ in length"},
                      BadInputCase{"AllCoincide", {1, 1, 1}, {2, 2, 2}, "zero length"},
                      BadInputCase{"TwoCoincide", {1, 1}, {2, 2}, "zero length"},
                      BadInputCase{"NaN", {0, kNaN, 1}, {0, 1, 0}, "non-finite"},
                      BadInputCase{"Infinite", {0, 1}, {0, kInf}, "non-finite"},
                      BadInputCase{"LengthOverflows", {0, 1e200}, {0, 0}, "not finite"}),
    [](const ::testing::TestParamInfo<BadInputCase>& p) { return std::string(p.param.name); });

TEST(ArcLengthSplineTest, DirectStepsRejectBadInput) {
  ArcLengthSpline spline;
  EXPECT_THROW(spline.compArcLength(vec({0, 1, 2}), vec({0, 1})), std::invalid_argument);
  // Empty input is a valid request here and gives an empty result, unlike in gen2DSpline, which
  // demands two points.
  EXPECT_EQ(spline.compArcLength(Eigen::VectorXd(), Eigen::VectorXd()).size(), 0);
  EXPECT_THROW(spline.outlierRemoval(vec({0}), vec({0})), std::invalid_argument);
  // The repeated knot 1 leaves an interval of length zero, over which no slope can be formed.
  EXPECT_THROW(spline.fitSpline(vec({0, 1, 1}), vec({0, 0, 0})), std::invalid_argument);
  EXPECT_EQ(spline.getLength(), 0.0);
}

TEST(ArcLengthSplineTest, StoringMismatchedSamplesChangesNothing) {
  ArcLengthSpline spline;
  spline.gen2DSpline(vec({0, 4, 4, 0}), vec({0, 0, 4, 4}));
  const PathData before = spline.getPathData();
  const Eigen::VectorXd s5000 = Eigen::VectorXd::LinSpaced(5000, 0, 1);
  const Eigen::VectorXd s4999 = Eigen::VectorXd::LinSpaced(4999, 0, 1);
  {
    // A mismatch in the setters is reported on standard output and not thrown. Each call has its
    // own block and capture, so the compared text belongs to that call alone.
    velora_test::CoutCapture capture;
    spline.setRegularData(s5000, s4999, s5000);
    EXPECT_EQ(capture.str(), "input data does not have the same length\n");
  }
  {
    velora_test::CoutCapture capture;
    spline.setRegularData(s5000, s5000, s4999);
    EXPECT_EQ(capture.str(), "input data does not have the same length\n");
  }
  {
    velora_test::CoutCapture capture;
    spline.setData(s4999, s5000);
    EXPECT_EQ(capture.str(), "input data does not have the same length\n");
  }
  EXPECT_EQ(spline.getPathData().X, before.X);
  EXPECT_EQ(spline.getPathData().s, before.s);
  EXPECT_EQ(spline.getPathData().n_points, 5000);

  // setData derives the arc length itself: 3 m along x, then 4 m along y, gives 0, 3, 7. It stores
  // the points as given, so n_points drops from 5000 to 3 and the curve is not closed.
  spline.setData(vec({0, 3, 3}), vec({0, 0, 4}));
  EXPECT_EQ(spline.getPathData().s, vec({0, 3, 7}));
  EXPECT_EQ(spline.getPathData().n_points, 3);
}

TEST(ArcLengthSplineTest, ParametersFromFileOrDefault) {
  velora_test::TempDir dir;
  EXPECT_EQ(makeSpline(dir, stadium())->getParam().max_dist_proj, 3.0);
  // The capture has to exist before the spline, because the message is printed while the default
  // constructor runs.
  velora_test::CoutCapture capture;
  ArcLengthSpline spline;
  EXPECT_EQ(capture.str(), "Default initialization of params\n");
  EXPECT_THROW(ArcLengthSpline(PathToJson(dir.path("missing.json"), "", "", "", "", "")),
               std::exception);
}

TEST(ArcLengthSplineTest, QueriesBeforeConstructionAreNaN) {
  ArcLengthSpline spline;
  EXPECT_EQ(spline.getLength(), 0.0);
  EXPECT_TRUE(std::isnan(spline.getPosition(1.0).x()));
  EXPECT_TRUE(std::isnan(spline.getCurvature(1.0)));
  EXPECT_TRUE(std::isnan(spline.getPathPoint(1.0).x));
  State state;
  state.s = 2.0;
  // Starts as true so that the check below proves the call wrote false, even though there was no
  // curve to project on.
  bool far = true;
  EXPECT_EQ(spline.projectOnSpline(state, far), 2.0);
  EXPECT_EQ(state.s, 2.0);
  EXPECT_FALSE(far);
}

// ---------------------------------------------------------------------------------------------
// Queries.

struct CircleCase {
  bool ccw;
  double sign;
};

class CircleTest : public ::testing::TestWithParam<CircleCase> {};

TEST_P(CircleTest, CurvatureSignAndYawDirection) {
  ArcLengthSpline spline;
  const Line line = circle(10, 100, GetParam().ccw, false);
  spline.gen2DSpline(line.X, line.Y);
  const double length = spline.getLength();
  for (double f : {0.25, 0.5, 0.75}) {
    const double s = f * length;
    EXPECT_NEAR(spline.getCurvature(s), GetParam().sign * 0.1, 1e-3) << f;
    EXPECT_NEAR(spline.getSecondDerivative(s).norm(), 0.1, 1e-3) << f;
    EXPECT_NEAR(spline.getPosition(s).norm(), 10.0, 1e-3) << f;
    // Half a metre on a radius of 10 m turns the heading by 0.05 rad. The cyclic difference is
    // needed at a quarter lap, where the yaw sits at the jump between pi and -pi and a plain
    // difference could be off by 2 pi.
    const double turn = cyclicDiff(spline.getYaw(s + 0.5), spline.getYaw(s), 2 * kPi);
    EXPECT_NEAR(turn, GetParam().sign * 0.05, 1e-4) << f;
  }
  // Starting at (10, 0): heading north when counter-clockwise, south when clockwise.
  EXPECT_NEAR(spline.getYaw(0.25 * length), GetParam().sign * kPi, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Directions, CircleTest,
                         ::testing::Values(CircleCase{true, 1.0}, CircleCase{false, -1.0}));

TEST(ArcLengthSplineTest, WrapAndLength) {
  ArcLengthSpline spline;
  const Line line = stadium();
  spline.gen2DSpline(line.X, line.Y);
  const double length = spline.getLength();
  // The wrapped range is [0, L): L itself becomes 0, so every place on the closed curve has one
  // progress value.
  EXPECT_EQ(spline.unwrapInput(length), 0.0);
  EXPECT_EQ(spline.unwrapInput(0.0), 0.0);
  EXPECT_DOUBLE_EQ(spline.unwrapInput(-0.25 * length), 0.75 * length);
  EXPECT_DOUBLE_EQ(spline.unwrapInput(2.5 * length), 0.5 * length);
  // An argument of L evaluates at the first sample.
  EXPECT_EQ(spline.getPosition(length), spline.getPosition(0.0));
  EXPECT_EQ(spline.getPosition(0.0).x(), spline.getPathData().X(0));
  EXPECT_EQ(spline.getPosition(-0.25 * length),
            spline.getPosition(spline.unwrapInput(-0.25 * length)));
}

// The fast path shares one wrap and one lookup and must equal the separate queries exactly,
// including negative arguments, arguments beyond L and the seam.
TEST(ArcLengthSplineTest, PathPointBitwiseEqualToSeparateQueries) {
  ArcLengthSpline spline;
  const Line line = stadium();
  spline.gen2DSpline(line.X, line.Y);
  const double length = spline.getLength();
  // Values where a wrap or an interval lookup is easiest to get wrong. Adding L to -1e-300 rounds
  // to L itself, just outside [0, L), and the neighbours of L fall on either side of the seam. The
  // samples s(1) and s(4998) lie exactly on the border between two intervals.
  std::vector<double> args = {0.0,
                              -0.0,
                              length,
                              -length,
                              2 * length,
                              std::nextafter(length, 0.0),
                              std::nextafter(length, kInf),
                              length - 1e-9,
                              -1e-300,
                              1e-300,
                              -1e-12,
                              1e6,
                              -1e6,
                              spline.getPathData().s(1),
                              spline.getPathData().s(4998)};
  // Evenly spaced from -1.5 L to 2.5 L, both ends included, so the sweep covers four laps.
  for (int i = 0; i < 3000; ++i) args.push_back(-1.5 * length + i * (4.0 * length / 2999.0));
  for (double s : args) {
    const Point p = spline.getPathPoint(s);
    const Eigen::Vector2d pos = spline.getPosition(s);
    // Equality is exact, with no tolerance. It also fails if both sides are NaN, since NaN is
    // unequal to itself.
    ASSERT_EQ(p.x, pos.x()) << s;
    ASSERT_EQ(p.y, pos.y()) << s;
    ASSERT_EQ(p.yaw, spline.getYaw(s)) << s;
    ASSERT_EQ(p.curvature, spline.getCurvature(s)) << s;
    ASSERT_EQ(p.velocity, 0.0) << s;
    ASSERT_TRUE(std::isfinite(p.curvature)) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Projection on a counter-clockwise circle of radius 10 m (max_dist_proj 3 m).

struct ProjectionCase {
  const char* name;
  double at;      // true arc length, fraction of L
  double offset;  // distance to the left of the curve, m
  // May push the starting progress below 0 or beyond L; a value of 1.0 starts one full lap ahead
  // at the same place.
  double start;   // state.s on entry minus the true arc length, fraction of L
  bool far;
};

class CircleFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once per test suite, not per test, because building the spline is the costly part.
    // Suites derived from this fixture run one after another, so each one sets the shared pointers
    // anew and frees them in its own teardown. The tests must therefore leave the spline
    // unchanged.
    dir_ = new velora_test::TempDir();
    spline_ = makeSpline(*dir_, circle(10, 100, true, false)).release();
  }
  static void TearDownTestSuite() {
    delete spline_;
    delete dir_;
  }
  static velora_test::TempDir* dir_;
  static ArcLengthSpline* spline_;
};

velora_test::TempDir* CircleFixture::dir_ = nullptr;
ArcLengthSpline* CircleFixture::spline_ = nullptr;

class ProjectionTest : public CircleFixture,
                       public ::testing::WithParamInterface<ProjectionCase> {};

TEST_P(ProjectionTest, FindsTheFootPoint) {
  const ProjectionCase& c = GetParam();
  const ArcLengthSpline& spline = *spline_;
  const double length = spline.getLength();
  const double s_true = c.at * length;
  const double yaw = spline.getYaw(s_true);
  const Eigen::Vector2d foot = spline.getPosition(s_true);
  State state;
  state.seq = 9;
  // Moves the foot point along the left normal (-sin yaw, cos yaw). On this counter-clockwise
  // circle left is towards the centre, so an offset of 0.5 puts the car at radius 9.5.
  state.X = foot.x() - c.offset * std::sin(yaw);
  state.Y = foot.y() + c.offset * std::cos(yaw);
  state.phi = 0.4;
  state.vx = 3.0;
  state.s = s_true + c.start * length;
  const State before = state;
  // Distance to the starting guess, not to the foot point. It is taken before the call because the
  // projection overwrites state.s, and the printed message reports this value.
  const double d0 = (spline.getPosition(state.s) - Eigen::Vector2d(state.X, state.Y)).norm();

  // Preset to the opposite of the expected flag, so a call that leaves it alone fails.
  bool far = !c.far;
  velora_test::CoutCapture capture;
  const double result = spline.projectOnSpline(state, far);

  EXPECT_EQ(far, c.far);
  if (c.far) {
    std::ostringstream line;
    line << "dist too large: " << d0 << "\n";
    EXPECT_EQ(capture.str(), line.str());
  } else {
    EXPECT_EQ(capture.str(), "");
  }
  EXPECT_EQ(result, state.s);
  // Holds for the starts outside the lap too: OneLapAhead enters at 1.3 L and must come back as
  // 0.3 L.
  EXPECT_GE(state.s, 0.0);
  EXPECT_LT(state.s, length);
  // The difference is cyclic because a foot point at the seam may come out just above 0 or just
  // below L, and both are right.
  EXPECT_NEAR(cyclicDiff(state.s, s_true, length), 0.0, 1e-6);
  EXPECT_NEAR(state.l, std::abs(c.offset), 1e-6);
  // Only s and l are written.
  EXPECT_EQ(state.seq, before.seq);
  EXPECT_EQ(state.X, before.X);
  EXPECT_EQ(state.phi, before.phi);
  EXPECT_EQ(state.vx, before.vx);
}

INSTANTIATE_TEST_SUITE_P(
    Circle, ProjectionTest,
    ::testing::Values(ProjectionCase{"OnTheCurve", 0.3, 0.0, 0.0, false},
                      ProjectionCase{"OneLapAhead", 0.3, 0.0, 1.0, false},
                      ProjectionCase{"OneLapBehind", 0.3, 0.0, -1.0, false},
                      ProjectionCase{"HalfMetreLeft", 0.6, 0.5, 0.0, false},
                      ProjectionCase{"HalfMetreRight", 0.6, -0.5, 0.0, false},
                      ProjectionCase{"SlightlyBehind", 0.42, 0.3, -0.005, false},
                      ProjectionCase{"HalfALapAway", 0.2, 0.0, 0.5, true},
                      ProjectionCase{"FarStart", 0.25, 0.2, 0.2, true},
                      ProjectionCase{"FarStartRight", 0.9, -1.0, -0.3, true},
                      // Start and answer on opposite sides of the seam, both ways.
                      ProjectionCase{"SeamFromAbove", 0.998, 0.1, 0.004, false},
                      ProjectionCase{"SeamFromBelow", 0.002, -0.1, -0.004, false},
                      ProjectionCase{"AtSeam", 0.0, 0.0, 0.003, false},
                      // The first and the last sample coincide.
                      ProjectionCase{"FarAtFirstSample", 0.0, 0.0, 0.5, true}),
    [](const ::testing::TestParamInfo<ProjectionCase>& p) { return std::string(p.param.name); });

TEST_F(CircleFixture, OnTheCurveConvergesAtOnce) {
  const double s0 = 0.3 * spline_->getLength();
  const Eigen::Vector2d p = spline_->getPosition(s0);
  State state;
  state.X = p.x();
  state.Y = p.y();
  state.s = s0;
  bool far = true;
  spline_->projectOnSpline(state, far);
  // The error vector is zero at the start, so the first step is zero as well. The progress gets a
  // small tolerance for the wrap, while the distance must be exactly 0.
  EXPECT_NEAR(state.s, s0, 1e-12);
  EXPECT_EQ(state.l, 0.0);
  EXPECT_FALSE(far);
}

// The projection written out with the separate queries; the shared lookups of the real one
// must give exactly the same progress and distance.
double referenceProjection(const ArcLengthSpline& spline, State& state, bool& far) {
  const double s0 = state.s;
  const Eigen::Vector2d p0 = spline.getPosition(s0);
  const double e0x = p0.x() - state.X;
  const double e0y = p0.y() - state.Y;
  const double d0 = std::sqrt(e0x * e0x + e0y * e0y);
  far = false;
  double s = s0;
  // The limit itself counts as far. A NaN distance compares false, so it skips the search and goes
  // straight to the iteration.
  if (d0 >= spline.getParam().max_dist_proj) {
    far = true;
    const PathData& data = spline.getPathData();
    int best = 0;
    for (int k = 1; k < data.n_points; ++k) {
      const double bx = data.X(best) - state.X;
      const double by = data.Y(best) - state.Y;
      const double kx = data.X(k) - state.X;
      const double ky = data.Y(k) - state.Y;
      // Strictly smaller, so the earlier sample wins a tie. The first and last samples coincide,
      // and this picks s = 0 over s = L.
      if (kx * kx + ky * ky < bx * bx + by * by) best = k;
    }
    s = data.s(best);
  }
  double dist = 0.0;
  for (int iter = 0; iter < 20; ++iter) {
    const Eigen::Vector2d p = spline.getPosition(s);
    const Eigen::Vector2d d1 = spline.getDerivative(s);
    const Eigen::Vector2d d2 = spline.getSecondDerivative(s);
    const double ex = p.x() - state.X;
    const double ey = p.y() - state.Y;
    dist = std::sqrt(ex * ex + ey * ey);
    // Newton's method on the squared distance: g is its first derivative by s and h its second.
    // The terms are written out in a fixed order because floating-point sums depend on it, and the
    // test compares the last bit.
    const double g = 2 * ex * d1.x() + 2 * ey * d1.y();
    const double h =
        2 * (d1.x() * d1.x()) + 2 * ex * d2.x() + 2 * (d1.y() * d1.y()) + 2 * ey * d2.y();
    const double s_new = spline.unwrapInput(s - g / h);
    // The difference is not cyclic. A step across the seam, say from 0.0001 to just below L, looks
    // almost L long and leads to another round, as does a start outside [0, L). NaN fails the
    // comparison too, so such input runs through the 20 rounds.
    if (std::abs(s - s_new) <= 1e-5) {
      state.s = s_new;
      // The distance belongs to s, the point before the last step, which is at most 1e-5 from the
      // progress that is stored.
      state.l = dist;
      return s_new;
    }
    s = s_new;
  }
  // Without convergence the progress goes back to its value on entry, unwrapped, and the distance
  // is the one from the last round.
  state.s = s0;
  state.l = dist;
  return s0;
}

TEST(ArcLengthSplineTest, ProjectionMatchesSeparateQueriesBitwise) {
  velora_test::TempDir dir;
  const auto spline = makeSpline(dir, stadium());
  const double length = spline->getLength();
  velora_test::CoutCapture capture;
  int far_count = 0;
  for (int i = 0; i < 400; ++i) {
    // Positions inside and around the track, progress guesses near and far.
    State state;
    // Multiples of an irrational fraction modulo 1 spread evenly and repeat on every run. X covers
    // -12 to 43 and Y -13 to 13, a few metres beyond the stadium, and the guess below covers -0.5
    // L to 1.5 L.
    state.X = -12.0 + 55.0 * std::fmod(i * 0.6180339887, 1.0);
    state.Y = -13.0 + 26.0 * std::fmod(i * 0.7548776662, 1.0);
    state.s = -0.5 * length + 2.0 * length * std::fmod(i * 0.5698402910, 1.0);
    // A copy taken before the call, since both projections overwrite the progress they start from.
    State expected = state;
    bool far = false;
    bool expected_far = false;
    const double result = spline->projectOnSpline(state, far);
    const double expected_result = referenceProjection(*spline, expected, expected_far);
    ASSERT_EQ(far, expected_far) << i;
    ASSERT_EQ(result, expected_result) << i;
    ASSERT_EQ(state.s, expected.s) << i;
    ASSERT_EQ(state.l, expected.l) << i;
    far_count += far;
  }
  // Makes sure the comparison exercised both branches: more than 100 global searches and at least
  // one purely local projection.
  EXPECT_GT(far_count, 100);
  EXPECT_LT(far_count, 400);
}

// Non-finite positions or progress: the iteration stops at once and the progress is kept.
struct NonFiniteCase {
  const char* name;
  double X;
  double s;
  bool far;
  const char* printed;
  double l;  // NaN: expect NaN
};

class ProjectionNonFiniteTest : public CircleFixture,
                                public ::testing::WithParamInterface<NonFiniteCase> {};

TEST_P(ProjectionNonFiniteTest, KeepsProgress) {
  const NonFiniteCase& c = GetParam();
  State state;
  state.X = c.X;
  state.Y = 0.0;
  state.s = c.s;
  bool far = !c.far;
  velora_test::CoutCapture capture;
  const double result = spline_->projectOnSpline(state, far);
  EXPECT_EQ(far, c.far);
  EXPECT_EQ(capture.str(), c.printed);
  // NaN is unequal to itself, so it needs its own test; other values, infinity included, must
  // return exactly as they came in.
  if (std::isnan(c.s)) {
    EXPECT_TRUE(std::isnan(result));
    EXPECT_TRUE(std::isnan(state.s));
  } else {
    EXPECT_EQ(result, c.s);
    EXPECT_EQ(state.s, c.s);
  }
  if (std::isnan(c.l)) {
    EXPECT_TRUE(std::isnan(state.l));
  } else {
    EXPECT_EQ(state.l, c.l);
  }
}

// The distance decides the flag. A NaN position gives a NaN distance, which is not at least 3, so
// nothing is printed. An infinite position gives an infinite distance and does count as far.
// Infinite progress has no place on the lap, so its distance is NaN and not infinite.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectionNonFiniteTest,
    ::testing::Values(NonFiniteCase{"NaNPosition", kNaN, 5.0, false, "", kNaN},
                      NonFiniteCase{"InfinitePosition", kInf, 5.0, true, "dist too large: inf\n",
                                    kInf},
                      NonFiniteCase{"NaNProgress", 10.0, kNaN, false, "", kNaN},
                      NonFiniteCase{"InfiniteProgress", 10.0, kInf, false, "", kNaN}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace simulator
