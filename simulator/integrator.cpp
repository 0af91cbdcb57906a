#include "simulator/integrator.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "simulator/diagnostics.h"
#include "simulator/model_registry.h"

namespace simulator {

Integrator::Integrator(double Ts, const PathToJson& paths)
    : Integrator(Ts, ModelParam(paths.model_path), paths.model_path) {}

Integrator::Integrator(double Ts, const ModelParam& param_, const std::string& source)
    : integration_step(0.001), model(), param(param_) {
  requireKnownModel(param, source);
  const std::optional<ModelInfo> info = findModel(param.ModelType);
  if (info->announce) printDiagnostic("model type: " + param.ModelType);
  model = info->make(Ts, param);
}

std::int32_t Integrator::subSteps(double Ts, bool& whole) const {
  const double q = Ts / integration_step;
  // Truncation toward zero; a NaN or a quotient outside the int32 range would be undefined to
  // convert, and takes no sub-step.
  std::int32_t n = 0;
  if (q > -2147483649.0 && q < 2147483648.0) n = static_cast<std::int32_t>(q);
  whole = q == static_cast<double>(n);
  return n;
}

State Integrator::simTimeStep(const State& x, const Input& u, double Ts) const {
  bool whole = true;
  const std::int32_t n = subSteps(Ts, whole);

  State result = x;
  if (!whole) printDiagnostic("Warning");
  const Steering steering(u);
  for (std::int32_t i = 0; i < n; ++i) result = RK4(result, u, steering, integration_step);
  return result;
}

namespace {
// The record that vectorToState makes of base + c * k: seq and l are 0.
inline State stageState(const State& base, double c, const StateVector& k) {
  State s;
  s.X = base.X + c * k(0);
  s.Y = base.Y + c * k(1);
  s.phi = base.phi + c * k(2);
  s.vx = base.vx + c * k(3);
  s.vy = base.vy + c * k(4);
  s.r = base.r + c * k(5);
  s.s = base.s + c * k(6);
  return s;
}
}  // namespace

State Integrator::RK4(const State& x, const Input& u, double h) const {
  return RK4(x, u, Steering(u), h);
}

State Integrator::RK4(const State& x, const Input& u, const Steering& steering, double h) const {
  const ModelBase& f = *model;
  const double half = h / 2.0;
  // The integrated state as a record, as vectorToState(stateToVector(x)) gives it. Stages are
  // built as records directly, saving a vector round trip per model evaluation.
  State x0 = x;
  x0.seq = 0;
  x0.l = 0.0;

  const StateVector k1 = f.getF(x0, u, steering);
  const StateVector k2 = f.getF(stageState(x0, half, k1), u, steering);
  const StateVector k3 = f.getF(stageState(x0, half, k2), u, steering);
  const StateVector k4 = f.getF(stageState(x0, h, k3), u, steering);

  StateVector sum;
  for (int i = 0; i < 7; ++i) sum(i) = k1(i) / 6.0 + k2(i) / 3.0 + k3(i) / 3.0 + k4(i) / 6.0;
  return stageState(x0, h, sum);
}

State Integrator::EF(const State& x, const Input& u, double h) const {
  const StateVector x0 = stateToVector(x);
  const StateVector d = model->getF(x, u);
  StateVector x1;
  for (int i = 0; i < 7; ++i) x1(i) = x0(i) + h * d(i);
  return vectorToState(x1);
}

VehicleTireForces Integrator::getTireForces(const State& x, const Input& u) const {
  return model->getTireForces(x, u);
}

}  // namespace simulator
