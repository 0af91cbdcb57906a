// The batch simulator: every car bit for bit the Simulator it would be alone, whatever the number
// of threads and cars; resets, contexts, and calls that must change nothing.

#include "simulator/batch_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "simulator/simulator.h"
#include "test_helpers.h"

namespace {

using simulator::BatchSimulator;
using simulator::CarContext;
using simulator::CarError;
using simulator::Cone;
using simulator::Cones;
using simulator::Input;
using simulator::Path;
using simulator::PathToJson;
using simulator::Simulator;
using simulator::State;
using velora_test::bits;
using velora_test::hex;
using velora_test::kNaN;
using velora_test::TempDir;

constexpr std::size_t kStateFields = 8;
constexpr std::size_t kPointFields = 5;
constexpr std::size_t kConeFields = 3;

// The bundled bicycle and four-wheel cars on the bundled circuit with its noisy sensor, but a
// short local path so that the runs stay quick under the sanitizers.
class Cars {
 public:
  // Rewrites the bundled simulation settings into a temporary file and makes one set of paths per
  // model. The sets refer to that file by path, so the directory has to live as long as they are
  // used.
  Cars() {
    const std::string root = VELORA_SOURCE_DIR;
    nlohmann::json simulation;
    std::ifstream(root + "/examples/simulation.json") >> simulation;
    simulation["ExtS"] = 12.0;
    simulation["dS"] = 0.1;
    const std::string simulation_path = dir_.write("simulation.json", simulation.dump());
    for (const char* model : {"bicycle", "four_wheel"}) {
      cars_.emplace_back(simulation_path, root + "/examples/" + model + ".json",
                         root + "/examples/tracks/circuit.json", root + "/examples/sensor.json", "",
                         "");
    }
  }
  // The modulo lets any car number be used: even cars are bicycles and odd cars four-wheel cars,
  // following the order of the list in the constructor.
  const PathToJson& operator[](std::size_t k) const { return cars_[k % cars_.size()]; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::vector<PathToJson> cars_;
};

const Cars& cars() {
  // Built on first use and shared by the tests, so the settings file is written once and stays
  // until the program ends.
  static const Cars instance;
  return instance;
}

std::vector<PathToJson> alternating(std::size_t n) {
  std::vector<PathToJson> paths;
  for (std::size_t k = 0; k < n; ++k) paths.push_back(cars()[k]);
  return paths;
}

// Car k just before the start line (the circuit starts at the origin heading along +x), at its
// own speed, so that the cars cross it within a few steps.
State startState(std::size_t k) {
  State x;
  // Each car starts a little further back: car 0 at -0.2 m with 5 m/s, car 7 at -0.41 m with 6.75
  // m/s.
  x.X = -0.2 - 0.03 * static_cast<double>(k);
  x.vx = 5.0 + 0.25 * static_cast<double>(k % 8);
  return x;
}

std::uint64_t seedOf(std::size_t k) { return 1000 + 7 * k; }

// Different inputs per car and step (steering for the bicycle, wheel forces for the four-wheel
// car); car 3 steers NaN at step 2.
std::vector<double> inputsAt(std::size_t n, int step) {
  // Depends on nothing but car and step, so a replay can ask for the same step again, and a car's
  // row is the same whatever the size of the batch.
  std::vector<double> u(6 * n);
  for (std::size_t k = 0; k < n; ++k) {
    double* row = &u[6 * k];
    row[0] = 0.1 + 0.02 * static_cast<double>(k % 5);
    row[1] = 0.05 * std::sin(0.3 * step + static_cast<double>(k));
    for (int w = 2; w < 6; ++w) row[w] = 40.0 * static_cast<double>(k % 3);
    if (k == 3 && step == 2) row[1] = kNaN;
  }
  return u;
}

// The output arrays of one observation for n cars, filled with a pattern the batch never writes
// (so rows it should zero and do not show).
struct Outputs {
  Outputs(std::size_t n, std::size_t p, std::size_t c)
      : states(kStateFields * n, kNaN),
        paths(kPointFields * p * n, kNaN),
        cones(kConeFields * c * n, kNaN),
        path_lengths(n, -1),
        cone_counts(n, -1),
        far(n, 7),
        nonfinite(n, 7),
        s(n, kNaN),
        l(n, kNaN) {}
  // Hands out raw pointers into the vectors below. They hold only while this object lives and its
  // vectors are not replaced, so a new view is taken for each call.
  simulator::BatchObservation view() {
    simulator::BatchObservation out;
    out.states = states.data();
    out.paths = paths.data();
    out.path_lengths = path_lengths.data();
    out.cones = cones.data();
    out.cone_counts = cone_counts.data();
    out.far = far.data();
    out.s = s.data();
    out.l = l.data();
    out.nonfinite = nonfinite.data();
    return out;
  }
  std::vector<double> states, paths, cones;
  std::vector<std::int64_t> path_lengths, cone_counts;
  std::vector<std::uint8_t> far, nonfinite;
  std::vector<double> s, l;
};

::testing::AssertionResult sameDouble(const char* what, std::size_t car, double a, double b) {
  // Compares bit patterns instead of values: 0.0 and -0.0 differ, while two NaN with equal bits
  // match. The second point matters for the car that is steered with NaN.
  if (bits(a) == bits(b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "car " << car << ", " << what << ": " << hex(a) << " vs " << hex(b);
}

::testing::AssertionResult sameState(std::size_t car, const double* row, const State& x) {
  // The order must be that of the batch's state rows, because the two are matched by index.
  const double fields[] = {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l};
  for (std::size_t f = 0; f < kStateFields; ++f) {
    auto r = sameDouble("state field", car, row[f], fields[f]);
    if (!r) return r << " (field " << f << ")";
  }
  return ::testing::AssertionSuccess();
}

bool finiteState(const State& x) {
  return std::isfinite(x.X) && std::isfinite(x.Y) && std::isfinite(x.phi) && std::isfinite(x.vx) &&
         std::isfinite(x.vy) && std::isfinite(x.r) && std::isfinite(x.s) && std::isfinite(x.l);
}

// Compares what the batch wrote for car k with the lone simulator's own observation.
::testing::AssertionResult sameObservation(const BatchSimulator& batch, const Outputs& out,
                                           std::size_t k, Simulator& lone) {
  Path path;
  Cones cones;
  State observed;
  // The lone simulator observes once for each batch observation, and steps without one skip this
  // function. Both sides thus draw their sensor noise in the same sequence; an extra call would
  // shift all later values.
  const bool far = lone.getObserver(path, cones, observed);
  if (auto r = sameState(k, &out.states[kStateFields * k], observed); !r) return r << " observed";
  const std::size_t p = batch.maxPathPoints();
  if (out.path_lengths[k] != static_cast<std::int64_t>(path.points.size())) {
    return ::testing::AssertionFailure() << "car " << k << ": path length " << out.path_lengths[k]
                                         << " vs " << path.points.size();
  }
  const double* rows = &out.paths[kPointFields * p * k];
  for (std::size_t i = 0; i < p; ++i) {
    // Zeros by default, so the rows after the end of the path are checked too: they must have been
    // cleared and not left at the NaN pattern.
    double expected[kPointFields] = {0, 0, 0, 0, 0};
    if (i < path.points.size()) {
      const auto& q = path.points[i];
      expected[0] = q.x;
      expected[1] = q.y;
      expected[2] = q.yaw;
      expected[3] = q.curvature;
      expected[4] = q.velocity;
    }
    for (std::size_t f = 0; f < kPointFields; ++f) {
      if (auto r = sameDouble("path", k, rows[kPointFields * i + f], expected[f]); !r) {
        return r << " (point " << i << ", field " << f << ")";
      }
    }
  }
  std::vector<double> expected_cones;
  // The batch lists red cones first and then blue ones, with 1 in the third column for blue and 0
  // otherwise.
  for (const auto* list : {&cones.red_cones, &cones.blue_cones}) {
    for (const Cone& cone : *list) {
      expected_cones.insert(expected_cones.end(),
                            {cone.x, cone.y, cone.color == "blue" ? 1.0 : 0.0});
    }
  }
  const std::size_t c = batch.maxCones();
  if (out.cone_counts[k] != static_cast<std::int64_t>(expected_cones.size() / kConeFields)) {
    return ::testing::AssertionFailure() << "car " << k << ": cone count " << out.cone_counts[k]
                                         << " vs " << expected_cones.size() / kConeFields;
  }
  // Padded after the count was compared, so that the unused rows of the batch are required to be
  // zero.
  expected_cones.resize(kConeFields * c, 0.0);
  for (std::size_t i = 0; i < kConeFields * c; ++i) {
    if (auto r = sameDouble("cones", k, out.cones[kConeFields * c * k + i], expected_cones[i]);
        !r) {
      return r << " (value " << i << ")";
    }
  }
  // The state row above is the observed one, with its noise, but s, l and the nonfinite flag are
  // taken from the true state.
  const State& truth = lone.getState();
  if (out.far[k] != (far ? 1 : 0)) return ::testing::AssertionFailure() << "car " << k << ": far";
  if (auto r = sameDouble("s", k, out.s[k], truth.s); !r) return r;
  if (auto r = sameDouble("l", k, out.l[k], truth.l); !r) return r;
  if (out.nonfinite[k] != (finiteState(truth) ? 0 : 1)) {
    return ::testing::AssertionFailure() << "car " << k << ": nonfinite flag";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameLaps(std::size_t k, const Simulator& a, const Simulator& b) {
  int count_a = 0, count_b = 0;
  std::vector<double> times_a, times_b;
  a.getLapInfo(count_a, times_a);
  b.getLapInfo(count_b, times_b);
  if (count_a != count_b || times_a.size() != times_b.size()) {
    return ::testing::AssertionFailure()
           << "car " << k << ": laps " << count_a << " vs " << count_b;
  }
  for (std::size_t i = 0; i < times_a.size(); ++i) {
    if (auto r = sameDouble("lap time", k, times_a[i], times_b[i]); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

// Lone simulators as the batch's cars start: copies of one simulator built per car kind (the
// reset test compares a reset car with one built afresh).
std::vector<std::unique_ptr<Simulator>> loneCars(std::size_t n) {
  // Index 0 is the bicycle and 1 the four-wheel car, so k % 2 below picks the same kind as
  // cars()[k]. Copying two built simulators avoids loading the files again for each of up to 64
  // cars.
  const Simulator built[2] = {Simulator(cars()[0]), Simulator(cars()[1])};
  std::vector<std::unique_ptr<Simulator>> lone;
  for (std::size_t k = 0; k < n; ++k) {
    lone.push_back(std::make_unique<Simulator>(built[k % 2]));
    lone.back()->setNoiseSeed(seedOf(k));
    lone.back()->setInitState(startState(k));
  }
  return lone;
}

std::unique_ptr<BatchSimulator> seededBatch(std::size_t n, unsigned threads) {
  auto batch = std::make_unique<BatchSimulator>(alternating(n), threads);
  std::vector<std::uint64_t> seeds;
  for (std::size_t k = 0; k < n; ++k) seeds.push_back(seedOf(k));
  // The seeds come before the resets. A reset without a seed leaves the noise engine as it is, so
  // each car starts at the beginning of its own sequence.
  batch->setNoiseSeeds(seeds.data());
  for (std::size_t k = 0; k < n; ++k) batch->reset(k, startState(k));
  return batch;
}

class BatchExactness : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

// Steps through every operation of the batch in turn (step, step + observe, stepObserve) and
// compares every output with lone simulators given the same seeds and inputs.
TEST_P(BatchExactness, EachCarIsALoneSimulator) {
  const auto [threads, n] = GetParam();
  auto batch = seededBatch(n, threads);
  // No more threads than cars: asking for 3 threads with 1 car gives 1, and with 7 cars gives 3.
  EXPECT_EQ(batch->threads(), std::min<std::size_t>(threads, n));
  auto lone = loneCars(n);
  Outputs out(n, batch->maxPathPoints(), batch->maxCones());
  std::vector<std::uint8_t> nonfinite(n, 7);
  for (int step = 0; step < 12; ++step) {
    const std::vector<double> u = inputsAt(n, step);
    bool observed = true;
    // Twelve steps take each of the three ways four times. The cars carry on from one to the next,
    // so a difference in any of them also shows in the steps that follow.
    switch (step % 3) {
      case 0:
        batch->step(u.data(), nonfinite.data());
        observed = false;
        break;
      case 1:
        batch->step(u.data());
        batch->observe(out.view());
        break;
      default:
        batch->stepObserve(u.data(), out.view());
        break;
    }
    for (std::size_t k = 0; k < n; ++k) {
      // The lone car steps after the batch but with the same row of six inputs, and before any
      // comparison, so both stand at the same step.
      lone[k]->simTimeStep(simulator::arrayToInput(&u[6 * k]));
      if (observed) {
        ASSERT_TRUE(sameObservation(*batch, out, k, *lone[k])) << "step " << step;
      } else {
        ASSERT_EQ(nonfinite[k], finiteState(lone[k]->getState()) ? 0 : 1) << "car " << k;
      }
    }
    // Brings back the fill pattern, so that values left from an earlier step cannot pass for newly
    // written ones.
    out = Outputs(n, batch->maxPathPoints(), batch->maxCones());
  }
  std::vector<double> states(kStateFields * n, kNaN);
  batch->states(states.data());
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_TRUE(sameState(k, &states[kStateFields * k], lone[k]->getState()));
    ASSERT_TRUE(sameLaps(k, batch->car(k), *lone[k]));
  }
  // Car 3 exists in the runs with 7 and 64 cars, but not in the run with one.
  if (n > 3) {
    // The NaN input reached the car it was meant for and no other.
    EXPECT_FALSE(finiteState(batch->car(3).getState()));
    EXPECT_TRUE(finiteState(batch->car(2).getState()));
  }
  // The run crosses the start line: the lap times are compared, not just empty lists.
  int laps = 0;
  std::vector<double> times;
  batch->car(0).getLapInfo(laps, times);
  EXPECT_GT(laps, 0);
}

// Nine runs, three thread counts times three batch sizes, named for example threads2_cars7. With 7
// cars and 2 or 3 threads the cars cannot be shared out evenly.
INSTANTIATE_TEST_SUITE_P(ThreadsAndCars, BatchExactness,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u),
                                            ::testing::Values(std::size_t{1}, std::size_t{7},
                                                              std::size_t{64})),
                         [](const auto& case_info) {
                           return "threads" + std::to_string(std::get<0>(case_info.param)) +
                                  "_cars" + std::to_string(std::get<1>(case_info.param));
                         });

// Runs `steps` steps with observation from step `first` on, returning every output of car k.
std::vector<double> trace(BatchSimulator& batch, std::size_t k, int first, int steps) {
  // The whole batch steps, not just car k; the other cars move on as well. The argument first
  // selects the inputs and rewinds nothing, so the caller has to pass the step at which car k
  // really stands.
  const std::size_t n = batch.size();
  std::vector<double> seen;
  for (int step = first; step < first + steps; ++step) {
    Outputs out(n, batch.maxPathPoints(), batch.maxCones());
    batch.stepObserve(inputsAt(n, step).data(), out.view());
    seen.insert(seen.end(), out.states.begin() + kStateFields * k,
                out.states.begin() + kStateFields * (k + 1));
    const std::size_t p = kPointFields * batch.maxPathPoints();
    seen.insert(seen.end(), out.paths.begin() + p * k, out.paths.begin() + p * (k + 1));
    const std::size_t c = kConeFields * batch.maxCones();
    seen.insert(seen.end(), out.cones.begin() + c * k, out.cones.begin() + c * (k + 1));
    // The true state follows the observed one, so a difference that the noise or the short path
    // might hide still shows.
    const State& x = batch.car(k).getState();
    seen.insert(seen.end(), {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l});
  }
  return seen;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](double x, double y) { return bits(x) == bits(y); });
}

TEST(BatchSimulator, ContextRestoreReplaysTheCarWithItsNoise) {
  auto batch = seededBatch(4, 2);
  trace(*batch, 1, 0, 15);
  const CarContext saved = batch->context(1);
  const std::vector<double> first = trace(*batch, 1, 15, 10);
  // Puts back car 1 alone; its neighbours are already ten steps further. The replay can match only
  // if the context includes the noise engine and the cars do not influence each other.
  batch->setContext(1, saved);
  EXPECT_TRUE(sameBits(trace(*batch, 1, 15, 10), first));
  // The context holds the counters and laps as the simulator reports them.
  const auto [state, last, laps, times, last_lap_steps, steps] =
      batch->car(1).getSimulationContextWrap();
  // Fifteen steps, a restore and ten steps again: the counter stands ten above the saved one, not
  // twenty, because the restore rewound it.
  EXPECT_EQ(steps, saved.time_steps + 10);
  EXPECT_GE(laps, saved.lap_count);
}

TEST(BatchSimulator, ResetIsFullAndTouchesOnlyItsCar) {
  auto batch = seededBatch(4, 2);
  trace(*batch, 0, 0, 20);
  // A condition for the test to mean something: the car must have finished a lap, or the zeros
  // after the reset would prove nothing.
  ASSERT_GT(batch->context(2).lap_count, 0);
  // Held by value, as is the noise engine below, because the reset must be compared with what was
  // there before it.
  const State other = batch->car(1).getState();
  const auto noise = batch->car(2).getNoiseEngine();

  // Without a seed the noise engine goes on; everything else is as built.
  batch->reset(2, startState(2));
  EXPECT_TRUE(batch->car(2).getNoiseEngine() == noise);
  const CarContext c = batch->context(2);
  EXPECT_EQ(c.lap_count, 0);
  EXPECT_TRUE(c.lap_time_cost.empty());
  EXPECT_EQ(c.time_steps, 0);
  EXPECT_EQ(c.last_lap_time_steps, 0);
  EXPECT_TRUE(velora_test::SameState(batch->car(1).getState(), other));

  // With a seed the car is a freshly built simulator with that seed.
  const std::uint64_t seed = 99;
  batch->reset(2, startState(2), &seed);
  Simulator fresh(cars()[2]);
  fresh.setNoiseSeed(seed);
  fresh.setInitState(startState(2));
  const std::vector<double> got = trace(*batch, 2, 0, 20);
  std::vector<double> want;
  for (int step = 0; step < 20; ++step) {
    // Takes row 2 of the four-car inputs, the one the batch gives this car. The temporary vector
    // lives until the end of the statement, so the pointer into it is valid during the conversion.
    fresh.simTimeStep(simulator::arrayToInput(&inputsAt(4, step)[6 * 2]));
    Path path;
    Cones cones;
    State observed;
    fresh.getObserver(path, cones, observed);
    // The values must be added in the order trace uses: observed state, path, cones, true state.
    // The two lists are compared by position.
    want.insert(want.end(), {observed.X, observed.Y, observed.phi, observed.vx, observed.vy,
                             observed.r, observed.s, observed.l});
    // Fills up to the batch's fixed path size with default points, which have to match the zero
    // rows the batch writes there.
    path.points.resize(batch->maxPathPoints());
    for (const auto& q : path.points)
      want.insert(want.end(), {q.x, q.y, q.yaw, q.curvature, q.velocity});
    std::vector<double> cone_rows;
    for (const auto* list : {&cones.red_cones, &cones.blue_cones}) {
      for (const Cone& cone : *list) {
        cone_rows.insert(cone_rows.end(), {cone.x, cone.y, cone.color == "blue" ? 1.0 : 0.0});
      }
    }
    cone_rows.resize(kConeFields * batch->maxCones(), 0.0);
    want.insert(want.end(), cone_rows.begin(), cone_rows.end());
    const State& x = fresh.getState();
    want.insert(want.end(), {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s, x.l});
  }
  EXPECT_TRUE(sameBits(got, want));
  EXPECT_TRUE(sameLaps(2, batch->car(2), fresh));
}

TEST(BatchSimulator, BadConstructionSaysWhy) {
  EXPECT_THROW(BatchSimulator(cars()[0], 0), std::invalid_argument);
  EXPECT_THROW(BatchSimulator(std::vector<PathToJson>{}), std::invalid_argument);

  // A car whose files fail: named, with the exception a lone Simulator throws nested inside.
  std::vector<PathToJson> paths = alternating(4);
  paths[2].track_path = cars().dir().path("missing_track.json");
  const std::type_info* lone_type = nullptr;
  try {
    Simulator lone(paths[2]);
  } catch (const std::exception& e) {
    // typeid gives the type actually thrown, not the base named in the catch. Type information
    // lasts for the whole program, so the pointer stays valid after the exception is gone.
    lone_type = &typeid(e);
  }
  ASSERT_NE(lone_type, nullptr);
  try {
    BatchSimulator batch(paths, 2);
    FAIL() << "a batch was built with a missing track file";
  } catch (const CarError& e) {
    EXPECT_EQ(e.car(), 2u);
    // Found at position 0, so the message begins with the car number and does not merely contain
    // it.
    EXPECT_EQ(std::string(e.what()).rfind("car 2: ", 0), 0u) << e.what();
    ASSERT_TRUE(e.nested_ptr());
    try {
      // Throwing the stored exception again is the way to get at its type, which must be the one
      // the lone simulator threw for the same paths.
      std::rethrow_exception(e.nested_ptr());
    } catch (const std::exception& nested) {
      EXPECT_TRUE(typeid(nested) == *lone_type) << typeid(nested).name();
    }
  }
}

TEST(BatchSimulator, CallsOutOfRangeChangeNothing) {
  const std::size_t n = 5;
  auto batch = seededBatch(n, 2);
  // A second batch with the same seeds and steps but without the failing calls. Any change those
  // calls made would set the two apart in the traces at the end.
  auto twin = seededBatch(n, 2);
  trace(*batch, 0, 0, 3);
  trace(*twin, 0, 0, 3);
  CarContext context = batch->context(0);
  // The index n is the first one out of range, so this catches a limit that is off by one.
  EXPECT_THROW(batch->car(n), std::out_of_range);
  EXPECT_THROW(batch->context(n), std::out_of_range);
  EXPECT_THROW(batch->setContext(n, context), std::out_of_range);
  EXPECT_THROW(batch->reset(n, startState(0)), std::out_of_range);
  const std::uint64_t seed = 5;
  EXPECT_THROW(batch->reset(n + 100, startState(0), &seed), std::out_of_range);
  // Each trace moves all cars on by four steps, so the starting step grows with it: 3, 7, 11, 15,
  // 19. Both batches go through the same sequence.
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_TRUE(sameBits(trace(*batch, k, 3 + 4 * static_cast<int>(k), 4),
                         trace(*twin, k, 3 + 4 * static_cast<int>(k), 4)))
        << "car " << k;
  }
}

}  // namespace
