/*
 * Turns JSON parameter documents into plain records, and a bad document into a ParameterError that
 * says which kind, source and key failed. readJsonFile parses a file, a Reader then converts the
 * document key by key, and one read function per kind fills its record in a fixed order. Strict
 * reading checks before each conversion; otherwise the JSON library's own conversion errors are
 * caught and kept as the cause. readSetup chains these steps for four files and adds the checks
 * that need a whole record. The constructors taking a file name follow the same path but rethrow
 * the stored cause.
 */
#include "simulator/parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "simulator/diagnostics.h"
#include "simulator/model_registry.h"

namespace simulator {

namespace {

using nlohmann::json;

// The keys of each kind of file, in reading order: the one list of them.
const std::vector<std::pair<std::string, std::vector<std::string>>> kKeys = {
    {"paths",
     {"simulation_path", "model_path", "track_path", "sensor_path", "controller_path",
      "slam_path"}},
    {"simulation",
     {"Ts", "dS", "ExtS", "g", "R_in", "R_out", "max_dist_proj", "E_long", "E_eps", "maxAlpha",
      "initial_velocity", "s_trust_region", "vx_zero"}},
    {"model",
     {"ModelType", "Cm1", "Cm2", "Cr0", "Cr1", "Cr2", "Br", "Cr", "Dr", "Bf", "Cf", "Df", "m", "Iz",
      "lf", "lr", "car_l", "car_w"}},
    {"sensor",
     {"noise_x", "noise_y", "noise_phi", "noise_vx", "noise_vy", "noise_r", "cone_range",
      "noise_cone_x", "noise_cone_y", "wrong_color_probability"}},
    {"track", {"X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue"}},
};

// Shortest decimal text that reads back as `value`.
std::string numberText(double value) {
  std::string text;
  // 17 significant digits identify any double, so the loop ends with a faithful text at the latest
  // there. 0.1 already reads back at 15 digits, while 0.1 + 0.2 needs all 17
  // (0.30000000000000004).
  for (int precision = 15; precision <= 17; ++precision) {
    std::ostringstream out;
    out.precision(precision);
    out << value;
    text = out.str();
    // Tested for finiteness first, because a NaN equals nothing, itself included, and would run
    // through all the precisions.
    if (!std::isfinite(value) || std::strtod(text.c_str(), nullptr) == value) break;
  }
  return text;
}

// A value as short JSON text for a message (NaN and infinities, which JSON cannot spell,
// as C++ prints them).
std::string valueText(const json& v) {
  if (v.is_number_float()) return numberText(v.get<double>());
  // The replace handler substitutes invalid UTF-8, which would otherwise make dump throw while an
  // error message is being built.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  // Keeps messages short: a text of 41 bytes becomes its first 37 and three dots, 40 in total.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// Reads one document of one kind, key by key, and gives every failure its place.
class Reader {
 public:
  // Checks the document's outer shape before a single value is read, so these faults are reported
  // ahead of a missing or mistyped value. A null document passes here and fails at the first key
  // read.
  Reader(const char* kind_, const json& doc_, const std::string& source_, Reading reading_)
      : kind(kind_), doc(doc_), source(source_), reading(reading_) {
    // Mutable indexing works on objects, and turns a null document into an empty object; any
    // other top level has no keys at all.
    if (!doc.is_object() && !doc.is_null()) {
      if (strict()) fail(Fault::kSyntax, "", "", "the top level must be an object");
      // Indexing is tried on a copy because the document is const and the call that raises the
      // wanted error is the mutable one. The first key serves as well as another, since the top
      // level's type is what fails.
      try {
        // The library's own error for looking up a key in such a value.
        json copy = doc;
        (void)copy[parameterKeys(kind).front()];
      } catch (const std::exception& e) {
        fail(Fault::kSyntax, "", "", e.what(), std::current_exception());
      }
    }
    // Only strict reading refuses unknown keys; otherwise extra entries in a file are ignored.
    if (strict()) {
      const std::vector<std::string>& keys = parameterKeys(kind);
      for (const auto& item : doc.items()) {
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) {
          fail(Fault::kKey, item.key(), "", "unknown key '" + item.key() + "'");
        }
      }
    }
  }

  bool strict() const { return reading == Reading::kStrict; }

  // Strict refusals pass no cause, as no library exception lies behind them; the catch blocks pass
  // the exception in flight.
  [[noreturn]] void fail(Fault fault, const std::string& key, const std::string& value,
                         const std::string& what, std::exception_ptr cause = nullptr) const {
    throw ParameterError(kind, source, fault, key, value, what, cause);
  }

  // A missing key reads as null and fails the conversion with the library's type error, as
  // mutable indexing would, without changing the document.
  const json& at(const char* key) const {
    // Static, since the function returns a reference to it that must outlive the call.
    static const json kNull;
    const auto found = doc.is_object() ? doc.find(key) : doc.end();
    if (doc.is_object() && found != doc.end()) return *found;
    if (strict()) fail(Fault::kValue, key, "", "key '" + std::string(key) + "' is missing");
    return kNull;
  }

  void read(const char* key, double& field) {
    const json& v = at(key);
    // The type is tested first because get<double> throws on a non-number. Integers pass and
    // convert, so 1 is stored as 1.0. Finiteness matters for documents built in memory, as JSON
    // text cannot spell NaN.
    if (strict() && !(v.is_number() && std::isfinite(v.get<double>()))) {
      fail(Fault::kValue, key, valueText(v),
           "key '" + std::string(key) + "' must be a finite number, got " + valueText(v));
    }
    try {
      field = v.get<double>();
    } catch (const std::exception& e) {
      fail(Fault::kValue, key, valueText(v), e.what(), std::current_exception());
    }
  }

  // No text is refused for its content, so an empty string passes here even in strict reading.
  void read(const char* key, std::string& field) {
    const json& v = at(key);
    if (strict() && !v.is_string()) {
      fail(Fault::kValue, key, valueText(v),
           "key '" + std::string(key) + "' must be a string, got " + valueText(v));
    }
    try {
      field = v.get<std::string>();
    } catch (const std::exception& e) {
      fail(Fault::kValue, key, valueText(v), e.what(), std::current_exception());
    }
  }

  void read(const char* key, std::vector<double>& field) {
    const json& v = at(key);
    if (strict()) {
      bool numbers = v.is_array();
      // Stops at the first bad element, and does not start when the value is no list: [1, "a", 3]
      // ends after index 1. An empty list passes.
      for (std::size_t k = 0; numbers && k < v.size(); ++k) {
        numbers = v[k].is_number() && std::isfinite(v[k].get<double>());
      }
      if (!numbers) {
        fail(
            Fault::kValue, key, valueText(v),
            "key '" + std::string(key) + "' must be a list of finite numbers, got " + valueText(v));
      }
    }
    try {
      field = v.get<std::vector<double>>();
    } catch (const std::exception& e) {
      fail(Fault::kValue, key, valueText(v), e.what(), std::current_exception());
    }
  }

 private:
  // The reader owns none of these three: kind, document and source must outlive it, as the
  // arguments of the read functions do.
  const char* kind;
  const json& doc;
  const std::string& source;
  Reading reading;
};

}  // namespace

ParameterError::ParameterError(std::string kind, std::string source, Fault fault, std::string key,
                               std::string value, const std::string& message,
                               std::exception_ptr cause)
    : std::invalid_argument(message),
      kind_(std::move(kind)),
      source_(std::move(source)),
      fault_(fault),
      key_(std::move(key)),
      value_(std::move(value)),
      cause_(std::move(cause)) {}

// Never returns. Without a cause it throws a copy of this error, so a caller's catch block needs
// no code after the call.
void ParameterError::rethrowCause() const {
  if (cause_) std::rethrow_exception(cause_);
  throw *this;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& parameterKeys() {
  return kKeys;
}

// The reference points into the static table and stays valid. An unlisted kind, such as
// "controller", raises a plain std::invalid_argument, not a ParameterError.
const std::vector<std::string>& parameterKeys(const std::string& kind) {
  for (const auto& group : kKeys) {
    if (group.first == kind) return group.second;
  }
  throw std::invalid_argument("no kind of parameter file is called '" + kind + "'");
}

json readJsonFile(const std::string& kind, const std::string& file) {
  // One value is parsed and the rest of the file is left unread; a missing file is an empty
  // stream, which the library reports as a parse error.
  std::ifstream stream(file, std::ios::binary);
  // Noted before parsing, because an unopened file and an empty one both end in a parse error and
  // could not be told apart afterwards.
  const Fault fault = stream.is_open() ? Fault::kSyntax : Fault::kUnopened;
  json j;
  try {
    stream >> j;
  } catch (const std::exception& e) {
    // Key and value stay empty: the fault concerns the file as a whole.
    throw ParameterError(kind, file, fault, "", "", e.what(), std::current_exception());
  }
  return j;
}

// All six keys are required in either reading. A key read here must also stand in kKeys, or strict
// reading would refuse it as unknown; the same holds for the other read functions.
PathToJson readPaths(const json& doc, const std::string& source, Reading reading) {
  Reader r("paths", doc, source, reading);
  PathToJson p;
  r.read("simulation_path", p.simulation_path);
  r.read("model_path", p.model_path);
  r.read("track_path", p.track_path);
  r.read("sensor_path", p.sensor_path);
  r.read("controller_path", p.controller_path);
  r.read("slam_path", p.slam_path);
  return p;
}

SimulationParam readSimulation(const json& doc, const std::string& source, Reading reading) {
  Reader r("simulation", doc, source, reading);
  // The default constructor would print a diagnostic line for each record read.
  SimulationParam p{Blank{}};
  // Values are taken as written, with no range check, and the first faulty key in this order is
  // the one reported.
  r.read("Ts", p.Ts);
  r.read("dS", p.dS);
  r.read("ExtS", p.ExtS);
  r.read("g", p.g);
  r.read("R_in", p.R_in);
  r.read("R_out", p.R_out);
  r.read("max_dist_proj", p.max_dist_proj);
  r.read("E_long", p.E_long);
  r.read("E_eps", p.E_eps);
  r.read("maxAlpha", p.maxAlpha);
  r.read("initial_velocity", p.initial_velocity);
  r.read("s_trust_region", p.s_trust_region);
  r.read("vx_zero", p.vx_zero);
  return p;
}

ModelParam readModel(const json& doc, const std::string& source, Reading reading) {
  Reader r("model", doc, source, reading);
  ModelParam p{Blank{}};
  // Any string is accepted; whether it names a registered model is for requireKnownModel to
  // decide.
  r.read("ModelType", p.ModelType);
  r.read("Cm1", p.Cm1);
  r.read("Cm2", p.Cm2);
  r.read("Cr0", p.Cr0);
  r.read("Cr1", p.Cr1);
  r.read("Cr2", p.Cr2);
  r.read("Br", p.Br);
  r.read("Cr", p.Cr);
  r.read("Dr", p.Dr);
  r.read("Bf", p.Bf);
  r.read("Cf", p.Cf);
  r.read("Df", p.Df);
  r.read("m", p.m);
  r.read("Iz", p.Iz);
  r.read("lf", p.lf);
  r.read("lr", p.lr);
  r.read("car_l", p.car_l);
  r.read("car_w", p.car_w);
  return p;
}

SensorParam readSensor(const json& doc, const std::string& source, Reading reading) {
  Reader r("sensor", doc, source, reading);
  SensorParam p{Blank{}};
  r.read("noise_x", p.noise_x);
  r.read("noise_y", p.noise_y);
  r.read("noise_phi", p.noise_phi);
  r.read("noise_vx", p.noise_vx);
  r.read("noise_vy", p.noise_vy);
  r.read("noise_r", p.noise_r);
  r.read("cone_range", p.cone_range);
  r.read("noise_cone_x", p.noise_cone_x);
  r.read("noise_cone_y", p.noise_cone_y);
  r.read("wrong_color_probability", p.wrong_color_probability);
  return p;
}

// Lists are read independently and may be empty or differ in length; requireCovered compares them.
TrackMap readTrack(const json& doc, const std::string& source, Reading reading) {
  Reader r("track", doc, source, reading);
  TrackMap t;
  r.read("X", t.X);
  r.read("Y", t.Y);
  r.read("X_i", t.X_i);
  r.read("Y_i", t.Y_i);
  r.read("X_o", t.X_o);
  r.read("Y_o", t.Y_o);
  r.read("X_Red", t.X_Red);
  r.read("Y_Red", t.Y_Red);
  r.read("X_Blue", t.X_Blue);
  r.read("Y_Blue", t.Y_Blue);
  return t;
}

namespace {

// Point k of a pair is (x[k], y[k]) for every index of x, so y must be at least as long.
void requireCoveredPair(const std::string& source, const char* x_key, const std::vector<double>& x,
                        const char* y_key, const std::vector<double>& y) {
  // Three x with two y are refused; two x with three y pass, and so do two empty lists.
  if (y.size() >= x.size()) return;
  // Built first so that it supplies the message and also becomes the cause: rethrowCause then
  // yields a plain std::invalid_argument with the same text.
  const std::invalid_argument refused("track file " + source + ": \"" + y_key + "\" has " +
                                      std::to_string(y.size()) + " values, fewer than the " +
                                      std::to_string(x.size()) + " of \"" + x_key + "\"");
  throw ParameterError("track", source, Fault::kContent, y_key, "", refused.what(),
                       std::make_exception_ptr(refused));
}

}  // namespace

// Lengths are compared only within a pair, so the centre line and the borders may have different
// numbers of points. The first short pair is reported.
void requireCovered(const TrackMap& t, const std::string& source) {
  requireCoveredPair(source, "X", t.X, "Y", t.Y);
  requireCoveredPair(source, "X_i", t.X_i, "Y_i", t.Y_i);
  requireCoveredPair(source, "X_o", t.X_o, "Y_o", t.Y_o);
  requireCoveredPair(source, "X_Red", t.X_Red, "Y_Red", t.Y_Red);
  requireCoveredPair(source, "X_Blue", t.X_Blue, "Y_Blue", t.Y_Blue);
}

// Reads simulation, sensor, model and track in that order, which decides the error reported when
// several files are faulty. Unlike the file constructors, it lets the ParameterError through with
// its place intact. The controller and SLAM paths are not opened.
SimulatorSetup readSetup(const PathToJson& paths) {
  SimulatorSetup setup;
  {
    // Each document lives in its own block, so it is freed before the next file is parsed.
    json doc = readJsonFile("simulation", paths.simulation_path);
    setup.simulation = readSimulation(doc, paths.simulation_path, Reading::kFile);
  }
  {
    json doc = readJsonFile("sensor", paths.sensor_path);
    setup.sensor = readSensor(doc, paths.sensor_path, Reading::kFile);
  }
  {
    json doc = readJsonFile("model", paths.model_path);
    setup.model = readModel(doc, paths.model_path, Reading::kFile);
    // Refuses an unknown model before the track file is opened.
    requireKnownModel(setup.model, paths.model_path);
  }
  {
    json doc = readJsonFile("track", paths.track_path);
    setup.track = readTrack(doc, paths.track_path, Reading::kFile);
    requireCovered(setup.track, paths.track_path);
  }
  setup.simulation_source = paths.simulation_path;
  setup.model_source = paths.model_path;
  setup.track_source = paths.track_path;
  setup.sensor_source = paths.sensor_path;
  return setup;
}

// All six arguments have the same type, so a swapped pair still compiles; note that the track
// comes before the sensor here.
PathToJson::PathToJson(std::string simulation_path_, std::string model_path_,
                       std::string track_path_, std::string sensor_path_,
                       std::string controller_path_, std::string slam_path_)
    : simulation_path(std::move(simulation_path_)),
      model_path(std::move(model_path_)),
      track_path(std::move(track_path_)),
      sensor_path(std::move(sensor_path_)),
      controller_path(std::move(controller_path_)),
      slam_path(std::move(slam_path_)) {}

// The file constructors raise what the JSON library raised, as they always have.

PathToJson::PathToJson(const std::string& file) {
  try {
    json j = readJsonFile("paths", file);
    *this = readPaths(j, file, Reading::kFile);
  } catch (const ParameterError& e) {
    // In a kFile reading each failure carries a cause, so what leaves the constructor is the JSON
    // library's exception.
    e.rethrowCause();
  }
}

SimulationParam::SimulationParam() { printDiagnostic("Default initialization of params"); }

// A failed read throws out of the constructor, so no partly filled record reaches the caller.
SimulationParam::SimulationParam(const std::string& file) {
  try {
    json j = readJsonFile("simulation", file);
    *this = readSimulation(j, file, Reading::kFile);
  } catch (const ParameterError& e) {
    e.rethrowCause();
  }
}

ModelParam::ModelParam() { printDiagnostic("Default initialization of model params"); }

// Integrator and ModelBase load their parameters through this constructor when given paths.
ModelParam::ModelParam(const std::string& file) {
  // The model type is not checked here: the integrator refuses an unknown one.
  try {
    json j = readJsonFile("model", file);
    *this = readModel(j, file, Reading::kFile);
  } catch (const ParameterError& e) {
    e.rethrowCause();
  }
}

SensorParam::SensorParam() { printDiagnostic("Default initialization of params"); }

// Needs all ten sensor keys, although the reading is not strict: a missing one reads as null and
// fails to convert.
SensorParam::SensorParam(const std::string& file) {
  try {
    json j = readJsonFile("sensor", file);
    *this = readSensor(j, file, Reading::kFile);
  } catch (const ParameterError& e) {
    e.rethrowCause();
  }
}

}  // namespace simulator
