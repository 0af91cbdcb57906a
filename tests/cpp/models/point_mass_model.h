#pragma once

#include "simulator/model_base.h"

namespace simulator {

/// A point of mass m pushed along its heading by Cm1 * D and turned at the rate
/// vx * Delta / (lf + lr), without tyres (ModelType "point_mass"). The smallest model there is:
/// the tests' proof that a model added by registration alone reaches every part of the system.
class PointMassModel final : public ModelBase {
 public:
  PointMassModel(double Ts, const ModelParam& param);

  using ModelBase::getF;
  StateVector getF(const State& x, const Input& u, const Steering& steering) const override;
  /// No tyres: every force zero.
  VehicleTireForces getTireForces(const State& x, const Input& u) const override;
};

}  // namespace simulator
