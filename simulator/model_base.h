#pragma once

#include <cmath>

#include "simulator/det_math.h"
#include "simulator/parameters.h"
#include "simulator/records.h"
#include "simulator/vector_model.h"

namespace simulator {

/// Sine and cosine of one angle, from the deterministic math layer (one shared reduction).
inline void sinCos(double angle, double& sin_out, double& cos_out) {
  dmath::sincos(angle, sin_out, cos_out);
}

/// Sine and cosine of the steering angle. The input is constant over a sample time, so an
/// integrator computes them once per step instead of in each of its model evaluations.
struct Steering {
  explicit Steering(const Input& u) { sinCos(u.Delta, sin_delta, cos_delta); }
  double sin_delta;
  double cos_delta;
};

/// Base of the vehicle models: abstract, so that a model cannot leave out one of its two
/// operations. A model is registered in model_registry.cpp.
///
/// The destructor is virtual: owners such as a batch of cars hold models through the base.
class ModelBase {
 public:
  /// Reads the model parameters from `paths.model_path`.
  /// @throws nlohmann::json::exception when the model file cannot be read.
  ModelBase(double Ts, const PathToJson& paths);
  /// Takes the model parameters as given.
  ModelBase(double Ts, const ModelParam& param);
  virtual ~ModelBase() = default;
  // Declared because the destructor is: models stay copyable and movable as before.
  ModelBase(const ModelBase&) = default;
  ModelBase& operator=(const ModelBase&) = default;
  ModelBase(ModelBase&&) = default;
  ModelBase& operator=(ModelBase&&) = default;

  /// Time derivative of the state vector (X, Y, phi, vx, vy, r, s).
  StateVector getF(const State& x, const Input& u) const { return getF(x, u, Steering(u)); }
  /// The same, with the sine and cosine of `u.Delta` given: they must be `Steering(u)`'s.
  virtual StateVector getF(const State& x, const Input& u, const Steering& steering) const = 0;
  /// Tyre forces acting in this state under this input, N.
  virtual VehicleTireForces getTireForces(const State& x, const Input& u) const = 0;
  /// The pack form whose lanes give getF's bits; none (the default) keeps a model scalar.
  virtual VectorModel vectorModel() const { return VectorModel::none; }
  /// The parameters and the slip-angle offset, as getF uses them (for the pack form).
  const ModelParam& parameters() const { return param; }
  double vxEps() const { return vx_eps; }

 protected:
  // Pieces shared by both models, inline so that each getF compiles into one straight block.

  double slipAngleFront(const State& x, const Input& u) const {
    return dmath::atan2(x.vy + param.lf * x.r, x.vx + vx_eps) - u.Delta;
  }
  double slipAngleRear(const State& x) const {
    return dmath::atan2(x.vy - param.lr * x.r, x.vx + vx_eps);
  }
  /// Normal load of both axles together, N.
  double normalLoad(const State& x) const { return 9.8 * param.m + param.Cr1 * (x.vx * x.vx); }
  double forceFriction(const State& x) const { return -param.Cr0 - param.Cr2 * (x.vx * x.vx); }

  /// Rate of progress, m/s: the speed, without overflow for large components.
  static double progressRate(const State& x) { return dmath::hypot(x.vx, x.vy); }
  /// Writes the rows that do not depend on the forces: dX/dt, dY/dt, dphi/dt and ds/dt.
  static void kinematicRows(const State& x, double sin_phi, double cos_phi, double speed,
                            StateVector& f) {
    f(0) = x.vx * cos_phi - x.vy * sin_phi;
    f(1) = x.vx * sin_phi + x.vy * cos_phi;
    f(2) = x.r;
    f(6) = speed;
  }

  /// What both models' derivatives need besides the forces' load factors.
  struct Terms {
    double sin_phi, cos_phi;
    double sin_delta, cos_delta;
    double law_f, law_r;  ///< sin(C * atan(B * alpha)) of the front and the rear axle.
    double speed;         ///< Rate of progress, m/s.
  };
  /// The math calls of one evaluation, those of the two axles interleaved: the calls of one axle
  /// depend on each other, those of the two axles do not, and the integrator's stages wait for
  /// the slowest chain.
  Terms evalTerms(const State& x, const Input& u, const Steering& steering) const {
    Terms t;
    const double alpha_f = slipAngleFront(x, u);
    const double alpha_r = slipAngleRear(x);
    sinCos(x.phi, t.sin_phi, t.cos_phi);
    const double atan_f = dmath::atan(param.Bf * alpha_f);
    const double atan_r = dmath::atan(param.Br * alpha_r);
    t.speed = progressRate(x);
    t.sin_delta = steering.sin_delta;
    t.cos_delta = steering.cos_delta;
    t.law_f = dmath::sin(param.Cf * atan_f);
    t.law_r = dmath::sin(param.Cr * atan_r);
    return t;
  }

  ModelParam param;  ///< Model parameters read from the model file.
  double Ts;         ///< Sample time given at construction, s (stored only).
  double vx_eps;     ///< Added to vx in the slip-angle arctangents, m/s.
};

}  // namespace simulator
