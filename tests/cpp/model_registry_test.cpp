// The model registry: a model added with one registration is built by the integrator and the
// simulator and is named in the model errors, with no other change. The model of these tests,
// tests/cpp/models/point_mass_model.*, registers itself when the test program loads.

#include "simulator/model_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "models/point_mass_model.h"
#include "simulator/integrator.h"
#include "simulator/parameters.h"
#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using simulator::Input;
using simulator::ModelInfo;
using simulator::ModelParam;
using simulator::ParameterError;
using simulator::State;

ModelParam pointMass() {
  ModelParam p{simulator::Blank{}};
  p.ModelType = "point_mass";
  p.Cm1 = 1000.0;
  p.m = 200.0;
  p.lf = 1.0;
  p.lr = 1.0;
  return p;
}

TEST(ModelRegistry, HoldsTheBuiltInModelsInOrder) {
  std::vector<std::string> names;
  for (const ModelInfo& info : simulator::models()) names.push_back(info.name);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "bicycle");
  EXPECT_EQ(names[1], "four_wheel");
  EXPECT_EQ(simulator::findModel("four_wheel")->inputs,
            (std::vector<std::string>{"Delta", "l_f", "r_f", "l_r", "r_r"}));
  EXPECT_FALSE(simulator::findModel("Bicycle"));
}

TEST(ModelRegistry, ListsTheTestModelAfterTheBuiltInOnesAsDeclared) {
  const std::vector<ModelInfo> all = simulator::models();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[2].name, "point_mass");
  const ModelInfo info = *simulator::findModel("point_mass");
  EXPECT_EQ(info.inputs, (std::vector<std::string>{"D", "Delta"}));
  ASSERT_EQ(info.action.size(), 2u);
  EXPECT_EQ(info.action[0].input, "Delta");
  EXPECT_EQ(info.action[0].scale_by, "max_steer");
  EXPECT_EQ(info.action[1].input, "D");
  EXPECT_EQ(info.action[1].scale_by, "");
  EXPECT_FALSE(info.announce);
  // Its factory builds the model class of its file pair.
  EXPECT_TRUE(std::dynamic_pointer_cast<simulator::PointMassModel>(info.make(0.04, pointMass())));
  // A second registration of the name (the same model reached twice) changes nothing.
  ModelInfo again = info;
  again.inputs = {"D"};
  simulator::ModelRegistration{again};
  EXPECT_EQ(simulator::models().size(), all.size());
  EXPECT_EQ(simulator::findModel("point_mass")->inputs, info.inputs);
  EXPECT_THROW(simulator::ModelRegistration({"", {}, {}, false, info.make}), std::invalid_argument);
}

TEST(ModelRegistry, ARegisteredModelDrivesASimulator) {
  const std::string root = VELORA_SOURCE_DIR;
  simulator::PathToJson paths(root + "/examples/paths_bicycle.json");
  for (std::string* path :
       {&paths.simulation_path, &paths.track_path, &paths.sensor_path, &paths.model_path}) {
    *path = root + "/" + *path;
  }
  simulator::SimulatorSetup setup = simulator::readSetup(paths);
  setup.model = pointMass();
  simulator::Simulator sim(setup);
  State start;
  start.X = -0.5;
  sim.setInitState(start);
  Input u;
  u.D = 0.5;
  // 50 steps of 0.04 s at 1000 * 0.5 / 200 m/s^2: 5 m/s, exact for the integrator.
  for (int k = 0; k < 50; ++k) sim.simTimeStep(u);
  EXPECT_NEAR(sim.getState().vx, 5.0, 1e-9);
  EXPECT_NEAR(sim.getState().X, -0.5 + 5.0, 1e-9);
}

TEST(ModelRegistry, UnknownModelErrorsNameEveryModel) {
  ModelParam p = pointMass();
  EXPECT_NO_THROW(simulator::Integrator(0.04, p, "<model>"));
  p.ModelType = "mass_point";
  try {
    simulator::Integrator(0.04, p, "car.json");
    FAIL() << "built";
  } catch (const ParameterError& e) {
    EXPECT_EQ(std::string(e.what()),
              "unknown ModelType \"mass_point\" in model file \"car.json\": expected "
              "\"bicycle\", \"four_wheel\" or \"point_mass\"");
    EXPECT_EQ(e.key(), "ModelType");
  }
  EXPECT_THROW(simulator::registerModel(*simulator::findModel("point_mass")),
               std::invalid_argument);
  EXPECT_THROW(simulator::registerModel({"", {}, {}, false, nullptr}), std::invalid_argument);
}

}  // namespace
