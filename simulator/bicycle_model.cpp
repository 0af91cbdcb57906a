#include "simulator/bicycle_model.h"

#include <cmath>

namespace simulator {

BicycleModel::BicycleModel(double Ts_, const PathToJson& paths) : ModelBase(Ts_, paths) {}

double BicycleModel::getSlipAngleFront(const State& x, const Input& u) const {
  return slipAngleFront(x, u);
}

double BicycleModel::getSlipAngleRear(const State& x) const { return slipAngleRear(x); }

TireForces BicycleModel::getForceFront(const State& x, const Input& u) const {
  const double alpha_f = slipAngleFront(x, u);
  TireForces f;
  f.F_y = normalLoad(x) * param.lr / (param.lf + param.lr) * param.Df *
          std::sin(param.Cf * std::atan(param.Bf * alpha_f));
  f.F_x = 0.0;
  return f;
}

TireForces BicycleModel::getForceRear(const State& x, const Input& u) const {
  const double alpha_r = slipAngleRear(x);
  TireForces f;
  f.F_y = normalLoad(x) * param.lf / (param.lf + param.lr) * param.Dr *
          std::sin(param.Cr * std::atan(param.Br * alpha_r));
  f.F_x = param.Cm1 * u.D - param.Cm2 * u.D * x.vx;
  return f;
}

double BicycleModel::getForceFriction(const State& x) const { return forceFriction(x); }

StateVector BicycleModel::getF(const State& x, const Input& u) const {
  const double Ffy = getForceFront(x, u).F_y;
  const TireForces rear = getForceRear(x, u);
  const double Fry = rear.F_y;
  const double Frx = rear.F_x;
  const double Ffric = getForceFriction(x);

  double sin_phi, cos_phi, sin_delta, cos_delta;
  sinCos(x.phi, sin_phi, cos_phi);
  sinCos(u.Delta, sin_delta, cos_delta);

  const double m = param.m;
  StateVector f;
  kinematicRows(x, sin_phi, cos_phi, f);
  f(3) = (Frx + Ffric - Ffy * sin_delta + m * x.vy * x.r) / m;
  f(4) = (Fry + Ffy * cos_delta - m * x.vx * x.r) / m;
  f(5) = (Ffy * param.lf * cos_delta - Fry * param.lr) / param.Iz;
  return f;
}

VehicleTireForces BicycleModel::getTireForces(const State& x, const Input& u) const {
  VehicleTireForces forces;
  forces.front = getForceFront(x, u);
  forces.rear = getForceRear(x, u);
  return forces;
}

}  // namespace simulator
