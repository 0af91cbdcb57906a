#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "simulator/batch_simulator.h"
#include "simulator/car_contacts.h"
#include "simulator/cone_field.h"
#include "simulator/footprint.h"
#include "simulator/off_track.h"
#include "simulator/race_control.h"
#include "simulator/starting_grid.h"

namespace simulator {

/// Settings shared by every race of a world.
struct RaceWorldSettings {
  /// Contact response (`off`, `freeze`, `impulse`) with its restitution and friction.
  ContactSettings contacts;
  /// Whether cars knock cones down (each cone a circle of `kConeRadius`). A knocked cone is
  /// counted against the car and leaves every car's cone observation from the next step. Off:
  /// cones stay, as for a lone simulator.
  bool cone_contact = true;
  /// Laps, time limit and finish grace of each race.
  RaceSettings race;
  /// When a car has left the track (and is out): `l` beyond half width + margin.
  OffTrackRule off_track{1e300, 0.0};
  /// Opponents in each car's observation: the K nearest running cars within `opponent_range` m.
  int opponents = 3;
  double opponent_range = 50.0;
  /// Standard deviation of the Gaussian noise added to every opponent field (m, rad, m/s, m),
  /// drawn from the observing car's own noise engine, field after field, opponent after opponent.
  double opponent_noise = 0.0;
  /// Seconds added per cone knocked down in the scoring table.
  double cone_penalty = 2.0;
};

/// Shape and inertia of one car in a race.
struct RaceCar {
  Footprint footprint;
  CarBody body;
};

/// A contact seen during a step.
struct ContactEvent {
  int race = 0;
  int a = 0;  ///< Car index within the race, a < b.
  int b = 0;
  double time = 0.0;  ///< Race time at the end of the step, s.
  double x = 0.0;     ///< Contact point, world frame, m.
  double y = 0.0;
};

/// Fields of one opponent row: x, y (its reference point in the observing car's frame), yaw (its
/// heading minus the car's, in [-pi, pi]), vx, vy (its velocity minus the car's, in the car's
/// frame, m/s), gap (its race distance along the centre line minus the car's, m, + ahead).
constexpr int kOpponentFields = 6;

/// M races of N cars each (N <= 64), all cars stepped together on one `BatchSimulator`'s threads.
///
/// A step: every running car takes its `simTimeStep` in parallel, exactly as in the batch; then,
/// race by race and in a fixed order, car contacts (swept bounds through the broad phase, then
/// separating axes at sub-step samples, so cars closing at 60 m/s within a 40 ms step cannot pass
/// through each other unseen) get their response written into the cars' states (vx, vy, r); cones
/// are knocked down; every car is observed in parallel; race control takes the progress `s`; a car
/// that left the track, froze in a contact or holds a non-finite state is out. Cars that finished
/// or are out are parked: no more steps, no contacts, not seen as opponents (they are still
/// observed). The result is the same bits for any number of threads, and a car of a race with
/// contacts `off` and cone contact off is bit for bit a lone `Simulator` with the same inputs.
///
/// Car i of race m is item m * N + i of the batch and of every array.
class RaceWorld {
 public:
  static constexpr int kMaxCars = 64;

  /// `cars` holds M * N simulators, race after race (copied: resets return to them); `shapes` one
  /// entry per car. Cars of one race must share the track and the time step.
  /// @throws std::invalid_argument for N outside 1 .. 64, sizes that differ, a footprint, body or
  /// setting out of range, or cars of one race on different tracks.
  RaceWorld(std::vector<Simulator> cars, int races, std::vector<RaceCar> shapes,
            const RaceWorldSettings& settings, unsigned threads = 0);
  ~RaceWorld();
  RaceWorld(const RaceWorld&) = delete;
  RaceWorld& operator=(const RaceWorld&) = delete;

  int races() const { return races_; }
  int carsPerRace() const { return n_; }
  std::size_t size() const { return batch_.size(); }
  unsigned threads() const { return batch_.threads(); }
  const RaceWorldSettings& settings() const { return settings_; }
  BatchSimulator& batch() { return batch_; }
  const BatchSimulator& batch() const { return batch_; }

  /// How far inside the track's edges (the half width of the off-track rule) every car of a
  /// grid or random start stands at least, m: the columns, or the lateral draws, come closer to
  /// the centre line when the settings would put a car's side nearer the edge (over the cones).
  static constexpr double kStartClearance = 0.25;

  /// Slots of a `grid` start for race m (columns moved in as `kStartClearance` says).
  std::vector<StartSlot> gridSlots(int race, const GridSettings& grid = GridSettings()) const;
  /// Slots of a `random` start for race m (lateral draws narrowed as `kStartClearance` says).
  std::vector<StartSlot> randomSlots(
      int race, std::uint64_t seed,
      const RandomStartSettings& random = RandomStartSettings()) const;

  /// Starts every race again: car k at `poses[k]` (checked per race with `checkStart`) moving at
  /// `rolling_speed` m/s along its heading, reseeded with `seeds[k]` when given (else the noise
  /// goes on), every cone standing, race control at time 0; then every car is observed.
  /// @throws std::invalid_argument for poses that are not one per car, overlap, or a speed that is
  /// not finite and >= 0.
  void reset(const std::vector<Pose>& poses, double rolling_speed,
             const std::uint64_t* seeds = nullptr);

  /// One step; `inputs` is (M * N) x 6 in `Input` field order (rows of parked cars are ignored).
  /// @throws std::logic_error before the first reset.
  void step(const double* inputs);

  /// The states the cars were reset to (the projection's first guess of `s` included): a lone
  /// `Simulator` set to one of them is the car at the start.
  const std::vector<State>& startStates() const { return start_states_; }

  /// Whether every race is over.
  bool over() const;
  /// Race time of race m, s.
  double time(int race) const;
  const RaceControl& control(int race) const;
  /// Cones knocked down by car k (world index).
  int conesDown(std::size_t k) const { return cones_down_[k]; }
  /// Contacts car k took part in: a pair touching over several steps counts once, from the step
  /// it began.
  int contacts(std::size_t k) const { return contact_counts_[k]; }
  /// The contacts of the latest step, by race then (a, b).
  const std::vector<ContactEvent>& lastContacts() const { return last_contacts_; }
  /// Whether cone `c` (red map first, then blue) of race m still stands.
  bool coneStanding(int race, int cone) const { return fields_.at(race).standing(cone); }
  /// The scoring table of race m.
  std::vector<ScoreRow> scores(int race) const;

  /// The latest observation (after reset or step), arrays as `BatchObservation` describes them.
  const std::vector<double>& states() const { return states_; }
  const std::vector<double>& paths() const { return paths_; }
  const std::vector<std::int64_t>& pathLengths() const { return path_lengths_; }
  const std::vector<double>& cones() const { return cones_; }
  const std::vector<std::int64_t>& coneCounts() const { return cone_counts_; }
  const std::vector<std::uint8_t>& far() const { return far_; }
  const std::vector<double>& progress() const { return s_; }
  const std::vector<double>& lateral() const { return l_; }
  /// (M * N) x K x `kOpponentFields`, nearest first; rows past the mask zeroed.
  const std::vector<double>& opponents() const { return opponents_; }
  /// (M * N) x K, 1 where the row holds an opponent.
  const std::vector<std::uint8_t>& opponentMask() const { return opponent_mask_; }
  /// Index within its race of the opponent in each row, -1 where none.
  const std::vector<int>& opponentIndex() const { return opponent_index_; }

 private:
  bool parked(std::size_t k) const;
  std::vector<Footprint> footprints(int race) const;
  double startLateral(int race, double wanted) const;
  BatchObservation observation();
  void observeAll();
  void updateOpponents();
  // The pieces of a step: by car, or by race (a race's pieces touch only its own cars' data).
  bool racePerItem() const;
  void prepareCar(std::size_t k);
  void checkFinite(std::size_t k);
  void settleRace(int m);
  void controlRace(int m);
  void opponentsOf(std::size_t k);
  void applyContacts(int race, const std::vector<Pose>& from, std::vector<std::uint8_t>& frozen);
  void knockCones(int race, const std::vector<Pose>& from);

  BatchSimulator batch_;
  int races_;
  int n_;
  RaceWorldSettings settings_;
  std::vector<RaceCar> shapes_;
  std::vector<ConeField> fields_;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> standing_;
  std::vector<std::unique_ptr<RaceControl>> control_;
  std::vector<std::uint64_t> steps_;
  std::vector<double> ts_;
  std::vector<int> cones_down_;
  std::vector<int> contact_counts_;
  std::vector<ContactEvent> last_contacts_;
  std::vector<std::vector<ContactEvent>> race_contacts_;  // of the latest step, per race
  std::vector<std::vector<std::uint8_t>> touching_;  // per race, [a * N + b]: touched last step
  std::vector<std::uint8_t> nonfinite_;
  // Per car, of the step under way: pose before it, whether it moves, whether a contact froze it.
  std::vector<Pose> from_;
  std::vector<std::uint8_t> moving_;
  std::vector<std::uint8_t> frozen_;
  std::vector<State> start_states_;

  std::vector<double> states_;
  std::vector<double> paths_;
  std::vector<std::int64_t> path_lengths_;
  std::vector<double> cones_;
  std::vector<std::int64_t> cone_counts_;
  std::vector<std::uint8_t> far_;
  std::vector<double> s_;
  std::vector<double> l_;
  std::vector<double> opponents_;
  std::vector<std::uint8_t> opponent_mask_;
  std::vector<int> opponent_index_;
};

}  // namespace simulator
