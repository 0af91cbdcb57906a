/*
 * Checks the state, input and track records together with the functions that work on them:
 * wrapping of heading and lap position, the lift of slow states, zeroing, conversion to and from
 * vectors and arrays, and the segment test applied to the start line. Tables of cases drive the
 * parameterised tests, while the single tests pin exact constants, defaults and degenerate input.
 * Every test builds its own records, so their order does not matter.
 */
#include "simulator/records.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <string>

#include "test_helpers.h"

namespace {

using simulator::Input;
using simulator::InputVector;
using simulator::State;
using simulator::StateVector;
using V = Eigen::Vector2d;

using velora_test::kPi;
constexpr double kL = 120.0;  // track length

// Every field is non-zero and differs from the others, so a swapped, lost or wrongly cleared field
// shows up in a comparison.
State sampleState() {
  State x;
  x.seq = 7;
  x.X = 1.5;
  x.Y = -2.25;
  x.phi = 0.75;
  x.vx = 9.0;
  x.vy = -0.5;
  x.r = 0.125;
  x.s = 33.0;
  x.l = 0.4;
  return x;
}

struct UnwrapCase {
  double phi, s;
  double phi_after, s_after;
};

class Unwrap : public ::testing::TestWithParam<UnwrapCase> {};

// At most one turn and one lap are taken off or added, even if the value is still out of range
// afterwards: 3.5 pi becomes 1.5 pi, not -0.5 pi. Callers must therefore unwrap before more than
// one turn or lap builds up.
TEST_P(Unwrap, AtMostOneCorrectionEach) {
  const UnwrapCase c = GetParam();
  State x = sampleState();
  x.phi = c.phi;
  x.s = c.s;
  x.unwrap(kL);
  // The expected values are computed from multiples of kPi and kL, so the last bits may differ;
  // this comparison allows for that.
  EXPECT_DOUBLE_EQ(x.phi, c.phi_after);
  EXPECT_DOUBLE_EQ(x.s, c.s_after);
  // Nothing else moves.
  EXPECT_EQ(x.seq, 7u);
  EXPECT_EQ(x.X, 1.5);
  EXPECT_EQ(x.vx, 9.0);
  EXPECT_EQ(x.l, 0.4);
}

// Both ranges are closed, so pi, -pi, 0 and a full lap stay as they are. With kL = 120, a position
// of 121 becomes 1 and -1 becomes 119.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unwrap,
    ::testing::Values(UnwrapCase{kPi, kL, kPi, kL},                          // bounds stay
                      UnwrapCase{-kPi, 0.0, -kPi, 0.0},                      //
                      UnwrapCase{3.5 * kPi, 2.5 * kL, 1.5 * kPi, 1.5 * kL},  // one turn, one lap
                      UnwrapCase{-3.5 * kPi, -0.5 * kL, -1.5 * kPi, 0.5 * kL},
                      UnwrapCase{1.5 * kPi, kL + 1.0, 1.5 * kPi - 6.283185307179586, 1.0},
                      UnwrapCase{-1.5 * kPi, -1.0, -1.5 * kPi + 6.283185307179586, kL - 1.0},
                      UnwrapCase{0.3, 50.0, 0.3, 50.0}));

// Compares exactly, unlike the table above: the full turn must be the double nearest to this
// literal, or results change in their last bits.
TEST(Unwrap, CorrectionsUseTheRoundedConstants) {
  State x;
  x.phi = 4.0;
  x.unwrap(kL);
  EXPECT_EQ(x.phi, 4.0 - 6.283185307179586);
  x.phi = -4.0;
  x.unwrap(kL);
  EXPECT_EQ(x.phi, -4.0 + 6.283185307179586);
}

struct VxCase {
  double vx, vx_zero;
  bool lifted;
};

class VxNonZero : public ::testing::TestWithParam<VxCase> {};

// A lift raises vx to the threshold and clears vy and r with it; otherwise all three keep their
// values. The remaining fields must stay the same either way.
TEST_P(VxNonZero, LiftsOnlyStrictlySlowerStates) {
  const VxCase c = GetParam();
  State x = sampleState();
  x.vx = c.vx;
  x.vxNonZero(c.vx_zero);
  if (c.lifted) {
    EXPECT_EQ(x.vx, c.vx_zero);
    EXPECT_EQ(x.vy, 0.0);
    EXPECT_EQ(x.r, 0.0);
  } else {
    // NaN is not equal to itself, so the NaN case needs its own test.
    EXPECT_TRUE(x.vx == c.vx || (std::isnan(x.vx) && std::isnan(c.vx))) << x.vx;
    EXPECT_EQ(x.vy, -0.5);
    EXPECT_EQ(x.r, 0.125);
  }
  const State ref = sampleState();
  EXPECT_EQ(x.seq, ref.seq);
  EXPECT_EQ(x.X, ref.X);
  EXPECT_EQ(x.Y, ref.Y);
  EXPECT_EQ(x.phi, ref.phi);
  EXPECT_EQ(x.s, ref.s);
  EXPECT_EQ(x.l, ref.l);
}

// The signed speed is compared, not its size, so -3.0 is lifted to 0.5. A speed equal to the
// threshold stays, and so does NaN, since "less than" is false for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, VxNonZero,
    ::testing::Values(VxCase{0.5, 0.5, false}, VxCase{0.4, 0.5, true}, VxCase{-3.0, 0.5, true},
                      VxCase{2.0, 0.5, false}, VxCase{0.0, 0.0, false},
                      VxCase{std::numeric_limits<double>::quiet_NaN(), 0.5, false}));

TEST(SetZero, StateKeepsSeqInputClearsAll) {
  State x = sampleState();
  x.setZero();
  EXPECT_EQ(x.seq, 7u);
  for (const double v : {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l}) EXPECT_EQ(v, 0.0);

  Input u{1, 2, 3, 4, 5, 6};
  u.setZero();
  for (const double v : {u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r}) EXPECT_EQ(v, 0.0);
}

// The records are declared without an initialiser, so the zeros must come from the types
// themselves.
TEST(Records, DefaultsAreZeroAndEmpty) {
  const State x;
  EXPECT_EQ(x.seq, 0u);
  for (const double v : {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l}) EXPECT_EQ(v, 0.0);
  const simulator::Path path;
  EXPECT_EQ(path.seq, 0u);
  EXPECT_TRUE(path.points.empty());
  const simulator::Cones cones;
  EXPECT_EQ(cones.seq, 0u);
  EXPECT_TRUE(cones.red_cones.empty());
  EXPECT_TRUE(cones.blue_cones.empty());
  const simulator::Cone cone;
  EXPECT_TRUE(cone.color.empty());
  const simulator::VehicleTireForces f;
  EXPECT_EQ(f.right_rear.F_y, 0.0);
  EXPECT_EQ(f.front.F_x, 0.0);
}

// The vector holds X, Y, phi, vx, vy, r and s in that order. The sequence number and l have no
// place in it, so 7 and 0.4 come back as 0.
TEST(Conversions, StateRoundTripDropsSeqAndL) {
  const State x = sampleState();
  const StateVector v = simulator::stateToVector(x);
  StateVector expected;
  expected << 1.5, -2.25, 0.75, 9.0, -0.5, 0.125, 33.0;
  EXPECT_EQ(v, expected);

  const State back = simulator::vectorToState(v);
  EXPECT_EQ(back.seq, 0u);
  EXPECT_EQ(back.l, 0.0);
  // Compared as vectors, because the two states differ in the fields that the conversion drops.
  EXPECT_EQ(simulator::stateToVector(back), v);

  const double a[7] = {1.5, -2.25, 0.75, 9.0, -0.5, 0.125, 33.0};
  const State from_array = simulator::arrayToState(a);
  EXPECT_EQ(simulator::stateToVector(from_array), expected);
  EXPECT_EQ(from_array.seq, 0u);
  EXPECT_EQ(from_array.l, 0.0);
}

TEST(Conversions, InputRoundTrip) {
  const Input u{0.5, -0.1, 10.0, 20.0, 30.0, 40.0};
  const InputVector v = simulator::inputToVector(u);
  InputVector expected;
  expected << 0.5, -0.1, 10.0, 20.0, 30.0, 40.0;
  EXPECT_EQ(v, expected);
  EXPECT_EQ(simulator::inputToVector(simulator::vectorToInput(v)), v);

  // Reads exactly six values, in field order.
  const double a[6] = {0.5, -0.1, 10.0, 20.0, 30.0, 40.0};
  EXPECT_EQ(simulator::inputToVector(simulator::arrayToInput(a)), expected);
}

// True only if the third point lies strictly to the left of the direction from the first to the
// second. For (1, 0) and (0, 1) the cross product is 1; swapped it is -1, and for collinear or
// coincident points it is 0.
TEST(Ccw, StrictTurnTest) {
  EXPECT_TRUE(simulator::ccw(V(0, 0), V(1, 0), V(0, 1)));
  EXPECT_FALSE(simulator::ccw(V(0, 0), V(0, 1), V(1, 0)));
  EXPECT_FALSE(simulator::ccw(V(0, 0), V(1, 1), V(2, 2)));  // collinear
  EXPECT_FALSE(simulator::ccw(V(0, 0), V(0, 0), V(2, 5)));  // coincident
}

struct IntersectCase {
  V a, b;
  bool crosses;
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
};

class Intersect : public ::testing::TestWithParam<IntersectCase> {};

// The start line from (0, 2) to (0, -2), as the simulator uses it, against step segments a-b.
TEST_P(Intersect, AgainstTheStartLine) {
  const IntersectCase c = GetParam();
  EXPECT_EQ(simulator::intersect(c.a, c.b, V(0, 2), V(0, -2)), c.crosses);
}

// Touching the line counts on one side only: a forward step ending on it does not cross, the next
// one starting there does, so the two together count once. The diagonal step passes x = 0 at y =
// 0.25, within the line's -2 to 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Intersect,
    ::testing::Values(IntersectCase{V(-1, 0), V(1, 0), true, "Across"},
                      IntersectCase{V(1, 0), V(-1, 0), true, "AcrossBackwards"},
                      IntersectCase{V(-1, 0), V(0, 0), false, "EndsOnTheLine"},
                      IntersectCase{V(0, 0), V(1, 0), true, "StartsOnTheLine"},
                      IntersectCase{V(0, 0), V(-1, 0), false, "StartsOnTheLineGoingBack"},
                      IntersectCase{V(-1, 3), V(1, 3), false, "PastTheEnd"},
                      IntersectCase{V(-1, 1), V(-0.5, 1), false, "ShortOfTheLine"},
                      IntersectCase{V(-1, -1), V(1, 1.5), true, "Diagonal"},
                      IntersectCase{V(0.5, 0.5), V(0.5, 0.5), false, "Point"}),
    [](const ::testing::TestParamInfo<IntersectCase>& case_info) { return case_info.param.name; });

// Both ends of a zero-length segment are the same point, so they can never lie on opposite sides
// of the step.
TEST(IntersectDegenerate, ZeroLengthSecondSegmentNeverCrosses) {
  for (const V& p : {V(0, 0), V(1, 1), V(-3, 2)}) {
    EXPECT_FALSE(simulator::intersect(V(-5, 0), V(5, 0.5), p, p));
  }
}

}  // namespace
