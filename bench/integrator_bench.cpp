// One simulation step of Ts = 0.04 s (40 RK4 sub-steps, 160 model evaluations) for each model.
//
//   cmake -S . -B build/bench -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench --target integrator_bench
//   build/bench/integrator_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "simulator/integrator.h"
#include "tests/cpp/fixture_files.h"

namespace {

using simulator::Input;
using simulator::Integrator;
using simulator::PathToJson;
using simulator::State;

// Writes the tests' small race car into a fresh temporary directory and builds the integrator
// from it; empty when no directory can be made.
std::unique_ptr<Integrator> makeIntegrator(const std::string& type) {
  try {
    const velora_test::TempDir dir;
    const PathToJson paths = velora_test::race_car::pathsWithModel(dir, type);
    std::streambuf* old = std::cout.rdbuf(nullptr);  // the four-wheel model announces itself
    auto integrator = std::make_unique<Integrator>(0.04, paths);
    std::cout.rdbuf(old);
    return integrator;
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

void stepLoop(benchmark::State& bench, const std::string& type, const Input& u) {
  const std::unique_ptr<Integrator> integrator = makeIntegrator(type);
  if (!integrator) {
    bench.SkipWithError("cannot create a temporary directory");
    return;
  }
  State start;
  start.phi = 0.3;
  start.vx = 8.0;
  start.vy = 0.2;
  start.r = 0.4;
  State x = start;
  for (auto _ : bench) {
    x = integrator->simTimeStep(x, u, 0.04);
    benchmark::DoNotOptimize(x);
    // Keep the car in the same regime instead of letting it spin out over millions of steps.
    if (!(x.vx > 2.0 && x.vx < 20.0)) x = start;
  }
  bench.counters["ns_per_eval"] =
      benchmark::Counter(160.0 * static_cast<double>(bench.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SingleTrackStep(benchmark::State& bench) {
  Input u;
  u.D = 0.2;
  u.Delta = 0.05;
  stepLoop(bench, "bicycle", u);
}

void BM_FourWheelStep(benchmark::State& bench) {
  Input u;
  u.Delta = 0.05;
  u.l_r = 180.0;
  u.r_r = 200.0;
  stepLoop(bench, "four_wheel", u);
}

BENCHMARK(BM_SingleTrackStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FourWheelStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
