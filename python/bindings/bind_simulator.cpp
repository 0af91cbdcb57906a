#include "bind_common.h"
#include "pickling.h"

namespace velora {

using simulator::Simulator;

void bindSimulator(py::module_& m) {
  py::class_<Simulator>(m, "Simulator")
      .def(py::init<const simulator::PathToJson&>(), py::arg("path"))
      .def("setInitState", &Simulator::setInitState, py::arg("state"))
      .def("setStartLine", &Simulator::setStartLine, py::arg("left_x"), py::arg("left_y"),
           py::arg("right_x"), py::arg("right_y"))
      .def("getFullPath", &Simulator::getFullPath)
      .def("getObserver", &Simulator::getObserverWrap)
      .def("getAllCones", &Simulator::getAllCones)
      .def("getLapInfo", &Simulator::getLapInfoWrap)
      .def("getTireForces", &Simulator::getTireForcesWrap)
      .def("simTimeStep", &Simulator::simTimeStep, py::arg("u"))
      .def("getSimulationContext", &Simulator::getSimulationContextWrap)
      .def("setSimulationContextWrap", &Simulator::setSimulationContextWrap, py::arg("state"),
           py::arg("last_state"), py::arg("lap_count"), py::arg("lap_time_cost"),
           py::arg("last_lap_time_steps"), py::arg("time_steps"))
      .def("setNoiseSeed", &Simulator::setNoiseSeed, py::arg("seed"))
      .def("__reduce_ex__", &refusePickling, py::arg("protocol"));
}

}  // namespace velora
