#include "simulator/four_wheel_model.h"

#include <cmath>

namespace simulator {

FourWheelModel::FourWheelModel(double Ts_, const PathToJson& paths) : ModelBase(Ts_, paths) {}

double FourWheelModel::getSlipAngleFront(const State& x, const Input& u) const {
  return slipAngleFront(x, u);
}

double FourWheelModel::getSlipAngleRear(const State& x) const { return slipAngleRear(x); }

namespace {
// Each wheel carries half its axle's load; both wheels of an axle share the axle's slip angle.
inline double frontWheelLateral(const ModelParam& p, double Fz, double alpha_f) {
  return Fz * 0.5 * p.lr / (p.lr + p.lf) * p.Df * std::sin(p.Cf * std::atan(p.Bf * alpha_f));
}
inline double rearWheelLateral(const ModelParam& p, double Fz, double alpha_r) {
  return Fz * 0.5 * p.lf / (p.lf + p.lr) * p.Dr * std::sin(p.Cr * std::atan(p.Br * alpha_r));
}
}  // namespace

TireForces FourWheelModel::getForceLeftFront(const State& x, const Input& u) const {
  return {frontWheelLateral(param, normalLoad(x), slipAngleFront(x, u)), u.l_f};
}

TireForces FourWheelModel::getForceRightFront(const State& x, const Input& u) const {
  return {frontWheelLateral(param, normalLoad(x), slipAngleFront(x, u)), u.r_f};
}

TireForces FourWheelModel::getForceLeftRear(const State& x, const Input& u) const {
  return {rearWheelLateral(param, normalLoad(x), slipAngleRear(x)), u.l_r};
}

TireForces FourWheelModel::getForceRightRear(const State& x, const Input& u) const {
  return {rearWheelLateral(param, normalLoad(x), slipAngleRear(x)), u.r_r};
}

double FourWheelModel::getForceFriction(const State& x) const { return forceFriction(x); }

StateVector FourWheelModel::getF(const State& x, const Input& u) const {
  // The two wheels of an axle have the same lateral force, so it is evaluated once per axle.
  const double Fz = normalLoad(x);
  const double Fy_front = frontWheelLateral(param, Fz, slipAngleFront(x, u));
  const double Fy_rear = rearWheelLateral(param, Fz, slipAngleRear(x));
  const double Fy_LF = Fy_front;
  const double Fy_RF = Fy_front;
  const double Fy_LR = Fy_rear;
  const double Fy_RR = Fy_rear;
  const double Fx_LF = u.l_f;
  const double Fx_RF = u.r_f;
  const double Fx_LR = u.l_r;
  const double Fx_RR = u.r_r;
  const double Ffric = getForceFriction(x);

  double sin_phi, cos_phi, s, c;
  sinCos(x.phi, sin_phi, cos_phi);
  sinCos(u.Delta, s, c);

  // Front wheel forces turned into the vehicle frame.
  const double LFx = c * Fx_LF - s * Fy_LF;
  const double LFy = s * Fx_LF + c * Fy_LF;
  const double RFx = c * Fx_RF - s * Fy_RF;
  const double RFy = s * Fx_RF + c * Fy_RF;

  const double m = param.m;
  StateVector f;
  kinematicRows(x, sin_phi, cos_phi, f);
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
