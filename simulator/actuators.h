#pragma once

#include <cstdint>
#include <deque>

#include "simulator/records.h"

namespace simulator {

/// Actuator settings; every default is 0, which switches that part off.
struct ActuatorParams {
  /// Largest change of the steering angle, rad/s; 0 = unlimited.
  double steering_rate_limit = 0.0;
  /// Time constant of the steering's first-order lag, s; 0 = none.
  double steering_time_constant = 0.0;
  /// Time constant of the drive commands' first-order lag, s; 0 = none.
  double drive_time_constant = 0.0;
  /// Pure delay of the drive commands, whole steps, at most 10000; 0 = none.
  std::int64_t drive_delay_steps = 0;

  /// Throws std::invalid_argument with one line naming the first bad key (NaN, infinite or
  /// negative values, a delay above 10000 steps).
  void validate() const;
  /// Every part is off.
  bool off() const;
};

/// Steps a command through the actuators. Steering (`Delta`): the first-order lag, then the
/// rate limit. Drive (`D` and the four wheel forces): the pure delay, then the lag. A lag with
/// time constant tau moves y by a (u - y) per step, a = 1 - exp(-dt / tau), the exact response
/// of the lag to a command held over the step. A part that is off passes its value through bit
/// for bit. Draws nothing.
class Actuators {
 public:
  /// `dt`: simulation step, s, finite and > 0. `initial`: the actuators' state at rest, also
  /// what the delay line holds before the first command. Throws std::invalid_argument.
  Actuators(const ActuatorParams& params, double dt, const Input& initial = Input{});

  /// The input applied during this step for the command `command`.
  Input step(const Input& command);

  /// Back to rest at `initial`.
  void reset(const Input& initial);

 private:
  ActuatorParams params_;
  double dt_;
  double steering_gain_ = 1.0;
  double drive_gain_ = 1.0;
  Input output_;
  std::deque<Input> delay_;
};

}  // namespace simulator
