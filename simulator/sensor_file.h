#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "simulator/actuators.h"
#include "simulator/cone_sensor.h"

namespace simulator {

/// The keys of a sensor description file, in the order they are read. Every key is optional
/// (a missing one keeps the default of `SensorDescription`); any other key is refused.
/// "color_confusion" is an object of four rows ("blue", "yellow", "orange", "big_orange"),
/// each a list of four probabilities of the reported colour in that order;
/// "false_detection_colors" is an object of the five colours ("unknown" last) and their
/// probabilities. "occlusion" is true or false; every other value is a number.
const std::vector<std::string>& sensorDescriptionKeys();

/// The sensor of `doc` (an object); `source` names it in messages. Throws std::invalid_argument
/// with one line naming the source, the key and the value: a missing or unknown key, a value of
/// the wrong type, and everything `SensorDescription::validate` refuses.
SensorDescription readSensorDescription(const nlohmann::json& doc, const std::string& source);

/// The sensor description file at `path`; std::invalid_argument naming the file when it cannot
/// be opened or parsed, and as above.
SensorDescription loadSensorDescription(const std::string& path);

/// `sensor` as a document `readSensorDescription` reads back to the same values, bit for bit
/// (an unlimited range is written as 1e300).
nlohmann::json sensorDescriptionJson(const SensorDescription& sensor);

/// The actuator keys of a car description: "steering_rate_limit", "steering_time_constant",
/// "drive_time_constant", "drive_delay_steps".
const std::vector<std::string>& actuatorKeys();

/// The actuator settings among the members of a car description `doc` (other members are
/// skipped, absent keys are off); std::invalid_argument naming the source, key and value.
ActuatorParams readActuators(const nlohmann::json& doc, const std::string& source);

}  // namespace simulator
