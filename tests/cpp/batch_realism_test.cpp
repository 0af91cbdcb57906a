// The realism layer on the batch: each car exactly a lone Simulator with its own CarRealism,
// whatever the number of threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/batch_simulator.h"
#include "simulator/car_realism.h"
#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using simulator::ActuatorParams;
using simulator::BatchObservation;
using simulator::BatchSimulator;
using simulator::CarRealism;
using simulator::Input;
using simulator::PathToJson;
using simulator::SensorDescription;
using simulator::Simulator;
using simulator::State;

// Given both to the batch and to the lone CarRealism; the two can only agree when they use the
// same step.
constexpr double kTs = 0.04;

PathToJson bundled() {
  const std::string root = VELORA_SOURCE_DIR;
  return PathToJson(root + "/examples/simulation_env.json", root + "/examples/bicycle.json",
                    root + "/examples/tracks/circuit.json", root + "/examples/sensor.json", "", "");
}

struct Trace {
  // Ordered by step, car, row and then three values: row r of car i at step k starts at ((k * n +
  // i) * rows + r) * 3. Rows beyond the car's count are not compared with the lone layer.
  std::vector<double> detections;
  std::vector<std::int64_t> counts;
  std::vector<std::int64_t> ages;
  std::vector<double> states;
};

// The lag and the two-step delay give each car's actuators a memory, so a mix-up between cars or
// threads would show in later steps.
ActuatorParams lagged() {
  ActuatorParams a;
  a.steering_time_constant = 0.05;
  a.drive_delay_steps = 2;
  return a;
}

// Drive is constant per car, 0.4, 0.5 and 0.6 for three cars, and the steering sine is shifted by
// the car number. Different commands keep two swapped cars from giving equal traces.
double command(std::size_t car, int step, int field) {
  return field == 0 ? 0.4 + 0.1 * static_cast<double>(car) : 0.02 * std::sin(0.1 * step + car);
}

Trace batchTrace(unsigned threads, std::size_t n, int steps) {
  BatchSimulator batch(bundled(), n, threads);
  std::vector<std::uint64_t> seeds;
  for (std::size_t i = 0; i < n; ++i) seeds.push_back(11 + i);
  batch.setNoiseSeeds(seeds.data());
  // The same seeds go to the simulator noise and to the realism layer, which the lone cars must
  // repeat with setNoiseSeed and reset.
  batch.setRealism(SensorDescription::camera(), lagged(), kTs, seeds.data());
  const std::size_t rows = batch.maxDetections();
  Trace run;
  run.detections.assign(n * rows * 3 * static_cast<std::size_t>(steps), 0.0);
  run.counts.assign(n * static_cast<std::size_t>(steps), 0);
  run.ages.assign(n * static_cast<std::size_t>(steps), 0);
  std::vector<double> inputs(6 * n, 0.0);
  for (int k = 0; k < steps; ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      inputs[6 * i] = command(i, k, 0);
      inputs[6 * i + 1] = command(i, k, 1);
    }
    BatchObservation out;
    const std::size_t at = static_cast<std::size_t>(k);
    // Each step writes straight into its own slice of the trace, so the vectors must have their
    // full size before the loop and must not grow in it.
    out.detections = run.detections.data() + at * n * rows * 3;
    out.detection_counts = run.counts.data() + at * n;
    out.frame_ages = run.ages.data() + at * n;
    batch.stepObserve(inputs.data(), out);
  }
  run.states.assign(8 * n, 0.0);
  batch.states(run.states.data());
  return run;
}

TEST(BatchRealism, EachCarIsALoneSimulatorWithItsLayerOnAnyThreads) {
  const std::size_t n = 3;
  const int steps = 60;
  const Trace one = batchTrace(1, n, steps);
  const Trace two = batchTrace(2, n, steps);
  EXPECT_EQ(one.detections, two.detections);
  EXPECT_EQ(one.counts, two.counts);
  EXPECT_EQ(one.ages, two.ages);
  EXPECT_EQ(one.states, two.states);

  // A batch of one car is built just to read the row capacity. It equals the stride used in
  // batchTrace because both load the same files.
  const std::size_t rows = BatchSimulator(bundled(), 1).maxDetections();
  for (std::size_t i = 0; i < n; ++i) {
    Simulator sim(bundled());
    sim.setNoiseSeed(11 + i);
    CarRealism layer(SensorDescription::camera(), lagged(), simulator::trueCones(sim.getAllCones()),
                     kTs);
    layer.reset(11 + i);
    bool seen_any = false;
    for (int k = 0; k < steps; ++k) {
      Input u;
      u.D = command(i, k, 0);
      u.Delta = command(i, k, 1);
      // The order mirrors stepObserve: the command passes the actuators, the simulator steps, and
      // the layer then observes the new true state.
      sim.simTimeStep(layer.actuate(u));
      simulator::Path path;
      simulator::Cones cones;
      State observed;
      sim.getObserver(path, cones, observed);
      const auto& seen = layer.observe(sim.getState());
      const std::size_t at = static_cast<std::size_t>(k) * n + i;
      ASSERT_EQ(one.counts[at], static_cast<std::int64_t>(seen.detections.size())) << k;
      // A car without a frame yet is reported with age -1, which cannot be confused with a fresh
      // frame of age 0.
      ASSERT_EQ(one.ages[at], seen.has_frame ? static_cast<std::int64_t>(seen.age_steps) : -1);
      for (std::size_t r = 0; r < seen.detections.size(); ++r) {
        const double* row = one.detections.data() + (at * rows + r) * 3;
        ASSERT_EQ(velora_test::bits(row[0]), velora_test::bits(seen.detections[r].x));
        ASSERT_EQ(velora_test::bits(row[1]), velora_test::bits(seen.detections[r].y));
        seen_any = true;
      }
    }
    // Without a single detection the loops above would compare nothing but counts and ages.
    EXPECT_TRUE(seen_any);
    EXPECT_EQ(velora_test::bits(one.states[8 * i]), velora_test::bits(sim.getState().X));
  }
}

}  // namespace
