// The deterministic math: each function over 1024 arguments of the simulator's ranges, in the
// scalar form, the AVX2 and the AVX-512 form, beside the C library's function (what the simulator
// calls today). Items per second are function values per second; forms this CPU lacks are
// reported as errors of their rows.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench --target det_math_bench && build/bench/det_math_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "simulator/det_math.h"

namespace {

namespace dm = simulator::dmath;

// A power of two on purpose: arguments() multiplies the index by odd numbers modulo kCount, which
// visits each residue exactly once only because an odd number shares no factor with 1024.
constexpr std::size_t kCount = 1024;

// A new value needs a case in arguments(), runForm() and runLibrary(), plus an entry in
// kFunctions, or it gets no rows.
enum class Fn { sin, cos, sincos, atan, atan2, exp, expm1, log, hypot, powThreeHalves };

// Arguments like the simulator's: headings, slip angles, velocities, squared tangent lengths.
void arguments(Fn fn, std::vector<double>& a, std::vector<double>& b) {
  a.resize(kCount);
  // b is zero-filled here and gets real values only for the two-argument functions.
  b.resize(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    // Scatters the indices so neighbouring arguments are far apart, yet identical in every run.
    // The half step keeps u strictly between 0 and 1, so log never sees 0. For i = 1 the product
    // modulo 1024 is 433, u is 433.5 / 1024 = 0.4233, and sin gets about -7.67.
    const double u = (static_cast<double>((i * 2654435761u) % kCount) + 0.5) / kCount;
    const double v = (static_cast<double>((i * 40503u + 17) % kCount) + 0.5) / kCount;
    switch (fn) {
      case Fn::sin:
      case Fn::cos:
      case Fn::sincos:
        a[i] = -50.0 + 100.0 * u;
        break;
      case Fn::atan:
        a[i] = -20.0 + 40.0 * u;
        break;
      case Fn::atan2:
      case Fn::hypot:
        a[i] = -10.0 + 20.0 * u;
        // b stays above 0.5, so as the second argument of atan2 it keeps the results between -pi/2
        // and pi/2.
        b[i] = 0.5 + 30.0 * v;
        break;
      case Fn::exp:
        a[i] = -20.0 * u;
        break;
      case Fn::expm1:
        a[i] = -0.5 * u;
        break;
      case Fn::log:
        a[i] = u;
        break;
      case Fn::powThreeHalves:
        a[i] = 0.1 + 10.0 * u;
        break;
    }
  }
}

void runForm(benchmark::State& state, Fn fn, dm::SimdForm form) {
  // Checked before the kernel table is fetched; the early return leaves the timing loop unentered.
  if (!dm::simdFormAvailable(form)) {
    state.SkipWithError((std::string(dm::simdFormName(form)) + ": not available here").c_str());
    return;
  }
  const dm::ArrayKernels& k = dm::arrayKernels(form);
  std::vector<double> a, b, out(kCount), out2(kCount);
  arguments(fn, a, b);
  for (auto _ : state) {
    // The choice of function is made once per 1024 values here, while runLibrary() makes it inside
    // the element loop.
    switch (fn) {
      case Fn::sin:
        k.sin(a.data(), out.data(), kCount);
        break;
      case Fn::cos:
        k.cos(a.data(), out.data(), kCount);
        break;
      case Fn::sincos:
        k.sincos(a.data(), out.data(), out2.data(), kCount);
        break;
      case Fn::atan:
        k.atan(a.data(), out.data(), kCount);
        break;
      case Fn::atan2:
        k.atan2(a.data(), b.data(), out.data(), kCount);
        break;
      case Fn::exp:
        k.exp(a.data(), out.data(), kCount);
        break;
      case Fn::expm1:
        k.expm1(a.data(), out.data(), kCount);
        break;
      case Fn::log:
        k.log(a.data(), out.data(), kCount);
        break;
      case Fn::hypot:
        k.hypot(a.data(), b.data(), out.data(), kCount);
        break;
      case Fn::powThreeHalves:
        k.powThreeHalves(a.data(), out.data(), kCount);
        break;
    }
    // Together with ClobberMemory this makes the compiler treat the results as read, so the stores
    // can't be dropped as dead. out2 is filled by sincos alone.
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(out2.data());
    benchmark::ClobberMemory();
  }
  // One item is one argument: sincos counts 1024 per iteration although it writes 2048 values.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void runLibrary(benchmark::State& state, Fn fn) {
  std::vector<double> a, b, out(kCount), out2(kCount);
  arguments(fn, a, b);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) {
      switch (fn) {
        case Fn::sin:
          out[i] = std::sin(a[i]);
          break;
        case Fn::cos:
          out[i] = std::cos(a[i]);
          break;
        case Fn::sincos:
          // Standard C++ has no combined call, so the library row pays for two.
          out[i] = std::sin(a[i]);
          out2[i] = std::cos(a[i]);
          break;
        case Fn::atan:
          out[i] = std::atan(a[i]);
          break;
        case Fn::atan2:
          out[i] = std::atan2(a[i], b[i]);
          break;
        case Fn::exp:
          out[i] = std::exp(a[i]);
          break;
        case Fn::expm1:
          out[i] = std::expm1(a[i]);
          break;
        case Fn::log:
          out[i] = std::log(a[i]);
          break;
        case Fn::hypot:
          out[i] = std::hypot(a[i], b[i]);
          break;
        case Fn::powThreeHalves:
          out[i] = std::pow(a[i], 1.5);
          break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(out2.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

const struct {
  Fn fn;
  const char* name;
} kFunctions[] = {{Fn::sin, "sin"},       {Fn::cos, "cos"},
                  {Fn::sincos, "sincos"}, {Fn::atan, "atan"},
                  {Fn::atan2, "atan2"},   {Fn::exp, "exp"},
                  {Fn::expm1, "expm1"},   {Fn::log, "log"},
                  {Fn::hypot, "hypot"},   {Fn::powThreeHalves, "pow1.5"}};

// Registered at start-up: one row per function and form, and the C library's row.
const bool kRegistered = [] {
  // Runs during static initialisation, so the rows exist before main() starts. Ten functions with
  // four rows each give 40, named like DetMath/atan2/libc.
  for (const auto& f : kFunctions) {
    // Copied so that the lambdas, which run long after this loop, hold the value itself.
    const Fn fn = f.fn;
    benchmark::RegisterBenchmark((std::string("DetMath/") + f.name + "/libc").c_str(),
                                 [fn](benchmark::State& s) { runLibrary(s, fn); });
    // All three forms are registered whatever the CPU; runForm() tests availability when the row
    // runs.
    for (dm::SimdForm form : {dm::SimdForm::scalar, dm::SimdForm::avx2, dm::SimdForm::avx512}) {
      benchmark::RegisterBenchmark(
          (std::string("DetMath/") + f.name + "/" + dm::simdFormName(form)).c_str(),
          [fn, form](benchmark::State& s) { runForm(s, fn, form); });
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
