#include "simulator/integrator.h"

#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>

#include "simulator/bicycle_model.h"
#include "simulator/four_wheel_model.h"

namespace simulator {

Integrator::Integrator(double Ts, const PathToJson& paths)
    : integration_step(0.001), model(), param(paths.model_path) {
  if (param.ModelType == "bicycle") {
    model = std::make_shared<BicycleModel>(Ts, paths);
  } else if (param.ModelType == "four_wheel") {
    std::cout << "model type: " << param.ModelType << std::endl;
    model = std::make_shared<FourWheelModel>(Ts, paths);
  } else {
    // An integrator without a model could only fail later, far from the faulty file.
    throw std::invalid_argument("unknown ModelType \"" + param.ModelType + "\" in model file \"" +
                                paths.model_path + "\": expected \"bicycle\" or \"four_wheel\"");
  }
}

State Integrator::simTimeStep(const State& x, const Input& u, double Ts) const {
  const double q = Ts / integration_step;
  // Truncation toward zero; a NaN or a quotient outside the int32 range would be undefined to
  // convert, and takes no sub-step.
  std::int32_t n = 0;
  if (q > -2147483649.0 && q < 2147483648.0) n = static_cast<std::int32_t>(q);

  State result = x;
  if (!(q == static_cast<double>(n))) std::cout << "Warning" << std::endl;
  for (std::int32_t i = 0; i < n; ++i) result = RK4(result, u, integration_step);
  return result;
}

State Integrator::RK4(const State& x, const Input& u, double h) const {
  const StateVector x0 = stateToVector(x);
  const double half = h / 2.0;

  const StateVector k1 = model->getF(vectorToState(x0), u);
  StateVector xs;
  for (int i = 0; i < 7; ++i) xs(i) = x0(i) + half * k1(i);
  const StateVector k2 = model->getF(vectorToState(xs), u);
  for (int i = 0; i < 7; ++i) xs(i) = x0(i) + half * k2(i);
  const StateVector k3 = model->getF(vectorToState(xs), u);
  for (int i = 0; i < 7; ++i) xs(i) = x0(i) + h * k3(i);
  const StateVector k4 = model->getF(vectorToState(xs), u);

  StateVector x1;
  for (int i = 0; i < 7; ++i) {
    x1(i) = x0(i) + h * (k1(i) / 6.0 + k2(i) / 3.0 + k3(i) / 3.0 + k4(i) / 6.0);
  }
  return vectorToState(x1);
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
