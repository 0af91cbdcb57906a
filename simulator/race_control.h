#pragma once

#include <limits>
#include <vector>

namespace simulator {

/// Where a car is in the race.
enum class CarStatus { kRunning, kFinished, kOut };

/// Why a car is out of the race.
enum class OutReason {
  kNone,       ///< Not out.
  kOffTrack,   ///< Left the track.
  kFrozen,     ///< Stopped by a contact (contacts `freeze`).
  kNonFinite,  ///< Its state stopped being finite.
  kTimeLimit   ///< Still running when the race ended on time.
};

/// "running", "off track", "frozen", "non-finite" or "time limit".
const char* outReasonName(OutReason reason);

/// When the race ends.
struct RaceSettings {
  int laps = 1;  ///< Laps to finish, >= 1.
  /// Race time after which every car still running is out (time limit), s.
  double time_limit = std::numeric_limits<double>::infinity();
  /// Time the others have after the leader finishes before they are out (time limit), s.
  double finish_grace = std::numeric_limits<double>::infinity();
};

/// One car passing another along the centre line.
struct Overtake {
  double time = 0.0;  ///< Race time of the update that saw it, s.
  int passer = 0;
  int passed = 0;
};

/// What race control knows of one car.
struct CarRecord {
  CarStatus status = CarStatus::kRunning;
  OutReason reason = OutReason::kNone;
  double out_time = std::numeric_limits<double>::quiet_NaN();  ///< s, when it went out.
  /// Progress along the centre line since the start line, m, counting laps: negative behind the
  /// line at the start; frozen when the car finishes or goes out.
  double distance = 0.0;
  int laps = 0;                   ///< Laps completed.
  std::vector<double> lap_times;  ///< s, one per completed lap; the first from the race start.
  double finish_time = std::numeric_limits<double>::quiet_NaN();  ///< s, race time at the finish.
  int overtakes = 0;                                              ///< Cars it passed.
  int overtaken = 0;                                              ///< Times another car passed it.
};

/// A line of the standings.
struct Standing {
  int position = 0;  ///< 1 for the leader.
  int car = 0;
  CarStatus status = CarStatus::kRunning;
  int laps = 0;
  double distance = 0.0;    ///< m, as in CarRecord.
  double gap_ahead = 0.0;   ///< Distance behind the car one position ahead, m; 0 for the leader.
  double gap_leader = 0.0;  ///< Distance behind the leader, m.
  /// Finish time behind the winner, s, for cars that finished; NaN for the others.
  double time_gap = std::numeric_limits<double>::quiet_NaN();
};

/// Race control of one race: laps, lap times, positions, overtakes and the end of the race, from
/// the cars' progress along the centre line after every step.
class RaceControl {
 public:
  /// Cars start at progress `start_s` (m, in [0, L)); one in the second half of the lap stands
  /// behind the start line (distance s - L). The race clock starts at 0.
  /// @throws std::invalid_argument for a length that is not finite and > 0, a start that is not
  /// finite, fewer than one lap or a limit that is NaN or < 0.
  RaceControl(double track_length, const std::vector<double>& start_s,
              const RaceSettings& settings = RaceSettings());

  /// Takes the cars' progress `s` (m, wrapped into [0, L)) at race time `time` (s) after a step.
  /// A running car moves by the change of s the shorter way round the lap (so a step must move a
  /// car by less than half a lap); it completes a lap when its distance reaches the next multiple
  /// of L (at a time interpolated within the step) and finishes with the last lap. A non-finite s
  /// puts the car out (non-finite). A running car that moves from behind to ahead of another
  /// running car counts an overtake, whichever lap either is on; the returned ones are sorted by
  /// (passer, passed). When the race ends (see `over`), cars still running are out (time limit).
  /// Nothing changes once the race is over.
  /// @throws std::invalid_argument when `s` has the wrong size or `time` is not finite or goes
  /// back.
  std::vector<Overtake> update(double time, const std::vector<double>& s);

  /// Puts a running car out of the race for `reason` at the current time; does nothing for a car
  /// that finished or is out already.
  /// @throws std::invalid_argument for a car index outside the race or `OutReason::kNone`.
  void retire(int car, OutReason reason);

  /// True when no car is running any more, the time limit has passed, or the finish grace has
  /// passed since the leader finished.
  bool over() const;

  int size() const { return static_cast<int>(cars_.size()); }
  double time() const { return time_; }
  double trackLength() const { return length_; }
  const RaceSettings& settings() const { return settings_; }
  const CarRecord& car(int index) const;

  /// The cars in race order: finished cars by finish time, then running cars by distance, then cars
  /// out by distance; ties by index.
  std::vector<int> order() const;
  /// The standings in race order.
  std::vector<Standing> standings() const;

 private:
  void endIfOver();

  double length_;
  RaceSettings settings_;
  double time_ = 0.0;
  double leader_finish_ = std::numeric_limits<double>::quiet_NaN();
  std::vector<CarRecord> cars_;
  std::vector<double> s_;           // last progress seen, m
  std::vector<double> lap_start_;   // race time the current lap began, s
  std::vector<signed char> ahead_;  // [i * n + j], i < j: +1 i ahead of j, -1 behind, 0 level
};

/// One line of the results table.
struct ScoreRow {
  int place = 0;  ///< 1 for the best.
  int car = 0;
  bool finished = false;
  OutReason reason = OutReason::kNone;  ///< Why it did not finish (kNone for a finisher).
  int laps = 0;
  double time = std::numeric_limits<double>::quiet_NaN();  ///< Finish time, s; NaN if not finished.
  int cones = 0;                                           ///< Cones knocked down.
  double penalty = 0.0;                                    ///< cones times the cone penalty, s.
  double total =
      std::numeric_limits<double>::quiet_NaN();  ///< time + penalty, s; NaN if not finished.
};

/// Scoring as student-racing events do it: each finisher's time plus `cone_penalty` s per cone it
/// knocked down, finishers by that total (ties by index), then the cars that did not finish with
/// their reason, by laps and distance.
/// @throws std::invalid_argument when `cones_down` has not one entry per car, an entry is < 0, or
/// the penalty is not finite and >= 0.
std::vector<ScoreRow> scoringTable(const RaceControl& race, const std::vector<int>& cones_down,
                                   double cone_penalty = 2.0);

}  // namespace simulator
