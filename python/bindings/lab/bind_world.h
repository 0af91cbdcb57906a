#pragma once

#include "arrays.h"

namespace velora_lab {

/// parameter_keys() and make_simulator(): the parameter schema and simulators built from
/// configuration held in memory.
void bindWorld(py::module_& m);

}  // namespace velora_lab
