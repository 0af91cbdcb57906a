/*
 * Checks how RaceEnvCore turns plain arrays into scaled inputs, observations, rewards and end
 * flags, and how OffTrackRule judges a lateral offset. The array tests share one small core from
 * makeCore, whose 19 bounds fix the layout that the expected observations are written in. Values
 * are compared exactly, except where the lap subtraction rounds. Bad settings and NaN actions must
 * raise std::invalid_argument.
 */
#include "simulator/race_env_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/off_track.h"

namespace {

using simulator::OffTrackRule;
using simulator::RaceEnvCore;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// K = 2 path points from rows 0 and 2, C = 2 cones per side: 3 + 4 + 12 values, bounded by
// +-50 (the mask entries by 0 and 1); actions (D, Delta) scaled by 1 and 0.5; half width 3 m,
// margin 1 m, penalty 10.
RaceEnvCore makeCore() {
  std::vector<double> low(19, -50.0);
  std::vector<double> high(19, 50.0);
  // After the 3 + 4 leading values each side takes 6: two (x, y) pairs, then two mask entries. The
  // last index is 7 + 6 * 1 + 4 + 1 = 18, so the bounds have to hold 19 values.
  for (std::size_t side = 0; side < 2; ++side) {
    for (std::size_t k = 0; k < 2; ++k) {
      low[7 + 6 * side + 4 + k] = 0.0;
      high[7 + 6 * side + 4 + k] = 1.0;
    }
  }
  return RaceEnvCore({0, 2}, 2, low, high, {0, 1}, {1.0, 0.5}, OffTrackRule{3.0, 1.0}, 10.0);
}

// Both limits are strict and apply to the size of the offset: -3.0 is still inside, and -4.0 is
// outside but not left. NaN must count as outside and left, although a plain "greater than"
// comparison with NaN is false.
TEST(OffTrackRule, OutsideBeyondHalfWidthLeftBeyondHalfWidthPlusMargin) {
  const OffTrackRule rule{3.0, 1.0};
  struct Case {
    double l;
    bool outside;
    bool left;
  };
  for (const Case& c :
       {Case{0.0, false, false}, Case{-3.0, false, false}, Case{3.0000001, true, false},
        Case{-4.0, true, false}, Case{4.0000001, true, true}, Case{kNaN, true, true},
        Case{-kInf, true, true}}) {
    EXPECT_EQ(rule.outside(c.l), c.outside) << c.l;
    EXPECT_EQ(rule.left(c.l), c.left) << c.l;
  }
}

TEST(RaceEnvCore, RefusesBadSettingsNamingThem) {
  const std::vector<double> b(19, 0.0);
  const OffTrackRule rule{3.0, 1.0};
  struct Case {
    // Text that the message must contain, so that a refusal by a different check does not pass for
    // this one.
    std::string words;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"sample_rows", [&] { RaceEnvCore({}, 2, {}, {}, {0}, {1.0}, rule, 1.0); }},
      {"sample_rows",
       [&] {
         // The row indices must ascend.
         RaceEnvCore({2, 0}, 2, b, b, {0}, {1.0}, rule, 1.0);
       }},
      {"cones_per_side",
       [&] {
         RaceEnvCore({0, 2}, 0, b, b, {0}, {1.0}, rule, 1.0);
       }},
      {"low and high",
       [&] {
         // One cone per side needs 3 + 4 + 2 * 3 = 13 bounds, not 19.
         RaceEnvCore({0, 2}, 1, b, b, {0}, {1.0}, rule, 1.0);
       }},
      {"action_fields",
       [&] {
         // The same input field may not be driven by two actions.
         RaceEnvCore({0, 2}, 2, b, b, {0, 0}, {1.0, 1.0}, rule, 1.0);
       }},
      {"action_fields",
       [&] {
         // A car has six input fields, 0 to 5, so 6 is just past the end.
         RaceEnvCore({0, 2}, 2, b, b, {6}, {1.0}, rule, 1.0);
       }},
      {"action_scale",
       [&] {
         RaceEnvCore({0, 2}, 2, b, b, {0, 1}, {1.0}, rule, 1.0);
       }},
      {"half_width",
       [&] {
         RaceEnvCore({0, 2}, 2, b, b, {0}, {1.0}, {0.0, 1.0}, 1.0);
       }},
      {"off_track_margin",
       [&] {
         RaceEnvCore({0, 2}, 2, b, b, {0}, {1.0}, {3.0, kNaN}, 1.0);
       }},
      {"off_track_penalty",
       [&] {
         RaceEnvCore({0, 2}, 2, b, b, {0}, {1.0}, rule, -1.0);
       }},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << "accepted: " << c.words;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
}

TEST(RaceEnvCore, InputsAreClippedScaledAndNaNChangesNothing) {
  const RaceEnvCore core = makeCore();
  // Two cars with two actions each, clipped to [-1, 1] before scaling: 7.0 becomes 1.0, -0.4 * 0.5
  // gives -0.2, and minus infinity becomes -1.0. Only NaN is refused. The four fields that no
  // action drives are written as 0.
  const double actions[] = {7.0, -0.4, -kInf, 1.0};
  double out[12];
  core.inputs(actions, 2, out);
  const double want[] = {1.0, -0.2, 0.0, 0.0, 0.0, 0.0, -1.0, 0.5, 0.0, 0.0, 0.0, 0.0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], want[i]) << i;
  const double bad[] = {0.5, 0.5, 0.5, kNaN};
  double untouched[12] = {42.0};
  EXPECT_THROW(core.inputs(bad, 2, untouched), std::invalid_argument);
  EXPECT_EQ(untouched[0], 42.0);  // the NaN of the second car stops the first one too
}

TEST(RaceEnvCore, ObservationRanksConesRepeatsShortPathsAndClips) {
  const RaceEnvCore core = makeCore();
  // A path of two rows: row 2 stands in with the last one. Red cones at equal distances keep
  // their order; a NaN cone goes last; one blue cone, far beyond the bounds.
  const double path[] = {1.0, 2.0, 0.0, 0.0, 0.0, 3.0, kNaN, 0.0, 0.0, 0.0};
  // Three values per cone: x, y and colour, 0 for red and 1 for blue. Three red cones lie exactly
  // 5 m away, (-3, 4) among them; with room for two, the last of them in input order is dropped.
  const double cones[] = {kNaN, 0.0,  0.0, 0.0, 5.0,  0.0,  5.0, 0.0,
                          0.0,  -3.0, 4.0, 0.0, 90.0, -1.0, 1.0};
  const double state[] = {0.0, 0.0, 0.0, 12.0, kNaN, -70.0, 0.0, 0.0};
  RaceEnvCore::CarView car{path, 2, cones, 5, state};
  RaceEnvCore::CarView empty{path, 0, cones, 0, state};
  const RaceEnvCore::CarView cars[] = {car, empty};
  float out[38];
  core.observations(cars, 2, out);
  const float want[] = {12, 0,  -50, 1, 2, 3, 0,  // velocity, path (row 2 = row 1, NaN -> 0)
                        0,  5,  5,   0, 1, 1,     // red: (0, 5) then (5, 0), equal distances
                        50, -1, 0,   0, 1, 0};    // blue: one cone, x clipped
  for (int i = 0; i < 19; ++i) EXPECT_EQ(out[i], want[i]) << i;
  // Starts at 22 because entries 19 to 21 are the second car's velocities, which come from the
  // same state as the first car's and are not zero.
  for (int i = 22; i < 38; ++i) EXPECT_EQ(out[i], 0.0f) << i;  // nothing seen, no path
}

TEST(RaceEnvCore, OutcomesUnwrapTheLapPenaliseAndTerminate) {
  const RaceEnvCore core = makeCore();
  // Each column is one car on a 300 m lap. Car 0 crosses the lap end: 0.3 - 299.8 = -299.5, plus
  // 300 gives 0.5 m of progress; car 1 does the same backwards.
  const double s_prev[] = {299.8, 0.3, 5.0, 5.0, 5.0, 5.0};
  const double s[] = {0.3, 299.8, 6.0, 6.0, 6.0, kNaN};
  const double l[] = {0.0, 0.0, 3.5, 4.5, kNaN, 0.0};
  const std::uint8_t finite[] = {1, 1, 1, 1, 1, 0};
  double reward[6];
  std::uint8_t terminated[6];
  std::uint8_t outside[6];
  core.outcomes(s_prev, s, l, finite, 300.0, 6, reward, terminated, outside);
  EXPECT_NEAR(reward[0], 0.5, 1e-12);
  EXPECT_NEAR(reward[1], -0.5, 1e-12);
  // At 3.5 m the car is past the half width but within the margin, so it pays the penalty and runs
  // on; at 4.5 m or NaN it is also terminated.
  EXPECT_EQ(reward[2], 1.0 - 10.0);
  EXPECT_EQ(reward[3], 1.0 - 10.0);
  EXPECT_EQ(reward[4], 1.0 - 10.0);
  // A car flagged as not finite earns no progress, so its NaN position never reaches the reward.
  // It pays the penalty and terminates, but its offset of 0 keeps it from counting as outside.
  EXPECT_EQ(reward[5], -10.0);
  const std::uint8_t want_terminated[] = {0, 0, 0, 1, 1, 1};
  const std::uint8_t want_outside[] = {0, 0, 1, 1, 1, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(terminated[i], want_terminated[i]) << i;
    EXPECT_EQ(outside[i], want_outside[i]) << i;
  }
}

}  // namespace
