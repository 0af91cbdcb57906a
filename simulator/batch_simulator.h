#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/car_realism.h"
#include "simulator/det_math.h"
#include "simulator/parameters.h"
#include "simulator/records.h"
#include "simulator/simulator.h"
#include "simulator/vector_step.h"

namespace simulator {

/// Where `BatchSimulator::observe` writes, for every car i in 0 .. N-1. All memory belongs to
/// the caller and must hold the sizes given; a null pointer skips that output.
struct BatchObservation {
  /// N x 8 observed states: X, Y, phi, vx, vy, r, s, l.
  double* states = nullptr;
  /// N x P x 5 local paths (P = `maxPathPoints()`): x, y, yaw, curvature, velocity; the rows
  /// past a car's path length are zeroed.
  double* paths = nullptr;
  /// N path lengths; written only when `paths` is given.
  std::int64_t* path_lengths = nullptr;
  /// N x C x 3 observed cones (C = `maxCones()`): x, y, colour (0 red, 1 blue, as reported);
  /// red-list cones first, then blue, each in list order; the rows past the count are zeroed.
  double* cones = nullptr;
  /// N cone counts; written only when `cones` is given.
  std::int64_t* cone_counts = nullptr;
  /// N flags, 1 where the projection had to search the whole centre line.
  std::uint8_t* far = nullptr;
  /// N true progress values `s` and distances `l` after the projection, m.
  double* s = nullptr;
  double* l = nullptr;
  /// N flags, 1 where the true state holds a value that is not finite.
  std::uint8_t* nonfinite = nullptr;

  // With the realism layer on (`BatchSimulator::setRealism`); ignored without it.
  /// N x R x 3 delivered detections (R = `maxDetections()`): x, y in the car frame, colour code
  /// (0 yellow, 1 blue, 2 unknown, 3 orange, 4 big orange); the rows past the count zeroed.
  double* detections = nullptr;
  /// N x R x 3 their covariances: var x, cov xy, var y (m^2).
  double* detection_covariance = nullptr;
  /// N detection counts.
  std::int64_t* detection_counts = nullptr;
  /// N ages of the last delivered frame in steps, -1 before the first.
  std::int64_t* frame_ages = nullptr;
};

/// One car's context: the six items of `Simulator::getSimulationContextWrap` and the state of
/// its noise engine, which the simulation context leaves out.
struct CarContext {
  State state;
  State last_state;
  int lap_count = 0;
  std::vector<double> lap_time_cost;
  int last_lap_time_steps = 0;
  int time_steps = 0;
  NoiseEngine noise;
};

/// N independent `Simulator`s stepped and observed together by a small pool of threads.
///
/// Each car is exactly the `Simulator` it would be on its own: the same files, the same noise
/// seed and the same inputs give bit-identical states, observations and lap times, whatever the
/// number of threads. Diagnostic lines of the cars go through `printDiagnostic`, whole.
///
/// Not thread-safe: one caller at a time (the pool's threads are internal).
class BatchSimulator {
 public:
  /// `n` cars alike, built from one set of files (read once).
  /// @throws std::invalid_argument when `n` is 0; the exceptions of `Simulator` for the files.
  BatchSimulator(const PathToJson& paths, std::size_t n, unsigned threads = 0);
  /// One car per entry of `paths`; entries with equal paths read their files once.
  /// @throws std::invalid_argument when `paths` is empty; for a car whose files fail, the
  ///   exception of `Simulator` rethrown as `CarError` naming the car.
  explicit BatchSimulator(const std::vector<PathToJson>& paths, unsigned threads = 0);
  /// One car per entry of `cars`, each a copy of a simulator built already (from files or from
  /// configuration in memory), state, noise engine and all; resets return to these copies.
  /// Unlike the other constructors, the noise engines are kept as given.
  /// @throws std::invalid_argument when `cars` is empty.
  explicit BatchSimulator(std::vector<Simulator> cars, unsigned threads = 0);
  ~BatchSimulator();
  BatchSimulator(const BatchSimulator&) = delete;
  BatchSimulator& operator=(const BatchSimulator&) = delete;

  /// Number of cars, N.
  std::size_t size() const { return cars.size(); }
  /// Threads that work on a call, the caller's included (`threads` 0 = the number of cores,
  /// capped at N).
  unsigned threads() const;
  /// Largest local path any car's files allow, P.
  std::size_t maxPathPoints() const { return max_path_points; }
  /// Largest cone map of the cars, C.
  std::size_t maxCones() const { return max_cones; }

  /// Car `i`, for anything the batch does not cover.
  Simulator& car(std::size_t i) { return cars.at(i).sim; }
  const Simulator& car(std::size_t i) const { return cars.at(i).sim; }

  /// Makes a copy of `sim` car `i` from now on, its resets returning to it: a car whose
  /// parameters change between episodes (on the batch's track: a realism layer keeps the cones
  /// it was given). std::out_of_range for a bad `i`; std::invalid_argument, nothing changed,
  /// when its local path or cone map is larger than the batch's.
  void replaceCar(std::size_t i, const Simulator& sim);

  /// Full reset of car `i` to `state`: last state, lap count, lap times, counters and tyre
  /// forces as after construction; the noise engine goes on unless `seed` is given.
  void reset(std::size_t i, const State& state, const std::uint64_t* seed = nullptr);
  /// Reseeds car i's noise engine with seeds[i] (as `Simulator::setNoiseSeed`).
  void setNoiseSeeds(const std::uint64_t* seeds);

  /// One `simTimeStep` per car; `inputs` is N x 6 in `Input` field order. `nonfinite`, when
  /// given, receives per car whether its true state holds a non-finite value afterwards.
  void step(const double* inputs, std::uint8_t* nonfinite = nullptr);
  /// One `simTimeStep` of each car whose `moving` flag is nonzero (every car when null) with its
  /// row of `inputs` as given, without the realism layer's actuators (a race's cars), in the
  /// batch's form; then `after(i)` for each car stepped, on the thread that stepped it.
  void stepCars(const double* inputs, const std::uint8_t* moving,
                const std::function<void(std::size_t)>& after);
  /// One `getObserver` per car, written into `out`. Skipped outputs still draw the same noise.
  void observe(const BatchObservation& out);
  /// `step` then `observe` in one pass over the cars.
  void stepObserve(const double* inputs, const BatchObservation& out);

  /// Puts the realism layer on every car (`CarRealism`: its sensor, from the car's true cones,
  /// and its actuators, which every `step` then passes the inputs through), each layer reset
  /// with `seeds[i]`. `dt`: the simulation step, s. Off until called; std::invalid_argument
  /// for a bad sensor or actuators, nothing changed then.
  void setRealism(const SensorDescription& sensor, const ActuatorParams& actuators, double dt,
                  const std::uint64_t* seeds);
  /// Restarts car `i`'s layer at step 0 with `seed` (a reset of the car does not: its seed
  /// is the caller's to give).
  void resetRealism(std::size_t i, std::uint64_t seed);
  bool hasRealism() const { return !realism.empty(); }
  /// Rows of a car's detections, R: its track's cones plus room for false detections.
  std::size_t maxDetections() const { return max_cones + kExtraDetections; }
  static constexpr std::size_t kExtraDetections = 64;
  /// Work on car `item` by the pool's thread `slot` (0 the caller, 1 .. threads()-1 workers).
  using Work = std::function<void(std::size_t item, unsigned slot)>;
  /// Runs `work` for every car on the pool (for a world built on the batch); the first exception
  /// thrown by any car is rethrown once all are done.
  void forEachCar(const Work& work) { run(work); }
  /// Runs `work` for items 0 .. n-1 (not cars: e.g. the races of a world) on the pool.
  void forEachItem(std::size_t n, const Work& work);
  /// `observe` of car `i` alone, by the pool's thread `slot` (inside `forEachCar`).
  void observeOne(std::size_t i, unsigned slot, const BatchObservation& out) {
    observeCar(i, slot, out);
  }

  /// The form `step` integrates with: the process's (`dmath::simdForm()`) from construction.
  /// In avx2 and avx512 the cars of a model with a pack form and the same sub-steps advance
  /// 4 or 8 at a time, each car bit for bit as in the scalar form (which steps car by car).
  dmath::SimdForm simdForm() const { return step_form; }
  /// Chooses that form. @throws std::runtime_error (one line), nothing changed, when this
  /// build or CPU lacks it.
  void setSimdForm(dmath::SimdForm form);

  /// Writes the N x 8 true states.
  void states(double* out) const;
  /// Context of car `i`, noise engine included.
  CarContext context(std::size_t i) const;
  /// Restores car `i` to `context` as given.
  void setContext(std::size_t i, const CarContext& context);

 private:
  class Pool;

  void build(const std::vector<PathToJson>& paths, std::size_t n, unsigned threads);
  /// Sizes and the pool, once `cars` and `initial` hold the cars.
  void finish(unsigned threads);

  void observeCar(std::size_t i, unsigned slot, const BatchObservation& out);
  void run(const Work& work);

  /// Cars integrated together: up to 8 of one pack model and one sub-step count, or one car
  /// alone on the scalar path (`kind` none).
  struct Group {
    VectorModel kind = VectorModel::none;
    std::int32_t steps = 0;
    bool whole = true;
    double h = 0.0;
    int count = 0;
    std::size_t cars[8] = {};
  };
  /// Sorts the cars into `groups` for the current form (every car alone in the scalar form).
  void planGroups();
  /// `simTimeStep` of the cars of group `g` (those with a nonzero `moving` flag when given) with
  /// their rows of `inputs`, through the actuators when `actuate`.
  void stepGroup(const Group& g, const double* inputs, const std::uint8_t* moving, bool actuate);

  dmath::SimdForm step_form = dmath::SimdForm::scalar;
  vstep::GroupStep group_step = nullptr;
  std::vector<Group> groups;

  /// A car on cache lines of its own: neighbours are stepped by different threads at once, and
  /// one car's noise draws must not evict the line the next car's step reads.
  struct alignas(64) Car {
    Simulator sim;
  };
  std::vector<Car> cars;
  /// Each car as it was built, for full resets.
  std::vector<Simulator> initial;
  /// Each thread's local path, reused from car to car and call to call: one per thread stays in
  /// its cache, where one per car would not. A slot fills a cache line of its own: the threads
  /// write their vectors' ends at every point, and slots sharing a line would bounce it between
  /// the cores.
  struct alignas(64) Scratch {
    Path path;
  };
  std::vector<Scratch> scratch;
  std::size_t max_path_points = 0;
  std::size_t max_cones = 0;
  /// One layer per car when on; each draws from its own engine, so threads do not matter.
  std::vector<std::unique_ptr<CarRealism>> realism;
  std::unique_ptr<Pool> pool;
};

/// A car's files failed; `what()` names the car, `car()` gives its index. Carries the original
/// exception (`std::rethrow_if_nested`).
class CarError : public std::runtime_error, public std::nested_exception {
 public:
  CarError(std::size_t car, const std::string& message) : std::runtime_error(message), index(car) {}
  std::size_t car() const { return index; }

 private:
  std::size_t index;
};

}  // namespace simulator
