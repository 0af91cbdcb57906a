/*
 * Reads sensor descriptions and actuator settings from JSON and writes sensor descriptions back.
 * One table ties each numeric key to its struct member, so the accepted keys, the reader and the
 * writer stay in step. Loading parses the file and hands the document to the reader, which refuses
 * unknown keys, overwrites defaults with the values present and validates the finished struct
 * last. Bad input ends in std::invalid_argument with the source in its message.
 */
#include "simulator/sensor_file.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace simulator {

namespace {

using nlohmann::json;

// The position of a name is its index in `color_confusion`, for reading and writing alike;
// reordering the names would assign rows to other colours.
const char* const kColorRows[kTrueConeColors] = {"blue", "yellow", "orange", "big_orange"};
const char* const kFalseColors[5] = {"blue", "yellow", "orange", "big_orange", "unknown"};

// Invalid UTF-8 is replaced during the dump, because the default handler would throw a JSON
// exception in the middle of building the error message. Text above 40 bytes keeps its first 37
// plus three dots.
std::string shortText(const json& v) {
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

[[noreturn]] void fail(const std::string& source, const std::string& message) {
  throw std::invalid_argument("sensor file " + source + ": " + message);
}

// Integers are accepted and converted to double; a quoted number such as "5" is refused, as no
// text is parsed here.
double number(const json& doc, const std::string& key, const std::string& source) {
  if (!doc.is_number() || doc.is_boolean()) {
    fail(source, key + " must be a number, got " + shortText(doc));
  }
  return doc.get<double>();
}

// The length must match exactly, so a short list is never padded. Each element goes through
// `number` with its index in the key, so a bad third entry is reported as, for example,
// color_confusion.blue[2].
template <std::size_t N>
std::array<double, N> row(const json& doc, const std::string& key, const std::string& source) {
  if (!doc.is_array() || doc.size() != N) {
    fail(source,
         key + " must be a list of " + std::to_string(N) + " numbers, got " + shortText(doc));
  }
  std::array<double, N> out{};
  for (std::size_t k = 0; k < N; ++k) {
    out[k] = number(doc[k], key + "[" + std::to_string(k) + "]", source);
  }
  return out;
}

// Refuses unknown names only. Absent names are left to the caller, which treats them as an error
// for `color_confusion` and as 0 for `false_detection_colors`.
void requireObject(const json& doc, const std::string& key, const std::string& source,
                   const char* const* names, std::size_t count) {
  if (!doc.is_object()) fail(source, key + " must be an object, got " + shortText(doc));
  for (const auto& item : doc.items()) {
    bool known = false;
    for (std::size_t k = 0; k < count; ++k) known = known || item.key() == names[k];
    if (!known) fail(source, "unknown key '" + key + "." + item.key() + "'");
  }
}

// Pairs a JSON key with a pointer to member, so one loop can read or write the field of whichever
// sensor it is applied to.
struct NumberKey {
  const char* key;
  double SensorDescription::*field;
};

// A further numeric setting needs just one row here to be accepted, read and written. The row
// order is also the order in which `sensorDescriptionKeys` lists the keys.
const NumberKey kNumbers[] = {
    {"mount_x", &SensorDescription::mount_x},
    {"mount_y", &SensorDescription::mount_y},
    {"mount_yaw", &SensorDescription::mount_yaw},
    {"update_rate_hz", &SensorDescription::update_rate_hz},
    {"min_range", &SensorDescription::min_range},
    {"max_range", &SensorDescription::max_range},
    {"opening_angle", &SensorDescription::opening_angle},
    {"detection_range", &SensorDescription::detection_range},
    {"detection_linear", &SensorDescription::detection_linear},
    {"detection_quadratic", &SensorDescription::detection_quadratic},
    {"detection_floor", &SensorDescription::detection_floor},
    {"occlusion_width", &SensorDescription::occlusion_width},
    {"color_range", &SensorDescription::color_range},
    {"color_max_range", &SensorDescription::color_max_range},
    {"color_confusion_at_max", &SensorDescription::color_confusion_at_max},
    {"range_noise", &SensorDescription::range_noise},
    {"range_noise_per_m", &SensorDescription::range_noise_per_m},
    {"bearing_noise", &SensorDescription::bearing_noise},
    {"bearing_noise_per_m", &SensorDescription::bearing_noise_per_m},
    {"false_detection_rate", &SensorDescription::false_detection_rate},
    {"latency_ms", &SensorDescription::latency_ms},
    {"latency_jitter_ms", &SensorDescription::latency_jitter_ms},
};

}  // namespace

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The last three keys are added by hand because the table can only point at double
// members.
const std::vector<std::string>& sensorDescriptionKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const NumberKey& n : kNumbers) k.emplace_back(n.key);
    k.emplace_back("occlusion");
    k.emplace_back("color_confusion");
    k.emplace_back("false_detection_colors");
    return k;
  }();
  return keys;
}

SensorDescription readSensorDescription(const json& doc, const std::string& source) {
  if (!doc.is_object()) fail(source, "the top level must be an object");
  const std::vector<std::string>& keys = sensorDescriptionKeys();
  // Since every key is optional, a misspelt one would otherwise pass unnoticed and leave the
  // default in place.
  for (const auto& item : doc.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
      fail(source, "unknown key '" + item.key() + "'");
    }
  }
  SensorDescription sensor;
  for (const NumberKey& n : kNumbers) {
    const auto found = doc.find(n.key);
    if (found != doc.end()) sensor.*(n.field) = number(*found, n.key, source);
  }
  const auto occlusion = doc.find("occlusion");
  if (occlusion != doc.end()) {
    if (!occlusion->is_boolean()) {
      fail(source, "occlusion must be true or false, got " + shortText(*occlusion));
    }
    sensor.occlusion = occlusion->get<bool>();
  }
  const auto confusion = doc.find("color_confusion");
  if (confusion != doc.end()) {
    requireObject(*confusion, "color_confusion", source, kColorRows, kTrueConeColors);
    // Once the object is present all four rows are required, so rows from the file are never mixed
    // with default rows.
    for (std::size_t c = 0; c < kTrueConeColors; ++c) {
      const auto r = confusion->find(kColorRows[c]);
      const std::string key = std::string("color_confusion.") + kColorRows[c];
      if (r == confusion->end()) fail(source, "missing key '" + key + "'");
      sensor.color_confusion[c] = row<kTrueConeColors>(*r, key, source);
    }
  }
  const auto colors = doc.find("false_detection_colors");
  if (colors != doc.end()) {
    requireObject(*colors, "false_detection_colors", source, kFalseColors, 5);
    for (std::size_t c = 0; c < 5; ++c) {
      const auto v = colors->find(kFalseColors[c]);
      const std::string key = std::string("false_detection_colors.") + kFalseColors[c];
      // An absent colour becomes 0 rather than keeping its default: {"blue": 1} gives 1, 0, 0, 0,
      // 0. Without the whole object the defaults remain.
      sensor.false_detection_colors[c] = v == colors->end() ? 0.0 : number(*v, key, source);
    }
  }
  // Validation waits until all fields are set, so it judges the values from the file together with
  // the defaults that remain.
  try {
    sensor.validate();
  } catch (const std::invalid_argument& e) {
    // validate's line starts "sensor: "; the file takes its place.
    std::string message = e.what();
    const std::string prefix = "sensor: ";
    if (message.compare(0, prefix.size(), prefix) == 0) message = message.substr(prefix.size());
    fail(source, message);
  }
  return sensor;
}

SensorDescription loadSensorDescription(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail(path, "cannot be opened");
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::exception& e) {
    // The parser's message is cut to 120 characters; a shorter one passes through whole.
    std::string what = e.what();
    fail(path, "is not valid JSON (" + what.substr(0, 120) + ")");
  }
  return readSensorDescription(doc, path);
}

// Writes every key, including those still at their defaults, so the document does not depend on
// the defaults in force when it is read back.
json sensorDescriptionJson(const SensorDescription& sensor) {
  json doc = json::object();
  for (const NumberKey& n : kNumbers) doc[n.key] = sensor.*(n.field);
  doc["occlusion"] = sensor.occlusion;
  json confusion = json::object();
  for (std::size_t c = 0; c < kTrueConeColors; ++c) {
    confusion[kColorRows[c]] = sensor.color_confusion[c];
  }
  doc["color_confusion"] = confusion;
  json colors = json::object();
  for (std::size_t c = 0; c < 5; ++c) colors[kFalseColors[c]] = sensor.false_detection_colors[c];
  doc["false_detection_colors"] = colors;
  return doc;
}

const std::vector<std::string>& actuatorKeys() {
  static const std::vector<std::string> keys = {"steering_rate_limit", "steering_time_constant",
                                                "drive_time_constant", "drive_delay_steps"};
  return keys;
}

// A document that is not an object yields the default settings without an error. Unknown keys are
// not refused here, unlike in the sensor reader, because the car description has other members
// too.
ActuatorParams readActuators(const json& doc, const std::string& source) {
  ActuatorParams params;
  if (!doc.is_object()) return params;
  // An absent key returns early and leaves the field as it was, which keeps the default.
  auto get = [&](const char* key, double& field) {
    const auto found = doc.find(key);
    if (found == doc.end()) return;
    if (!found->is_number() || found->is_boolean()) {
      throw std::invalid_argument("car file " + source + ": " + key + " must be a number, got " +
                                  shortText(*found));
    }
    field = found->get<double>();
  };
  get("steering_rate_limit", params.steering_rate_limit);
  get("steering_time_constant", params.steering_time_constant);
  get("drive_time_constant", params.drive_time_constant);
  // Read as a double first so that a fraction can be refused instead of truncated: 2.0 passes, 2.5
  // fails the floor test below.
  double delay = 0.0;
  get("drive_delay_steps", delay);
  // The condition is written as a negated range so that NaN, for which every comparison is false,
  // is refused too. The bounds also keep the integer cast below exact.
  if (!(delay >= 0.0 && delay <= 10000.0 && delay == std::floor(delay))) {
    std::ostringstream message;
    message << "car file " << source
            << ": drive_delay_steps must be a whole number in [0, 10000], got " << delay;
    throw std::invalid_argument(message.str());
  }
  params.drive_delay_steps = static_cast<std::int64_t>(delay);
  try {
    params.validate();
  } catch (const std::invalid_argument& e) {
    std::string message = e.what();
    // The prefix is dropped so that the message names the car file in its place.
    const std::string prefix = "actuators: ";
    if (message.compare(0, prefix.size(), prefix) == 0) message = message.substr(prefix.size());
    throw std::invalid_argument("car file " + source + ": " + message);
  }
  return params;
}

}  // namespace simulator
