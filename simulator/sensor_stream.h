#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "simulator/cone_sensor.h"
#include "simulator/noise.h"

namespace simulator {

/// What a controller receives from one sensor at one step.
struct SensorObservation {
  /// A frame was delivered at this step; otherwise `detections` is empty (a sensor with no new
  /// frame repeats nothing).
  bool fresh = false;
  /// Some frame has been delivered at or before this step.
  bool has_frame = false;
  /// Step at which the last delivered frame was captured; 0 while `has_frame` is false.
  std::uint64_t captured_at = 0;
  /// Steps since the capture of the last delivered frame (the latency when `fresh`); 0 while
  /// `has_frame` is false.
  std::uint64_t age_steps = 0;
  std::vector<Detection> detections;
};

/// The timing of one sensor: which steps capture a frame (the update rate) and when each frame
/// reaches the controller (latency plus jitter). Times are rounded to whole steps:
/// period = max(1, round(1 / (update_rate_hz dt))) (1 for a rate of 0), latency =
/// round(latency_ms / 1000 / dt), jitter at most round(latency_jitter_ms / 1000 / dt) steps.
/// Frames never overtake each other: a frame whose jitter would deliver it before an earlier
/// one is delivered with it, and the newer frame wins.
class SensorStream {
 public:
  /// `dt`: simulation step, s, finite and > 0. Validates `sensor`; throws std::invalid_argument.
  SensorStream(const SensorDescription& sensor, double dt);

  std::uint64_t periodSteps() const { return period_; }
  std::uint64_t latencySteps() const { return latency_; }
  std::uint64_t maxJitterSteps() const { return max_jitter_; }

  /// Whether a frame is captured at `step` (steps 0, period, 2 period, ...).
  bool capturesAt(std::uint64_t step) const { return step % period_ == 0; }

  /// Queues the frame captured at `step`. Draws one uniform from `engine` for its jitter when
  /// the maximum jitter is at least one step (extra steps floor(u (max + 1))), nothing otherwise.
  void push(std::uint64_t step, std::vector<Detection> frame, NoiseEngine& engine);

  /// The observation at `step`; steps must not decrease from one call to the next.
  SensorObservation poll(std::uint64_t step);

  /// Forgets every queued and delivered frame.
  void reset();

 private:
  struct Pending {
    std::uint64_t delivery;
    std::uint64_t captured;
    std::vector<Detection> detections;
  };

  std::uint64_t period_ = 1;
  std::uint64_t latency_ = 0;
  std::uint64_t max_jitter_ = 0;
  std::uint64_t last_delivery_ = 0;
  bool has_frame_ = false;
  std::uint64_t captured_at_ = 0;
  std::deque<Pending> pending_;
};

}  // namespace simulator
