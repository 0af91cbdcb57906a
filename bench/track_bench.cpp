// Cone observation over a 300-cone map and Gaussian draws, CPU time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "simulator/noise.h"
#include "simulator/track.h"
#include "tests/cpp/fixture_files.h"

namespace {

constexpr double kPi = 3.141592653589793;

// An oval course of 150 red (outer) and 150 blue (inner) cones, as track file text.
std::string trackText() {
  // Order is red X, red Y, blue X, blue Y: side 0 fills slots 0 and 1, side 1 fills 2 and 3. The
  // ellipses are twice as wide as high, so k = 0 puts the red cone at (48, 0) and the blue one at
  // (40, 0).
  std::string xs[4];
  const double radius[2] = {24.0, 20.0};
  for (int side = 0; side < 2; ++side) {
    std::string x = "[";
    std::string y = "[";
    for (int k = 0; k < 150; ++k) {
      const double a = 2.0 * kPi * k / 150.0;
      // The comma goes before every element but the first, since JSON allows no trailing comma.
      if (k > 0) x += ",", y += ",";
      x += std::to_string(2.0 * radius[side] * std::cos(a));
      y += std::to_string(radius[side] * std::sin(a));
    }
    xs[2 * side] = x + "]";
    xs[2 * side + 1] = y + "]";
  }
  const std::string line = "[44, 0, -44, 0], ";
  const std::string text = "{\"X\": [44, 0, -44, 0], \"Y\": [0, 22, 0, -22], \"X_i\": " + line +
                           "\"Y_i\": " + line + "\"X_o\": " + line + "\"Y_o\": " + line +
                           "\"X_Red\": " + xs[0] + ", \"Y_Red\": " + xs[1] +
                           ", \"X_Blue\": " + xs[2] + ", \"Y_Blue\": " + xs[3] + "}";
  return text;
}

const simulator::Track& benchTrack() {
  // Built once, on the first call. `dir` lives only until the lambda returns, so the Track
  // constructor has to finish with the file by then.
  static const simulator::Track track = [] {
    const velora_test::TempDir dir;
    return simulator::Track(dir.write("track.json", trackText()));
  }();
  return track;
}

void BM_GetCones300(benchmark::State& bench) {
  // Fetched before the timed loop, so building the track is not measured.
  const simulator::Track& track = benchTrack();
  simulator::NoiseEngine engine(12345);
  simulator::State state;
  // On the centre line midway between the first red and blue cones, heading along +y, the
  // direction of the course there.
  state.X = 44.0;
  state.Y = 0.0;
  state.phi = kPi / 2;
  std::size_t seen = 0;
  for (auto _ : bench) {
    simulator::Cones cones = track.getCones(state, 20.0, 0.05, engine);
    // Overwritten in each iteration, so the counter reports the last observation's count.
    seen = cones.red_cones.size() + cones.blue_cones.size();
    benchmark::DoNotOptimize(cones);
  }
  bench.counters["seen"] = static_cast<double>(seen);
}
BENCHMARK(BM_GetCones300);

void BM_Gaussian1000(benchmark::State& bench) {
  simulator::NoiseEngine engine(12345);
  for (auto _ : bench) {
    double sum = 0.0;
    // Summing uses every draw, so none can be optimised away; one iteration times 1000 draws.
    for (int i = 0; i < 1000; ++i) sum += simulator::getGaussianNoise(0.0, 0.1, engine);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Gaussian1000);

void BM_Uniform1000(benchmark::State& bench) {
  simulator::NoiseEngine engine(12345);
  for (auto _ : bench) {
    double sum = 0.0;
    for (int i = 0; i < 1000; ++i) sum += simulator::getUniformNoise(engine);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Uniform1000);

}  // namespace

BENCHMARK_MAIN();
