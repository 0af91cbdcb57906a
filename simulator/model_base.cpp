#include "simulator/model_base.h"

#include "simulator/diagnostics.h"

namespace simulator {

ModelBase::ModelBase(double Ts_, const PathToJson& paths)
    : ModelBase(Ts_, ModelParam(paths.model_path)) {}

ModelBase::ModelBase(double Ts_, const ModelParam& param_)
    : param(param_), Ts(Ts_), vx_eps(0.001) {}

StateVector ModelBase::getF(const State& /*x*/, const Input& /*u*/,
                            const Steering& /*steering*/) const {
  printDiagnostic("Error model type not set", false);
  return StateVector::Zero();
}

VehicleTireForces ModelBase::getTireForces(const State& /*x*/, const Input& /*u*/) const {
  printDiagnostic("Error model type not set", false);
  return VehicleTireForces{};
}

}  // namespace simulator
