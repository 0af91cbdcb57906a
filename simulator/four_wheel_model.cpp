#include "simulator/four_wheel_model.h"

#include <cmath>

namespace simulator {

FourWheelModel::FourWheelModel(double Ts_, const PathToJson& paths) : ModelBase(Ts_, paths) {}
FourWheelModel::FourWheelModel(double Ts_, const ModelParam& param_) : ModelBase(Ts_, param_) {}

double FourWheelModel::getSlipAngleFront(const State& x, const Input& u) const {
  return slipAngleFront(x, u);
}

double FourWheelModel::getSlipAngleRear(const State& x) const { return slipAngleRear(x); }

namespace {
// Each wheel carries half its axle's load; both wheels of an axle share the axle's slip angle.
// Load share times peak factor, N: the lateral force is this times sin(C * atan(B * alpha)).
inline double frontWheelPeak(const ModelParam& p, double Fz) {
  return Fz * 0.5 * p.lr / (p.lr + p.lf) * p.Df;
}
inline double rearWheelPeak(const ModelParam& p, double Fz) {
  return Fz * 0.5 * p.lf / (p.lf + p.lr) * p.Dr;
}
}  // namespace

double FourWheelModel::frontWheelLateral(const State& x, const Input& u) const {
  const double alpha_f = slipAngleFront(x, u);
  return frontWheelPeak(param, normalLoad(x)) *
         dmath::sin(param.Cf * dmath::atan(param.Bf * alpha_f));
}

double FourWheelModel::rearWheelLateral(const State& x) const {
  const double alpha_r = slipAngleRear(x);
  return rearWheelPeak(param, normalLoad(x)) *
         dmath::sin(param.Cr * dmath::atan(param.Br * alpha_r));
}

TireForces FourWheelModel::getForceLeftFront(const State& x, const Input& u) const {
  return {frontWheelLateral(x, u), u.l_f};
}

TireForces FourWheelModel::getForceRightFront(const State& x, const Input& u) const {
  return {frontWheelLateral(x, u), u.r_f};
}

TireForces FourWheelModel::getForceLeftRear(const State& x, const Input& u) const {
  return {rearWheelLateral(x), u.l_r};
}

TireForces FourWheelModel::getForceRightRear(const State& x, const Input& u) const {
  return {rearWheelLateral(x), u.r_r};
}

double FourWheelModel::getForceFriction(const State& x) const { return forceFriction(x); }

StateVector FourWheelModel::getF(const State& x, const Input& u, const Steering& steering) const {
  // The arithmetic of the wheel helpers. The two wheels of an axle share one lateral force.
  const Terms t = evalTerms(x, u, steering);
  const double s = t.sin_delta;
  const double c = t.cos_delta;

  const double Fz = normalLoad(x);
  const double Fy_LF = frontWheelPeak(param, Fz) * t.law_f;
  const double Fy_RF = Fy_LF;
  const double Fy_LR = rearWheelPeak(param, Fz) * t.law_r;
  const double Fy_RR = Fy_LR;
  const double Fx_LF = u.l_f;
  const double Fx_RF = u.r_f;
  const double Fx_LR = u.l_r;
  const double Fx_RR = u.r_r;
  const double Ffric = forceFriction(x);

  // Front wheel forces turned into the vehicle frame.
  const double LFx = c * Fx_LF - s * Fy_LF;
  const double LFy = s * Fx_LF + c * Fy_LF;
  const double RFx = c * Fx_RF - s * Fy_RF;
  const double RFy = s * Fx_RF + c * Fy_RF;

  const double m = param.m;
  StateVector f;
  kinematicRows(x, t.sin_phi, t.cos_phi, t.speed, f);
  // Sums left to right from the inertial term; the resistance comes last.
  f(3) = (m * x.vy * x.r + LFx + RFx + Fx_LR + Fx_RR + Ffric) / m;
  f(4) = (-m * x.vx * x.r + LFy + RFy + Fy_LR + Fy_RR) / m;
  f(5) = ((LFy + RFy) * param.lf - (Fy_LR + Fy_RR) * param.lr +
          (RFx - LFx + Fx_RR - Fx_LR) * 0.5 * param.car_w) /
         param.Iz;
  return f;
}

VehicleTireForces FourWheelModel::getTireForces(const State& x, const Input& u) const {
  VehicleTireForces forces;
  forces.left_front = getForceLeftFront(x, u);
  forces.right_front = getForceRightFront(x, u);
  forces.left_rear = getForceLeftRear(x, u);
  forces.right_rear = getForceRightRear(x, u);
  return forces;
}

}  // namespace simulator
