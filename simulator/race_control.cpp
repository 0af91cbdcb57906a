/*
 * Turns each car's wrapped progress along the centre line into a signed running distance, and
 * derives laps, finish times, overtakes and rankings from it. The constructor sets the starting
 * distances and the order of each pair of cars. Each update then moves the running cars, compares
 * pairs, and finally checks whether the race has ended. The race clock only moves in update, so a
 * retirement carries the time of the latest update. The scoring table ranks separately, by time
 * plus penalties, reading the race through its public accessors.
 */
#include "simulator/race_control.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

namespace simulator {

namespace {
// Default stream formatting keeps six significant digits, so 1e-09 stays readable where
// std::to_string would print 0.000000.
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
}  // namespace

const char* outReasonName(OutReason reason) {
  switch (reason) {
    case OutReason::kNone:
      return "running";
    case OutReason::kOffTrack:
      return "off track";
    case OutReason::kFrozen:
      return "frozen";
    case OutReason::kNonFinite:
      return "non-finite";
    case OutReason::kTimeLimit:
      return "time limit";
  }
  // Reached only for a value that is none of the enumerators.
  return "running";
}

RaceControl::RaceControl(double track_length, const std::vector<double>& start_s,
                         const RaceSettings& settings)
    : length_(track_length), settings_(settings) {
  // The conditions are written positively and negated so that NaN, which fails every comparison,
  // is refused too.
  if (!(std::isfinite(track_length) && track_length > 0.0)) {
    throw std::invalid_argument("race: track length must be finite and > 0, got " +
                                str(track_length));
  }
  if (settings.laps < 1) {
    throw std::invalid_argument("race: laps must be >= 1, got " + std::to_string(settings.laps));
  }
  if (!(settings.time_limit >= 0.0) || !(settings.finish_grace >= 0.0)) {
    throw std::invalid_argument("race: time_limit and finish_grace must be >= 0");
  }
  const std::size_t n = start_s.size();
  cars_.resize(n);
  s_.resize(n);
  // The first lap is timed from 0 even for a car behind the line: starting at distance -5 on a 100
  // m lap, it covers 105 m.
  lap_start_.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(start_s[i])) {
      throw std::invalid_argument("race: car " + std::to_string(i) + " starts at a non-finite s");
    }
    // Wraps any finite start into one lap. With a length of 100, a start of -5 becomes 95, which
    // lies in the second half, so the distance is -5; a start of 130 becomes 30 and stays 30.
    s_[i] = start_s[i] - length_ * std::floor(start_s[i] / length_);
    cars_[i].distance = s_[i] > 0.5 * length_ ? s_[i] - length_ : s_[i];
  }
  // Only entries with i < j are filled and read; the rest stay 0.
  ahead_.assign(n * n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = cars_[i].distance - cars_[j].distance;
      ahead_[i * n + j] = d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
    }
  }
}

const CarRecord& RaceControl::car(int index) const {
  if (index < 0 || index >= size()) {
    throw std::invalid_argument("race: no car " + std::to_string(index));
  }
  return cars_[index];
}

void RaceControl::retire(int car, OutReason reason) {
  if (car < 0 || car >= size()) throw std::invalid_argument("race: no car " + std::to_string(car));
  if (reason == OutReason::kNone) throw std::invalid_argument("race: a car out needs a reason");
  CarRecord& c = cars_[car];
  // The first outcome stands. endIfOver relies on this when it calls retire for every car,
  // finished ones included.
  if (c.status != CarStatus::kRunning) return;
  c.status = CarStatus::kOut;
  c.reason = reason;
  c.out_time = time_;
}

bool RaceControl::over() const {
  if (time_ >= settings_.time_limit) return true;
  // The leader's finish time is NaN until a car finishes, so the grace period cannot start
  // earlier.
  if (std::isfinite(leader_finish_) && time_ >= leader_finish_ + settings_.finish_grace) {
    return true;
  }
  // Also true for a race without cars.
  return std::none_of(cars_.begin(), cars_.end(),
                      [](const CarRecord& c) { return c.status == CarStatus::kRunning; });
}

void RaceControl::endIfOver() {
  if (!over()) return;
  for (int i = 0; i < size(); ++i) retire(i, OutReason::kTimeLimit);
}

std::vector<Overtake> RaceControl::update(double time, const std::vector<double>& s) {
  if (s.size() != cars_.size()) {
    throw std::invalid_argument("race: " + std::to_string(s.size()) + " progress values for " +
                                std::to_string(cars_.size()) + " cars");
  }
  if (!std::isfinite(time) || time < time_) {
    throw std::invalid_argument("race: time must be finite and not go back, got " + str(time) +
                                " after " + str(time_));
  }
  std::vector<Overtake> overtakes;
  // The arguments are checked before this, so bad input throws even after the race is over.
  // Returning here also leaves the clock stopped.
  if (over()) return overtakes;
  const double before = time_;
  // Set before the cars are processed, because retire stamps a car with this time.
  time_ = time;
  const std::size_t n = cars_.size();
  // Status before the step, so that a car finishing in this step still takes part in the pair
  // comparison below.
  std::vector<char> was_running(n);
  for (std::size_t i = 0; i < n; ++i) {
    CarRecord& c = cars_[i];
    was_running[i] = c.status == CarStatus::kRunning;
    if (!was_running[i]) continue;
    if (!std::isfinite(s[i])) {
      retire(static_cast<int>(i), OutReason::kNonFinite);
      continue;
    }
    const double from = c.distance;
    // The change of s the shorter way round, so crossing the start line is no jump.
    const double to = from + std::remainder(s[i] - s_[i], length_);
    s_[i] = s[i];
    c.distance = to;
    // A loop, since one step may cross several lines when laps are short. Laps never decrease, so
    // a car that rolls back over a line and crosses it again is not credited twice.
    while (c.laps < settings_.laps && to >= (c.laps + 1) * length_) {
      const double line = (c.laps + 1) * length_;
      // Linear interpolation within the step. Moving from 98 to 103 on a 100 m lap between 10.0 s
      // and 10.1 s gives 10.0 + 0.1 * 2/5 = 10.04 s. The divisor is positive, because a running
      // car always begins the step short of its next line.
      const double crossing = before + (time - before) * ((line - from) / (to - from));
      c.lap_times.push_back(crossing - lap_start_[i]);
      lap_start_[i] = crossing;
      ++c.laps;
      if (c.laps == settings_.laps) {
        c.status = CarStatus::kFinished;
        c.finish_time = crossing;
        // The negated test also holds while the leader's time is NaN, and otherwise keeps the
        // earliest crossing, whatever the index order of cars finishing in the same step.
        if (!(leader_finish_ <= crossing)) leader_finish_ = crossing;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (!was_running[i] || !was_running[j]) continue;
      if (cars_[i].status == CarStatus::kOut || cars_[j].status == CarStatus::kOut) continue;
      const double d = cars_[i].distance - cars_[j].distance;
      const signed char now = d > 0.0 ? 1 : (d < 0.0 ? -1 : 0);
      if (now == 0) continue;  // level: the last strict order stands
      signed char& last = ahead_[i * n + j];
      // A pair that started level has no earlier order, so its first separation is recorded
      // without counting a pass. Ahead, level, behind counts one; ahead, level, ahead counts none.
      if (last != 0 && last != now) {
        const int passer = now > 0 ? static_cast<int>(i) : static_cast<int>(j);
        const int passed = now > 0 ? static_cast<int>(j) : static_cast<int>(i);
        ++cars_[passer].overtakes;
        ++cars_[passed].overtaken;
        overtakes.push_back({time, passer, passed});
      }
      last = now;
    }
  }
  // The loops emit by pair, not by passer: car 1 passing car 0 comes out before car 0 passing car
  // 2.
  std::sort(overtakes.begin(), overtakes.end(), [](const Overtake& a, const Overtake& b) {
    return std::tie(a.passer, a.passed) < std::tie(b.passer, b.passed);
  });
  // Comes last so that passes made in the final step count before the remaining cars are put out.
  endIfOver();
  return overtakes;
}

std::vector<int> RaceControl::order() const {
  std::vector<int> order(cars_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  auto rank = [this](int i) {
    const CarRecord& c = cars_[i];
    const int group =
        c.status == CarStatus::kFinished ? 0 : (c.status == CarStatus::kRunning ? 1 : 2);
    // Earlier finish first; farther distance first.
    const double key = group == 0 ? c.finish_time : -c.distance;
    // The index makes the order strict, so ties give the same result every time.
    return std::make_tuple(group, key, i);
  };
  std::sort(order.begin(), order.end(), [&rank](int a, int b) { return rank(a) < rank(b); });
  return order;
}

std::vector<Standing> RaceControl::standings() const {
  const std::vector<int> ranked = order();
  std::vector<Standing> rows;
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    const CarRecord& c = cars_[ranked[k]];
    Standing row;
    row.position = static_cast<int>(k) + 1;
    row.car = ranked[k];
    row.status = c.status;
    row.laps = c.laps;
    row.distance = c.distance;
    row.gap_leader = cars_[ranked[0]].distance - c.distance;
    row.gap_ahead = k == 0 ? 0.0 : cars_[ranked[k - 1]].distance - c.distance;
    // Finishers sort first, so when this row is a finisher the leader is one too and has a finish
    // time.
    if (c.status == CarStatus::kFinished)
      row.time_gap = c.finish_time - cars_[ranked[0]].finish_time;
    rows.push_back(row);
  }
  return rows;
}

std::vector<ScoreRow> scoringTable(const RaceControl& race, const std::vector<int>& cones_down,
                                   double cone_penalty) {
  if (static_cast<int>(cones_down.size()) != race.size()) {
    throw std::invalid_argument("scoring: " + std::to_string(cones_down.size()) +
                                " cone counts for " + std::to_string(race.size()) + " cars");
  }
  if (!(std::isfinite(cone_penalty) && cone_penalty >= 0.0)) {
    throw std::invalid_argument("scoring: cone penalty must be finite and >= 0, got " +
                                str(cone_penalty));
  }
  std::vector<ScoreRow> rows;
  for (int i = 0; i < race.size(); ++i) {
    if (cones_down[i] < 0) {
      throw std::invalid_argument("scoring: car " + std::to_string(i) +
                                  " has a negative cone count");
    }
    const CarRecord& c = race.car(i);
    ScoreRow row;
    row.car = i;
    row.finished = c.status == CarStatus::kFinished;
    // A car still running also gets kNone here; the finished flag tells it from a finisher.
    row.reason = row.finished ? OutReason::kNone : c.reason;
    row.laps = c.laps;
    row.cones = cones_down[i];
    row.penalty = cone_penalty * cones_down[i];
    if (row.finished) {
      row.time = c.finish_time;
      row.total = row.time + row.penalty;
    }
    rows.push_back(row);
  }
  auto rank = [&race](const ScoreRow& r) {
    // False sorts before true, so finishers lead. Zeros replace the unused fields, above all the
    // NaN total, which would break the strict ordering std::sort needs. A 60 s finish with two
    // cones at 2 s each totals 64 and ranks behind a clean 63.
    return std::make_tuple(!r.finished, r.finished ? r.total : 0.0, -r.laps,
                           r.finished ? 0.0 : -race.car(r.car).distance, r.car);
  };
  std::sort(rows.begin(), rows.end(),
            [&rank](const ScoreRow& a, const ScoreRow& b) { return rank(a) < rank(b); });
  for (std::size_t k = 0; k < rows.size(); ++k) rows[k].place = static_cast<int>(k) + 1;
  return rows;
}

}  // namespace simulator
