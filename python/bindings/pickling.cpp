#include "pickling.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velora {

namespace {

using simulator::Cone;
using simulator::Point;
using simulator::TireForces;

/// Element `i` of `t` converted to `T`. Indexing goes through the tuple protocol, so a missing
/// element raises the interpreter's IndexError.
template <typename T>
T item(const py::tuple& t, std::size_t i) {
  return py::object(t[i]).cast<T>();
}

/// New copies of the stored elements, in order.
template <typename T>
py::list copiesOf(const std::vector<T>& items) {
  py::list out;
  for (const T& value : items) {
    out.append(py::cast(value, py::return_value_policy::copy));
  }
  return out;
}

py::object copyOf(const TireForces& forces) {
  return py::cast(forces, py::return_value_policy::copy);
}

py::object defaultReduceEx(const py::object& self, int protocol) {
  return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
}

}  // namespace

py::object reduceRecord(const py::object& self, int protocol) {
  if (protocol >= 2) {
    return defaultReduceEx(self, protocol);
  }
  auto cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(cls),
                        self.attr("__getstate__")());
}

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
  auto simulation_path = item<std::string>(t, 0);
  auto model_path = item<std::string>(t, 1);
  auto track_path = item<std::string>(t, 2);
  auto sensor_path = item<std::string>(t, 3);
  auto controller_path = item<std::string>(t, 4);
  auto slam_path = item<std::string>(t, 5);
  // The six-path constructor only stores the strings; no file is read.
  return simulator::PathToJson(std::move(simulation_path), std::move(model_path),
                               std::move(track_path), std::move(sensor_path),
                               std::move(controller_path), std::move(slam_path));
}

py::tuple stateToTuple(const simulator::State& x) {
  return py::make_tuple(x.seq, x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l);
}

simulator::State stateFromTuple(const py::tuple& t) {
  simulator::State x;
  x.seq = item<std::uint64_t>(t, 0);
  x.X = item<double>(t, 1);
  x.Y = item<double>(t, 2);
  x.phi = item<double>(t, 3);
  x.vx = item<double>(t, 4);
  x.vy = item<double>(t, 5);
  x.r = item<double>(t, 6);
  x.s = item<double>(t, 7);
  x.l = item<double>(t, 8);
  return x;
}

py::tuple inputToTuple(const simulator::Input& u) {
  return py::make_tuple(u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r);
}

simulator::Input inputFromTuple(const py::tuple& t) {
  simulator::Input u;
  u.D = item<double>(t, 0);
  u.Delta = item<double>(t, 1);
  u.l_f = item<double>(t, 2);
  u.r_f = item<double>(t, 3);
  u.l_r = item<double>(t, 4);
  u.r_r = item<double>(t, 5);
  return u;
}

py::tuple pointToTuple(const Point& p) {
  return py::make_tuple(p.x, p.y, p.yaw, p.curvature, p.velocity);
}

Point pointFromTuple(const py::tuple& t) {
  Point p;
  p.x = item<double>(t, 0);
  p.y = item<double>(t, 1);
  p.yaw = item<double>(t, 2);
  p.curvature = item<double>(t, 3);
  p.velocity = item<double>(t, 4);
  return p;
}

py::tuple pathToTuple(const simulator::Path& path) {
  return py::make_tuple(path.seq, copiesOf(path.points));
}

simulator::Path pathFromTuple(const py::tuple& t) {
  simulator::Path path;
  path.seq = item<std::uint64_t>(t, 0);
  path.points = item<std::vector<Point>>(t, 1);
  return path;
}

py::tuple coneToTuple(const Cone& cone) {
  // Strict UTF-8 decoding: bytes stored through a bytes value may not decode.
  return py::make_tuple(cone.x, cone.y, py::str(cone.color));
}

Cone coneFromTuple(const py::tuple& t) {
  Cone cone;
  cone.x = item<double>(t, 0);
  cone.y = item<double>(t, 1);
  cone.color = item<std::string>(t, 2);
  return cone;
}

py::tuple conesToTuple(const simulator::Cones& cones) {
  return py::make_tuple(cones.seq, copiesOf(cones.red_cones), copiesOf(cones.blue_cones));
}

simulator::Cones conesFromTuple(const py::tuple& t) {
  simulator::Cones cones;
  cones.seq = item<std::uint64_t>(t, 0);
  cones.red_cones = item<std::vector<Cone>>(t, 1);
  cones.blue_cones = item<std::vector<Cone>>(t, 2);
  return cones;
}

py::tuple tireForcesToTuple(const TireForces& f) { return py::make_tuple(f.F_y, f.F_x); }

TireForces tireForcesFromTuple(const py::tuple& t) {
  TireForces f;
  f.F_y = item<double>(t, 0);
  f.F_x = item<double>(t, 1);
  return f;
}

py::tuple vehicleTireForcesToTuple(const simulator::VehicleTireForces& f) {
  return py::make_tuple(copyOf(f.front), copyOf(f.rear), copyOf(f.left_front),
                        copyOf(f.right_front), copyOf(f.left_rear), copyOf(f.right_rear));
}

simulator::VehicleTireForces vehicleTireForcesFromTuple(const py::tuple& t) {
  simulator::VehicleTireForces f;
  f.front = item<TireForces>(t, 0);
  f.rear = item<TireForces>(t, 1);
  f.left_front = item<TireForces>(t, 2);
  f.right_front = item<TireForces>(t, 3);
  f.left_rear = item<TireForces>(t, 4);
  f.right_rear = item<TireForces>(t, 5);
  return f;
}

}  // namespace velora
