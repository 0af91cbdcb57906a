#include "point_mass_model.h"

#include <cmath>
#include <memory>

#include "simulator/model_registry.h"

namespace simulator {

PointMassModel::PointMassModel(double Ts_, const ModelParam& param_) : ModelBase(Ts_, param_) {}

StateVector PointMassModel::getF(const State& x, const Input& u, const Steering&) const {
  StateVector f = StateVector::Zero();
  f(0) = x.vx * std::cos(x.phi);
  f(1) = x.vx * std::sin(x.phi);
  f(2) = x.vx * u.Delta / (param.lf + param.lr);
  f(3) = param.Cm1 * u.D / param.m;
  f(6) = x.vx;
  return f;
}

VehicleTireForces PointMassModel::getTireForces(const State&, const Input&) const { return {}; }

namespace {
// Steering first, then the drive command: an action unlike the bicycle's, so that a test sees
// whether the environments read it from here.
const ModelRegistration kRegistered{
    {"point_mass",
     {"D", "Delta"},
     {{"Delta", "max_steer", 1.0}, {"D", "", 1.0}},
     false,
     [](double Ts, const ModelParam& p) { return std::make_shared<PointMassModel>(Ts, p); }}};
}  // namespace

}  // namespace simulator
