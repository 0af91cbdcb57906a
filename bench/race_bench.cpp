// Races against the same cars alone: a 4-car race step (contacts impulse, 3 opponents, cone
// contact) against the four cars stepped and observed in one batch, and 64 races of 4 cars on 1
// and 2 threads.
//
//   cmake -S . -B build/bench -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench -j2 --target race_bench
//   build/bench/race_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// CPU time is the whole process's (the pool's workers included); the race against the batch
// compares CPU time on one thread (the cost of contacts, cones, race control and opponents), one
// thread against two compares wall time. The cars restart every kRestartEvery steps, outside the
// timing, so every iteration does the same work.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bench/bench_fixture.h"
#include "simulator/batch_simulator.h"
#include "simulator/race_world.h"
#include "simulator/simulator.h"

namespace {

using simulator::BatchObservation;
using simulator::BatchSimulator;
using simulator::Pose;
using simulator::RaceCar;
using simulator::RaceWorld;
using simulator::RaceWorldSettings;
using simulator::Simulator;
using simulator::State;
using velora_bench::fixture;

constexpr int kCars = 4;
constexpr int kRestartEvery = 25;

// Car k of a race on the centre line, 8 m apart, heading along it at 10 m/s.
std::vector<State> starts() {
  std::vector<State> out;
  for (int k = 0; k < kCars; ++k) out.push_back(fixture().onCentreLine(8.0 * k + 1.0));
  return out;
}

std::vector<double> inputs(std::size_t cars) {
  std::vector<double> out;
  for (std::size_t k = 0; k < cars; ++k) out.insert(out.end(), {0.3, 0.05, 0.0, 0.0, 0.0, 0.0});
  return out;
}

std::unique_ptr<RaceWorld> makeRaces(int races, unsigned threads) {
  RaceWorldSettings settings;
  settings.opponents = 3;
  std::vector<Simulator> sims(static_cast<std::size_t>(races * kCars),
                              Simulator(fixture().paths()));
  std::vector<RaceCar> shapes(sims.size());
  return std::make_unique<RaceWorld>(std::move(sims), races, std::move(shapes), settings, threads);
}

void restart(RaceWorld& world) {
  const std::vector<State> at = starts();
  std::vector<Pose> poses;
  for (int m = 0; m < world.races(); ++m) {
    for (const State& x : at) poses.push_back(Pose{x.X, x.Y, x.phi});
  }
  world.reset(poses, 10.0);
}

// The four cars alone: BatchSimulator::stepObserve of 4 cars on one thread, every output written.
void BM_RaceLone_StepObserve(benchmark::State& bench) {
  const std::vector<State> at = starts();
  BatchSimulator batch(fixture().paths(), kCars, 1);
  const std::vector<double> u = inputs(kCars);
  std::vector<double> states(8 * kCars), paths(5 * batch.maxPathPoints() * kCars),
      cones(3 * batch.maxCones() * kCars), s(kCars), l(kCars);
  std::vector<std::int64_t> lengths(kCars), counts(kCars);
  std::vector<std::uint8_t> flags(2 * kCars);
  BatchObservation out;
  out.states = states.data();
  out.paths = paths.data();
  out.path_lengths = lengths.data();
  out.cones = cones.data();
  out.cone_counts = counts.data();
  out.far = flags.data();
  out.nonfinite = flags.data() + kCars;
  out.s = s.data();
  out.l = l.data();
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % kRestartEvery == 0) {
      bench.PauseTiming();
      for (int k = 0; k < kCars; ++k)
        batch.car(k).setSimulationContextWrap(at[k], at[k], 0, {}, 0, 0);
      bench.ResumeTiming();
    }
    batch.stepObserve(u.data(), out);
  }
  bench.SetItemsProcessed(bench.iterations() * kCars);
}

// RaceWorld::step of range(0) races of 4 cars on range(1) threads.
void BM_Race_Step(benchmark::State& bench) {
  const int races = static_cast<int>(bench.range(0));
  auto world = makeRaces(races, static_cast<unsigned>(bench.range(1)));
  const std::vector<double> u = inputs(world->size());
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % kRestartEvery == 0) {
      bench.PauseTiming();
      restart(*world);
      bench.ResumeTiming();
    }
    world->step(u.data());
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(world->size()));
}

BENCHMARK(BM_RaceLone_StepObserve)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Race_Step)
    ->ArgNames({"races", "threads"})
    ->Args({1, 1})
    ->Args({64, 1})
    ->Args({64, 2})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
