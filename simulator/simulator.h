#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "simulator/noise.h"
#include "simulator/parameters.h"
#include "simulator/records.h"

namespace simulator {

class Integrator;
class ArcLengthSpline;
class Track;

/// The simulated car on its track: owns the integrator, the centre-line spline and the track,
/// steps the vehicle, counts laps and produces observations.
///
/// Counters: `time_steps`, `last_lap_time_steps` and `lap_count` are 32-bit signed counts. They
/// saturate at INT32_MAX instead of overflowing: once `time_steps` has reached INT32_MAX further
/// steps still integrate but no longer count, and lap times are taken as 64-bit differences, so
/// no value ever wraps around.
class Simulator {
 public:
  /// Reads the simulation file, the sensor file, the model file and the track file, each once
  /// and in this order (`readSetup`), and fits the centre line.
  /// @throws nlohmann::json::exception on any file error, unchanged.
  /// @throws std::invalid_argument for an unknown model type or an unusable centre line, and
  ///   when `dS` is not a positive finite number, `ExtS` is not finite, or a local path
  ///   (`ExtS` / `dS`) or the full path (track length / `dS`) would hold more than
  ///   `kMaxPathSamples` samples.
  explicit Simulator(const PathToJson& paths);

  /// The simulator of `setup`, bit for bit the one its files would build: the same checks, in
  /// the same order, after the reading.
  /// @throws ParameterError (a std::invalid_argument; the file kind, source and key at fault)
  ///   for an unknown model type, a short Y array of the track, an unusable centre line and the
  ///   `dS` / `ExtS` conditions above.
  explicit Simulator(const SimulatorSetup& setup);

  /// Upper bound on the number of samples of one local or full path accepted at construction.
  static constexpr double kMaxPathSamples = 1e7;

  /// Replaces the current state, every field included; nothing else changes.
  void setInitState(const State& state);
  /// The current true state (its `s` and `l` as the latest observation wrote them).
  const State& getState() const { return state; }
  /// The start line runs from (`right_x`, `right_y`) to (`left_x`, `left_y`).
  void setStartLine(double left_x, double left_y, double right_x, double right_y);
  /// Advances the simulation by one step of `Ts` seconds under the input `u`, clamps a
  /// non-positive or NaN `vx` to 0 and counts a start-line crossing. Allocates nothing except
  /// when a lap time is appended beyond the reserved capacity.
  void simTimeStep(const Input& u);
  /// The rest of simTimeStep once its integration has given `next` (the integrator's result
  /// for the current state, `u` and `Ts`): clamp, tyre forces, counters and lap line. For a
  /// caller that integrates several cars at once.
  void finishTimeStep(const Input& u, const State& next);
  /// The integrator simTimeStep advances the state with.
  const Integrator& getIntegrator() const { return *integrator; }
  /// count <- number of start-line crossings; times <- the lap times in seconds, oldest first.
  void getLapInfo(int& count, std::vector<double>& times) const;
  /// forces <- the tyre forces of the latest step (zero before the first step).
  void getTireForces(VehicleTireForces& forces) const;

  /// Projects the state onto the centre line (writing its `s` and `l`) and fills `path` with the
  /// centre line ahead of the car, every `dS` metres for `ExtS` metres, in the car frame.
  /// `far` tells whether the projection had to search the whole centre line.
  void genLocalPath(Path& path, bool& far);
  /// Local path, wrap of the state's `phi` and `s`, a noisy copy of the state stamped with the
  /// step count, and the cones seen from that noisy pose. Returns `far` of the projection.
  bool getObserver(Path& path, Cones& cones, State& observed);

  /// Chooses the rows of the local path an observation computes. Called with the first rows of
  /// the full local path (rows 0 and 1; fewer when the path is shorter) and the number of rows
  /// `n` the full path has; puts into `rows` (empty on entry) the indices to compute, strictly
  /// increasing and each below `n`.
  using RowChooser = std::function<void(const std::vector<Point>& head, std::size_t n,
                                        std::vector<std::size_t>& rows)>;

  /// The observation of `getObserver` with only chosen rows of the local path computed: the
  /// same projection, unwrap, noise draws in the same order, cones, `seq` and return value, and
  /// each row of `path` bitwise the row the full local path has at the same index in `rows`.
  /// `choose` sees the first two rows and `full_length` (the full path's number of rows)
  /// before the state changes or any noise is drawn. `choose` must not use this simulator.
  /// @throws std::invalid_argument when the chosen rows do not increase strictly or one is not
  ///   below `full_length`; whatever `choose` throws passes through. Either way the simulator is
  ///   left as before the call (only the projection's diagnostic line may have been printed)
  ///   and the outputs are unspecified.
  bool getObserver(Path& path, Cones& cones, State& observed, const RowChooser& choose,
                   std::vector<std::size_t>& rows, std::size_t& full_length);
  /// The whole centre line in world coordinates, sampled every `dS` metres from 0; `seq` 0.
  Path getFullPath() const;
  /// The cone map in world coordinates with true colours; `seq` 0.
  Cones getAllCones() const;

  /// (lap count, lap times).
  std::tuple<int, std::vector<double>> getLapInfoWrap() const;
  /// A copy of the tyre forces of the latest step.
  VehicleTireForces getTireForcesWrap() const;
  /// (state, last_state, lap_count, lap_time_cost, last_lap_time_steps, time_steps).
  std::tuple<State, State, int, std::vector<double>, int, int> getSimulationContextWrap() const;
  /// Restores a context as given, without any check.
  void setSimulationContextWrap(State state, State last_state, int lap_count,
                                std::vector<double> lap_time_cost, int last_lap_time_steps,
                                int time_steps);
  /// (local path, observed cones, observed state, far).
  std::tuple<Path, Cones, State, bool> getObserverWrap();

  /// Cones knocked down, shared with whoever knocks them (a race): flag k 0 leaves cone k (red
  /// map first, then blue, as `getAllCones` lists them) out of every observation. Each cone still
  /// takes its draw of the noise engine, so the others are seen as before. Null (the default)
  /// leaves every cone standing. The flags must hold one entry per cone of the map and must not
  /// change while an observation runs.
  /// @throws std::invalid_argument when the flags are not one per cone.
  void setStandingCones(std::shared_ptr<const std::vector<std::uint8_t>> standing);
  const std::shared_ptr<const std::vector<std::uint8_t>>& getStandingCones() const {
    return standing_cones;
  }
  /// The centre line the car is projected onto.
  const ArcLengthSpline& centreLine() const { return *spline; }
  /// Points a local path can hold (`ExtS` / `dS` and two more).
  std::size_t localPathCapacity() const { return local_path_capacity; }
  /// Time step `Ts`, s.
  double timeStep() const { return Ts; }

  /// Reseeds the noise engine with `seed` mod 2147483647 (0 becomes 1), for reproducible runs.
  void setNoiseSeed(std::uint64_t seed);
  /// The noise engine, which the simulation context leaves out: save it with the context to
  /// replay the observations too.
  const NoiseEngine& getNoiseEngine() const { return noise_engine; }
  /// Replaces the noise engine, e.g. by one saved with `getNoiseEngine`.
  void setNoiseEngine(const NoiseEngine& engine) { noise_engine = engine; }

 private:
  /// The noisy copy of the state stamped with the step count, and the cones seen from it: the
  /// observation's draws, in their order.
  void observeState(State& observed, Cones& cones);

  std::shared_ptr<Integrator> integrator;
  std::shared_ptr<ArcLengthSpline> spline;
  std::shared_ptr<Track> track;
  State state;
  State last_state;
  VehicleTireForces tire_forces;
  Eigen::Vector2d start_right;
  Eigen::Vector2d start_left;
  int lap_count;
  std::vector<double> lap_time_cost;
  SimulationParam sim_param;
  SensorParam sensor_param;
  double Ts;
  double dS;
  double ExtS;
  int last_lap_time_steps;
  int time_steps;

  /// Capacity reserved for one local path (points it can hold for `ExtS` / `dS`).
  std::size_t local_path_capacity = 0;
  /// See `setStandingCones`.
  std::shared_ptr<const std::vector<std::uint8_t>> standing_cones;
  /// Source of the observation noise and the cone colour errors; seeded once at construction.
  NoiseEngine noise_engine;
};

}  // namespace simulator
