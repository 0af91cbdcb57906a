/*
 * Runs one car's sensor and actuators on a noise engine of its own. On a capturing step observe
 * detects cones and pushes the frame into the stream; on every step it polls the stream for the
 * observation due.
 */
#include "simulator/car_realism.h"

#include <utility>

namespace simulator {

CarRealism::CarRealism(const SensorDescription& sensor, const ActuatorParams& actuators,
                       std::vector<TrueCone> cones, double dt)
    : sensor_(sensor), cones_(std::move(cones)), stream_(sensor, dt), actuators_(actuators, dt) {
  reset(1);
}

std::uint_fast32_t CarRealism::engineSeed(std::uint64_t seed) {
  // A fixed odd offset: the same seed must not replay the simulator's own noise sequence.
  return toNoiseSeed(seed + 0x9E3779B97F4A7C15ull);
}

void CarRealism::reset(std::uint64_t seed) {
  engine_.seed(engineSeed(seed));
  stream_.reset();
  actuators_.reset(Input{});
  step_ = 0;
  last_ = SensorObservation{};
}

const SensorObservation& CarRealism::observe(const State& car) {
  if (stream_.capturesAt(step_)) {
    // Detection draws before the push does; swapping them would change every later random value.
    detectCones(sensor_, cones_, car, engine_, frame_);
    stream_.push(step_, frame_, engine_);
  }
  last_ = stream_.poll(step_);
  // Advanced after polling, so the first call after reset handles step 0.
  ++step_;
  return last_;
}

}  // namespace simulator
