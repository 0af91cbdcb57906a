/*
 * Converts Python configuration into JSON documents and builds simulators from them. Each of the
 * four parts goes through partOf, which reads a file or converts a dict, and then through the core
 * reader for its kind; the collected setup makes the Simulator. Conversion faults travel as
 * Unconvertible until a caller adds the name of the part, while core faults arrive as
 * ParameterError and are put into one line by describe. Both reach Python as ValueError. The
 * remaining bindings list the core's parameter keys and vehicle models.
 */
#include "bind_world.h"

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "simulator/model_registry.h"
#include "simulator/parameters.h"
#include "simulator/simulator.h"

namespace velora_lab {

namespace {

using nlohmann::json;
using simulator::Fault;
using simulator::ParameterError;
using simulator::Reading;

/// Thrown for a Python value that has no JSON form; says which and where.
struct Unconvertible {
  // Leaves out which argument was being converted; partOf and jsonOf put that in front.
  std::string message;
};

// Declares the default depth, which the definition below may not repeat.
json toJson(const py::handle& obj, const std::string& where, int depth = 0);

Unconvertible unconvertible(const std::string& where, const std::string& what) {
  return Unconvertible{"key '" + where + "' holds " + what + ", which JSON cannot hold"};
}

/// The JSON document of a Python dict as json.load would have produced it from a file: dicts
/// with str keys, lists and tuples, str, bool, int, float and None. NumPy arrays and scalars
/// pass through their tolist(). NaN and infinities are kept, for the strict reader to refuse
/// by key.
json toJson(const py::handle& obj, const std::string& where, int depth) {
  // Configuration is a few levels deep; a self-referencing list would recurse forever.
  if (depth > 16) throw unconvertible(where, "a structure nested too deeply");
  // The order of these tests matters where Python types overlap: bool is a subclass of int, so
  // testing int first would turn True into 1.
  if (obj.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(obj)) return obj.cast<bool>();
  if (py::isinstance<py::int_>(obj)) {
    int overflow = 0;
    // A result of -1 is ambiguous, being a valid value as well as the error mark, so
    // PyErr_Occurred decides. Overflow sets no exception, just the flag.
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An int that fits a long long stays an integer; a larger one such as 2**70 goes on to become
    // a double.
    if (overflow == 0) return v;
    const double d = PyLong_AsDouble(obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
    return d;
  }
  if (py::isinstance<py::float_>(obj)) return obj.cast<double>();
  if (py::isinstance<py::str>(obj)) return obj.cast<std::string>();
  if (py::isinstance<py::dict>(obj)) {
    json out = json::object();
    for (const auto& item : py::reinterpret_borrow<py::dict>(obj)) {
      // JSON object keys are strings, so a key such as 1 is refused here, not turned into "1".
      if (!py::isinstance<py::str>(item.first)) {
        throw Unconvertible{"key " + py::repr(item.first).cast<std::string>() + " is not a str"};
      }
      const std::string key = item.first.cast<std::string>();
      // From here on the innermost key names the place: a set inside {"a": {"b": ...}} is reported
      // under 'b'. List items keep the key of their list, without a position.
      out[key] = toJson(item.second, key, depth + 1);
    }
    return out;
  }
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    json out = json::array();
    for (const py::handle& item : obj) out.push_back(toJson(item, where, depth + 1));
    return out;
  }
  // Both attributes are asked for, so an object that merely has a tolist is not taken for NumPy.
  // An array becomes nested lists and a scalar a plain number, which the recursion then converts;
  // the step costs one level of depth.
  if (py::hasattr(obj, "tolist") && py::hasattr(obj, "dtype")) {
    return toJson(obj.attr("tolist")(), where, depth + 1);
  }
  throw unconvertible(where, std::string("a value of type ") + Py_TYPE(obj.ptr())->tp_name);
}

/// A part of the configuration: a file path (str) or a dict.
struct Part {
  json doc;
  std::string source;
  // Stays kFile for a path; partOf switches it to kStrict for a dict. The core readers take it
  // along with the document.
  Reading reading = Reading::kFile;
};

// Faults in the Python value itself are raised here as ValueError or TypeError. A ParameterError
// from reading the file is left to makeSimulator, which calls this inside its try block.
Part partOf(const char* kind, const py::object& obj) {
  Part part;
  if (py::isinstance<py::str>(obj)) {
    part.source = obj.cast<std::string>();
    // File functions that take C strings stop at the first NUL, so "a.json\0b" could open a.json
    // while messages show another name.
    if (part.source.find('\0') != std::string::npos) {
      throw py::value_error(std::string(kind) + " file name holds a NUL byte");
    }
    part.doc = simulator::readJsonFile(kind, part.source);
    return part;
  }
  if (!py::isinstance<py::dict>(obj)) {
    throw py::type_error(std::string(kind) + ": expected a dict or a file path, got " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  try {
    part.doc = toJson(obj, "");
  } catch (const Unconvertible& u) {
    throw py::value_error(std::string(kind) + " parameters: " + u.message);
  }
  // The leading '<' is what describe looks for to tell parameters in memory from a file, so the
  // two must change together.
  part.source = std::string("<") + kind + ">";
  part.reading = Reading::kStrict;
  return part;
}

/// One line naming the kind, the file (or the parameters in memory), the key and the value.
std::string describe(const ParameterError& e) {
  std::string where = e.kind() + " ";
  // For a dict of kind model the source is "<model>" and the text starts "model parameters: "; for
  // a path it starts "model file 'm.json': ".
  if (!e.source().empty() && e.source().front() == '<') {
    where += "parameters";
  } else {
    where += "file '" + e.source() + "'";
    if (e.fault() == Fault::kUnopened) where += " (cannot be opened)";
  }
  std::string text = where + ": ";
  // The strict reader's messages name the key themselves.
  if (e.cause() && !e.key().empty()) {
    text += "key '" + e.key() + "'";
    if (!e.value().empty()) text += " = " + e.value();
    text += ": ";
  }
  // The core's own messages start with the file they concern, named above already.
  std::string message = e.what();
  // Two spellings are tried, with and without quotes around the path. For kind model and source
  // m.json, the message "model file m.json: bad value" shrinks to "bad value", so the file is not
  // named twice.
  for (const std::string& prefix :
       {e.kind() + " file '" + e.source() + "': ", e.kind() + " file " + e.source() + ": "}) {
    if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  }
  text += message;
  // Line breaks become spaces, as a file name, value or message may contain them and the result
  // must stay on one line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The arguments come as simulation, model, sensor, track, but the parts are read as simulation,
// sensor, model, track. The first fault ends the build, so reordering the reads changes which one
// a caller sees when several parts are wrong.
std::unique_ptr<simulator::Simulator> makeSimulator(const py::object& simulation,
                                                    const py::object& model,
                                                    const py::object& sensor,
                                                    const py::object& track) {
  try {
    // The files' order, so that the first fault reported is the one a file build reports.
    simulator::SimulatorSetup setup;
    Part part = partOf("simulation", simulation);
    setup.simulation = simulator::readSimulation(part.doc, part.source, part.reading);
    setup.simulation_source = part.source;
    // Part is reused for the next kind, so its source has to be stored in the setup before this
    // assignment.
    part = partOf("sensor", sensor);
    setup.sensor = simulator::readSensor(part.doc, part.source, part.reading);
    setup.sensor_source = part.source;
    part = partOf("model", model);
    setup.model = simulator::readModel(part.doc, part.source, part.reading);
    // Runs before the track is read, so an unknown model is reported ahead of any fault in the
    // track.
    simulator::requireKnownModel(setup.model, part.source);
    setup.model_source = part.source;
    part = partOf("track", track);
    setup.track = simulator::readTrack(part.doc, part.source, part.reading);
    simulator::requireCovered(setup.track, part.source);
    setup.track_source = part.source;
    // Built inside the try block, so a ParameterError from the constructor is described the same
    // way as one from the readers.
    return std::make_unique<simulator::Simulator>(setup);
  } catch (const ParameterError& e) {
    throw py::value_error(describe(e));
  }
}

}  // namespace

// Accepts any convertible value, not just a dict: None gives a JSON null, for the reader that
// follows to judge. The name in `what` serves twice, as the first key and as the start of the
// message, as in "car: key 'k' holds a value of type set, which JSON cannot hold".
nlohmann::json jsonOf(const py::handle& obj, const std::string& what) {
  try {
    return toJson(obj, what);
  } catch (const Unconvertible& u) {
    throw py::value_error(what + ": " + u.message);
  }
}

void bindWorld(py::module_& m) {
  m.def(
      "parameter_keys",
      []() {
        py::dict out;
        for (const auto& group : simulator::parameterKeys()) {
          py::tuple keys(group.second.size());
          for (std::size_t k = 0; k < group.second.size(); ++k) {
            keys[k] = py::str(group.second[k]);
          }
          out[py::str(group.first)] = keys;
        }
        return out;
      },
      "The keys of each kind of configuration file (paths, simulation, model, sensor, track), "
      "in the order the core reads them: the one list of them.");
  m.def(
      "models",
      []() {
        py::dict out;
        for (const simulator::ModelInfo& info : simulator::models()) {
          py::tuple inputs(info.inputs.size());
          for (std::size_t k = 0; k < info.inputs.size(); ++k) inputs[k] = py::str(info.inputs[k]);
          py::tuple action(info.action.size());
          for (std::size_t k = 0; k < info.action.size(); ++k) {
            const simulator::ActionField& f = info.action[k];
            // Each action component becomes a tuple of input, scale and factor, in that order,
            // which callers unpack by position.
            action[k] = py::make_tuple(f.input, f.scale_by, f.factor);
          }
          py::dict entry;
          entry["inputs"] = inputs;
          entry["action"] = action;
          out[py::str(info.name)] = entry;
        }
        return out;
      },
      "The vehicle models by ModelType, in registration order: for each, 'inputs' (the Input "
      "fields it reads) and 'action' (per action component in [-1, 1]: the Input field it "
      "drives, what scales it - '' for 1, 'max_steer' for the environment's steering limit, or "
      "a key of the model file - and the factor).");
  // The unique_ptr passes ownership of the new simulator to the Python object.
  m.def("make_simulator", &makeSimulator, py::arg("simulation"), py::arg("model"),
        py::arg("sensor"), py::arg("track"),
        R"doc(A velora.Simulator built from its four parts, each a file path (str) or a dict of
the file's content. Bit for bit the simulator velora.Simulator builds from the same files. Files
are read as velora reads them; a dict is read strictly: every key of its kind, no other key,
finite numbers (not booleans) and, for the track, lists of finite numbers. Raises ValueError
naming the part, the file and the key at fault, TypeError for a part that is neither.)doc");
}

}  // namespace velora_lab
