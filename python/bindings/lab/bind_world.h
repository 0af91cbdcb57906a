#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "arrays.h"

namespace velora_lab {

/// The JSON document of a Python dict as json.load gives it from a file (NaN kept for the
/// readers to refuse by key); ValueError naming `what` for a value JSON cannot hold.
nlohmann::json jsonOf(const py::handle& obj, const std::string& what);

/// The realism layer: sensor description files, actuators and `Realism`.
void bindRealism(py::module_& m);

/// parameter_keys() and make_simulator(): the parameter schema and simulators built from
/// configuration held in memory.
void bindWorld(py::module_& m);

}  // namespace velora_lab
