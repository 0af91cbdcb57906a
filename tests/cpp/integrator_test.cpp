/*
 * Checks the integrator against the vehicle models it wraps. A race car model file is written to a
 * temporary directory, an Integrator and a bare model are built from that same file, and results
 * for one moving state and one input are compared. referenceRK4 rebuilds the expected state from
 * the model's own derivative; longer steps are that reference repeated at 0.001 s. Further tests
 * cover how a sample time is cut into substeps, what is printed, and which exceptions a bad model
 * file raises.
 */
#include "simulator/integrator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "simulator/bicycle_model.h"
#include "simulator/four_wheel_model.h"
#include "test_helpers.h"

namespace {

using simulator::BicycleModel;
using simulator::FourWheelModel;
using simulator::Input;
using simulator::Integrator;
using simulator::PathToJson;
using simulator::State;
using simulator::StateVector;
using simulator::VehicleTireForces;
using velora_test::CoutCapture;
using velora_test::TempDir;

using velora_test::race_car::pathsWithModel;

// seq and l are non-zero on purpose: an integration step returns both as 0, so a reset can be told
// apart from a value carried through.
State movingState() {
  State x;
  x.seq = 12;
  x.X = 1.0;
  x.Y = 2.0;
  x.phi = 0.4;
  x.vx = 6.0;
  x.vy = 0.3;
  x.r = 0.2;
  x.s = 5.0;
  x.l = -0.7;
  return x;
}

// Serves both models: four_wheel is driven by the four wheel values rather than D. Those values
// all differ, so mixing up two wheels would change the result.
Input drivingInput() {
  Input u;
  u.D = 0.25;
  u.Delta = 0.12;
  u.l_f = 20.0;
  u.r_f = 30.0;
  u.l_r = 150.0;
  u.r_r = 190.0;
  return u;
}

using velora_test::SameState;

// The classical stages written out against the model itself.
template <typename Model>
State referenceRK4(const Model& model, const State& x, const Input& u, double h) {
  using simulator::stateToVector;
  using simulator::vectorToState;
  const StateVector x0 = stateToVector(x);
  // Each stage starts again from x0, not from the previous stage's point: k2 and k3 sit half a
  // step ahead, k4 a full step. The passage through the vector drops seq and l, so they come back
  // as 0.
  const StateVector k1 = model.getF(vectorToState(x0), u);
  const StateVector k2 = model.getF(vectorToState(x0 + h / 2 * k1), u);
  const StateVector k3 = model.getF(vectorToState(x0 + h / 2 * k2), u);
  const StateVector k4 = model.getF(vectorToState(x0 + h * k3), u);
  StateVector x1;
  for (int i = 0; i < 7; ++i) x1(i) = x0(i) + h * (k1(i) / 6 + k2(i) / 3 + k3(i) / 3 + k4(i) / 6);
  return vectorToState(x1);
}

template <typename Model>
class IntegratorTest : public ::testing::Test {
 protected:
  // Must match a ModelType the integrator knows. Any type other than BicycleModel is taken for
  // four_wheel, so a third entry in Models needs its own branch here.
  static std::string type() {
    return std::is_same<Model, BicycleModel>::value ? "bicycle" : "four_wheel";
  }
  // Members initialise in declaration order, and each needs the one before: the directory must
  // exist before the model file is written, and the file before the model and integrator read it.
  TempDir dir;
  PathToJson paths = pathsWithModel(dir, type());
  Model model{0.04, paths};
  // The capture swallows the line printed when a four_wheel integrator is built, keeping it out of
  // the test log.
  Integrator integrator = [this] {
    CoutCapture quiet;
    return Integrator(0.04, paths);
  }();
};

using Models = ::testing::Types<BicycleModel, FourWheelModel>;
TYPED_TEST_SUITE(IntegratorTest, Models);

TYPED_TEST(IntegratorTest, RK4CombinesTheFourStagesInOrder) {
  const State x = movingState();
  const Input u = drivingInput();
  for (const double h : {0.001, 0.01, 0.1}) {
    const State got = this->integrator.RK4(x, u, h);
    EXPECT_TRUE(SameState(got, referenceRK4(this->model, x, u, h))) << "h " << h;
    EXPECT_EQ(got.seq, 0u);
    EXPECT_EQ(got.l, 0.0);
  }
}

TYPED_TEST(IntegratorTest, EFTakesOneDerivative) {
  const State x = movingState();
  const Input u = drivingInput();
  const StateVector d = this->model.getF(x, u);
  const State got = this->integrator.EF(x, u, 0.01);
  const StateVector expected = simulator::stateToVector(x) + 0.01 * d;
  // Compared without a tolerance, so even a different rounding order in EF would show.
  EXPECT_EQ(simulator::stateToVector(got), expected);
  EXPECT_EQ(got.seq, 0u);
  EXPECT_EQ(got.l, 0.0);
}

TYPED_TEST(IntegratorTest, StepHoldsTheInputAndResetsSeqAndL) {
  const State x = movingState();
  const Input u = drivingInput();
  State expected = x;
  // 0.04 s at 0.001 s per substep gives 40 steps, all with the same u.
  for (int i = 0; i < 40; ++i) expected = referenceRK4(this->model, expected, u, 0.001);
  CoutCapture out;
  const State got = this->integrator.simTimeStep(x, u, 0.04);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(SameState(got, expected));
  EXPECT_EQ(got.seq, 0u);
  EXPECT_EQ(got.l, 0.0);
  // The car moved on by about vx * Ts along its heading.
  EXPECT_NEAR(std::hypot(got.X - x.X, got.Y - x.Y), 0.24, 0.02);
  EXPECT_NEAR(got.s - x.s, 0.24, 0.02);
}

TYPED_TEST(IntegratorTest, TireForcesComeFromTheModel) {
  const State x = movingState();
  const Input u = drivingInput();
  const VehicleTireForces a = this->integrator.getTireForces(x, u);
  const VehicleTireForces b = this->model.getTireForces(x, u);
  EXPECT_EQ(a.front.F_y, b.front.F_y);
  EXPECT_EQ(a.front.F_x, b.front.F_x);
  EXPECT_EQ(a.rear.F_y, b.rear.F_y);
  EXPECT_EQ(a.rear.F_x, b.rear.F_x);
  EXPECT_EQ(a.left_front.F_y, b.left_front.F_y);
  EXPECT_EQ(a.left_front.F_x, b.left_front.F_x);
  EXPECT_EQ(a.right_front.F_y, b.right_front.F_y);
  EXPECT_EQ(a.right_front.F_x, b.right_front.F_x);
  EXPECT_EQ(a.left_rear.F_y, b.left_rear.F_y);
  EXPECT_EQ(a.left_rear.F_x, b.left_rear.F_x);
  EXPECT_EQ(a.right_rear.F_y, b.right_rear.F_y);
  EXPECT_EQ(a.right_rear.F_x, b.right_rear.F_x);
  const bool bicycle = std::is_same<TypeParam, BicycleModel>::value;
  // Guards against comparing zeros with zeros: the bicycle fills the axle forces and leaves the
  // wheels at 0, the four-wheel model does the reverse.
  EXPECT_EQ(a.rear.F_y != 0.0, bicycle);
  EXPECT_EQ(a.left_rear.F_y != 0.0, !bicycle);
}

struct StepCase {
  double Ts;
  int substeps;
  bool warning;
};

// The model and integrator are built once and shared by all cases.
class SubSteps : public ::testing::TestWithParam<StepCase> {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    model = std::make_unique<BicycleModel>(0.04, pathsWithModel(*dir, "bicycle"));
    integrator = std::make_unique<Integrator>(0.04, pathsWithModel(*dir, "bicycle"));
  }
  // Reverse order of creation, with the directory removed last.
  static void TearDownTestSuite() {
    integrator.reset();
    model.reset();
    dir.reset();
  }
  static std::unique_ptr<TempDir> dir;
  static std::unique_ptr<BicycleModel> model;
  static std::unique_ptr<Integrator> integrator;
};
std::unique_ptr<TempDir> SubSteps::dir;
std::unique_ptr<BicycleModel> SubSteps::model;
std::unique_ptr<Integrator> SubSteps::integrator;

TEST_P(SubSteps, TruncatedCountAndWarning) {
  const StepCase c = GetParam();
  const State x = movingState();
  const Input u = drivingInput();
  State expected = x;
  // With substeps 0 the loop is skipped and expected stays x, including seq 12 and l -0.7.
  for (int i = 0; i < c.substeps; ++i) expected = referenceRK4(*model, expected, u, 0.001);

  CoutCapture out;
  const State got = integrator->simTimeStep(x, u, c.Ts);
  EXPECT_EQ(out.str(), c.warning ? "Warning\n" : "");
  EXPECT_TRUE(SameState(got, expected));
  if (c.substeps == 0) {
    EXPECT_TRUE(SameState(got, x));  // seq and l kept as well
  }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The count is Ts / 0.001 truncated toward zero, with a warning when the quotient is not whole.
// 0.0415 gives 41.5, so 41 steps and a warning; 0.043 lands just under 43 in floating point, so 42
// and a warning. -0.002 is a whole -2: no steps, no warning. 2147483.648 gives 2^31, one more than
// a signed 32-bit int holds.
INSTANTIATE_TEST_SUITE_P(
    SampleTimes, SubSteps,
    ::testing::Values(StepCase{0.04, 40, false}, StepCase{0.043, 42, true},
                      StepCase{0.051, 50, true}, StepCase{0.071, 70, true},
                      StepCase{0.0415, 41, true}, StepCase{0.001, 1, false},
                      StepCase{0.0005, 0, true}, StepCase{0.0, 0, false},
                      StepCase{-0.002, 0, false}, StepCase{-0.0035, 0, true},
                      // Quotients no 32-bit count can hold, and NaN, take no step.
                      StepCase{1e300, 0, true}, StepCase{-1e300, 0, true}, StepCase{kInf, 0, true},
                      StepCase{kNaN, 0, true}, StepCase{2147483.648, 0, true}));

TEST(IntegratorSelection, FourWheelIsAnnouncedBicycleIsNot) {
  TempDir dir;
  {
    CoutCapture out;
    const Integrator bicycle(0.04, pathsWithModel(dir, "bicycle"));
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(bicycle.getTireForces(movingState(), drivingInput()).front.F_y, 0.0);
  }
  {
    CoutCapture out;
    const Integrator four(0.04, pathsWithModel(dir, "four_wheel"));
    EXPECT_EQ(out.str(), "model type: four_wheel\n");
    const VehicleTireForces f = four.getTireForces(movingState(), drivingInput());
    EXPECT_EQ(f.front.F_y, 0.0);
    // The wheel's longitudinal force is the commanded l_f itself, 20.
    EXPECT_EQ(f.left_front.F_x, drivingInput().l_f);
  }
}

class UnknownModelType : public ::testing::TestWithParam<std::string> {};

TEST_P(UnknownModelType, IsRefusedAtConstruction) {
  TempDir dir;
  const PathToJson paths = pathsWithModel(dir, GetParam());
  CoutCapture out;
  try {
    Integrator integrator(0.04, paths);
    FAIL() << "no exception for \"" << GetParam() << "\"";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    // Searching with the quotes included keeps the check meaningful for the empty name and shows
    // the trailing space in "bicycle ".
    EXPECT_NE(what.find("\"" + GetParam() + "\""), std::string::npos) << what;
    EXPECT_NE(what.find("\"bicycle\""), std::string::npos) << what;
    EXPECT_NE(what.find("\"four_wheel\""), std::string::npos) << what;
    EXPECT_NE(what.find(paths.model_path), std::string::npos) << what;
  }
  EXPECT_EQ(out.str(), "");
}

// Near misses in case, separator and spacing: names must match exactly.
INSTANTIATE_TEST_SUITE_P(Names, UnknownModelType,
                         ::testing::Values("Bicycle", "FOUR_WHEEL", "four-wheel", "", "bicycle ",
                                           "unicycle"));

TEST(IntegratorSelection, ModelFileErrorsComeFromTheJsonLibrary) {
  TempDir dir;
  PathToJson paths;
  // path() only composes the name and creates nothing, so the read finds no file and parsing fails
  // on empty input.
  paths.model_path = dir.path("missing.json");
  EXPECT_THROW(Integrator(0.04, paths), nlohmann::json::parse_error);
  // Valid JSON, but a number where a string is needed, so the failure comes at conversion rather
  // than parsing.
  paths.model_path = dir.write("typed.json", R"({"ModelType": 3})");
  EXPECT_THROW(Integrator(0.04, paths), nlohmann::json::type_error);
}

}  // namespace
