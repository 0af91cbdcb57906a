// The batch's vector stepping: in every SIMD form each car of a mixed batch gets the scalar
// path's bits (states, last states, tyre forces, laps, flags, diagnostics), groups with a
// non-finite car, cars without a pack model and cars of another sub-step count included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "simulator/batch_simulator.h"
#include "simulator/det_math.h"
#include "simulator/diagnostics.h"
#include "simulator/parameters.h"
#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using simulator::BatchObservation;
using simulator::BatchSimulator;
using simulator::Input;
using simulator::PathToJson;
using simulator::Simulator;
using simulator::SimulatorSetup;
using simulator::State;
using simulator::dmath::SimdForm;
using velora_test::bits;
using velora_test::kInf;
using velora_test::kNaN;

constexpr std::size_t kCars = 64;
constexpr int kSteps = 150;

SimulatorSetup setupOf(const char* model) {
  const std::string root = VELORA_SOURCE_DIR;
  SimulatorSetup setup = simulator::readSetup(
      PathToJson(root + "/examples/simulation.json", root + "/examples/" + model + ".json",
                 root + "/examples/tracks/circuit.json", root + "/examples/sensor.json", "", ""));
  // A short local path keeps the observations quick under the sanitizers.
  setup.simulation.ExtS = 6.0;
  setup.simulation.dS = 0.2;
  return setup;
}

// Car k's starting state: on the grid at speed, spinning, creeping, sliding sideways, with
// headings that take the large-angle reduction, and a few non-finite cars.
State startOf(std::size_t k) {
  State x;
  x.X = 0.5 * static_cast<double>(k % 7);
  x.Y = -0.3 * static_cast<double>(k % 5);
  x.phi = 0.1 * static_cast<double>(k % 11) - 0.5;
  x.vx = 2.0 + 0.37 * static_cast<double>(k % 13);
  x.vy = 0.05 * static_cast<double>(k % 3);
  switch (k % 16) {
    case 1:  // spinning
      x.r = 9.0;
      x.vy = 3.0;
      break;
    case 2:  // near zero vx
      x.vx = 1e-9;
      break;
    case 3:
      x.vx = -0.0;
      x.vy = -0.2;
      break;
    case 4:  // a heading after hours of spinning
      x.phi = 3.0e6 + 0.25 * static_cast<double>(k);
      x.r = -6.0;
      break;
    case 5:
      x.vx = 35.0;
      x.r = 1.5;
      break;
    default:
      break;
  }
  if (k == 13) x.vx = kNaN;
  if (k == 29) x.X = kNaN;
  if (k == 46) x.r = kInf;
  return x;
}

// Both models with per-car parameters, a car of a test model (scalar only), a car of another
// sample time and one whose sample time is not a whole number of sub-steps.
std::vector<Simulator> mixedCars() {
  std::vector<Simulator> cars;
  const SimulatorSetup base[2] = {setupOf("bicycle"), setupOf("four_wheel")};
  for (std::size_t k = 0; k < kCars; ++k) {
    SimulatorSetup setup = base[k % 2 == 0 || k % 5 == 0 ? 0 : 1];
    const double f = 1.0 + 0.013 * static_cast<double>(k % 9);
    setup.model.m *= f;
    setup.model.Bf *= 2.0 - f;
    setup.model.Cr *= f;
    setup.model.lf *= f;
    setup.model.Cm1 *= 2.0 - f;
    setup.model.car_w *= f;
    if (k == 21) setup.model.ModelType = "point_mass";
    if (k == 37) setup.simulation.Ts = 0.05;
    if (k == 50) setup.simulation.Ts = 0.0405;
    Simulator sim(setup);
    sim.setNoiseSeed(1000 + k);
    sim.setInitState(startOf(k));
    cars.push_back(sim);
  }
  return cars;
}

// Car k's command at step t: drive and brake, steering both ways, uneven wheel forces.
void inputsAt(int t, std::vector<double>& rows) {
  rows.assign(6 * kCars, 0.0);
  for (std::size_t k = 0; k < kCars; ++k) {
    const double phase = 0.07 * t + 0.3 * static_cast<double>(k);
    double* row = rows.data() + 6 * k;
    row[0] = 0.6 * simulator::dmath::sin(phase) + 0.2;
    row[1] = 0.35 * simulator::dmath::cos(1.3 * phase);
    row[2] = 40.0 * simulator::dmath::sin(phase);
    row[3] = -25.0 + static_cast<double>(k % 4) * 20.0;
    row[4] = 60.0;
    row[5] = 55.0 * simulator::dmath::cos(phase);
  }
}

// Every output of a run, as bits.
struct Record {
  std::vector<std::uint64_t> words;
  std::string diagnostics;
  int nonfinite_cars = 0;  ///< At the end.

  void add(double v) { words.push_back(bits(v)); }
  void add(const State& x) {
    words.push_back(x.seq);
    for (double v : {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l}) add(v);
  }
};

Record run(SimdForm form) {
  BatchSimulator batch(mixedCars(), 1);
  batch.setSimdForm(form);
  EXPECT_EQ(batch.simdForm(), form);
  const std::size_t p = batch.maxPathPoints();
  const std::size_t c = batch.maxCones();
  std::vector<double> observed(8 * kCars), paths(5 * p * kCars), cones(3 * c * kCars);
  std::vector<std::int64_t> lengths(kCars), counts(kCars);
  std::vector<std::uint8_t> nonfinite(kCars), far(kCars);
  BatchObservation out;
  out.states = observed.data();
  out.paths = paths.data();
  out.path_lengths = lengths.data();
  out.cones = cones.data();
  out.cone_counts = counts.data();
  out.far = far.data();
  out.nonfinite = nonfinite.data();

  Record record;
  std::vector<double> inputs;
  // Each step's lines, sorted: the cars of a call print in the order they are taken up, which
  // the groups change (and threads would), never in what they print.
  std::vector<std::string> lines;
  const simulator::DiagnosticSink before =
      simulator::setDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
  for (int t = 0; t < kSteps; ++t) {
    inputsAt(t, inputs);
    if (t % 3 == 2) {
      batch.stepObserve(inputs.data(), out);
      for (double v : observed) record.add(v);
      for (double v : paths) record.add(v);
      for (double v : cones) record.add(v);
      for (std::size_t k = 0; k < kCars; ++k) {
        record.words.push_back(static_cast<std::uint64_t>(lengths[k]));
        record.words.push_back(static_cast<std::uint64_t>(counts[k]));
        record.words.push_back(far[k]);
      }
    } else {
      batch.step(inputs.data(), nonfinite.data());
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) record.diagnostics += line + "\n";
    record.diagnostics += "--\n";
    lines.clear();
    for (std::size_t k = 0; k < kCars; ++k) {
      const auto context = batch.car(k).getSimulationContextWrap();
      record.add(std::get<0>(context));
      record.add(std::get<1>(context));
      record.words.push_back(static_cast<std::uint64_t>(std::get<2>(context)));
      for (double lap : std::get<3>(context)) record.add(lap);
      record.words.push_back(static_cast<std::uint64_t>(std::get<4>(context)));
      record.words.push_back(static_cast<std::uint64_t>(std::get<5>(context)));
      const simulator::VehicleTireForces f = batch.car(k).getTireForcesWrap();
      for (const simulator::TireForces& w :
           {f.front, f.rear, f.left_front, f.right_front, f.left_rear, f.right_rear}) {
        record.add(w.F_y);
        record.add(w.F_x);
      }
      record.words.push_back(nonfinite[k]);
    }
  }
  simulator::setDiagnosticSink(before);
  record.nonfinite_cars = static_cast<int>(std::count(nonfinite.begin(), nonfinite.end(), 1));
  return record;
}

const Record& scalarRun() {
  static const Record record = run(SimdForm::scalar);
  return record;
}

class VectorStep : public ::testing::TestWithParam<SimdForm> {};

TEST_P(VectorStep, EveryCarHasTheScalarPathsBits) {
  const SimdForm form = GetParam();
  if (!simulator::dmath::simdFormAvailable(form)) {
    GTEST_SKIP() << simulator::dmath::simdFormName(form) << ": this CPU or build lacks it";
  }
  const Record& scalar = scalarRun();
  // The fixture means something: a warning per step of the odd car, non-finite cars, laps.
  EXPECT_NE(scalar.diagnostics.find("Warning\n"), std::string::npos);
  EXPECT_GE(scalar.nonfinite_cars, 3);
  const Record vector = run(form);
  ASSERT_EQ(vector.words.size(), scalar.words.size());
  std::size_t first = scalar.words.size();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < scalar.words.size(); ++i) {
    if (vector.words[i] == scalar.words[i]) continue;
    if (differing++ == 0) first = i;
  }
  EXPECT_EQ(differing, 0u) << "first at word " << first;
  EXPECT_EQ(vector.diagnostics, scalar.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(Forms, VectorStep, ::testing::Values(SimdForm::avx2, SimdForm::avx512),
                         [](const ::testing::TestParamInfo<SimdForm>& form) {
                           return std::string(simulator::dmath::simdFormName(form.param));
                         });

// Cars swapped through car(i) after the batch sorted them (another model, another sample time)
// still step as their own simulators would.
TEST(VectorStep, ACarSwappedThroughItsAccessorStepsAsItself) {
  const std::vector<Simulator> cars = mixedCars();
  std::vector<State> reference;
  for (SimdForm form : {SimdForm::scalar, SimdForm::avx2, SimdForm::avx512}) {
    if (!simulator::dmath::simdFormAvailable(form)) continue;
    BatchSimulator batch(cars, 2);
    batch.setSimdForm(form);
    batch.car(0) = cars[1];   // four-wheel where a bicycle was
    batch.car(1) = cars[0];   // and the other way round
    batch.car(4) = cars[37];  // another sample time
    std::vector<double> inputs;
    for (int t = 0; t < 20; ++t) {
      inputsAt(t, inputs);
      batch.step(inputs.data());
    }
    std::vector<State> states;
    for (std::size_t k = 0; k < kCars; ++k) states.push_back(batch.car(k).getState());
    if (reference.empty()) {
      reference = states;
      continue;
    }
    for (std::size_t k = 0; k < kCars; ++k) {
      const State& a = states[k];
      const State& b = reference[k];
      for (auto field : {&State::X, &State::Y, &State::phi, &State::vx, &State::vy, &State::r}) {
        EXPECT_EQ(bits(a.*field), bits(b.*field))
            << simulator::dmath::simdFormName(form) << " car " << k;
      }
    }
  }
}

// The race world steps its running cars through the batch: parked cars stay where they are.
TEST(VectorStep, StepCarsStepsOnlyTheMovingCars) {
  const std::vector<Simulator> cars = mixedCars();
  std::vector<std::uint8_t> moving(kCars);
  for (std::size_t k = 0; k < kCars; ++k) moving[k] = k % 3 == 0 ? 0 : 1;
  std::vector<std::vector<std::uint64_t>> runs;
  for (SimdForm form : {SimdForm::scalar, SimdForm::avx2, SimdForm::avx512}) {
    if (!simulator::dmath::simdFormAvailable(form)) continue;
    BatchSimulator batch(cars, 2);
    batch.setSimdForm(form);
    std::vector<double> inputs;
    std::vector<std::uint8_t> seen(kCars, 0);
    for (int t = 0; t < 10; ++t) {
      inputsAt(t, inputs);
      batch.stepCars(inputs.data(), moving.data(), [&](std::size_t k) { ++seen[k]; });
    }
    std::vector<std::uint64_t> words;
    for (std::size_t k = 0; k < kCars; ++k) {
      EXPECT_EQ(seen[k], moving[k] != 0 ? 10 : 0) << k;
      const State x = batch.car(k).getState();
      if (moving[k] == 0) {
        EXPECT_EQ(bits(x.X), bits(cars[k].getState().X)) << k;
      }
      for (double v : {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s}) words.push_back(bits(v));
    }
    runs.push_back(words);
  }
  for (std::size_t f = 1; f < runs.size(); ++f) EXPECT_EQ(runs[f], runs[0]) << "form " << f;
}

TEST(VectorStep, AFormTheCpuLacksIsRefusedAndChangesNothing) {
  BatchSimulator batch(mixedCars(), 1);
  const SimdForm before = batch.simdForm();
  for (SimdForm form : {SimdForm::avx2, SimdForm::avx512}) {
    if (simulator::dmath::simdFormAvailable(form)) continue;
    EXPECT_THROW(batch.setSimdForm(form), std::runtime_error);
    EXPECT_EQ(batch.simdForm(), before);
  }
  batch.setSimdForm(SimdForm::scalar);
  EXPECT_EQ(batch.simdForm(), SimdForm::scalar);
}

}  // namespace
