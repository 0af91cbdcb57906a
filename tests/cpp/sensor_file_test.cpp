/*
 * Checks that sensor descriptions survive the way to JSON and back, that the bundled profiles
 * match the built-in ones, and that bad documents are refused with a message a user can act on. It
 * also covers the actuator keys of a car description and the seeded replay of CarRealism frames.
 * Descriptions are compared through the writer's text, so a field the writer left out would go
 * unnoticed in these tests.
 */
#include "simulator/sensor_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/car_realism.h"

namespace {

using nlohmann::json;
using simulator::SensorDescription;

// VELORA_SOURCE_DIR has to be defined by the build as the root of the source tree, so the tests do
// not depend on the working directory.
std::string profilePath(const std::string& name) {
  return std::string(VELORA_SOURCE_DIR) + "/examples/sensors/" + name + ".json";
}

// Every field of two descriptions, bit for bit (through the file writer, which lists them all).
void expectSame(const SensorDescription& a, const SensorDescription& b) {
  // The dump writes doubles with enough digits to tell any two apart, so equal text means equal
  // values. NaN and infinity are both written as null and would look alike here.
  EXPECT_EQ(simulator::sensorDescriptionJson(a).dump(), simulator::sensorDescriptionJson(b).dump());
}

TEST(SensorFile, BundledProfilesAreTheBuiltInOnes) {
  expectSame(simulator::loadSensorDescription(profilePath("camera")), SensorDescription::camera());
  expectSame(simulator::loadSensorDescription(profilePath("lidar")), SensorDescription::lidar());
  expectSame(simulator::loadSensorDescription(profilePath("camera+lidar")),
             SensorDescription::cameraLidar());
  // The bundled sensor file's cone range.
  expectSame(simulator::loadSensorDescription(profilePath("ideal")),
             SensorDescription::ideal(15.0));
}

// The document passes from writer to reader as a json value, without text or a file in between.
// The "x" is only the name that an error would carry.
TEST(SensorFile, WrittenDocumentReadsBackBitForBit) {
  const SensorDescription camera = SensorDescription::camera();
  expectSame(simulator::readSensorDescription(simulator::sensorDescriptionJson(camera), "x"),
             camera);
}

struct Hostile {
  const char* key;
  json value;
  const char* named;  // what the one line must name
};

TEST(SensorFile, HostileValuesAreRefusedInOneLineNamingTheKey) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Covers numbers out of range, NaN, wrong types and an unknown key. The confusion row for blue
  // adds up to 1 (0 + 1.5 - 0.5 + 0), so a check of the sum alone would let it through.
  const std::vector<Hostile> cases = {
      {"min_range", -1.0, "min_range"},
      {"max_range", -0.5, "max_range"},
      {"detection_range", -3.0, "detection_range"},
      {"color_range", -1.0, "color_range"},
      {"detection_floor", 1.5, "detection_floor"},
      {"detection_floor", -0.1, "detection_floor"},
      {"color_confusion_at_max", 2.0, "color_confusion_at_max"},
      {"range_noise", nan, "range_noise"},
      {"latency_ms", nan, "latency_ms"},
      {"opening_angle", nan, "opening_angle"},
      {"false_detection_rate", -1.0, "false_detection_rate"},
      {"update_rate_hz", "fast", "update_rate_hz"},
      {"occlusion", 1, "occlusion"},
      {"color_confusion", json{{"blue", {0.0, 1.5, -0.5, 0.0}}}, "color_confusion"},
      {"false_detection_colors", json{{"unknown", 0.5}}, "false_detection_colors"},
      {"no_such_key", 1.0, "no_such_key"},
  };
  for (const Hostile& c : cases) {
    json doc = simulator::sensorDescriptionJson(SensorDescription::camera());
    // An object is merged entry by entry into the camera's own, so that the changed entry is the
    // reason for the refusal and not the absence of the others. Any other value replaces the whole
    // key.
    if (c.value.is_object()) {
      json merged = doc[c.key];
      for (const auto& item : c.value.items()) merged[item.key()] = item.value();
      doc[c.key] = merged;
    } else {
      doc[c.key] = c.value;
    }
    try {
      (void)simulator::readSensorDescription(doc, "camera.json");
      ADD_FAILURE() << c.key << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_NE(what.find("camera.json"), std::string::npos) << what;
      EXPECT_NE(what.find(c.named), std::string::npos) << what;
    }
  }
}

// EXPECT_THROW checks only the type, so the inner handler looks at the message and then throws
// again; without that the outer check would see no exception.
TEST(SensorFile, UnreadableFilesNameTheFile) {
  EXPECT_THROW(
      {
        try {
          (void)simulator::loadSensorDescription("/nonexistent/sensor.json");
        } catch (const std::invalid_argument& e) {
          EXPECT_NE(std::string(e.what()).find("/nonexistent/sensor.json"), std::string::npos);
          throw;
        }
      },
      std::invalid_argument);
}

// Keys that are not about actuators, such as Cm1, are passed over, and a car with none of the
// actuator keys has the layer off. A fractional step count, a negative time constant and text in
// place of a number are refused.
TEST(SensorFile, ActuatorKeysOfACarDescription) {
  const json car = {{"Cm1", 3000.0}, {"steering_rate_limit", 2.0}, {"drive_delay_steps", 3}};
  const simulator::ActuatorParams p = simulator::readActuators(car, "car.json");
  EXPECT_EQ(p.steering_rate_limit, 2.0);
  EXPECT_EQ(p.drive_delay_steps, 3);
  EXPECT_TRUE(simulator::readActuators(json{{"Cm1", 1.0}}, "car.json").off());
  for (const json& bad : {json{{"drive_delay_steps", 1.5}}, json{{"steering_time_constant", -1}},
                          json{{"drive_time_constant", "slow"}}}) {
    EXPECT_THROW((void)simulator::readActuators(bad, "car.json"), std::invalid_argument);
  }
}

// The layer's engine is its own: reset with the same seed replays the same frames, and the
// latency shows in the age of the delivered frame.
TEST(CarRealism, SeededFramesReplayAndCarryTheirAge) {
  // Forty blue cones in two rows, from x = 3.0 to 3.0 + 0.5 * 39 = 22.5, at y = -1.5 and 1.5 in
  // turn.
  std::vector<simulator::TrueCone> cones;
  for (int k = 0; k < 40; ++k) {
    cones.push_back({3.0 + 0.5 * k, (k % 2 ? 1.5 : -1.5), simulator::ConeColor::kBlue});
  }
  simulator::CarRealism car(SensorDescription::camera(), {}, cones, 0.04);
  // All runs use the same object, so reset must clear whatever the previous run left, not just
  // seed the engine. The car stays at the default state, which leaves the seed as the only
  // difference between runs.
  auto run = [&](std::uint64_t seed) {
    car.reset(seed);
    std::vector<double> xs;
    std::vector<std::uint64_t> ages;
    for (int step = 0; step < 50; ++step) {
      const auto& seen = car.observe(simulator::State{});
      for (const auto& d : seen.detections) xs.push_back(d.x);
      // Ages are taken from fresh frames only, so the limits below apply to a frame at its
      // delivery.
      if (seen.fresh) ages.push_back(seen.age_steps);
    }
    return std::make_pair(xs, ages);
  };
  const auto a = run(7);
  const auto b = run(7);
  EXPECT_EQ(a.first, b.first);
  // Two runs that saw nothing would also be equal, so the replay check needs at least one
  // detection.
  EXPECT_FALSE(a.first.empty());
  // 80 ms latency at 40 ms steps, up to 20 ms (one step, rounded: 0.5 -> 1) of jitter.
  for (std::uint64_t age : a.second) {
    EXPECT_GE(age, 2u);
    EXPECT_LE(age, 3u);
  }
  // Another seed must give other detections, or the equality above would also hold for a reset
  // that ignores its seed.
  EXPECT_NE(run(8).first, a.first);
}

}  // namespace
