#include "simulator/race_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kInf;
using velora_test::kNaN;

constexpr double kLength = 100.0;
constexpr double kDt = 0.04;

// Cars at constant speeds (m/s) along a 100 m lap from start progress s0; `speed_at(car, t)` may
// change a speed over time. Runs until the race is over or `until` s, collecting overtakes.
struct RaceRun {
  RaceControl race;
  std::vector<Overtake> overtakes;
};

template <typename Speed>
RaceRun drive(const std::vector<double>& s0, Speed speed_at, const RaceSettings& settings,
              double until) {
  RaceRun run{RaceControl(kLength, s0, settings), {}};
  std::vector<double> travelled(s0.size(), 0.0);
  for (int step = 1; step * kDt <= until + 1e-9 && !run.race.over(); ++step) {
    std::vector<double> s(s0.size());
    for (std::size_t i = 0; i < s0.size(); ++i) {
      travelled[i] += speed_at(static_cast<int>(i), step * kDt) * kDt;
      const double x = s0[i] + travelled[i];
      s[i] = x - kLength * std::floor(x / kLength);
    }
    for (const Overtake& o : run.race.update(step * kDt, s)) run.overtakes.push_back(o);
  }
  return run;
}

std::vector<std::pair<int, int>> passes(const RaceRun& run) {
  std::vector<std::pair<int, int>> out;
  for (const Overtake& o : run.overtakes) out.emplace_back(o.passer, o.passed);
  return out;
}

TEST(RaceControl, LapTimesAreTimedAtTheLineFromTheStart) {
  RaceSettings settings;
  settings.laps = 3;
  // 10 m behind the line at 10 m/s: the first lap (race start to the first crossing of 100 m
  // beyond the line) takes 11 s, the others 10 s.
  const RaceRun run = drive(
      {90.0}, [](int, double) { return 10.0; }, settings, 100.0);
  const CarRecord& car = run.race.car(0);
  EXPECT_EQ(car.status, CarStatus::kFinished);
  EXPECT_EQ(car.laps, 3);
  ASSERT_EQ(car.lap_times.size(), 3u);
  EXPECT_NEAR(car.lap_times[0], 11.0, 1e-9);
  EXPECT_NEAR(car.lap_times[1], 10.0, 1e-9);
  EXPECT_NEAR(car.lap_times[2], 10.0, 1e-9);
  EXPECT_NEAR(car.finish_time, 31.0, 1e-9);
  EXPECT_TRUE(run.race.over());
  EXPECT_NEAR(run.race.time(), 31.0, kDt);
}

struct PassCase {
  std::string name;
  std::vector<double> s0;
  std::vector<double> speed;        // m/s, before `change`
  double change;                    // s
  std::vector<double> speed_after;  // m/s, after it
  int laps;
  std::vector<std::pair<int, int>> expected;  // (passer, passed), in order
};

std::vector<PassCase> passCases() {
  return {
      // Car 1 starts just ahead, both cross the start line: no pass either way.
      {"level_across_the_line", {97.0, 99.0}, {10.0, 10.0}, kInf, {}, 2, {}},
      // Car 0 passes car 1 while car 1 has crossed the line and car 0 has not.
      {"pass_across_the_line", {97.0, 99.5}, {14.0, 10.0}, kInf, {}, 1, {{0, 1}}},
      {"pass_and_pass_back", {0.0, 5.0}, {15.0, 10.0}, 3.0, {8.0, 12.0}, 2, {{0, 1}, {1, 0}}},
      // Lapping a slow car is no overtake: the race order does not change.
      {"lapping", {10.0, 40.0}, {30.0, 5.0}, kInf, {}, 4, {{0, 1}}},
      {"three_cars", {95.0, 98.0, 1.0}, {14.0, 11.0, 9.0}, kInf, {}, 1, {{0, 1}, {0, 2}, {1, 2}}},
  };
}

class Overtakes : public ::testing::TestWithParam<PassCase> {};

TEST_P(Overtakes, CountsPassesAlongTheCentreLine) {
  const PassCase& k = GetParam();
  RaceSettings settings;
  settings.laps = k.laps;
  const RaceRun run = drive(
      k.s0, [&k](int car, double t) { return t < k.change ? k.speed[car] : k.speed_after[car]; },
      settings, 200.0);
  EXPECT_EQ(passes(run), k.expected);
  std::map<int, int> made, suffered;
  for (const auto& [a, b] : k.expected) {
    ++made[a];
    ++suffered[b];
  }
  for (int i = 0; i < run.race.size(); ++i) {
    EXPECT_EQ(run.race.car(i).overtakes, made[i]) << i;
    EXPECT_EQ(run.race.car(i).overtaken, suffered[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Overtakes, ::testing::ValuesIn(passCases()),
                         [](const auto& p) { return p.param.name; });

TEST(RaceControl, StandingsOutReasonsAndTheEnd) {
  RaceSettings settings;
  settings.laps = 2;
  RaceControl race(kLength, {99.0, 98.0, 97.0, 96.0}, settings);
  // Car 0 fastest; car 3 goes off the track; car 2 turns non-finite; car 1 finishes later.
  const double speeds[] = {20.0, 15.0, 10.0, 14.0};
  std::vector<double> d = {-1.0, -2.0, -3.0, -4.0};
  for (int step = 1; step <= 1000 && !race.over(); ++step) {
    const double t = step * kDt;
    std::vector<double> s(4);
    for (int i = 0; i < 4; ++i) {
      d[i] += speeds[i] * kDt;
      s[i] = d[i] - kLength * std::floor(d[i] / kLength);
    }
    if (step == 50) race.retire(3, OutReason::kOffTrack);
    if (step >= 100) s[2] = kNaN;
    race.update(t, s);
    if (step == 60) {
      const auto rows = race.standings();
      ASSERT_EQ(rows.size(), 4u);
      EXPECT_EQ(rows[0].car, 0);
      EXPECT_EQ(rows[1].car, 1);
      EXPECT_EQ(rows[2].car, 2);
      EXPECT_EQ(rows[3].car, 3);  // out, though ahead of car 2 on the road
      EXPECT_EQ(rows[3].status, CarStatus::kOut);
      EXPECT_NEAR(rows[1].gap_ahead, 5.0 * t + 1.0, 1e-9);
      EXPECT_NEAR(rows[2].gap_leader, 10.0 * t + 2.0, 1e-9);
    }
  }
  EXPECT_TRUE(race.over());
  EXPECT_EQ(race.car(0).status, CarStatus::kFinished);
  EXPECT_EQ(race.car(1).status, CarStatus::kFinished);
  EXPECT_EQ(race.car(2).reason, OutReason::kNonFinite);
  EXPECT_NEAR(race.car(2).out_time, 100 * kDt, 1e-12);
  EXPECT_EQ(race.car(3).reason, OutReason::kOffTrack);
  EXPECT_EQ(race.order(), (std::vector<int>{0, 1, 2, 3}));  // out cars by distance
  const auto rows = race.standings();
  EXPECT_NEAR(rows[1].time_gap, 201.0 / 15.0 * 1.0 + 1.0 / 15.0 - 201.0 / 20.0, 1e-9);
  EXPECT_TRUE(std::isnan(rows[2].time_gap));
}

TEST(RaceControl, TimeLimitAndFinishGracePutRunningCarsOut) {
  RaceSettings limit;
  limit.laps = 5;
  limit.time_limit = 12.0;
  const RaceRun a = drive(
      {0.0, 0.0}, [](int car, double) { return car == 0 ? 50.0 : 10.0; }, limit, 100.0);
  EXPECT_EQ(a.race.car(0).status, CarStatus::kFinished);  // 10 s
  EXPECT_EQ(a.race.car(1).reason, OutReason::kTimeLimit);
  EXPECT_NEAR(a.race.time(), 12.0, 1e-9);

  RaceSettings grace;
  grace.laps = 1;
  grace.finish_grace = 2.0;
  const RaceRun b = drive(
      {0.0, 0.0, 0.0}, [](int car, double) { return car == 2 ? 20.0 : 50.0 - 10.0 * car; }, grace,
      100.0);
  EXPECT_EQ(b.race.car(1).status, CarStatus::kFinished);   // 2.5 s, within 2 s of the winner
  EXPECT_EQ(b.race.car(2).reason, OutReason::kTimeLimit);  // would take 5 s
  EXPECT_NEAR(b.race.time(), 4.0, kDt);
  // Nothing changes after the end.
  RaceControl ended = b.race;
  EXPECT_TRUE(ended.update(50.0, {1.0, 2.0, 3.0}).empty());
  EXPECT_EQ(ended.car(2).distance, b.race.car(2).distance);
}

TEST(RaceControl, RejectsBadInput) {
  EXPECT_THROW(RaceControl(0.0, {0.0}), std::invalid_argument);
  EXPECT_THROW(RaceControl(kLength, {kNaN}), std::invalid_argument);
  RaceSettings no_laps;
  no_laps.laps = 0;
  EXPECT_THROW(RaceControl(kLength, {0.0}, no_laps), std::invalid_argument);
  RaceControl race(kLength, {0.0, 1.0});
  EXPECT_THROW(race.update(0.1, {1.0}), std::invalid_argument);
  race.update(0.2, {1.0, 2.0});
  EXPECT_THROW(race.update(0.1, {1.0, 2.0}), std::invalid_argument);
  EXPECT_THROW(race.update(kNaN, {1.0, 2.0}), std::invalid_argument);
  EXPECT_THROW(race.retire(2, OutReason::kOffTrack), std::invalid_argument);
  EXPECT_THROW(race.retire(0, OutReason::kNone), std::invalid_argument);
  EXPECT_THROW(race.car(-1), std::invalid_argument);
}

struct ScoreCase {
  std::string name;
  std::vector<double> speed;  // m/s on a 100 m lap, one lap from the line
  std::vector<int> out_at;    // step at which the car goes off the track, 0 = never
  std::vector<int> cones;
  std::vector<int> order;     // cars by place
  std::vector<double> total;  // s, NaN for did-not-finish
  std::vector<std::string> status;
};

std::vector<ScoreCase> scoreCases() {
  return {
      // 10 s + 3 cones = 16 s loses to 12.5 s clean.
      {"cones_reorder_finishers",
       {10.0, 8.0},
       {0, 0},
       {3, 0},
       {1, 0},
       {12.5, 16.0},
       {"finished", "finished"}},
      {"equal_totals_by_index",
       {10.0, 12.5},
       {0, 0},
       {0, 1},
       {0, 1},
       {10.0, 10.0},
       {"finished", "finished"}},
      // Off track after 2 s; the other cars run out of time at 30 s having covered different
      // distances.
      {"did_not_finish",
       {10.0, 2.0, 1.0, 3.0},
       {0, 50, 0, 0},
       {1, 0, 0, 0},
       {0, 3, 2, 1},
       {12.0, kNaN, kNaN, kNaN},
       {"finished", "time limit", "time limit", "off track"}},
  };
}

class Scoring : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Scoring, TimePlusTwoSecondsPerConeThenDidNotFinish) {
  const ScoreCase& k = GetParam();
  RaceSettings settings;
  settings.time_limit = 30.0;
  const std::size_t n = k.speed.size();
  RaceControl race(kLength, std::vector<double>(n, 0.0), settings);
  std::vector<double> d(n, 0.0);
  for (int step = 1; !race.over(); ++step) {
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      d[i] += k.speed[i] * kDt;
      s[i] = d[i] - kLength * std::floor(d[i] / kLength);
      if (k.out_at[i] == step) race.retire(static_cast<int>(i), OutReason::kOffTrack);
    }
    race.update(step * kDt, s);
  }
  const auto rows = scoringTable(race, k.cones);
  ASSERT_EQ(rows.size(), n);
  for (std::size_t p = 0; p < n; ++p) {
    const ScoreRow& row = rows[p];
    EXPECT_EQ(row.place, static_cast<int>(p) + 1);
    EXPECT_EQ(row.car, k.order[p]) << "place " << p + 1;
    const double total = k.total[p];
    if (std::isnan(total)) {
      EXPECT_FALSE(row.finished);
      EXPECT_TRUE(std::isnan(row.total) && std::isnan(row.time));
      EXPECT_EQ(outReasonName(row.reason), k.status[p]);
    } else {
      EXPECT_TRUE(row.finished);
      EXPECT_EQ(row.reason, OutReason::kNone);
      EXPECT_NEAR(row.total, total, 1e-9);
      EXPECT_EQ(row.penalty, 2.0 * row.cones);
      EXPECT_EQ(row.cones, k.cones[row.car]);
      EXPECT_EQ(std::string("finished"), k.status[p]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Scoring, ::testing::ValuesIn(scoreCases()),
                         [](const auto& p) { return p.param.name; });

TEST(Scoring, RejectsBadInput) {
  const RaceControl race(kLength, {0.0, 0.0});
  EXPECT_THROW(scoringTable(race, {0}), std::invalid_argument);
  EXPECT_THROW(scoringTable(race, {0, -1}), std::invalid_argument);
  EXPECT_THROW(scoringTable(race, {0, 0}, kNaN), std::invalid_argument);
}

}  // namespace
}  // namespace simulator
