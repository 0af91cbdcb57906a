/*
 * Computes the axle forces and the state derivative of a single-track car from the load, slip
 * angles and parameters its base class supplies. Each lateral force is the axle's share of the
 * load times a peak factor times a sine-of-arctangent law, and the rear axle adds the drive force.
 * getF takes the law factors from evalTerms and combines them into the derivative, while the
 * getForce methods work the same products out from the slip angles, one axle at a time.
 */
#include "simulator/bicycle_model.h"

#include <cmath>

namespace simulator {

BicycleModel::BicycleModel(double Ts_, const PathToJson& paths) : ModelBase(Ts_, paths) {}
BicycleModel::BicycleModel(double Ts_, const ModelParam& param_) : ModelBase(Ts_, param_) {}

double BicycleModel::getSlipAngleFront(const State& x, const Input& u) const {
  return slipAngleFront(x, u);
}

double BicycleModel::getSlipAngleRear(const State& x) const { return slipAngleRear(x); }

namespace {
// Load share times peak factor, N: the lateral force is this times sin(C * atan(B * alpha)).
inline double frontAxlePeak(const ModelParam& p, double Fz) {
  // The share uses the distance to the other axle: with lf = 1 and lr = 3 the front carries 3/4 of
  // Fz.
  return Fz * p.lr / (p.lf + p.lr) * p.Df;
}
inline double rearAxlePeak(const ModelParam& p, double Fz) {
  return Fz * p.lf / (p.lf + p.lr) * p.Dr;
}
inline double rearAxleDrive(const ModelParam& p, const State& x, const Input& u) {
  // With Cm2 above zero the drive force fades to nothing at vx = Cm1 / Cm2, whatever D is.
  return p.Cm1 * u.D - p.Cm2 * u.D * x.vx;
}
}  // namespace

TireForces BicycleModel::getForceFront(const State& x, const Input& u) const {
  const double alpha_f = slipAngleFront(x, u);
  return {
      frontAxlePeak(param, normalLoad(x)) * dmath::sin(param.Cf * dmath::atan(param.Bf * alpha_f)),
      0.0};
}

TireForces BicycleModel::getForceRear(const State& x, const Input& u) const {
  const double alpha_r = slipAngleRear(x);
  return {
      rearAxlePeak(param, normalLoad(x)) * dmath::sin(param.Cr * dmath::atan(param.Br * alpha_r)),
      rearAxleDrive(param, x, u)};
}

double BicycleModel::getForceFriction(const State& x) const { return forceFriction(x); }

StateVector BicycleModel::getF(const State& x, const Input& u, const Steering& steering) const {
  // The same arithmetic as the helpers.
  const Terms t = evalTerms(x, u, steering);

  const double Fz = normalLoad(x);
  const double Ffy = frontAxlePeak(param, Fz) * t.law_f;
  const double Fry = rearAxlePeak(param, Fz) * t.law_r;
  const double Frx = rearAxleDrive(param, x, u);
  const double Ffric = forceFriction(x);

  const double m = param.m;
  StateVector f;
  kinematicRows(x, t.sin_phi, t.cos_phi, t.speed, f);
  // The terms in r appear because vx and vy are measured in a frame that turns with the car. Ffric
  // is added, not subtracted, as it already carries its sign.
  f(3) = (Frx + Ffric - Ffy * t.sin_delta + m * x.vy * x.r) / m;
  f(4) = (Fry + Ffy * t.cos_delta - m * x.vx * x.r) / m;
  f(5) = (Ffy * param.lf * t.cos_delta - Fry * param.lr) / param.Iz;
  return f;
}

VehicleTireForces BicycleModel::getTireForces(const State& x, const Input& u) const {
  VehicleTireForces forces;
  forces.front = getForceFront(x, u);
  forces.rear = getForceRear(x, u);
  return forces;
}

}  // namespace simulator
