// A fixed run of the bundled configuration, pinned to the last bit: any change of arithmetic
// anywhere in the simulator (an operation reordered, a fused multiply-add, another libm call)
// shows here. When a change is meant to alter results, the failure messages print the new
// values as hexadecimal literals to paste below.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using simulator::Cones;
using simulator::Input;
using simulator::Path;
using simulator::PathToJson;
using simulator::Simulator;
using simulator::State;
using velora_test::bits;
using velora_test::hex;

constexpr int kSteps = 5000;
constexpr std::uint64_t kNoiseSeed = 20261215;

// The bundled PathToJson file, its paths made absolute (they are relative to the repository).
PathToJson bundledPaths(const std::string& file) {
  const std::string root = VELORA_SOURCE_DIR;
  PathToJson paths(root + "/examples/" + file);
  for (std::string* path :
       {&paths.simulation_path, &paths.model_path, &paths.track_path, &paths.sensor_path}) {
    *path = root + "/" + *path;
  }
  return paths;
}

// A plain driver, written out here so that the test depends on nothing else: steer towards the
// local-path point about 5 m ahead, and hold a speed that swings smoothly with the step index.
Input drive(const Path& path, const State& observed, int step) {
  Input u;
  if (!path.points.empty()) {
    const auto& target = path.points[std::min<std::size_t>(path.points.size() - 1, 60)];
    u.Delta = std::clamp(0.9 * std::atan2(target.y, target.x), -0.4, 0.4);
  }
  const double speed = 7.0 + 1.5 * std::sin(0.01 * step);
  u.D = std::clamp(0.4 * (speed - observed.vx), -0.6, 0.6);
  // The four-wheel model reads wheel forces instead: the same drive on the rear wheels.
  u.l_r = 1500.0 * u.D;
  u.r_r = 1500.0 * u.D;
  return u;
}

struct Pinned {
  const char* name;
  const char* paths_file;
  State true_state;
  State observed;
  std::vector<double> lap_times;
};

void PrintTo(const Pinned& p, std::ostream* os) { *os << p.name; }

class Determinism : public ::testing::TestWithParam<Pinned> {};

void expectBits(const State& actual, const State& pinned, const char* which) {
  EXPECT_EQ(actual.seq, pinned.seq) << which << ".seq";
  const double State::*fields[] = {&State::X,  &State::Y, &State::phi, &State::vx,
                                   &State::vy, &State::r, &State::s,   &State::l};
  const char* names[] = {"X", "Y", "phi", "vx", "vy", "r", "s", "l"};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(bits(actual.*fields[k]), bits(pinned.*fields[k]))
        << which << "." << names[k] << " is " << hex(actual.*fields[k]) << ", pinned "
        << hex(pinned.*fields[k]);
  }
}

TEST_P(Determinism, FiveThousandObservedStepsKeepTheirBits) {
  const Pinned& pinned = GetParam();
  Simulator sim(bundledPaths(pinned.paths_file));
  sim.setNoiseSeed(kNoiseSeed);
  State start;
  start.X = -0.5;
  start.vx = 2.0;
  sim.setInitState(start);

  Path path;
  Cones cones;
  State observed;
  int far_steps = 0;
  for (int step = 0; step < kSteps; ++step) {
    if (sim.getObserver(path, cones, observed)) ++far_steps;
    sim.simTimeStep(drive(path, observed, step));
  }
  // The driver keeps to the track, so the run covers laps rather than a lost car.
  EXPECT_EQ(far_steps, 0);

  const auto context = sim.getSimulationContextWrap();
  expectBits(std::get<0>(context), pinned.true_state, "true state");
  expectBits(observed, pinned.observed, "observed state");
  const std::vector<double>& laps = std::get<3>(context);
  std::string printed;
  for (double t : laps) printed += hex(t) + " ";
  ASSERT_EQ(laps.size(), pinned.lap_times.size()) << "lap times: " << printed;
  for (std::size_t k = 0; k < laps.size(); ++k) {
    EXPECT_EQ(bits(laps[k]), bits(pinned.lap_times[k])) << "lap times: " << printed;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BundledCircuit, Determinism,
    ::testing::Values(
        Pinned{"bicycle",
               "paths_bicycle.json",
               State{0u, -0x1.82b057c712b76p+4, 0x1.9a4c41796f2fcp-2, -0x1.0dcd1e9476bc4p-3,
                     0x1.9d5daa8c7aafbp+2, 0x1.01ad54d372b86p-3, 0x1.b885d3590de24p-3,
                     0x1.085cc7eafcfcdp+8, 0x0p+0},
               State{4999u, -0x1.864549c84e54bp+4, 0x1.b3ee462da9e8bp-2, -0x1.2cd022400462bp-3,
                     0x1.a35aee0913f0cp+2, 0x1.0685db6a1171cp-3, 0x1.cb58e60fc02fcp-3,
                     0x1.081a9be225b06p+8, 0x1.f233508a92e1p-3},
               {0x1.38f5c28f5c28fp+5, 0x1.4d1eb851eb852p+5, 0x1.475c28f5c28f6p+5,
                0x1.3b851eb851eb8p+5}},
        Pinned{"four_wheel",
               "paths_four_wheel.json",
               State{0u, -0x1.6bfc83d530da8p+4, 0x1.11d3eadf94a9ep-2, -0x1.771556993b98dp-4,
                     0x1.9de8d569c6281p+2, 0x1.755c9fa715008p-4, 0x1.3f7e37d66477dp-3,
                     0x1.09cb368729c01p+8, 0x0p+0},
               State{4999u, -0x1.6f969d23324cfp+4, 0x1.2207bd4a82df2p-2, -0x1.ab510348ca8aep-4,
                     0x1.a4015915551a4p+2, 0x1.7a9d2c403ae14p-4, 0x1.4ea6c81786ef3p-3,
                     0x1.0988f3ae8b0acp+8, 0x1.7ae58c93cb42bp-3},
               {0x1.38a3d70a3d70ap+5, 0x1.4cccccccccccdp+5, 0x1.46b851eb851ecp+5,
                0x1.3bd70a3d70a3ep+5}}),
    [](const ::testing::TestParamInfo<Pinned>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
