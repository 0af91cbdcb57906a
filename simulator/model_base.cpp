#include "simulator/model_base.h"

#include <iostream>

namespace simulator {

ModelBase::ModelBase(double Ts_, const PathToJson& paths)
    : param(paths.model_path), Ts(Ts_), vx_eps(0.001) {}

StateVector ModelBase::getF(const State& /*x*/, const Input& /*u*/) const {
  std::cout << "Error model type not set\n";
  return StateVector::Zero();
}

VehicleTireForces ModelBase::getTireForces(const State& /*x*/, const Input& /*u*/) const {
  std::cout << "Error model type not set\n";
  return VehicleTireForces{};
}

}  // namespace simulator
