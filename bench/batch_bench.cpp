// The batch simulator against the same work done car by car: 64 cars of the wavy loop stepped (and
// observed) by a plain loop of Simulators and by BatchSimulator on 1 and 2 threads.
//
//   cmake -S . -B build/bench -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench -j2 --target batch_bench
//   build/bench/batch_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// CPU time is the whole process's (the pool's workers included) and the wall time is reported
// too: the loop against one thread compares CPU time (the batch's overhead), one thread against
// two compares wall time (the speed-up). The cars restart from the centre line every
// kRestartEvery steps, outside the timing, so every iteration does the same work.
//
// BM_Batch_StepForm and BM_Batch_StepObserveForm run the batch in each SIMD form (0 scalar,
// 1 avx2, 2 avx512; a form the CPU lacks is reported as skipped), so the ratios of the vector
// paths to the scalar one come from the same run.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_fixture.h"
#include "simulator/batch_simulator.h"
#include "simulator/det_math.h"
#include "simulator/simulator.h"

namespace {

using simulator::BatchObservation;
using simulator::BatchSimulator;
using simulator::Cones;
using simulator::Input;
using simulator::Path;
using simulator::Simulator;
using simulator::State;
using simulator::dmath::SimdForm;
using velora_bench::fixture;

constexpr std::size_t kCars = 64;
constexpr int kRestartEvery = 25;

// Car k on the centre line, spread around the loop, heading along it at 10 m/s.
std::vector<State> starts() {
  std::vector<State> out;
  for (std::size_t k = 0; k < kCars; ++k) out.push_back(fixture().onCentreLine(4.0 * k + 1.0));
  return out;
}

Input input() {
  Input u;
  u.D = 0.3;
  u.Delta = 0.05;
  u.l_f = u.r_f = 60.0;
  u.l_r = u.r_r = 120.0;
  return u;
}

// The batch's inputs: every car gets `input()`.
std::vector<double> batchInputs() {
  const Input u = input();
  std::vector<double> out;
  for (std::size_t k = 0; k < kCars; ++k)
    out.insert(out.end(), {u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r});
  return out;
}

void restart(std::vector<Simulator>& cars, const std::vector<State>& at) {
  for (std::size_t k = 0; k < cars.size(); ++k) {
    cars[k].setSimulationContextWrap(at[k], at[k], 0, {}, 0, 0);
  }
}

void restart(BatchSimulator& batch, const std::vector<State>& at) {
  for (std::size_t k = 0; k < batch.size(); ++k) {
    batch.car(k).setSimulationContextWrap(at[k], at[k], 0, {}, 0, 0);
  }
}

// Output buffers of one observation of every car, reused from call to call.
struct Buffers {
  explicit Buffers(const BatchSimulator& batch)
      : states(8 * kCars),
        paths(5 * batch.maxPathPoints() * kCars),
        cones(3 * batch.maxCones() * kCars),
        lengths(kCars),
        counts(kCars),
        flags(3 * kCars),
        s(kCars),
        l(kCars) {
    out.states = states.data();
    out.paths = paths.data();
    out.path_lengths = lengths.data();
    out.cones = cones.data();
    out.cone_counts = counts.data();
    out.far = flags.data();
    out.nonfinite = flags.data() + kCars;
    out.s = s.data();
    out.l = l.data();
  }
  std::vector<double> states, paths, cones;
  std::vector<std::int64_t> lengths, counts;
  std::vector<std::uint8_t> flags;
  std::vector<double> s, l;
  BatchObservation out;
};

// 64 x simTimeStep, the work the batch's step is measured against.
void BM_BatchLoop_Step(benchmark::State& bench) {
  const std::vector<State> at = starts();
  std::vector<Simulator> cars(kCars, Simulator(fixture().paths()));
  const Input u = input();
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % kRestartEvery == 0) {
      bench.PauseTiming();
      restart(cars, at);
      bench.ResumeTiming();
    }
    for (Simulator& car : cars) car.simTimeStep(u);
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kCars));
}

// 64 x (simTimeStep + getObserver), against the batch's stepObserve.
void BM_BatchLoop_StepObserve(benchmark::State& bench) {
  const std::vector<State> at = starts();
  std::vector<Simulator> cars(kCars, Simulator(fixture().paths()));
  const Input u = input();
  Path path;
  Cones cones;
  State observed;
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % kRestartEvery == 0) {
      bench.PauseTiming();
      restart(cars, at);
      bench.ResumeTiming();
    }
    for (Simulator& car : cars) {
      car.simTimeStep(u);
      benchmark::DoNotOptimize(car.getObserver(path, cones, observed));
    }
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kCars));
}

// Times `step(batch)` for every iteration; the cars restart every kRestartEvery steps, outside
// the timing.
template <typename Step>
void timeBatch(benchmark::State& bench, BatchSimulator& batch, const Step& step) {
  const std::vector<State> at = starts();
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % kRestartEvery == 0) {
      bench.PauseTiming();
      restart(batch, at);
      bench.ResumeTiming();
    }
    step(batch);
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(kCars));
}

// BatchSimulator::step of 64 cars on `threads` threads.
void stepBatch(benchmark::State& bench, BatchSimulator& batch) {
  const std::vector<double> u = batchInputs();
  std::vector<std::uint8_t> nonfinite(kCars);
  timeBatch(bench, batch, [&](BatchSimulator& b) { b.step(u.data(), nonfinite.data()); });
}

// BatchSimulator::stepObserve of 64 cars, every output written.
void stepObserveBatch(benchmark::State& bench, BatchSimulator& batch) {
  const std::vector<double> u = batchInputs();
  Buffers buffers(batch);
  timeBatch(bench, batch, [&](BatchSimulator& b) { b.stepObserve(u.data(), buffers.out); });
}

// BatchSimulator::step of 64 cars on range(0) threads.
void BM_Batch_Step(benchmark::State& bench) {
  BatchSimulator batch(fixture().paths(), kCars, static_cast<unsigned>(bench.range(0)));
  stepBatch(bench, batch);
}

// BatchSimulator::stepObserve of 64 cars on range(0) threads, every output written.
void BM_Batch_StepObserve(benchmark::State& bench) {
  BatchSimulator batch(fixture().paths(), kCars, static_cast<unsigned>(bench.range(0)));
  stepObserveBatch(bench, batch);
}

// Puts the batch in the form range(0) names; false (the benchmark skipped) when it is missing.
bool chooseForm(benchmark::State& bench, BatchSimulator& batch) {
  const SimdForm forms[] = {SimdForm::scalar, SimdForm::avx2, SimdForm::avx512};
  const SimdForm form = forms[bench.range(0)];
  if (!simulator::dmath::simdFormAvailable(form)) {
    bench.SkipWithError(
        (std::string(simulator::dmath::simdFormName(form)) + ": this CPU or build lacks it")
            .c_str());
    return false;
  }
  batch.setSimdForm(form);
  bench.SetLabel(simulator::dmath::simdFormName(form));
  return true;
}

// BatchSimulator::step of 64 single-track cars on one thread, in the SIMD form range(0).
void BM_Batch_StepForm(benchmark::State& bench) {
  BatchSimulator batch(fixture().paths(), kCars, 1);
  if (chooseForm(bench, batch)) stepBatch(bench, batch);
}

// BatchSimulator::stepObserve of 64 cars on two threads, in the SIMD form range(0).
void BM_Batch_StepObserveForm(benchmark::State& bench) {
  BatchSimulator batch(fixture().paths(), kCars, 2);
  if (chooseForm(bench, batch)) stepObserveBatch(bench, batch);
}

BENCHMARK(BM_BatchLoop_Step)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchLoop_StepObserve)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch_Step)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch_StepObserve)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Batch_StepForm)
    ->ArgName("form")
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Batch_StepObserveForm)
    ->ArgName("form")
    ->DenseRange(0, 2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
