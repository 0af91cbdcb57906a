#include "simulator/bicycle_model.h"

#include <cmath>

namespace simulator {

BicycleModel::BicycleModel(double Ts_, const PathToJson& paths) : ModelBase(Ts_, paths) {}

double BicycleModel::getSlipAngleFront(const State& x, const Input& u) const {
  return slipAngleFront(x, u);
}

double BicycleModel::getSlipAngleRear(const State& x) const { return slipAngleRear(x); }

namespace {
// Load share times peak factor, N: the lateral force is this times sin(C * atan(B * alpha)).
inline double frontAxlePeak(const ModelParam& p, double Fz) {
  return Fz * p.lr / (p.lf + p.lr) * p.Df;
}
inline double rearAxlePeak(const ModelParam& p, double Fz) {
  return Fz * p.lf / (p.lf + p.lr) * p.Dr;
}
inline double rearAxleDrive(const ModelParam& p, const State& x, const Input& u) {
  return p.Cm1 * u.D - p.Cm2 * u.D * x.vx;
}
}  // namespace

TireForces BicycleModel::getForceFront(const State& x, const Input& u) const {
  const double alpha_f = slipAngleFront(x, u);
  return {frontAxlePeak(param, normalLoad(x)) * std::sin(param.Cf * std::atan(param.Bf * alpha_f)),
          0.0};
}

TireForces BicycleModel::getForceRear(const State& x, const Input& u) const {
  const double alpha_r = slipAngleRear(x);
  return {rearAxlePeak(param, normalLoad(x)) * std::sin(param.Cr * std::atan(param.Br * alpha_r)),
          rearAxleDrive(param, x, u)};
}

double BicycleModel::getForceFriction(const State& x) const { return forceFriction(x); }

StateVector BicycleModel::getF(const State& x, const Input& u) const {
  // The same arithmetic as the helpers, with the libm calls of the two axles interleaved: the
  // calls of one axle depend on each other, those of the two axles do not, and the integrator's
  // stages wait for the slowest chain.
  double sin_phi, cos_phi, sin_delta, cos_delta;
  const double alpha_f = slipAngleFront(x, u);
  const double alpha_r = slipAngleRear(x);
  sinCos(x.phi, sin_phi, cos_phi);
  const double atan_f = std::atan(param.Bf * alpha_f);
  const double atan_r = std::atan(param.Br * alpha_r);
  const double speed = progressRate(x);
  sinCos(u.Delta, sin_delta, cos_delta);
  const double law_f = std::sin(param.Cf * atan_f);
  const double law_r = std::sin(param.Cr * atan_r);

  const double Fz = normalLoad(x);
  const double Ffy = frontAxlePeak(param, Fz) * law_f;
  const double Fry = rearAxlePeak(param, Fz) * law_r;
  const double Frx = rearAxleDrive(param, x, u);
  const double Ffric = forceFriction(x);

  const double m = param.m;
  StateVector f;
  kinematicRows(x, sin_phi, cos_phi, speed, f);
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
