/*
 * Checks the bicycle and four-wheel vehicle models by comparing their forces and state derivatives
 * with expected values. Each test builds a model from a JSON parameter file in a temporary
 * directory, passes it a State and an Input, and reads the seven rows of getF, which are the rates
 * of X, Y, phi, vx, vy, r and s in that order. Typed tests hold what both models must do, separate
 * tests cover the force inputs of one model, and a parameterised test ties the two together.
 * Expected numbers are either fixed constants or are rebuilt from the model's own force helpers,
 * so a change to a helper alone shows up only in the first kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "simulator/bicycle_model.h"
#include "simulator/four_wheel_model.h"
#include "simulator/model_base.h"
#include "test_helpers.h"

namespace {

using simulator::BicycleModel;
using simulator::FourWheelModel;
using simulator::Input;
using simulator::ModelBase;
using simulator::PathToJson;
using simulator::State;
using simulator::StateVector;
using simulator::TireForces;
using simulator::VehicleTireForces;
using velora_test::CoutCapture;
using velora_test::NearVec;
using velora_test::TempDir;

using velora_test::kPi;

// The car of the shared test helpers; its constants give the expected values below.
using namespace velora_test::race_car;  // NOLINT(build/namespaces)

// Position, progress and lateral offset get fixed nonzero values; the expected results in these
// tests depend only on the four arguments.
State makeState(double phi, double vx, double vy, double r) {
  State x;
  x.X = 3.0;
  x.Y = -2.0;
  x.phi = phi;
  x.vx = vx;
  x.vy = vy;
  x.r = r;
  x.s = 7.0;
  x.l = 0.2;
  return x;
}

// A state at speed, with the reference values of its derivative rows worked out separately.
const State kMoving = makeState(0.3, 8.0, 0.4, 0.5);
// The body velocity turned by phi: 8 cos 0.3 - 0.4 sin 0.3 here, and 8 sin 0.3 + 0.4 cos 0.3 for
// the Y row.
constexpr double kMovingDX = 7.524483830340312;
constexpr double kMovingDY = 2.7462962489409586;
constexpr double kMovingDs = 8.009993757800315;
constexpr double kMovingAlphaF = -0.0003437222149380581;  // with Delta 0.1
constexpr double kMovingAlphaR = 0.006249137499851771;

::testing::AssertionResult RelNear(double a, double b, double rel = 1e-12) {
  // The tolerance is relative above 1 and absolute below it: about 1e-10 for an expected 104.13,
  // but 1e-12 for an expected -0.0003. A NaN in either argument makes the comparison false, so it
  // fails.
  if (std::abs(a - b) <= rel * std::max(1.0, std::abs(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " vs " << b;
}

// What the contract tests need to know of each model: its type name and how to ask it for a
// longitudinal force at the rear.
template <typename Model>
struct Traits;
template <>
struct Traits<BicycleModel> {
  // The type name picks the JSON parameters, so it has to suit the model class that reads them.
  static constexpr const char* kType = "bicycle";
  static Input rearDrive(double force) {  // valid at vx = 0
    Input u;
    // The rear force is Cm1 * D - Cm2 * D * vx, so at rest only Cm1 * D is left and this division
    // gives back the requested force.
    u.D = force / Cm1;
    return u;
  }
};
template <>
struct Traits<FourWheelModel> {
  static constexpr const char* kType = "four_wheel";
  static Input rearDrive(double force) {
    Input u;
    // Equal halves keep the yaw moment at zero: 300 becomes 150 on each side, and the left and
    // right levers cancel.
    u.l_r = force / 2;
    u.r_r = force / 2;
    return u;
  }
};

template <typename Model>
class VehicleModelTest : public ::testing::Test {
 protected:
  // Must stay declared before model: members are initialised in declaration order, and the model's
  // parameter file lives in this directory.
  TempDir dir;
  Model model{0.04, pathsWithModel(dir, Traits<Model>::kType)};
};

using Models = ::testing::Types<BicycleModel, FourWheelModel>;
// Every typed test below runs once per listed model. A model added to the list also needs a Traits
// specialisation, because the primary template has no definition.
TYPED_TEST_SUITE(VehicleModelTest, Models);

TYPED_TEST(VehicleModelTest, AtRestOnlyTheRollingResistanceActs) {
  const StateVector f = this->model.getF(State{}, Input{});
  StateVector expected;
  // The constant part of the resistance acts even at zero speed, so the vx row is negative rather
  // than zero.
  expected << 0, 0, 0, -Cr0 / m, 0, 0, 0;
  EXPECT_EQ(f, expected);

  const VehicleTireForces forces = this->model.getTireForces(State{}, Input{});
  // The resistance is a separate term of the derivative and must not show up in any tire force
  // slot.
  for (const TireForces& t : {forces.front, forces.rear, forces.left_front, forces.right_front,
                              forces.left_rear, forces.right_rear}) {
    EXPECT_EQ(t.F_y, 0.0);
    EXPECT_EQ(t.F_x, 0.0);
  }
}

TYPED_TEST(VehicleModelTest, AtRestARearDriveForceAcceleratesStraight) {
  const StateVector f = this->model.getF(State{}, Traits<TypeParam>::rearDrive(300.0));
  StateVector expected;
  expected << 0, 0, 0, (300.0 - Cr0) / m, 0, 0, 0;
  // Not an exact comparison, since dividing 300 by Cm1 and multiplying back may round.
  EXPECT_TRUE(NearVec(f, expected, 1e-12));
}

TYPED_TEST(VehicleModelTest, KinematicRowsFollowHeadingAndBodyVelocity) {
  Input u;
  u.Delta = 0.1;
  const StateVector f = this->model.getF(kMoving, u);
  EXPECT_TRUE(RelNear(f(0), kMovingDX));
  EXPECT_TRUE(RelNear(f(1), kMovingDY));
  // The yaw rate is passed through without arithmetic, so it can be compared exactly.
  EXPECT_EQ(f(2), kMoving.r);
  EXPECT_TRUE(RelNear(f(6), kMovingDs));
}

TYPED_TEST(VehicleModelTest, ProgressRateIsTheSpeedAlsoBackwards) {
  // With vx = -3 and vy = 4 or -4 the speed is 5. It stays positive, so s grows even when the car
  // moves backwards.
  for (const double vy : {4.0, -4.0}) {
    EXPECT_EQ(this->model.getF(makeState(1.0, -3.0, vy, 0.0), Input{})(6), 5.0);
  }
  // No overflow on the way to the speed.
  EXPECT_DOUBLE_EQ(this->model.getF(makeState(0.0, 3e200, 4e200, 0.0), Input{})(6), 5e200);
}

TYPED_TEST(VehicleModelTest, ResistanceIgnoresTheDirectionOfTravel) {
  // Cr2 multiplies the square of vx, so 2 and -2 both give 4 and the result is negative in both
  // cases.
  EXPECT_EQ(this->model.getForceFriction(makeState(0, 2.0, 0, 0)), -Cr0 - Cr2 * 4.0);
  EXPECT_EQ(this->model.getForceFriction(makeState(0, -2.0, 0, 0)), -Cr0 - Cr2 * 4.0);
}

TYPED_TEST(VehicleModelTest, SlipAngles) {
  Input u;
  u.Delta = 0.1;
  EXPECT_TRUE(RelNear(this->model.getSlipAngleFront(kMoving, u), kMovingAlphaF));
  EXPECT_TRUE(RelNear(this->model.getSlipAngleRear(kMoving), kMovingAlphaR));

  // At vx = -vx_eps the denominator is 0: atan2 gives +-pi/2, or 0 for a zero numerator; the
  // front angle is not wrapped after Delta is taken off.
  u.Delta = -2.0;
  // The sum is about 3.57, which is above pi, so wrapping the angle into -pi..pi would fail here.
  EXPECT_DOUBLE_EQ(this->model.getSlipAngleFront(makeState(0, -0.001, 1.0, 0), u), kPi / 2 + 2.0);
  // With vy = 0 and r = 1 the rear axle moves to the right, so the numerator is negative and the
  // angle is -pi/2.
  EXPECT_EQ(this->model.getSlipAngleRear(makeState(0, -0.001, 0.0, 1.0)), -kPi / 2);
  EXPECT_EQ(this->model.getSlipAngleRear(makeState(0, -0.001, 0.0, 0.0)), 0.0);
}

TYPED_TEST(VehicleModelTest, PositiveSlipGivesPositiveLateralAcceleration) {
  // Sliding to the left: both slip angles positive, so both axles push further left.
  const State x = makeState(0.0, 5.0, 0.5, 0.0);
  ASSERT_GT(this->model.getSlipAngleFront(x, Input{}), 0.0);
  ASSERT_GT(this->model.getSlipAngleRear(x), 0.0);
  EXPECT_GT(this->model.getF(x, Input{})(4), 0.0);
}

TYPED_TEST(VehicleModelTest, ZeroMassGivesNonFiniteRowsSilently) {
  nlohmann::json j = nlohmann::json::parse(modelJson(Traits<TypeParam>::kType));
  // Only the mass changes. Rows 3 and 4 divide by it, and floating-point division by zero gives
  // infinity or NaN instead of throwing.
  j["m"] = 0;
  PathToJson paths;
  paths.model_path = this->dir.write("massless.json", j.dump());
  const TypeParam massless(0.04, paths);
  // Starts after construction, so only output printed by getF is checked.
  CoutCapture out;
  const StateVector f = massless.getF(kMoving, Input{});
  EXPECT_FALSE(std::isfinite(f(3)));
  EXPECT_FALSE(std::isfinite(f(4)));
  EXPECT_EQ(out.str(), "");
}

TEST(BicycleModel, AtSpeedMatchesWorkedValues) {
  TempDir dir;
  const BicycleModel model(0.04, pathsWithModel(dir, "bicycle"));
  Input u;
  u.D = 0.3;
  u.Delta = 0.1;
  // Large values, so that reading any of them would shift the results far beyond the tolerance.
  u.l_f = u.r_f = u.l_r = u.r_r = 1000.0;  // not read by this model

  const TireForces front = model.getForceFront(kMoving, u);
  const TireForces rear = model.getForceRear(kMoving, u);
  EXPECT_TRUE(RelNear(front.F_y, -5.367964215937127));
  EXPECT_EQ(front.F_x, 0.0);
  EXPECT_TRUE(RelNear(rear.F_y, 104.1304748298152));
  EXPECT_EQ(rear.F_x, Cm1 * 0.3 - Cm2 * 0.3 * 8.0);
  // The resistance at vx = 8 is -(Cr0 + Cr2 * 64).
  EXPECT_EQ(model.getForceFriction(kMoving), -101.2);

  const StateVector f = model.getF(kMoving, u);
  EXPECT_TRUE(RelNear(f(3), 2.6366795110405747));
  EXPECT_TRUE(RelNear(f(4), -3.5060533596205286));
  EXPECT_TRUE(RelNear(f(5), -0.771642497840073));

  // This model fills the two axle slots and leaves the four wheel slots at zero; the four-wheel
  // model does the reverse.
  const VehicleTireForces forces = model.getTireForces(kMoving, u);
  EXPECT_EQ(forces.front.F_y, front.F_y);
  EXPECT_EQ(forces.front.F_x, 0.0);
  EXPECT_EQ(forces.rear.F_y, rear.F_y);
  EXPECT_EQ(forces.rear.F_x, rear.F_x);
  for (const TireForces& t :
       {forces.left_front, forces.right_front, forces.left_rear, forces.right_rear}) {
    EXPECT_EQ(t.F_y, 0.0);
    EXPECT_EQ(t.F_x, 0.0);
  }
}

// getF evaluates the tyre law inline; its rows must be built from exactly the helper forces.
TEST(BicycleModel, DerivativeIsBuiltFromTheHelperForcesBitForBit) {
  TempDir dir;
  const BicycleModel model(0.04, pathsWithModel(dir, "bicycle"));
  // The last state has vx = -1, which takes the slip angles past pi/2, where atan2 and a plain
  // atan of the quotient differ.
  for (const State& x :
       {kMoving, makeState(-2.5, 15.0, -1.2, -0.9), makeState(0.7, -1.0, 0.3, 0.2)}) {
    Input u;
    u.D = 0.4;
    u.Delta = -0.3;
    const double Ffy = model.getForceFront(x, u).F_y;
    const TireForces rear = model.getForceRear(x, u);
    const double Ffric = model.getForceFriction(x);
    const StateVector f = model.getF(x, u);
    // Exact equality also fixes the order of operations: floating-point addition is not
    // associative, so regrouping the terms in getF can change the last bit and fail this test.
    EXPECT_EQ(f(3), (rear.F_x + Ffric - Ffy * std::sin(u.Delta) + m * x.vy * x.r) / m);
    EXPECT_EQ(f(4), (rear.F_y + Ffy * std::cos(u.Delta) - m * x.vx * x.r) / m);
    EXPECT_EQ(f(5), (Ffy * lf * std::cos(u.Delta) - rear.F_y * lr) / Iz);
    EXPECT_EQ(f(6), std::hypot(x.vx, x.vy));
  }
}

TEST(BicycleModel, NegativeDriveReversesTheRearForce) {
  TempDir dir;
  const BicycleModel model(0.04, pathsWithModel(dir, "bicycle"));
  Input u;
  u.D = -0.5;
  // Both terms of the drive force scale with D, so a negative command flips the sign of the whole
  // force; it is not clamped at zero.
  EXPECT_DOUBLE_EQ(model.getForceRear(kMoving, u).F_x, -0.5 * (Cm1 - Cm2 * kMoving.vx));
}

TEST(BicycleModel, LoadTransferScalesLateralButNotDriveForces) {
  TempDir dir;
  nlohmann::json j = nlohmann::json::parse(modelJson("bicycle"));
  j["Cr1"] = 0;
  PathToJson paths;
  paths.model_path = dir.write("nocr1.json", j.dump());
  const BicycleModel without(0.04, paths);
  const BicycleModel with(0.04, pathsWithModel(dir, "bicycle"));
  Input u;
  u.D = 0.3;
  u.Delta = 0.1;
  // The vertical load is 9.8 * m plus Cr1 * vx squared, with 8 squared giving 64. Setting Cr1 to
  // zero leaves the static weight, so this ratio is the whole difference in lateral force.
  const double load_ratio = (9.8 * m + Cr1 * 64.0) / (9.8 * m);
  EXPECT_DOUBLE_EQ(with.getForceFront(kMoving, u).F_y,
                   without.getForceFront(kMoving, u).F_y * load_ratio);
  EXPECT_DOUBLE_EQ(with.getForceRear(kMoving, u).F_y,
                   without.getForceRear(kMoving, u).F_y * load_ratio);
  EXPECT_EQ(with.getForceRear(kMoving, u).F_x, without.getForceRear(kMoving, u).F_x);
}

TEST(BicycleModel, SteeringAtRightAnglesTurnsTheFrontForceIntoTheLongitudinalRow) {
  TempDir dir;
  const BicycleModel model(0.04, pathsWithModel(dir, "bicycle"));
  Input u;
  u.D = 0.2;
  for (const double delta : {0.0, kPi / 2}) {
    u.Delta = delta;
    // Read again for each angle, because Delta also changes the front slip angle and with it the
    // force.
    const double Ffy = model.getForceFront(kMoving, u).F_y;
    const TireForces rear = model.getForceRear(kMoving, u);
    const double Ffric = model.getForceFriction(kMoving);
    const StateVector f = model.getF(kMoving, u);
    const double mvyr = m * kMoving.vy * kMoving.r;
    const double mvxr = m * kMoving.vx * kMoving.r;
    // Guards against an empty check: with a front force near zero, both branches would expect
    // nearly the same rows.
    ASSERT_GT(std::abs(Ffy), 10.0);
    if (delta == 0.0) {
      EXPECT_DOUBLE_EQ(f(3), (rear.F_x + Ffric + mvyr) / m);
      EXPECT_DOUBLE_EQ(f(4), (rear.F_y + Ffy - mvxr) / m);
      EXPECT_DOUBLE_EQ(f(5), (Ffy * lf - rear.F_y * lr) / Iz);
    } else {
      EXPECT_DOUBLE_EQ(f(3), (rear.F_x + Ffric - Ffy + mvyr) / m);
      // The cosine of the rounded pi/2 is about 6e-17, not zero, so a trace of the front force
      // stays in this row and the next.
      EXPECT_NEAR(f(4), (rear.F_y - mvxr) / m, 1e-12);
      EXPECT_NEAR(f(5), -rear.F_y * lr / Iz, 1e-12);
    }
  }
}

TEST(FourWheelModel, AtSpeedMatchesWorkedValues) {
  TempDir dir;
  const FourWheelModel model(0.04, pathsWithModel(dir, "four_wheel"));
  Input u;
  u.D = 0.7;  // not read by this model
  u.Delta = 0.1;
  u.l_f = 30.0;
  u.r_f = 50.0;
  u.l_r = 120.0;
  u.r_r = 200.0;

  const StateVector f = model.getF(kMoving, u);
  EXPECT_TRUE(RelNear(f(0), kMovingDX));
  EXPECT_TRUE(RelNear(f(3), 1.694681177151785));
  EXPECT_TRUE(RelNear(f(4), -3.466119992961797));
  EXPECT_TRUE(RelNear(f(5), -0.008448528047179452));

  const VehicleTireForces forces = model.getTireForces(kMoving, u);
  // Each wheel carries half of its axle's lateral force: the bicycle's -5.36796 in front becomes
  // -2.68398, and 104.13 at the rear becomes 52.065.
  EXPECT_TRUE(RelNear(forces.left_front.F_y, -2.6839821079685633));
  EXPECT_TRUE(RelNear(forces.left_rear.F_y, 52.0652374149076));
  EXPECT_EQ(forces.right_front.F_y, forces.left_front.F_y);
  EXPECT_EQ(forces.right_rear.F_y, forces.left_rear.F_y);
  EXPECT_EQ(forces.left_front.F_x, 30.0);
  EXPECT_EQ(forces.right_front.F_x, 50.0);
  EXPECT_EQ(forces.left_rear.F_x, 120.0);
  EXPECT_EQ(forces.right_rear.F_x, 200.0);
  for (const TireForces& t : {forces.front, forces.rear}) {
    EXPECT_EQ(t.F_y, 0.0);
    EXPECT_EQ(t.F_x, 0.0);
  }
  EXPECT_EQ(model.getForceLeftFront(kMoving, u).F_y, forces.left_front.F_y);
  EXPECT_EQ(model.getForceRightRear(kMoving, u).F_x, 200.0);
}

TEST(FourWheelModel, DerivativeIsBuiltFromTheWheelForcesBitForBit) {
  TempDir dir;
  const FourWheelModel model(0.04, pathsWithModel(dir, "four_wheel"));
  for (const State& x :
       {kMoving, makeState(-2.5, 15.0, -1.2, -0.9), makeState(0.7, -1.0, 0.3, 0.2)}) {
    Input u;
    u.Delta = -0.3;
    u.l_f = 10.0;
    u.r_f = -20.0;
    u.l_r = 70.0;
    u.r_r = 110.0;
    const TireForces LF = model.getForceLeftFront(x, u);
    const TireForces RF = model.getForceRightFront(x, u);
    const TireForces LR = model.getForceLeftRear(x, u);
    const TireForces RR = model.getForceRightRear(x, u);
    const double c = std::cos(u.Delta), s = std::sin(u.Delta);
    // Turns the front forces from the wheel's axes into the car's axes by the steering angle. The
    // rear wheels do not steer, so their forces are used as they are.
    const double LFx = c * LF.F_x - s * LF.F_y, LFy = s * LF.F_x + c * LF.F_y;
    const double RFx = c * RF.F_x - s * RF.F_y, RFy = s * RF.F_x + c * RF.F_y;
    const StateVector f = model.getF(x, u);
    EXPECT_EQ(f(3), (m * x.vy * x.r + LFx + RFx + LR.F_x + RR.F_x + model.getForceFriction(x)) / m);
    EXPECT_EQ(f(4), (-m * x.vx * x.r + LFy + RFy + LR.F_y + RR.F_y) / m);
    // Lateral forces turn the car through lf and lr; the right minus left longitudinal difference
    // turns it through half of car_w.
    EXPECT_EQ(f(5), ((LFy + RFy) * lf - (LR.F_y + RR.F_y) * lr +
                     (RFx - LFx + RR.F_x - LR.F_x) * 0.5 * car_w) /
                        Iz);
  }
}

TEST(FourWheelModel, DriveCommandHasNoEffect) {
  TempDir dir;
  const FourWheelModel model(0.04, pathsWithModel(dir, "four_wheel"));
  Input u;
  u.Delta = 0.1;
  u.r_r = 80.0;
  const StateVector before = model.getF(kMoving, u);
  u.D = 1.0;
  // The steering and the one wheel force are nonzero, so the compared derivative is not a trivial
  // one.
  EXPECT_EQ(model.getF(kMoving, u), before);
}

TEST(FourWheelModel, UnequalWheelForcesTurnTheCarThroughHalfTheWidth) {
  TempDir dir;
  const FourWheelModel model(0.04, pathsWithModel(dir, "four_wheel"));
  const double F = 150.0;
  Input right;
  right.r_r = F;
  StateVector f = model.getF(State{}, right);
  // At rest with no steering the tyres give no lateral force, so the moment comes from the one
  // driven wheel alone. A push on the right gives a positive yaw acceleration, one on the left a
  // negative one.
  EXPECT_DOUBLE_EQ(f(5), 0.5 * car_w * F / Iz);
  EXPECT_DOUBLE_EQ(f(3), (F - Cr0) / m);

  Input left;
  left.l_r = F;
  EXPECT_DOUBLE_EQ(model.getF(State{}, left)(5), -0.5 * car_w * F / Iz);

  Input front_right;
  front_right.r_f = F;
  EXPECT_DOUBLE_EQ(model.getF(State{}, front_right)(5), 0.5 * car_w * F / Iz);

  Input even;
  even.l_f = even.r_f = 40.0;
  even.l_r = even.r_r = 90.0;
  // The pairs 40 - 40 and 90 - 90 cancel without rounding, so exact zero is expected.
  EXPECT_EQ(model.getF(State{}, even)(5), 0.0);
}

TEST(FourWheelModel, SteeringAtRightAnglesPushesFrontInputsSideways) {
  TempDir dir;
  const FourWheelModel model(0.04, pathsWithModel(dir, "four_wheel"));
  Input idle;
  idle.Delta = kPi / 2;
  Input pushed = idle;
  pushed.l_f = 100.0;
  pushed.r_f = 60.0;
  // Subtracting the idle run removes resistance, tyre forces and the m * v * r terms, which are
  // the same in both, and leaves only the effect of the 100 + 60 = 160 of front input.
  const StateVector a = model.getF(kMoving, idle);
  const StateVector b = model.getF(kMoving, pushed);
  EXPECT_NEAR(b(3) - a(3), 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(b(4) - a(4), 160.0 / m);
  // Right pushes counter-clockwise about half the width, left clockwise; the lever along the
  // car is lf for both.
  EXPECT_NEAR(b(5) - a(5), 160.0 * lf / Iz, 1e-12);
}

// The parameters are the state, the drive command D and the steering angle Delta.
class FourWheelMatchesBicycle : public ::testing::TestWithParam<std::tuple<State, double, double>> {
};

TEST_P(FourWheelMatchesBicycle, UnderTheRearInputSplit) {
  TempDir dir;
  const BicycleModel bicycle(0.04, pathsWithModel(dir, "bicycle"));
  const FourWheelModel four(0.04, pathsWithModel(dir, "four_wheel"));
  const State x = std::get<0>(GetParam());
  Input u;
  u.D = std::get<1>(GetParam());
  u.Delta = std::get<2>(GetParam());
  // Gives each rear wheel half of the bicycle's drive force at this vx. The front inputs stay zero
  // because the bicycle has no longitudinal force in front.
  u.l_r = u.r_r = (Cm1 * u.D - Cm2 * u.D * x.vx) / 2;

  const StateVector fb = bicycle.getF(x, u);
  const StateVector fw = four.getF(x, u);
  // Rounding may differ between one axle force and the sum of two halves, so the rows are compared
  // with a tolerance.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(RelNear(fw(i), fb(i), 1e-12)) << "row " << i;

  const VehicleTireForces tb = bicycle.getTireForces(x, u);
  const VehicleTireForces tw = four.getTireForces(x, u);
  EXPECT_DOUBLE_EQ(tw.left_front.F_y + tw.right_front.F_y, tb.front.F_y);
  EXPECT_DOUBLE_EQ(tw.left_rear.F_y + tw.right_rear.F_y, tb.rear.F_y);
}

// Covers rest with and without input, both signs of steering and drive, a fast turn, and backwards
// motion with the wheels near a right angle.
INSTANTIATE_TEST_SUITE_P(
    States, FourWheelMatchesBicycle,
    ::testing::Values(std::make_tuple(State{}, 0.0, 0.0), std::make_tuple(State{}, 0.4, 0.2),
                      std::make_tuple(kMoving, 0.3, 0.1), std::make_tuple(kMoving, -0.6, -0.35),
                      std::make_tuple(makeState(-2.5, 15.0, -1.2, -0.9), 1.0, 0.4),
                      std::make_tuple(makeState(0.7, -1.0, 0.3, 0.2), 0.1, 1.5)));

// A model that leaves out an operation does not compile, rather than printing "Error model
// type not set" and returning zeros at run time.
static_assert(std::is_abstract_v<ModelBase>, "ModelBase declares the operations of every model");

TEST(ModelBase, UnreadableModelFileFailsWithTheLibraryError) {
  TempDir dir;
  PathToJson paths;
  // This file is never written, so the parser gets no input and throws parse_error.
  paths.model_path = dir.path("missing.json");
  EXPECT_THROW(BicycleModel(0.04, paths), nlohmann::json::parse_error);
  nlohmann::json j = nlohmann::json::parse(modelJson("four_wheel"));
  j.erase("car_w");
  paths.model_path = dir.write("short.json", j.dump());
  // A missing key reads as JSON null, and converting null to a number throws type_error, so the
  // model cannot be built without car_w.
  EXPECT_THROW(FourWheelModel(0.04, paths), nlohmann::json::type_error);
}

}  // namespace
