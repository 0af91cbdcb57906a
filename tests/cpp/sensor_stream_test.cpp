#include "simulator/sensor_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/noise.h"
#include "test_helpers.h"

namespace {

using simulator::Detection;
using simulator::NoiseEngine;
using simulator::SensorDescription;
using simulator::SensorObservation;
using simulator::SensorStream;

// A frame that names its capture step in its one detection.
std::vector<Detection> frameOf(std::uint64_t step) {
  Detection d;
  d.x = static_cast<double>(step);
  return {d};
}

SensorDescription timed(double rate_hz, double latency_ms, double jitter_ms) {
  SensorDescription s = SensorDescription::ideal(10.0);
  s.update_rate_hz = rate_hz;
  s.latency_ms = latency_ms;
  s.latency_jitter_ms = jitter_ms;
  return s;
}

// With a frame every step, the controller sees at step k the frame of step k - L, exactly.
TEST(SensorStream, LatencyShiftsByExactlyTheSetSteps) {
  struct Case {
    double dt;
    double latency_ms;
    std::uint64_t steps;
  };
  for (const Case& c : {Case{0.01, 0.0, 0}, Case{0.01, 50.0, 5}, Case{0.01, 80.0, 8},
                        Case{0.005, 100.0, 20}, Case{0.02, 60.0, 3}, Case{0.01, 3.0, 0}}) {
    SensorStream stream(timed(0.0, c.latency_ms, 0.0), c.dt);
    EXPECT_EQ(stream.latencySteps(), c.steps);
    NoiseEngine engine(1);
    for (std::uint64_t step = 0; step < 100; ++step) {
      ASSERT_TRUE(stream.capturesAt(step));
      stream.push(step, frameOf(step), engine);
      const SensorObservation seen = stream.poll(step);
      if (step < c.steps) {
        EXPECT_FALSE(seen.fresh);
        EXPECT_FALSE(seen.has_frame);
        EXPECT_TRUE(seen.detections.empty());
        continue;
      }
      ASSERT_TRUE(seen.fresh) << "latency " << c.latency_ms << " at step " << step;
      ASSERT_EQ(seen.detections.size(), 1u);
      EXPECT_EQ(seen.detections[0].x, static_cast<double>(step - c.steps));
      EXPECT_EQ(seen.captured_at, step - c.steps);
      EXPECT_EQ(seen.age_steps, c.steps);
    }
    EXPECT_EQ(engine(), NoiseEngine(1)());  // no jitter, no draw
  }
}

// 20 Hz at 100 Hz steps with 30 ms latency: a frame every 5 steps, seen 3 steps later; between
// frames nothing is repeated, and the age counts up from the last capture.
TEST(SensorStream, ASensorWithoutANewFrameRepeatsNothingAndAges) {
  SensorStream stream(timed(20.0, 30.0, 0.0), 0.01);
  ASSERT_EQ(stream.periodSteps(), 5u);
  NoiseEngine engine(2);
  for (std::uint64_t step = 0; step < 60; ++step) {
    EXPECT_EQ(stream.capturesAt(step), step % 5 == 0);
    if (stream.capturesAt(step)) stream.push(step, frameOf(step), engine);
    const SensorObservation seen = stream.poll(step);
    if (step < 3) {
      EXPECT_FALSE(seen.has_frame);
      EXPECT_FALSE(seen.fresh);
      continue;
    }
    const std::uint64_t captured = (step - 3) / 5 * 5;
    EXPECT_TRUE(seen.has_frame);
    EXPECT_EQ(seen.fresh, step % 5 == 3) << step;
    EXPECT_EQ(seen.detections.size(), seen.fresh ? 1u : 0u) << step;
    if (seen.fresh) {
      EXPECT_EQ(seen.detections[0].x, static_cast<double>(captured));
    }
    EXPECT_EQ(seen.captured_at, captured);
    EXPECT_EQ(seen.age_steps, step - captured);
  }
  stream.reset();
  EXPECT_FALSE(stream.poll(60).has_frame);
}

// Jitter of 0..5 extra steps, each equally likely (binomial bounds at 5 sigma), on frames far
// enough apart not to meet; repeatable from the seed.
TEST(SensorStream, JitterIsUniformOverWholeStepsAndSeeded) {
  SensorStream stream(timed(10.0, 20.0, 50.0), 0.01);
  ASSERT_EQ(stream.latencySteps(), 2u);
  ASSERT_EQ(stream.maxJitterSteps(), 5u);
  SensorStream twin(timed(10.0, 20.0, 50.0), 0.01);
  NoiseEngine engine(29), twin_engine(29);
  std::array<std::int64_t, 6> counts{};
  constexpr std::uint64_t kSteps = 240000;
  std::int64_t frames = 0;
  for (std::uint64_t step = 0; step < kSteps; ++step) {
    if (stream.capturesAt(step)) {
      stream.push(step, frameOf(step), engine);
      twin.push(step, frameOf(step), twin_engine);
    }
    const SensorObservation seen = stream.poll(step);
    const SensorObservation again = twin.poll(step);
    ASSERT_EQ(seen.fresh, again.fresh);
    ASSERT_EQ(seen.age_steps, again.age_steps);
    if (!seen.fresh) continue;
    ASSERT_GE(seen.age_steps, 2u);
    ASSERT_LE(seen.age_steps, 7u);
    ++counts[seen.age_steps - 2];
    ++frames;
  }
  EXPECT_EQ(frames, static_cast<std::int64_t>(kSteps / 10));
  const double n = static_cast<double>(frames);
  const double p = 1.0 / 6.0;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    EXPECT_LE(std::fabs(counts[k] - n * p), 5.0 * std::sqrt(n * p * (1 - p)) + 1.0) << k;
  }
}

// Frames captured every step with more jitter than spacing never arrive out of order: a
// frame jittered behind a newer one is delivered with it, and the newer one wins.
TEST(SensorStream, FramesNeverOvertake) {
  SensorStream stream(timed(0.0, 10.0, 40.0), 0.01);
  NoiseEngine engine(31);
  double last = -1.0;
  int fresh = 0;
  for (std::uint64_t step = 0; step < 5000; ++step) {
    stream.push(step, frameOf(step), engine);
    const SensorObservation seen = stream.poll(step);
    if (!seen.fresh) continue;
    ++fresh;
    ASSERT_GT(seen.detections[0].x, last);
    last = seen.detections[0].x;
    ASSERT_LE(seen.age_steps, 5u);
  }
  EXPECT_GT(fresh, 1000);
}

TEST(SensorStream, BadStepsAndSettingsAreRefused) {
  for (double dt : {0.0, -0.01, velora_test::kNaN, velora_test::kInf, 1e-9}) {
    EXPECT_THROW(SensorStream(timed(0.0, 0.0, 0.0), dt), std::invalid_argument) << dt;
  }
  try {
    SensorStream(timed(0.0, -5.0, 0.0), 0.01);
    FAIL() << "a negative latency was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("latency_ms"), std::string::npos) << e.what();
  }
}

}  // namespace
