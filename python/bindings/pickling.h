#pragma once

#include "bind_common.h"

namespace velora {

// State tuples of the records: the fields in declaration order. These tuples are what stored
// pickles hold, so their layout must not change. Lists and nested records in a tuple are new
// copies, never views.
//
// The `...FromTuple` functions read element i and convert it before touching element i + 1;
// elements past the record's field count are ignored, and a missing one raises IndexError when
// its index is reached.

/// `__reduce_ex__` of the record classes. Protocols 2 and later get the interpreter's default
/// reduction unchanged (`copyreg.__newobj__`, the class, the state tuple). For protocols 0 and 1
/// the default path calls the binding library's base type as a constructor, which aborts the
/// process; those protocols get the same reduction as protocol 2 instead, so that unpickling
/// creates the object through its class and restores it with `__setstate__`.
py::object reduceRecord(const py::object& self, int protocol);

/// `__reduce_ex__` of `Simulator`: every protocol fails with the interpreter's TypeError for
/// objects that cannot be pickled, where the default for protocols 0 and 1 would abort.
py::object refusePickling(const py::object& self, int protocol);

py::tuple pathToJsonToTuple(const simulator::PathToJson& paths);
simulator::PathToJson pathToJsonFromTuple(const py::tuple& t);

py::tuple stateToTuple(const simulator::State& state);
simulator::State stateFromTuple(const py::tuple& t);

py::tuple inputToTuple(const simulator::Input& input);
simulator::Input inputFromTuple(const py::tuple& t);

py::tuple pointToTuple(const simulator::Point& point);
simulator::Point pointFromTuple(const py::tuple& t);

py::tuple pathToTuple(const simulator::Path& path);
simulator::Path pathFromTuple(const py::tuple& t);

py::tuple coneToTuple(const simulator::Cone& cone);
simulator::Cone coneFromTuple(const py::tuple& t);

py::tuple conesToTuple(const simulator::Cones& cones);
simulator::Cones conesFromTuple(const py::tuple& t);

py::tuple tireForcesToTuple(const simulator::TireForces& forces);
simulator::TireForces tireForcesFromTuple(const py::tuple& t);

py::tuple vehicleTireForcesToTuple(const simulator::VehicleTireForces& forces);
simulator::VehicleTireForces vehicleTireForcesFromTuple(const py::tuple& t);

}  // namespace velora
