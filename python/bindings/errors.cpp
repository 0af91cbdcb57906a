#include "errors.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/parameters.h"

namespace velora {

namespace {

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

// --- Which file, and which key, made a construction fail -------------------------------------

struct Culprit {
  std::string kind;  // "simulation", "sensor", "model", "track", "paths"
  std::string file;
  std::optional<std::string> key;
  bool missing = false;  // the file cannot be opened
};

/// The place the reader gave the error. The note names a key only for a value at fault: a
/// file that does not parse, or values refused together (a short array, the centre line, the
/// sample limits), concern the file as a whole.
Culprit culpritOf(const simulator::ParameterError& e) {
  Culprit c{e.kind(), e.source(), std::nullopt, e.fault() == simulator::Fault::kUnopened};
  if (e.fault() == simulator::Fault::kValue && !e.key().empty()) c.key = e.key();
  return c;
}

/// Sets the Python error of `e` as the exception it stands for (the JSON library's or the
/// core's own) would have set it.
void setParameterError(const simulator::ParameterError& e) {
  if (!e.cause() || !setPythonError(e.cause())) {
    PyErr_SetObject(PyExc_ValueError, decoded(e.what()).ptr());
  }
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
  std::optional<Culprit> culprit;
  try {
    return std::make_unique<simulator::Simulator>(simulator::readSetup(paths));
  } catch (const simulator::ParameterError& e) {
    setParameterError(e);
    culprit = culpritOf(e);
  } catch (...) {
    if (!setPythonError(std::current_exception())) throw;
  }
  raiseWithCulprit(culprit);
}

std::unique_ptr<PathToJson> readPathToJson(const std::string& file) {
  refuseNul(file, "file");
  std::optional<Culprit> culprit;
  try {
    nlohmann::json doc = simulator::readJsonFile("paths", file);
    return std::make_unique<PathToJson>(simulator::readPaths(doc, file, simulator::Reading::kFile));
  } catch (const simulator::ParameterError& e) {
    setParameterError(e);
    culprit = culpritOf(e);
  } catch (...) {
    if (!setPythonError(std::current_exception())) throw;
  }
  raiseWithCulprit(culprit);
}

}  // namespace velora
