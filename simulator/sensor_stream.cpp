/*
 * Turns a sensor's rate and delays into whole steps and queues frames until they are due. `push`
 * stamps each frame with a delivery step that never falls below the previous one, so the queue
 * stays sorted and `poll` needs to look only at its front.
 */
#include "simulator/sensor_stream.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace simulator {

namespace {

std::uint64_t toSteps(double seconds, double dt) {
  // Validated: seconds <= 60 and dt > 0; a tiny dt is refused before this can overflow.
  return static_cast<std::uint64_t>(std::llround(seconds / dt));
}

}  // namespace

SensorStream::SensorStream(const SensorDescription& sensor, double dt) {
  if (!(std::isfinite(dt) && dt >= 1e-6)) {
    std::ostringstream message;
    message << "sensor: dt must be a finite number of at least 1e-06 s, got " << dt;
    throw std::invalid_argument(message.str());
  }
  sensor.validate();
  if (sensor.update_rate_hz > 0.0) {
    // A period of at least 1 keeps the modulo in `capturesAt` defined when the rate is faster than
    // the simulation.
    period_ = std::max<std::uint64_t>(1, toSteps(1.0 / sensor.update_rate_hz, dt));
  }
  latency_ = toSteps(sensor.latency_ms / 1000.0, dt);
  max_jitter_ = toSteps(sensor.latency_jitter_ms / 1000.0, dt);
}

void SensorStream::push(std::uint64_t step, std::vector<Detection> frame, NoiseEngine& engine) {
  std::uint64_t jitter = 0;
  if (max_jitter_ > 0) {
    // With a maximum of 2, u = 0.5 gives floor(1.5) = 1 extra step; the min caps the result should
    // u reach 1.
    const double u = getUniformNoise(engine);
    jitter =
        std::min(max_jitter_, static_cast<std::uint64_t>(u * static_cast<double>(max_jitter_ + 1)));
  }
  // With latency 3, a frame from step 0 with jitter 2 is due at 5; one from step 1 without jitter
  // would be due at 4 and is raised to 5.
  const std::uint64_t delivery = std::max(step + latency_ + jitter, last_delivery_);
  last_delivery_ = delivery;
  pending_.push_back(Pending{delivery, step, std::move(frame)});
}

SensorObservation SensorStream::poll(std::uint64_t step) {
  SensorObservation observation;
  // When several frames are due, each overwrites the one before, so only the newest is returned.
  while (!pending_.empty() && pending_.front().delivery <= step) {
    observation.fresh = true;
    captured_at_ = pending_.front().captured;
    observation.detections = std::move(pending_.front().detections);
    pending_.pop_front();
    has_frame_ = true;
  }
  observation.has_frame = has_frame_;
  if (has_frame_) {
    observation.captured_at = captured_at_;
    observation.age_steps = step >= captured_at_ ? step - captured_at_ : 0;
  }
  return observation;
}

void SensorStream::reset() {
  pending_.clear();
  // A leftover value would hold back the frames of a run that starts again at step 0.
  last_delivery_ = 0;
  has_frame_ = false;
  captured_at_ = 0;
}

}  // namespace simulator
