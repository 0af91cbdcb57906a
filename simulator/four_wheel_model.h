#pragma once

#include "simulator/model_base.h"

namespace simulator {

/// Four-wheel vehicle model (ModelType "four_wheel"): the wheel inputs l_f, r_f, l_r, r_r are the
/// longitudinal forces of the four wheels, each acting along its wheel's heading; the lateral
/// tyre law and loads are those of the single-track model, split evenly between the two wheels
/// of an axle.
class FourWheelModel final : public ModelBase {
 public:
  FourWheelModel(double Ts, const PathToJson& paths);
  FourWheelModel(double Ts, const ModelParam& param);

  /// Slip angle shared by both front wheels, rad.
  double getSlipAngleFront(const State& x, const Input& u) const;
  /// Slip angle shared by both rear wheels, rad.
  double getSlipAngleRear(const State& x) const;
  /// Forces of each wheel in the wheel's own frame, N.
  TireForces getForceLeftFront(const State& x, const Input& u) const;
  TireForces getForceRightFront(const State& x, const Input& u) const;
  TireForces getForceLeftRear(const State& x, const Input& u) const;
  TireForces getForceRightRear(const State& x, const Input& u) const;
  /// Rolling resistance and drag along the vehicle x axis, N (never positive).
  double getForceFriction(const State& x) const;

  using ModelBase::getF;
  StateVector getF(const State& x, const Input& u, const Steering& steering) const override;
  /// The four wheel entries filled, `front` and `rear` zero.
  VehicleTireForces getTireForces(const State& x, const Input& u) const override;
  VectorModel vectorModel() const override { return VectorModel::four_wheel; }

 private:
  /// Lateral force of one front wheel and of one rear wheel, N.
  double frontWheelLateral(const State& x, const Input& u) const;
  double rearWheelLateral(const State& x) const;
};

}  // namespace simulator
