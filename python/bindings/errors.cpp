#include "errors.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/arc_length_spline.h"
#include "simulator/track.h"

namespace velora {

namespace {

using nlohmann::json;
using simulator::PathToJson;

/// `text` as a Python str; bytes that are not UTF-8 become replacement characters.
py::str decoded(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

/// The Python type the binding library's standard translation gives `e`.
PyObject* pythonType(const std::exception& e) {
  if (dynamic_cast<const std::domain_error*>(&e) ||
      dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
    return PyExc_ValueError;
  }
  if (dynamic_cast<const std::out_of_range*>(&e)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&e)) return PyExc_OverflowError;
  return PyExc_RuntimeError;
}

/// Sets the Python error for the exception `p`; returns false for the binding library's own
/// exceptions, which its translation handles.
bool setPythonError(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const py::builtin_exception&) {
    return false;
  } catch (const py::error_already_set&) {
    return false;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetObject(pythonType(e), decoded(e.what()).ptr());
  } catch (...) {
    return false;
  }
  return true;
}

// --- Which file, and which key, made a construction fail --------------------------------------
//
// Found after the failure by reading the files again in the constructor's order, with the same
// conversions, so that a successful construction costs nothing extra.

struct Culprit {
  std::string kind;  // "simulation", "sensor", "model", "track", "paths"
  std::string file;
  std::optional<std::string> key;
  bool missing = false;  // the file cannot be opened
};

const std::vector<const char*> kSimulationKeys = {"Ts",
                                                  "dS",
                                                  "ExtS",
                                                  "g",
                                                  "R_in",
                                                  "R_out",
                                                  "max_dist_proj",
                                                  "E_long",
                                                  "E_eps",
                                                  "maxAlpha",
                                                  "initial_velocity",
                                                  "s_trust_region",
                                                  "vx_zero"};
const std::vector<const char*> kModelKeys = {"Cm1", "Cm2", "Cr0", "Cr1",   "Cr2",  "Br",
                                             "Cr",  "Dr",  "Bf",  "Cf",    "Df",   "m",
                                             "Iz",  "lf",  "lr",  "car_l", "car_w"};
const std::vector<const char*> kSensorKeys = {
    "noise_x", "noise_y",    "noise_phi",    "noise_vx",     "noise_vy",
    "noise_r", "cone_range", "noise_cone_x", "noise_cone_y", "wrong_color_probability"};
const std::vector<const char*> kTrackKeys = {"X",   "Y",     "X_i",   "Y_i",    "X_o",
                                             "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue"};
const std::vector<const char*> kPathKeys = {"simulation_path", "model_path",      "track_path",
                                            "sensor_path",     "controller_path", "slam_path"};

enum class Value { kNumber, kString, kNumbers };

/// The culprit of reading `file` as the readers do, or nothing when it reads cleanly. `doc`
/// receives the document.
std::optional<Culprit> checkFile(const std::string& kind, const std::string& file,
                                 const std::vector<std::pair<const char*, Value>>& keys,
                                 json& doc) {
  Culprit c{kind, file, std::nullopt, false};
  std::ifstream stream(file, std::ios::binary);
  if (!stream.is_open()) {
    c.missing = true;
    return c;
  }
  try {
    stream >> doc;
  } catch (const std::exception&) {
    return c;
  }
  // Keys cannot be looked up in an array, string, number or boolean.
  if (!doc.is_object() && !doc.is_null()) return c;
  for (const auto& [key, value] : keys) {
    try {
      json& v = doc[key];
      if (value == Value::kNumber) {
        (void)v.get<double>();
      } else if (value == Value::kString) {
        (void)v.get<std::string>();
      } else {
        (void)v.get<std::vector<double>>();
      }
    } catch (const std::exception&) {
      c.key = key;
      return c;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<const char*, Value>> withValue(const std::vector<const char*>& keys,
                                                     Value value) {
  std::vector<std::pair<const char*, Value>> out;
  for (const char* k : keys) out.emplace_back(k, value);
  return out;
}

std::optional<Culprit> findCulprit(const PathToJson& paths) {
  json doc;
  if (auto c = checkFile("simulation", paths.simulation_path,
                         withValue(kSimulationKeys, Value::kNumber), doc)) {
    return c;
  }
  const double dS = doc["dS"].get<double>();
  const double ExtS = doc["ExtS"].get<double>();
  if (auto c =
          checkFile("sensor", paths.sensor_path, withValue(kSensorKeys, Value::kNumber), doc)) {
    return c;
  }
  auto model_keys = withValue(kModelKeys, Value::kNumber);
  model_keys.insert(model_keys.begin(), {"ModelType", Value::kString});
  if (auto c = checkFile("model", paths.model_path, model_keys, doc)) return c;
  const std::string model_type = doc["ModelType"].get<std::string>();
  if (model_type != "bicycle" && model_type != "four_wheel") {
    return Culprit{"model", paths.model_path, std::string("ModelType"), false};
  }
  if (auto c = checkFile("track", paths.track_path, withValue(kTrackKeys, Value::kNumbers), doc)) {
    return c;
  }
  // Reading succeeded: what is left is what the track and the centre-line fit refuse, then the
  // sampling settings of the simulation file.
  try {
    simulator::Track track(paths.track_path);
    simulator::ArcLengthSpline spline(paths);
    const simulator::TrackData data = track.getTrack();
    spline.gen2DSpline(data.X, data.Y);
  } catch (const std::exception&) {
    return Culprit{"track", paths.track_path, std::nullopt, false};
  }
  Culprit c{"simulation", paths.simulation_path, std::nullopt, false};
  if (!(std::isfinite(dS) && dS > 0.0)) {
    c.key = "dS";
  } else if (!std::isfinite(ExtS)) {
    c.key = "ExtS";
  }
  return c;
}

std::optional<Culprit> findPathsCulprit(const std::string& file) {
  json doc;
  return checkFile("paths", file, withValue(kPathKeys, Value::kString), doc);
}

/// Adds `velora_file`, `velora_key` and a note naming them to the pending Python error.
[[noreturn]] void raiseWithCulprit(const std::optional<Culprit>& culprit) {
  py::error_already_set error;
  if (!culprit) throw error;
  try {
    py::object exc = error.value();
    std::string note = "in the " + culprit->kind + " file '" + culprit->file + "'";
    if (culprit->missing) {
      note += ", which cannot be opened";
      // Relative paths are read from the working directory, often not the one meant.
      if (culprit->file.empty() || culprit->file[0] != '/') {
        note += " (relative paths are taken from the working directory '" +
                std::filesystem::current_path().string() + "')";
      }
    } else if (culprit->key) {
      note += ", key '" + *culprit->key + "'";
    }
    exc.attr("velora_file") = decoded(culprit->file);
    exc.attr("velora_key") = culprit->key ? py::object(decoded(*culprit->key)) : py::none();
    if (py::hasattr(exc, "add_note")) {
      exc.attr("add_note")(decoded(note));
    } else {
      // Before Python 3.11 nothing shows notes, but tools read the same attribute.
      py::list notes = py::hasattr(exc, "__notes__") ? py::list(exc.attr("__notes__")) : py::list();
      notes.append(decoded(note));
      exc.attr("__notes__") = notes;
    }
  } catch (const std::exception&) {
    // The original error stands without its note rather than being replaced.
  }
  throw error;
}

void refuseNul(const std::string& path, const char* name) {
  if (path.find('\0') != std::string::npos) {
    throw py::value_error(std::string(name) +
                          " holds a NUL byte, which no file name can contain: " +
                          py::repr(py::bytes(path)).cast<std::string>());
  }
}

}  // namespace

void registerErrorTranslation() {
  py::register_exception_translator([](std::exception_ptr p) {
    if (p && !setPythonError(p)) std::rethrow_exception(p);
  });
}

std::unique_ptr<simulator::Simulator> buildSimulator(const PathToJson& paths) {
  refuseNul(paths.simulation_path, "simulation_path");
  refuseNul(paths.model_path, "model_path");
  refuseNul(paths.track_path, "track_path");
  refuseNul(paths.sensor_path, "sensor_path");
  try {
    return std::make_unique<simulator::Simulator>(paths);
  } catch (...) {
    if (!setPythonError(std::current_exception())) throw;
  }
  std::optional<Culprit> culprit;
  {
    // Finding the file must not replace the error it explains.
    py::error_already_set pending;
    try {
      culprit = findCulprit(paths);
    } catch (...) {
      culprit.reset();
    }
    pending.restore();
  }
  raiseWithCulprit(culprit);
}

std::unique_ptr<PathToJson> readPathToJson(const std::string& file) {
  refuseNul(file, "file");
  try {
    return std::make_unique<PathToJson>(file);
  } catch (...) {
    if (!setPythonError(std::current_exception())) throw;
  }
  std::optional<Culprit> culprit;
  {
    py::error_already_set pending;
    try {
      culprit = findPathsCulprit(file);
    } catch (...) {
      culprit.reset();
    }
    pending.restore();
  }
  raiseWithCulprit(culprit);
}

}  // namespace velora
