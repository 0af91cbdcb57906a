#pragma once

#include <cstdint>
#include <vector>

#include "simulator/actuators.h"
#include "simulator/cone_sensor.h"
#include "simulator/noise.h"
#include "simulator/sensor_stream.h"

namespace simulator {

/// The realism layer of one car: its perception sensor (frames, latency) and its actuators,
/// with an engine of its own so that the simulator's draws are untouched.
///
/// Draws, all from this car's engine, seeded by `reset` from the car's seed: at every `observe`
/// whose step captures a frame, first the frame (`detectCones`' order), then its jitter
/// (`SensorStream::push`); nothing else draws. The engine is independent of any other car, so
/// the results do not depend on how many cars are computed or on which thread.
class CarRealism {
 public:
  /// `cones`: the true cones of the car's track; `dt`: the simulation step, s. Validates the
  /// sensor and the actuators (std::invalid_argument).
  CarRealism(const SensorDescription& sensor, const ActuatorParams& actuators,
             std::vector<TrueCone> cones, double dt);

  /// Back to step 0 with nothing captured, actuators at rest, the engine seeded from `seed`.
  void reset(std::uint64_t seed);

  /// The input the car receives for `command` this step.
  Input actuate(const Input& command) { return actuators_.step(command); }

  /// The observation at the current step for the car's true state `car`, then on to the next
  /// step. Called once after `reset` (step 0) and once after every simulation step.
  const SensorObservation& observe(const State& car);

  /// The engine seed `reset` derives from a car's seed: a different sequence from the one the
  /// simulator's own engine draws from the same seed.
  static std::uint_fast32_t engineSeed(std::uint64_t seed);

  const SensorDescription& sensor() const { return sensor_; }
  std::uint64_t step() const { return step_; }

 private:
  SensorDescription sensor_;
  std::vector<TrueCone> cones_;
  SensorStream stream_;
  Actuators actuators_;
  NoiseEngine engine_;
  std::uint64_t step_ = 0;
  std::vector<Detection> frame_;
  SensorObservation last_;
};

}  // namespace simulator
