#pragma once

#include "simulator/model_base.h"

namespace simulator {

/// Single-track vehicle model (ModelType "bicycle"): one lateral tyre per axle and a drive force
/// Cm1*D - Cm2*D*vx at the rear axle.
class BicycleModel final : public ModelBase {
 public:
  BicycleModel(double Ts, const PathToJson& paths);
  BicycleModel(double Ts, const ModelParam& param);

  /// Front slip angle, rad: atan2(vy + lf*r, vx + vx_eps) - Delta.
  double getSlipAngleFront(const State& x, const Input& u) const;
  /// Rear slip angle, rad: atan2(vy - lr*r, vx + vx_eps).
  double getSlipAngleRear(const State& x) const;
  /// Lateral force of the front axle (F_x is 0), N.
  TireForces getForceFront(const State& x, const Input& u) const;
  /// Lateral and drive force of the rear axle, N.
  TireForces getForceRear(const State& x, const Input& u) const;
  /// Rolling resistance and drag along the vehicle x axis, N (never positive).
  double getForceFriction(const State& x) const;

  using ModelBase::getF;
  StateVector getF(const State& x, const Input& u, const Steering& steering) const override;
  /// `front` and `rear` filled, the four wheel entries zero.
  VehicleTireForces getTireForces(const State& x, const Input& u) const override;
  VectorModel vectorModel() const override { return VectorModel::bicycle; }
};

}  // namespace simulator
