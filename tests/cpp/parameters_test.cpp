/*
 * Checks how the four parameter classes are filled from JSON files, how they fail on bad ones and
 * what their other constructors leave in them. A Kind picks both a complete document, through
 * completeFile, and the class that reads it, through construct. The parameterised tests spoil a
 * complete document in one place or swap it for a bad one, write it to a temporary directory,
 * construct the class and check the type and id of the JSON library's exception. The plain tests
 * compare the fields with the values written and watch what is printed to standard output.
 */
#include "simulator/parameters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using nlohmann::json;
using simulator::ModelParam;
using simulator::PathToJson;
using simulator::SensorParam;
using simulator::SimulationParam;
using velora_test::CoutCapture;
using velora_test::TempDir;

enum class Kind { kPaths, kSimulation, kModel, kSensor };

// The text becomes part of the generated test names, where GoogleTest takes only letters, digits
// and underscores.
std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::kPaths:
      return "Paths";
    case Kind::kSimulation:
      return "Simulation";
    case Kind::kModel:
      return "Model";
    case Kind::kSensor:
      return "Sensor";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new Kind is left out.
  return "";
}

// Complete files with a distinct value per key; integers on purpose where a double is read.
json pathsFile() {
  // The library turns such a list into an object only while each inner list is a pair that starts
  // with a string; one entry of another shape would make the whole an array. The files named here
  // are not created, as the tests only compare the strings.
  return {{"simulation_path", "sim.json"},  {"model_path", "model.json"},
          {"track_path", "track.json"},     {"sensor_path", "sensor.json"},
          {"controller_path", "ctrl.json"}, {"slam_path", "slam.json"}};
}
json simulationFile() {
  return {{"Ts", 1},
          {"dS", 0.1},
          {"ExtS", 45},
          {"g", 9.81},
          {"R_in", 2.5},
          {"R_out", 3.5},
          {"max_dist_proj", 4},
          {"E_long", 0.6},
          {"E_eps", 0.7},
          {"maxAlpha", 0.8},
          {"initial_velocity", 1.5},
          {"s_trust_region", 2},
          {"vx_zero", 0.3}};
}
// ModelType is the only string in this document; the other seventeen values are numbers.
json modelFile() {
  return {{"ModelType", "four_wheel"},
          {"Cm1", 2000},
          {"Cm2", 5.5},
          {"Cr0", 50},
          {"Cr1", 0.5},
          {"Cr2", 0.8},
          {"Br", 11},
          {"Cr", 1.3},
          {"Dr", 1.1},
          {"Bf", 10},
          {"Cf", 1.4},
          {"Df", 1.2},
          {"m", 200},
          {"Iz", 100.5},
          {"lf", 0.8},
          {"lr", 0.7},
          {"car_l", 2.5},
          {"car_w", 1.4}};
}
json sensorFile() {
  return {{"noise_x", 0.01},      {"noise_y", 0.02},
          {"noise_phi", 0.03},    {"noise_vx", 0.04},
          {"noise_vy", 0.05},     {"noise_r", 0.06},
          {"cone_range", 15},     {"noise_cone_x", 0.07},
          {"noise_cone_y", 0.08}, {"wrong_color_probability", 0.1}};
}

// Returns a fresh object on each call, so a test can erase or overwrite keys without affecting the
// next one.
json completeFile(Kind kind) {
  switch (kind) {
    case Kind::kPaths:
      return pathsFile();
    case Kind::kSimulation:
      return simulationFile();
    case Kind::kModel:
      return modelFile();
    case Kind::kSensor:
      return sensorFile();
  }
  // Empty braces give a null json here, not an empty object.
  return {};
}

// Builds the class that belongs to the kind and drops it at once, since callers are only
// interested in the exception that escapes.
void construct(Kind kind, const std::string& file) {
  switch (kind) {
    case Kind::kPaths:
      // The braces matter: with parentheses the statement would declare a new variable called
      // file, built by the default constructor, and nothing would be read.
      PathToJson{file};
      break;
    case Kind::kSimulation:
      SimulationParam{file};
      break;
    case Kind::kModel:
      ModelParam{file};
      break;
    case Kind::kSensor:
      SensorParam{file};
      break;
  }
}

TEST(ParameterFiles, PathToJsonReadsAllSixPaths) {
  TempDir dir;
  const PathToJson p(dir.write("paths.json", pathsFile().dump()));
  EXPECT_EQ(p.simulation_path, "sim.json");
  EXPECT_EQ(p.model_path, "model.json");
  EXPECT_EQ(p.track_path, "track.json");
  EXPECT_EQ(p.sensor_path, "sensor.json");
  EXPECT_EQ(p.controller_path, "ctrl.json");
  EXPECT_EQ(p.slam_path, "slam.json");
}

TEST(ParameterFiles, PathToJsonOtherConstructors) {
  const PathToJson empty;
  EXPECT_TRUE(empty.simulation_path.empty() && empty.model_path.empty() &&
              empty.track_path.empty() && empty.sensor_path.empty() &&
              empty.controller_path.empty() && empty.slam_path.empty());
  // All six arguments are strings, so the compiler cannot notice a swapped pair; the distinct
  // letters pin the order as simulation, model, track, sensor, controller, slam.
  const PathToJson six("a", "b", "c", "d", "e", "f");
  EXPECT_EQ(six.simulation_path, "a");
  EXPECT_EQ(six.model_path, "b");
  EXPECT_EQ(six.track_path, "c");
  EXPECT_EQ(six.sensor_path, "d");
  EXPECT_EQ(six.controller_path, "e");
  EXPECT_EQ(six.slam_path, "f");
}

// Reading checks that the value is a string, not that it names anything, so an empty path goes
// through unchanged.
TEST(ParameterFiles, EmptyPathStringIsAccepted) {
  TempDir dir;
  json j = pathsFile();
  j["slam_path"] = "";
  const PathToJson p(dir.write("paths.json", j.dump()));
  EXPECT_EQ(p.slam_path, "");
}

TEST(ParameterFiles, SimulationParamReadsAllThirteenKeys) {
  TempDir dir;
  // The capture has to exist before the object is built. The default constructor prints a line,
  // and the empty output shows that reading from a file does not.
  CoutCapture out;
  const SimulationParam p(dir.write("sim.json", simulationFile().dump()));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(p.Ts, 1.0);
  // Exact comparison works because dump() writes a double with enough digits to parse back to the
  // same value.
  EXPECT_EQ(p.dS, 0.1);
  EXPECT_EQ(p.ExtS, 45.0);
  EXPECT_EQ(p.g, 9.81);
  EXPECT_EQ(p.R_in, 2.5);
  EXPECT_EQ(p.R_out, 3.5);
  EXPECT_EQ(p.max_dist_proj, 4.0);
  EXPECT_EQ(p.E_long, 0.6);
  EXPECT_EQ(p.E_eps, 0.7);
  EXPECT_EQ(p.maxAlpha, 0.8);
  EXPECT_EQ(p.initial_velocity, 1.5);
  EXPECT_EQ(p.s_trust_region, 2.0);
  EXPECT_EQ(p.vx_zero, 0.3);
}

TEST(ParameterFiles, ModelParamReadsAllEighteenKeys) {
  TempDir dir;
  CoutCapture out;
  const ModelParam p(dir.write("model.json", modelFile().dump()));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(p.ModelType, "four_wheel");
  EXPECT_EQ(p.Cm1, 2000.0);
  EXPECT_EQ(p.Cm2, 5.5);
  EXPECT_EQ(p.Cr0, 50.0);
  EXPECT_EQ(p.Cr1, 0.5);
  EXPECT_EQ(p.Cr2, 0.8);
  EXPECT_EQ(p.Br, 11.0);
  EXPECT_EQ(p.Cr, 1.3);
  EXPECT_EQ(p.Dr, 1.1);
  EXPECT_EQ(p.Bf, 10.0);
  EXPECT_EQ(p.Cf, 1.4);
  EXPECT_EQ(p.Df, 1.2);
  EXPECT_EQ(p.m, 200.0);
  EXPECT_EQ(p.Iz, 100.5);
  EXPECT_EQ(p.lf, 0.8);
  EXPECT_EQ(p.lr, 0.7);
  EXPECT_EQ(p.car_l, 2.5);
  EXPECT_EQ(p.car_w, 1.4);
}

TEST(ParameterFiles, SensorParamReadsAllTenKeys) {
  TempDir dir;
  CoutCapture out;
  const SensorParam p(dir.write("sensor.json", sensorFile().dump()));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(p.noise_x, 0.01);
  EXPECT_EQ(p.noise_y, 0.02);
  EXPECT_EQ(p.noise_phi, 0.03);
  EXPECT_EQ(p.noise_vx, 0.04);
  EXPECT_EQ(p.noise_vy, 0.05);
  EXPECT_EQ(p.noise_r, 0.06);
  EXPECT_EQ(p.cone_range, 15.0);
  EXPECT_EQ(p.noise_cone_x, 0.07);
  EXPECT_EQ(p.noise_cone_y, 0.08);
  EXPECT_EQ(p.wrong_color_probability, 0.1);
}

TEST(ParameterFiles, AnyJsonNumberIsADouble) {
  TempDir dir;
  // Covers the ways the library stores a number: small and very large unsigned integers, a
  // negative integer and a float with an exponent.
  const SimulationParam p(dir.write(
      "sim.json", R"({"Ts": 1, "dS": 18446744073709551615, "ExtS": -3, "g": 9.8e0, "R_in": 0,
        "R_out": 1, "max_dist_proj": 1, "E_long": 1, "E_eps": 1, "maxAlpha": 1,
        "initial_velocity": 1, "s_trust_region": 1, "vx_zero": 1})"));
  EXPECT_EQ(p.Ts, 1.0);
  // This is the largest unsigned 64-bit integer, one more than a double can tell from 2^64. The
  // conversion rounds it up to 2^64, and so does the literal here, so the two are equal.
  EXPECT_EQ(p.dS, 18446744073709551615.0);
  EXPECT_EQ(p.ExtS, -3.0);
  EXPECT_EQ(p.g, 9.8);
}

TEST(ParameterFiles, ExtraKeysAndTrailingTextAreIgnored) {
  TempDir dir;
  json j = sensorFile();
  j["unused"] = {1, 2, 3};
  // Reading has to stop at the end of the first JSON value. json::parse on the whole text would
  // insist on the end of input and throw here.
  const SensorParam p(dir.write("sensor.json", j.dump() + "\n}} not json at all ["));
  EXPECT_EQ(p.cone_range, 15.0);
  EXPECT_EQ(p.wrong_color_probability, 0.1);

  // The second object follows the closing brace of the first directly, without any whitespace to
  // separate them.
  const PathToJson paths(dir.write("paths.json", pathsFile().dump() + pathsFile().dump()));
  EXPECT_EQ(paths.slam_path, "slam.json");
}

struct KeyCase {
  Kind kind;
  std::string key;
};

// Yields one case per key of each complete document: 6 + 13 + 18 + 10 = 47. A key added to one of
// those documents is covered without further work.
std::vector<KeyCase> everyKey() {
  std::vector<KeyCase> cases;
  for (const Kind kind : {Kind::kPaths, Kind::kSimulation, Kind::kModel, Kind::kSensor}) {
    // items() refers to the object it is called on, so the document needs a name that outlives the
    // loop; calling it on the temporary would leave it dangling.
    const json file = completeFile(kind);
    for (const auto& item : file.items()) cases.push_back({kind, item.key()});
  }
  return cases;
}

class MissingKey : public ::testing::TestWithParam<KeyCase> {};

// Every key is required, also the ones nothing reads.
TEST_P(MissingKey, FailsWithTheLibraryTypeError) {
  TempDir dir;
  json j = completeFile(GetParam().kind);
  // erase returns the number of keys removed. Without this check a misspelled key would leave the
  // document complete and the test would prove nothing.
  ASSERT_EQ(j.erase(GetParam().key), 1u);
  const std::string file = dir.write("file.json", j.dump());
  try {
    construct(GetParam().kind, file);
    FAIL() << "accepted a file without " << GetParam().key;
  } catch (const json::type_error& e) {
    // 302 is the library's id for converting a value to the wrong type. The missing key reads as
    // null, which is why the message has to mention null.
    EXPECT_EQ(e.id, 302);
    EXPECT_NE(std::string(e.what()).find("null"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKey, MissingKey, ::testing::ValuesIn(everyKey()),
                         [](const ::testing::TestParamInfo<KeyCase>& key_info) {
                           // Gives names such as Sensor_noise_x, so a failing case shows both the
                           // class and the key.
                           return kindName(key_info.param.kind) + "_" + key_info.param.key;
                         });

struct WrongType {
  Kind kind;
  std::string key;
  json value;
  std::string name;
};

class WrongValueType : public ::testing::TestWithParam<WrongType> {};

// Overwrites one key of a complete document, so the other values are valid and the type error can
// only come from the replaced one.
TEST_P(WrongValueType, FailsWithTheLibraryTypeError) {
  TempDir dir;
  json j = completeFile(GetParam().kind);
  j[GetParam().key] = GetParam().value;
  const std::string file = dir.write("file.json", j.dump());
  try {
    construct(GetParam().kind, file);
    FAIL() << "accepted " << GetParam().value.dump();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
}

// No value is coerced: true does not count as 1, the text "0.04" is not parsed as a number, and
// the array [200] is not unwrapped. A null fails with the same id as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrongValueType,
    ::testing::Values(WrongType{Kind::kSensor, "noise_x", true, "BoolForDouble"},
                      WrongType{Kind::kSimulation, "Ts", "0.04", "StringForDouble"},
                      WrongType{Kind::kSimulation, "vx_zero", nullptr, "NullForDouble"},
                      WrongType{Kind::kModel, "m", json::array({200}), "ArrayForDouble"},
                      WrongType{Kind::kModel, "lf", json::object(), "ObjectForDouble"},
                      WrongType{Kind::kModel, "ModelType", 3, "NumberForString"},
                      WrongType{Kind::kPaths, "track_path", false, "BoolForPath"}),
    [](const ::testing::TestParamInfo<WrongType>& type_info) { return type_info.param.name; });

struct BadDocument {
  std::string text;  // empty with `missing` means no file at all
  bool missing;
  bool parse_error;  // otherwise a type error
  // The id of the library exception, checked together with its type.
  int id;
  std::string name;
};

// Each parameter pairs a kind with a document, so every class meets every bad document.
class BadDocumentForEveryFile : public ::testing::TestWithParam<std::tuple<Kind, BadDocument>> {};

TEST_P(BadDocumentForEveryFile, FailsWithTheLibraryError) {
  const Kind kind = std::get<0>(GetParam());
  const BadDocument doc = std::get<1>(GetParam());
  TempDir dir;
  // For a missing file only a path inside the temporary directory is formed and nothing is written
  // there.
  const std::string file = doc.missing ? dir.path("absent.json") : dir.write("f.json", doc.text);
  CoutCapture out;
  try {
    construct(kind, file);
    FAIL() << "accepted " << doc.name;
  } catch (const json::parse_error& e) {
    EXPECT_TRUE(doc.parse_error) << e.what();
    EXPECT_EQ(e.id, doc.id) << e.what();
  } catch (const json::type_error& e) {
    EXPECT_FALSE(doc.parse_error) << e.what();
    EXPECT_EQ(e.id, doc.id) << e.what();
  }
  // Checked after the handlers, so a class that prints something before it throws fails too.
  EXPECT_EQ(out.str(), "");
}

// Four kinds times nine documents give 36 tests. A missing file and an empty one both give the
// parser no input, hence 101 for each. Looking up a key in an array, string, number or bool is
// error 305, but the library turns a null into an object on such a lookup, so null fails only at
// the conversion, with 302.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDocumentForEveryFile,
    ::testing::Combine(
        ::testing::Values(Kind::kPaths, Kind::kSimulation, Kind::kModel, Kind::kSensor),
        ::testing::Values(BadDocument{"", true, true, 101, "MissingFile"},
                          BadDocument{"", false, true, 101, "EmptyFile"},
                          BadDocument{"{\"Ts\": 0.04,", false, true, 101, "Truncated"},
                          BadDocument{"// settings\n{}", false, true, 101, "Comment"},
                          BadDocument{"[1, 2]", false, false, 305, "TopLevelArray"},
                          BadDocument{"\"text\"", false, false, 305, "TopLevelString"},
                          BadDocument{"12", false, false, 305, "TopLevelNumber"},
                          BadDocument{"true", false, false, 305, "TopLevelBool"},
                          BadDocument{"null", false, false, 302, "TopLevelNull"})),
    [](const ::testing::TestParamInfo<std::tuple<Kind, BadDocument>>& doc_info) {
      return kindName(std::get<0>(doc_info.param)) + "_" + std::get<1>(doc_info.param).name;
    });

TEST(ParameterFiles, CommentInsideTheObjectIsRejected) {
  TempDir dir;
  std::string text = sensorFile().dump();
  // Position 1 is just behind the opening brace, so the comment stands where the parser expects
  // the first key.
  text.insert(1, "/* noise */ ");
  EXPECT_THROW(SensorParam{dir.write("sensor.json", text)}, json::parse_error);
}

TEST(DefaultParams, SimulationParam) {
  CoutCapture out;
  const SimulationParam p;
  // The comparison is exact, so the final newline is part of what is expected. SensorParam prints
  // this same line, while ModelParam has its own text.
  EXPECT_EQ(out.str(), "Default initialization of params\n");
  EXPECT_EQ(p.Ts, 0.04);
  EXPECT_EQ(p.dS, 0.08);
  EXPECT_EQ(p.ExtS, 90.0);
}

TEST(DefaultParams, ModelParam) {
  CoutCapture out;
  const ModelParam p;
  EXPECT_EQ(out.str(), "Default initialization of model params\n");
  // Only ModelType is checked, so this test sets no rule for the numeric defaults.
  EXPECT_EQ(p.ModelType, "");
}

TEST(DefaultParams, SensorParam) {
  CoutCapture out;
  const SensorParam p;
  EXPECT_EQ(out.str(), "Default initialization of params\n");
  // All ten fields default to zero, cone_range included, unlike SimulationParam, whose checked
  // defaults are non-zero.
  for (const double v : {p.noise_x, p.noise_y, p.noise_phi, p.noise_vx, p.noise_vy, p.noise_r,
                         p.cone_range, p.noise_cone_x, p.noise_cone_y, p.wrong_color_probability}) {
    EXPECT_EQ(v, 0.0);
  }
}

}  // namespace
