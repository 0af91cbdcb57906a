// Benchmarks of the Simulator: construction from a ~300 m track, one step of Ts = 0.04 s for
// each vehicle model, and the observer with the default dS / ExtS over ~300 map cones.
//
//   cmake -S . -B build/bench -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench -j2 --target simulator_bench
//   build/bench/simulator_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_fixture.h"
#include "simulator/arc_length_spline.h"
#include "simulator/simulator.h"
#include "simulator/track.h"

namespace {

using simulator::Cones;
using simulator::Input;
using simulator::Path;
using simulator::PathToJson;
using simulator::Point;
using simulator::Simulator;
using simulator::State;
using velora_bench::fixture;

void BM_Construction(benchmark::State& bench) {
  const PathToJson& paths = fixture().paths();
  for (auto _ : bench) {
    Simulator sim(paths);
    benchmark::DoNotOptimize(sim);
  }
}
BENCHMARK(BM_Construction)->Unit(benchmark::kMillisecond);

void BM_SimTimeStep(benchmark::State& bench) {
  const bool four_wheel = bench.range(0) != 0;
  bench.SetLabel(four_wheel ? "four_wheel" : "bicycle");
  Simulator sim(fixture().paths(four_wheel));
  const State start = fixture().onCentreLine(50.0);
  Input u;
  u.D = 0.3;
  u.Delta = 0.05;
  u.l_f = u.r_f = 60.0;
  u.l_r = u.r_r = 120.0;
  for (auto _ : bench) {
    sim.setInitState(start);
    sim.simTimeStep(u);
  }
  benchmark::DoNotOptimize(sim.getTireForcesWrap());
}
BENCHMARK(BM_SimTimeStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The observer as a C++ caller uses it: result records reused from call to call.
void BM_GetObserver(benchmark::State& bench) {
  Simulator sim(fixture().paths());
  sim.setInitState(fixture().onCentreLine(50.0));
  Path path;
  Cones cones;
  State observed;
  std::size_t seen = 0;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(sim.getObserver(path, cones, observed));
    seen = cones.red_cones.size() + cones.blue_cones.size();
  }
  bench.counters["points"] = static_cast<double>(path.points.size());
  bench.counters["cones_seen"] = static_cast<double>(seen);
  bench.counters["map_cones"] =
      static_cast<double>(sim.getAllCones().red_cones.size() + sim.getAllCones().blue_cones.size());
}
BENCHMARK(BM_GetObserver)->Unit(benchmark::kMicrosecond);

// The by-value form that the Python module binds: fresh result records on every call.
void BM_GetObserverWrap(benchmark::State& bench) {
  Simulator sim(fixture().paths());
  sim.setInitState(fixture().onCentreLine(50.0));
  for (auto _ : bench) benchmark::DoNotOptimize(sim.getObserverWrap());
}
BENCHMARK(BM_GetObserverWrap)->Unit(benchmark::kMicrosecond);

// The local path alone (projection and 1,126 samples).
void BM_GenLocalPath(benchmark::State& bench) {
  Simulator sim(fixture().paths());
  sim.setInitState(fixture().onCentreLine(50.0));
  Path path;
  bool far = false;
  for (auto _ : bench) {
    sim.genLocalPath(path, far);
    benchmark::DoNotOptimize(path.points.data());
  }
  bench.counters["points"] = static_cast<double>(path.points.size());
}
BENCHMARK(BM_GenLocalPath)->Unit(benchmark::kMicrosecond);

void BM_GetFullPath(benchmark::State& bench) {
  Simulator sim(fixture().paths());
  for (auto _ : bench) benchmark::DoNotOptimize(sim.getFullPath());
}
BENCHMARK(BM_GetFullPath)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
