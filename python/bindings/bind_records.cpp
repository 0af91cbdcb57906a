#include "bind_common.h"
#include "list_views.h"
#include "pickling.h"

namespace velora {

using namespace simulator;

void bindRecords(py::module_& m) {
  py::class_<PathToJson>(m, "PathToJson")
      .def(py::init<>())
      .def(py::init<std::string, std::string, std::string, std::string, std::string, std::string>(),
           py::arg("simulation_path"), py::arg("model_path"), py::arg("track_path"),
           py::arg("sensor_path"), py::arg("controller_path"), py::arg("slam_path"))
      .def(py::init<const std::string&>(), py::arg("file"))
      .def_readwrite("simulation_path", &PathToJson::simulation_path)
      .def_readwrite("model_path", &PathToJson::model_path)
      .def_readwrite("track_path", &PathToJson::track_path)
      .def_readwrite("sensor_path", &PathToJson::sensor_path)
      .def_readwrite("controller_path", &PathToJson::controller_path)
      .def_readwrite("slam_path", &PathToJson::slam_path)
      .def(py::pickle(&pathToJsonToTuple, &pathToJsonFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<State>(m, "State")
      .def(py::init<>())
      .def_readwrite("seq", &State::seq)
      .def_readwrite("X", &State::X)
      .def_readwrite("Y", &State::Y)
      .def_readwrite("phi", &State::phi)
      .def_readwrite("vx", &State::vx)
      .def_readwrite("vy", &State::vy)
      .def_readwrite("r", &State::r)
      .def_readwrite("s", &State::s)
      .def_readwrite("l", &State::l)
      .def("setZero", &State::setZero)
      .def("unwrap", &State::unwrap, py::arg("track_length"))
      .def("vxNonZero", &State::vxNonZero, py::arg("vx_zero"))
      .def(py::pickle(&stateToTuple, &stateFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<Input>(m, "Input")
      .def(py::init<>())
      .def_readwrite("D", &Input::D)
      .def_readwrite("Delta", &Input::Delta)
      .def_readwrite("l_f", &Input::l_f)
      .def_readwrite("r_f", &Input::r_f)
      .def_readwrite("l_r", &Input::l_r)
      .def_readwrite("r_r", &Input::r_r)
      .def("setZero", &Input::setZero)
      .def(py::pickle(&inputToTuple, &inputFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<Point>(m, "Point")
      .def(py::init<>())
      .def_readwrite("x", &Point::x)
      .def_readwrite("y", &Point::y)
      .def_readwrite("yaw", &Point::yaw)
      .def_readwrite("curvature", &Point::curvature)
      .def_readwrite("velocity", &Point::velocity)
      .def(py::pickle(&pointToTuple, &pointFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<Path> path(m, "Path");
  path.def(py::init<>()).def_readwrite("seq", &Path::seq);
  defListAttribute(path, "points", &Path::points);
  path.def(py::pickle(&pathToTuple, &pathFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<Cone>(m, "Cone")
      .def(py::init<>())
      .def_readwrite("x", &Cone::x)
      .def_readwrite("y", &Cone::y)
      .def_readwrite("color", &Cone::color)
      .def(py::pickle(&coneToTuple, &coneFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  // The leading `seq` of Cones has no attribute; pickling carries it.
  py::class_<Cones> cones(m, "Cones");
  cones.def(py::init<>());
  defListAttribute(cones, "red_cones", &Cones::red_cones);
  defListAttribute(cones, "blue_cones", &Cones::blue_cones);
  cones.def(py::pickle(&conesToTuple, &conesFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<TireForces>(m, "TireForces")
      .def(py::init<>())
      .def_readwrite("F_y", &TireForces::F_y)
      .def_readwrite("F_x", &TireForces::F_x)
      .def(py::pickle(&tireForcesToTuple, &tireForcesFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));

  py::class_<VehicleTireForces>(m, "VehicleTireForces")
      .def(py::init<>())
      .def_readwrite("front", &VehicleTireForces::front)
      .def_readwrite("rear", &VehicleTireForces::rear)
      .def_readwrite("left_front", &VehicleTireForces::left_front)
      .def_readwrite("right_front", &VehicleTireForces::right_front)
      .def_readwrite("left_rear", &VehicleTireForces::left_rear)
      .def_readwrite("right_rear", &VehicleTireForces::right_rear)
      .def(py::pickle(&vehicleTireForcesToTuple, &vehicleTireForcesFromTuple))
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"));
}

}  // namespace velora
