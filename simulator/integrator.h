#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "simulator/model_base.h"
#include "simulator/parameters.h"
#include "simulator/records.h"

namespace simulator {

/// Advances a state through a sample time with fixed 0.001 s Runge-Kutta sub-steps of the vehicle
/// model named by the model file's ModelType.
class Integrator {
 public:
  /// Reads the model file and creates the model its ModelType names in the model registry
  /// ("bicycle" or "four_wheel", exact case; the latter prints "model type: four_wheel").
  /// @throws nlohmann::json::exception when the model file cannot be read.
  /// @throws std::invalid_argument when ModelType is neither "bicycle" nor "four_wheel".
  Integrator(double Ts, const PathToJson& paths);
  /// The same with the model parameters given; `source` names them in the error.
  /// @throws ParameterError (a std::invalid_argument) for an unknown ModelType.
  Integrator(double Ts, const ModelParam& param, const std::string& source);

  /// State after `Ts` seconds: trunc(Ts / 0.001) RK4 sub-steps under the constant input `u`. Prints
  /// "Warning" when Ts is not a whole number of sub-steps; the remainder is not integrated.
  State simTimeStep(const State& x, const Input& u, double Ts) const;
  /// One classical fourth-order Runge-Kutta step of length `h`, s.
  State RK4(const State& x, const Input& u, double h) const;
  /// One explicit Euler step of length `h`, s.
  State EF(const State& x, const Input& u, double h) const;
  /// The model's tyre forces for this state and input.
  VehicleTireForces getTireForces(const State& x, const Input& u) const;

  /// The RK4 sub-steps simTimeStep takes for `Ts` (0 for a NaN or out-of-range quotient);
  /// `whole` tells whether Ts is a whole number of them (otherwise simTimeStep warns).
  std::int32_t subSteps(double Ts, bool& whole) const;
  /// Length of one sub-step, s.
  double integrationStep() const { return integration_step; }
  /// The vehicle model the sub-steps evaluate.
  const ModelBase& vehicleModel() const { return *model; }

 private:
  /// RK4 with the steering's sine and cosine computed once for all the sub-steps of a sample.
  State RK4(const State& x, const Input& u, const Steering& steering, double h) const;

  double integration_step;
  std::shared_ptr<ModelBase> model;
  ModelParam param;
};

}  // namespace simulator
