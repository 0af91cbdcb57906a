/*
 * Converts the simulator's records to plain tuples and back, for pickling. Each record has a pair
 * of functions that must agree on the position of every field, because the tuples carry no names.
 * Reading goes through item, which converts one element and, on failure, names the record, the
 * position, the field and what was found. Lists and nested records are copied, so a tuple shares
 * no storage with its record. Two further functions choose by pickle protocol how an object is
 * reduced, or whether it is refused.
 */
#include "pickling.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velora {

namespace {

using simulator::Cone;
using simulator::Point;
using simulator::TireForces;

/// What a state tuple element of type `T` must be, for the error message.
template <typename T>
const char* expected();
// The general template has no body, so each type read through item needs its own specialization;
// without one the build fails.
template <>
const char* expected<double>() {
  return "a float";
}
// Negative numbers, floats and ints of 2**64 or more do not convert, so a sequence number is not
// silently wrapped or rounded.
template <>
const char* expected<std::uint64_t>() {
  return "an int from 0 to 2**64 - 1";
}
template <>
const char* expected<std::string>() {
  return "a str or bytes";
}
template <>
const char* expected<std::vector<Point>>() {
  return "a sequence of Point";
}
template <>
const char* expected<std::vector<Cone>>() {
  return "a sequence of Cone";
}
template <>
const char* expected<TireForces>() {
  return "a TireForces";
}

/// What `value` is, for the error message; for a list field, which item is wrong.
template <typename T>
std::string found(const py::object& value) {
  return std::string("not ") + Py_TYPE(value.ptr())->tp_name;
}
// Looks for the first item of the wrong type. For a Path whose points are two Points and a 3, the
// whole message reads "cannot restore Path: element 1 (points) must be a sequence of Point, but
// item 2 is int".
template <typename Element>
std::string foundInSequence(const py::object& value) {
  // str and bytes pass as sequences in Python but do not convert to a vector, so the value's own
  // type is named and not that of its first character.
  if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) ||
      py::isinstance<py::bytes>(value)) {
    return std::string("not ") + Py_TYPE(value.ptr())->tp_name;
  }
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  for (std::size_t k = 0; k < items.size(); ++k) {
    py::object one = items[k];
    if (!py::isinstance<Element>(one)) {
      return "but item " + std::to_string(k) + " is " + Py_TYPE(one.ptr())->tp_name;
    }
  }
  // Reached when the items all have the right type and the conversion failed for another reason,
  // so there is just the container to name.
  return std::string("not ") + Py_TYPE(value.ptr())->tp_name;
}
// These specializations have to stand before item is first used with the vector types; C++ does
// not allow declaring them after the general version was instantiated.
template <>
std::string found<std::vector<Point>>(const py::object& value) {
  return foundInSequence<Point>(value);
}
template <>
std::string found<std::vector<Cone>>(const py::object& value) {
  return foundInSequence<Cone>(value);
}

/// Element `i` of `t`, the field `field` of a `record`, converted to `T`. Indexing goes through
/// the tuple protocol, so a missing element raises the interpreter's IndexError. A failed
/// conversion stays a RuntimeError, named after the field (the binding library's own message
/// does not say which element it was).
template <typename T>
T item(const py::tuple& t, std::size_t i, const char* record, const char* field) {
  // Stands outside the try block, so the IndexError of a tuple that is too short reaches Python
  // unchanged.
  py::object value = t[i];
  try {
    // Conversion is allowed here, so an int is accepted for a double field: 3 is restored as 3.0.
    return value.cast<T>();
  } catch (const py::cast_error&) {
    std::string what;
    // Looking through a sequence runs Python code, which may raise. That exception is dropped in
    // favour of the plain type name, so the caller still gets the message about the field.
    try {
      what = found<T>(value);
    } catch (const py::error_already_set&) {
      what = std::string("not ") + Py_TYPE(value.ptr())->tp_name;  // a sequence failing to read
    }
    throw std::runtime_error(std::string("cannot restore ") + record + ": element " +
                             std::to_string(i) + " (" + field + ") must be " + expected<T>() +
                             ", " + what);
  }
}

/// New copies of the stored elements, in order.
template <typename T>
py::list copiesOf(const std::vector<T>& items) {
  py::list out;
  for (const T& value : items) {
    // The copy policy gives each Python object its own element. References would point into the
    // record's vector and dangle once it is reallocated or destroyed.
    out.append(py::cast(value, py::return_value_policy::copy));
  }
  return out;
}

// Keeps a nested record independent of the record that holds it, as copiesOf does for lists.
py::object copyOf(const TireForces& forces) {
  return py::cast(forces, py::return_value_policy::copy);
}

// Takes the method from object itself and passes self by hand. Looking it up on self could find an
// override that calls back here and recurse without end.
py::object defaultReduceEx(const py::object& self, int protocol) {
  return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
}

}  // namespace

// Protocols 2 and up use Python's own reduction. For 0 and 1 the same shape is built by hand:
// copyreg.__newobj__, the class as its one argument, and the state. Unpickling then creates an
// empty object with cls.__new__(cls) and passes the state to its __setstate__.
py::object reduceRecord(const py::object& self, int protocol) {
  if (protocol >= 2) {
    return defaultReduceEx(self, protocol);
  }
  // Uses the actual type of the object, so an instance of a Python subclass is rebuilt as that
  // subclass. Py_TYPE returns a borrowed reference, hence the borrow.
  auto cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(cls),
                        self.attr("__getstate__")());
}

// Protocols 0 and 1 raise TypeError at once; from 2 up the decision is left to Python's default
// reduction.
py::object refusePickling(const py::object& self, int protocol) {
  if (protocol >= 2) {
    return defaultReduceEx(self, protocol);
  }
  throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
}

py::tuple pathToJsonToTuple(const simulator::PathToJson& p) {
  return py::make_tuple(p.simulation_path, p.model_path, p.track_path, p.sensor_path,
                        p.controller_path, p.slam_path);
}

simulator::PathToJson pathToJsonFromTuple(const py::tuple& t) {
  // The strings are read into locals first because C++ leaves the order of evaluating function
  // arguments open. This way the first bad element by position is the one reported.
  auto simulation_path = item<std::string>(t, 0, "PathToJson", "simulation_path");
  auto model_path = item<std::string>(t, 1, "PathToJson", "model_path");
  auto track_path = item<std::string>(t, 2, "PathToJson", "track_path");
  auto sensor_path = item<std::string>(t, 3, "PathToJson", "sensor_path");
  auto controller_path = item<std::string>(t, 4, "PathToJson", "controller_path");
  auto slam_path = item<std::string>(t, 5, "PathToJson", "slam_path");
  // The six-path constructor only stores the strings; no file is read.
  return simulator::PathToJson(std::move(simulation_path), std::move(model_path),
                               std::move(track_path), std::move(sensor_path),
                               std::move(controller_path), std::move(slam_path));
}

// The order is the stored format: moving a field here without moving it in stateFromTuple, or in
// both, changes what existing pickles mean.
py::tuple stateToTuple(const simulator::State& x) {
  return py::make_tuple(x.seq, x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l);
}

// Types catch few mix-ups, since eight of the nine elements are doubles: exchanging positions 4
// and 5 would swap vx and vy without an error.
simulator::State stateFromTuple(const py::tuple& t) {
  simulator::State x;
  x.seq = item<std::uint64_t>(t, 0, "State", "seq");
  x.X = item<double>(t, 1, "State", "X");
  x.Y = item<double>(t, 2, "State", "Y");
  x.phi = item<double>(t, 3, "State", "phi");
  x.vx = item<double>(t, 4, "State", "vx");
  x.vy = item<double>(t, 5, "State", "vy");
  x.r = item<double>(t, 6, "State", "r");
  x.s = item<double>(t, 7, "State", "s");
  x.l = item<double>(t, 8, "State", "l");
  return x;
}

py::tuple inputToTuple(const simulator::Input& u) {
  return py::make_tuple(u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r);
}

simulator::Input inputFromTuple(const py::tuple& t) {
  simulator::Input u;
  u.D = item<double>(t, 0, "Input", "D");
  u.Delta = item<double>(t, 1, "Input", "Delta");
  u.l_f = item<double>(t, 2, "Input", "l_f");
  u.r_f = item<double>(t, 3, "Input", "r_f");
  u.l_r = item<double>(t, 4, "Input", "l_r");
  u.r_r = item<double>(t, 5, "Input", "r_r");
  return u;
}

py::tuple pointToTuple(const Point& p) {
  return py::make_tuple(p.x, p.y, p.yaw, p.curvature, p.velocity);
}

Point pointFromTuple(const py::tuple& t) {
  Point p;
  p.x = item<double>(t, 0, "Point", "x");
  p.y = item<double>(t, 1, "Point", "y");
  p.yaw = item<double>(t, 2, "Point", "yaw");
  p.curvature = item<double>(t, 3, "Point", "curvature");
  p.velocity = item<double>(t, 4, "Point", "velocity");
  return p;
}

// The points are stored as Point objects, not as nested tuples, so pickling a path also pickles
// each of its points.
py::tuple pathToTuple(const simulator::Path& path) {
  return py::make_tuple(path.seq, copiesOf(path.points));
}

simulator::Path pathFromTuple(const py::tuple& t) {
  simulator::Path path;
  path.seq = item<std::uint64_t>(t, 0, "Path", "seq");
  // The list is converted as a whole into a new vector; one item that is not a Point fails the
  // entire field.
  path.points = item<std::vector<Point>>(t, 1, "Path", "points");
  return path;
}

py::tuple coneToTuple(const Cone& cone) {
  // Strict UTF-8 decoding: bytes stored through a bytes value may not decode.
  return py::make_tuple(cone.x, cone.y, py::str(cone.color));
}

Cone coneFromTuple(const py::tuple& t) {
  Cone cone;
  cone.x = item<double>(t, 0, "Cone", "x");
  cone.y = item<double>(t, 1, "Cone", "y");
  // Accepts bytes as well as str, whereas coneToTuple writes a str.
  cone.color = item<std::string>(t, 2, "Cone", "color");
  return cone;
}

// Position alone tells the two lists apart, red before blue; exchanging them would still restore
// without an error.
py::tuple conesToTuple(const simulator::Cones& cones) {
  return py::make_tuple(cones.seq, copiesOf(cones.red_cones), copiesOf(cones.blue_cones));
}

simulator::Cones conesFromTuple(const py::tuple& t) {
  simulator::Cones cones;
  cones.seq = item<std::uint64_t>(t, 0, "Cones", "seq");
  cones.red_cones = item<std::vector<Cone>>(t, 1, "Cones", "red_cones");
  cones.blue_cones = item<std::vector<Cone>>(t, 2, "Cones", "blue_cones");
  return cones;
}

// F_y comes before F_x, and tireForcesFromTuple reads them in that order.
py::tuple tireForcesToTuple(const TireForces& f) { return py::make_tuple(f.F_y, f.F_x); }

TireForces tireForcesFromTuple(const py::tuple& t) {
  TireForces f;
  f.F_y = item<double>(t, 0, "TireForces", "F_y");
  f.F_x = item<double>(t, 1, "TireForces", "F_x");
  return f;
}

// Axle forces come first, front then rear, followed by the four wheels, left before right on each
// axle. All six have the same type, so a changed order would go unnoticed when restoring.
py::tuple vehicleTireForcesToTuple(const simulator::VehicleTireForces& f) {
  return py::make_tuple(copyOf(f.front), copyOf(f.rear), copyOf(f.left_front),
                        copyOf(f.right_front), copyOf(f.left_rear), copyOf(f.right_rear));
}

simulator::VehicleTireForces vehicleTireForcesFromTuple(const py::tuple& t) {
  simulator::VehicleTireForces f;
  // The element has to be a TireForces object; its value is copied into the new record, which
  // keeps no link to it.
  f.front = item<TireForces>(t, 0, "VehicleTireForces", "front");
  f.rear = item<TireForces>(t, 1, "VehicleTireForces", "rear");
  f.left_front = item<TireForces>(t, 2, "VehicleTireForces", "left_front");
  f.right_front = item<TireForces>(t, 3, "VehicleTireForces", "right_front");
  f.left_rear = item<TireForces>(t, 4, "VehicleTireForces", "left_rear");
  f.right_rear = item<TireForces>(t, 5, "VehicleTireForces", "right_rear");
  return f;
}

}  // namespace velora
