#pragma once

// Included first by every binding source: the argument conversions below must be the same in
// every translation unit that instantiates them.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "simulator/parameters.h"
#include "simulator/records.h"
#include "simulator/simulator.h"

namespace velora {

namespace py = pybind11;

/// Raises TypeError when `src` is an instance of the class bound to `T` that holds no native
/// value: one allocated by `cls.__new__(cls)` without `__init__`, or left so by a failed
/// `__setstate__`. Left alone, pybind11 would allocate uninitialised storage for such an object
/// on its first use and call into it.
void rejectEmptyInstance(py::handle src, const std::type_info& type);

/// Conversion of a bound class that refuses objects holding no value.
template <typename T>
class CheckedCaster : public py::detail::type_caster_base<T> {
 public:
  bool load(py::handle src, bool convert) {
    rejectEmptyInstance(src, typeid(T));
    return py::detail::type_caster_base<T>::load(src, convert);
  }
};

void bindRecords(py::module_& m);
void bindSimulator(py::module_& m);

}  // namespace velora

#define VELORA_CHECKED_CASTER(T)                               \
  namespace pybind11 {                                         \
  namespace detail {                                           \
  template <>                                                  \
  class type_caster<T> : public ::velora::CheckedCaster<T> {}; \
  }                                                            \
  }

VELORA_CHECKED_CASTER(simulator::PathToJson)
VELORA_CHECKED_CASTER(simulator::State)
VELORA_CHECKED_CASTER(simulator::Input)
VELORA_CHECKED_CASTER(simulator::Point)
VELORA_CHECKED_CASTER(simulator::Path)
VELORA_CHECKED_CASTER(simulator::Cone)
VELORA_CHECKED_CASTER(simulator::Cones)
VELORA_CHECKED_CASTER(simulator::TireForces)
VELORA_CHECKED_CASTER(simulator::VehicleTireForces)
VELORA_CHECKED_CASTER(simulator::Simulator)

#undef VELORA_CHECKED_CASTER
