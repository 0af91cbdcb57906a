// The readers of the parameter files: each failure carries its file, key and value, and a
// simulator built from what they read is the one its files build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "simulator/parameters.h"
#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using nlohmann::json;
using simulator::Fault;
using simulator::ParameterError;
using simulator::PathToJson;
using simulator::Reading;
using simulator::Simulator;
using velora_test::TempDir;

// The paths inside the bundled path files are relative to the source root, so the root is put in
// front of them and the tests run from any working directory. controller_path and slam_path stay
// as the file gives them.
PathToJson bundledPaths(const std::string& file) {
  const std::string root = VELORA_SOURCE_DIR;
  PathToJson paths(root + "/examples/" + file);
  // Looping over pointers to the members edits paths itself; a loop over the strings by value
  // would change copies.
  for (std::string* path :
       {&paths.simulation_path, &paths.model_path, &paths.track_path, &paths.sensor_path}) {
    *path = root + "/" + *path;
  }
  return paths;
}

json readFile(const std::string& file) { return simulator::readJsonFile("test", file); }

// The bundled files with one of them replaced by `content`.
struct Broken {
  const char* kind;
  std::string content;
  Fault fault;
  const char* key;
  const char* value;
};

// Starts from a valid bundled file and alters a single key, so a failure can be traced to that
// key. A discarded value erases the key, while any other value, null included, replaces it or adds
// it if it is new.
json changed(const std::string& file, const char* key, const json& value) {
  json j = readFile(std::string(VELORA_SOURCE_DIR) + "/examples/" + file);
  if (value.is_discarded()) {
    j.erase(key);
  } else {
    j[key] = value;
  }
  return j;
}

// Discarded is a library state that no JSON text parses to, so it can mean "erase this key"
// without taking a real value out of use.
const json kRemoved = json::value_t::discarded;

class ReaderErrors : public ::testing::TestWithParam<Broken> {};

// Builds the simulator twice from the same broken set of files, first straight from the paths and
// then through readSetup. The first build must fail with something other than ParameterError, and
// its message becomes the one the ParameterError of the second must repeat.
TEST_P(ReaderErrors, NameTheFileKeyAndValueAndKeepTheMessageOfTheFileBuild) {
  const Broken& b = GetParam();
  TempDir dir;
  PathToJson paths = bundledPaths("paths_bicycle.json");
  // slot points into paths, so writing through it redirects one file for both builds. A kind that
  // matches none of the three names falls through to the track.
  std::string* slot = std::strcmp(b.kind, "simulation") == 0 ? &paths.simulation_path
                      : std::strcmp(b.kind, "model") == 0    ? &paths.model_path
                      : std::strcmp(b.kind, "sensor") == 0   ? &paths.sensor_path
                                                             : &paths.track_path;
  *slot = b.content == "<missing>" ? dir.path("none.json") : dir.write("file.json", b.content);

  std::string expected_message;
  try {
    Simulator sim(paths);
    // FAIL returns from the test, so the second half never runs with an empty expected message.
    FAIL() << "built";
  } catch (const ParameterError&) {
    FAIL() << "the file build raises the error it always raised";
  } catch (const std::exception& e) {
    expected_message = e.what();
  }
  try {
    // Reading and building share one try block, so a ParameterError raised by either step is
    // checked the same way.
    Simulator sim(simulator::readSetup(paths));
    FAIL() << "built";
  } catch (const ParameterError& e) {
    EXPECT_EQ(e.kind(), b.kind);
    EXPECT_EQ(e.source(), *slot);
    EXPECT_EQ(e.fault(), b.fault);
    EXPECT_EQ(e.key(), b.key);
    // The value is compared as text: the string "0.04" keeps its quotes, a removed key shows as
    // null, and a dS of 0.0 shows as 0.
    EXPECT_EQ(e.value(), b.value);
    EXPECT_EQ(std::string(e.what()), expected_message);
    ASSERT_TRUE(e.cause());
  }
}

// A file that cannot be opened and one of the wrong shape, such as the valid JSON array [1, 2],
// name no key. The kContent cases hold numbers of the right type that fail later: dS of 1e-9
// passes as a value where 0 does not, and only the Y_Red case names its key.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderErrors,
    ::testing::Values(
        Broken{"simulation", "<missing>", Fault::kUnopened, "", ""},
        Broken{"simulation", "{", Fault::kSyntax, "", ""},
        Broken{"simulation", "[1, 2]", Fault::kSyntax, "", ""},
        Broken{"simulation", changed("simulation.json", "vx_zero", kRemoved).dump(), Fault::kValue,
               "vx_zero", "null"},
        Broken{"simulation", changed("simulation.json", "Ts", "0.04").dump(), Fault::kValue, "Ts",
               "\"0.04\""},
        Broken{"simulation", changed("simulation.json", "dS", 0.0).dump(), Fault::kValue, "dS",
               "0"},
        Broken{"simulation", changed("simulation.json", "dS", 1e-9).dump(), Fault::kContent, "",
               ""},
        Broken{"sensor", changed("sensor.json", "noise_x", true).dump(), Fault::kValue, "noise_x",
               "true"},
        Broken{"model", changed("bicycle.json", "ModelType", "Bicycle").dump(), Fault::kValue,
               "ModelType", "\"Bicycle\""},
        Broken{"track", changed("tracks/oval.json", "X", json::array({0, "1", 2})).dump(),
               Fault::kValue, "X", "[0,\"1\",2]"},
        Broken{"track", changed("tracks/oval.json", "Y_Red", json::array({0.0})).dump(),
               Fault::kContent, "Y_Red", ""},
        Broken{"track", changed("tracks/oval.json", "X", json::array({0, 0, 0})).dump(),
               Fault::kContent, "", ""}));

// Runs each altered sensor document through both reading modes. Reading::kFile lets non-finite
// numbers and unknown keys pass but refuses a wrong type or a missing key; Reading::kStrict must
// refuse all of them, with the exact message.
TEST(StrictReading, RefusesByKeyWhatAFileMayHoldOrNot) {
  struct Case {
    const char* key;
    json value;
    // Concerns Reading::kFile only, as strict reading has to throw for every case.
    bool file_accepts;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"noise_x", true, false, "key 'noise_x' must be a finite number, got true"},
      {"noise_x", std::numeric_limits<double>::quiet_NaN(), true,
       "key 'noise_x' must be a finite number, got nan"},
      {"noise_y", -std::numeric_limits<double>::infinity(), true,
       "key 'noise_y' must be a finite number, got -inf"},
      {"noise_q", 1.0, true, "unknown key 'noise_q'"},
      {"noise_r", kRemoved, false, "key 'noise_r' is missing"},
  };
  for (const Case& c : cases) {
    // The document is handed over as a json object and not as text, because dump() writes NaN and
    // infinities as null and the non-finite cases would be lost.
    const json doc = changed("sensor.json", c.key, c.value);
    if (c.file_accepts) {
      EXPECT_NO_THROW(simulator::readSensor(doc, "<sensor>", Reading::kFile)) << c.key;
    } else {
      EXPECT_THROW(simulator::readSensor(doc, "<sensor>", Reading::kFile), ParameterError);
    }
    try {
      simulator::readSensor(doc, "<sensor>", Reading::kStrict);
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where FAIL
      // would end the test.
      ADD_FAILURE() << c.message;
    } catch (const ParameterError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.key(), c.key);
      // A strict refusal carries no cause, unlike the errors from readSetup above, which must have
      // one.
      EXPECT_FALSE(e.cause());
    }
  }
}

TEST(ParameterKeys, AreTheKeysOfTheBundledFiles) {
  const std::vector<std::pair<const char*, const char*>> files = {{"paths", "paths_bicycle.json"},
                                                                  {"simulation", "simulation.json"},
                                                                  {"model", "four_wheel.json"},
                                                                  {"sensor", "sensor.json"},
                                                                  {"track", "tracks/circuit.json"}};
  // Ties the number of kinds to this list, so a kind added to parameterKeys fails here until a
  // bundled file is listed for it.
  ASSERT_EQ(simulator::parameterKeys().size(), files.size());
  for (const auto& [kind, file] : files) {
    json doc = readFile(std::string(VELORA_SOURCE_DIR) + "/examples/" + file);
    std::vector<std::string> keys;
    for (const auto& item : doc.items()) keys.push_back(item.key());
    std::vector<std::string> expected = simulator::parameterKeys(kind);
    // Sorting both sides makes the order of the keys irrelevant, while a missing, extra or
    // repeated key still breaks the equality.
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected) << kind;
  }
}

// A setup read once builds the simulator its files build, bit for bit, observations included.
TEST(SimulatorFromSetup, IsTheFileBuiltSimulator) {
  for (const char* file : {"paths_bicycle.json", "paths_four_wheel.json"}) {
    const PathToJson paths = bundledPaths(file);
    Simulator a(paths);
    Simulator b(simulator::readSetup(paths));
    // Equal seeds are what make the noisy observations comparable; with different ones the runs
    // could differ even if the setups were the same.
    a.setNoiseSeed(99);
    b.setNoiseSeed(99);
    simulator::State start;
    start.X = -0.5;
    start.vx = 6.0;
    a.setInitState(start);
    b.setInitState(start);
    simulator::Input u;
    u.D = 0.3;
    u.l_r = u.r_r = 400.0;
    for (int k = 0; k < 300; ++k) {
      // The input swings both ways: 0.05 * k reaches about 15 rad after 300 steps, a little over
      // two full periods, with a first peak of 0.05 near step 31.
      u.Delta = 0.05 * std::sin(0.05 * k);
      a.simTimeStep(u);
      b.simTimeStep(u);
      // Both simulators are stepped and observed equally often, so noise drawn from the equal
      // seeds stays aligned between them.
      const auto [pa, ca, sa, fa] = a.getObserverWrap();
      const auto [pb, cb, sb, fb] = b.getObserverWrap();
      ASSERT_TRUE(velora_test::SameState(sa, sb)) << file << " step " << k;
      // The sizes must match before the loop below, which indexes the points of b by the count of
      // a.
      ASSERT_EQ(pa.points.size(), pb.points.size());
      for (std::size_t i = 0; i < pa.points.size(); ++i) {
        ASSERT_TRUE(velora_test::sameBits(pa.points[i].x, pb.points[i].x));
        ASSERT_TRUE(velora_test::sameBits(pa.points[i].yaw, pb.points[i].yaw));
      }
      ASSERT_EQ(ca.red_cones.size(), cb.red_cones.size());
      ASSERT_EQ(fa, fb);
    }
    EXPECT_TRUE(velora_test::SameState(a.getState(), b.getState()));
  }
}

}  // namespace
