/*
 * Checks how a track file is read and what the cone sensor reports from it. Most tests start from
 * a small valid list of JSON members, change some of them, write the rendered text to a temporary
 * directory and construct a Track on it; the results are then compared with values worked out by
 * hand. Random draws are checked with a twin engine: one in the same starting state is advanced by
 * the expected amount and must then equal the engine that getCones used. Global operator new is
 * replaced for the whole program, so that one test can count the allocations of a single call.
 */
#include "simulator/track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/test_helpers.h"

// Every allocation of this test program is counted, so that a test can tell how many a call makes.
namespace {
// Counts up for the whole run and is not reset, so a test reads it before and after a call and
// uses the difference. It is atomic because any thread of the program may allocate.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// By the standard's defaults the array and nothrow forms of new end up here too, so they are
// counted as well. Direct calls to malloc and the over-aligned forms of new are not.
void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would look like a failure here, while operator new must give
  // a non-null pointer even for size 0. One byte is therefore requested instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the free() in these replacements for a mismatch with the new expressions it inlines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced along with the plain one, because a block from malloc must go back
// through free whichever form the compiler picks. The size is not needed for that.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using simulator::Cone;
using simulator::Cones;
using simulator::NoiseEngine;
using simulator::State;
using simulator::Track;

using velora_test::kNaN;
using velora_test::kPi;

using Members = std::vector<std::pair<std::string, std::string>>;

// Members of a small valid track file, in file order, as JSON text.
Members baseMembers() {
  // The tests rely on these counts: 4 centre points, 2 points on each of the other two lines, 3
  // red and 2 blue cones. Each X list is as long as its Y list, and the short-Y cases below depend
  // on that.
  return {
      {"X", "[0, 12, 10.5, 0]"}, {"Y", "[0, 0, 10, 10]"}, {"X_i", "[1, 9]"},
      {"Y_i", "[1, 1]"},         {"X_o", "[-1, 11]"},     {"Y_o", "[-1, -1]"},
      {"X_Red", "[5, -5, 3]"},   {"Y_Red", "[2, 0, -1]"}, {"X_Blue", "[0, 8]"},
      {"Y_Blue", "[5, 0]"},
  };
}

// Works on its own copy, so calls can be nested without changing the caller's list. A known key is
// replaced where it stands, which keeps the file order and avoids a duplicate key; an unknown key
// is added at the end.
Members with(Members members, const std::string& key, const std::string& value) {
  for (auto& member : members) {
    if (member.first == key) {
      member.second = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

// Elements can be moved out because the parameter is already a copy. A key that is not in the list
// leaves the result equal to the input.
Members without(Members members, const std::string& key) {
  Members kept;
  for (auto& member : members) {
    if (member.first != key) kept.push_back(std::move(member));
  }
  return kept;
}

// Values are pasted in as they are, without quoting or checking, which lets a case put a string,
// an object or a null where an array belongs. A string value must therefore bring its own quotes,
// as "\"1\"" does.
std::string render(const Members& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + members[i].first + "\": " + members[i].second;
  }
  return text + "}";
}

// The library writes doubles so that they parse back to the same value, so the cones of coneTrack
// reach the file without rounding. An empty vector gives "[]".
std::string numbers(const std::vector<double>& values) {
  nlohmann::json j = values;
  return j.dump();
}

// A track whose cone map holds exactly the given cones.
Track coneTrack(const velora_test::TempDir& dir, const std::vector<std::pair<double, double>>& red,
                const std::vector<std::pair<double, double>>& blue) {
  std::vector<double> xr, yr, xb, yb;
  for (const auto& [x, y] : red) xr.push_back(x), yr.push_back(y);
  for (const auto& [x, y] : blue) xb.push_back(x), yb.push_back(y);
  Members members = baseMembers();
  members = with(members, "X_Red", numbers(xr));
  members = with(members, "Y_Red", numbers(yr));
  members = with(members, "X_Blue", numbers(xb));
  members = with(members, "Y_Blue", numbers(yb));
  return Track(dir.write("track.json", render(members)));
}

// Sets only position and heading; the other fields keep what State's default construction gives
// them.
State pose(double X, double Y, double phi) {
  State state;
  state.X = X;
  state.Y = Y;
  state.phi = phi;
  return state;
}

// ---------------------------------------------------------------------------------------------
// Reading errors.

enum class Failure { kParse, kType, kInvalidArgument };

// One unreadable file and the error it must cause. The failure kind selects which catch block of
// the test is the right one, and the fragment need only occur somewhere in the message.
struct ReadErrorCase {
  std::string name;
  std::optional<std::string> content;  // no file at all when empty
  Failure failure;
  int id;  // the library's error id; unused for kInvalidArgument
  std::string fragment;
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const ReadErrorCase& c) { return out << c.name; }

class TrackReadError : public ::testing::TestWithParam<ReadErrorCase> {};

// Each catch block first checks that its own kind was expected, so the wrong kind of exception
// fails with its message shown. An exception of another type leaves the test body and is reported
// by GoogleTest as a failure.
TEST_P(TrackReadError, ThrowsWithTheExpectedMessage) {
  const ReadErrorCase& c = GetParam();
  velora_test::TempDir dir;
  // Without content nothing is written, so the path names a file that does not exist in the fresh
  // directory.
  const std::string path =
      c.content ? dir.write("track.json", *c.content) : dir.path("missing.json");
  try {
    Track track(path);
    FAIL() << "no exception";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(c.failure, Failure::kParse) << e.what();
    EXPECT_EQ(e.id, c.id);
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_EQ(c.failure, Failure::kType) << e.what();
    EXPECT_EQ(e.id, c.id);
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.failure, Failure::kInvalidArgument) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  }
}

std::vector<ReadErrorCase> readErrorCases() {
  // In the InvalidJson text the bracket after the trailing comma is the 13th character, hence
  // "column 13". A top-level null expects 302 and not 305 because the library's non-const
  // operator[] turns null into an object, and the member looked up in it is null. In
  // FirstBadMemberWins both X_i and X_Blue are bad; the message must be the one for the string
  // inside X_i, not the one for the number 5.
  std::vector<ReadErrorCase> cases = {
      {"MissingFile", std::nullopt, Failure::kParse, 101, "unexpected end of input"},
      {"EmptyFile", "", Failure::kParse, 101, "unexpected end of input"},
      {"InvalidJson", "{\"X\": [1, 2,]}", Failure::kParse, 101, "line 1, column 13"},
      {"TopLevelArray", "[1, 2]", Failure::kType, 305,
       "cannot use operator[] with a string argument with array"},
      {"TopLevelString", "\"track\"", Failure::kType, 305,
       "cannot use operator[] with a string argument with string"},
      {"TopLevelNumber", "3", Failure::kType, 305,
       "cannot use operator[] with a string argument with number"},
      {"TopLevelBoolean", "true", Failure::kType, 305,
       "cannot use operator[] with a string argument with boolean"},
      {"TopLevelNull", "null", Failure::kType, 302, "type must be array, but is null"},
      {"MemberNumber", render(with(baseMembers(), "X_Red", "5")), Failure::kType, 302,
       "type must be array, but is number"},
      {"MemberObject", render(with(baseMembers(), "Y", "{}")), Failure::kType, 302,
       "type must be array, but is object"},
      {"MemberString", render(with(baseMembers(), "X_o", "\"1\"")), Failure::kType, 302,
       "type must be array, but is string"},
      {"ElementString", render(with(baseMembers(), "X", "[0, \"1\", 2, 3]")), Failure::kType, 302,
       "type must be number, but is string"},
      {"ElementBoolean", render(with(baseMembers(), "Y_Blue", "[5, true]")), Failure::kType, 302,
       "type must be number, but is boolean"},
      {"ElementNull", render(with(baseMembers(), "X_i", "[null, 9]")), Failure::kType, 302,
       "type must be number, but is null"},
      {"ElementArray", render(with(baseMembers(), "Y_i", "[[1], 1]")), Failure::kType, 302,
       "type must be number, but is array"},
      // Members are read in table order, so the first bad one decides.
      {"FirstBadMemberWins", render(with(with(baseMembers(), "X_Blue", "5"), "X_i", "[\"a\"]")),
       Failure::kType, 302, "type must be number, but is string"},
      // The library's errors come before the length checks.
      {"MissingKeyBeforeShortY", render(without(with(baseMembers(), "Y", "[0]"), "Y_Blue")),
       Failure::kType, 302, "type must be array, but is null"},
  };
  // A missing member is expected to look like one that is null, so the message speaks of the type
  // and does not name the key.
  for (const char* key :
       {"X", "Y", "X_i", "Y_i", "X_o", "Y_o", "X_Red", "Y_Red", "X_Blue", "Y_Blue"}) {
    cases.push_back({std::string("Missing_") + key, render(without(baseMembers(), key)),
                     Failure::kType, 302, "type must be array, but is null"});
  }
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"X", "Y"}, {"X_i", "Y_i"}, {"X_o", "Y_o"}, {"X_Red", "Y_Red"}, {"X_Blue", "Y_Blue"}};
  for (const auto& [x_key, y_key] : pairs) {
    // Drop the last Y value of the pair.
    Members members = baseMembers();
    std::string y_text;
    std::size_t x_count = 0;
    // The X count is taken from the base text itself, so the expected message follows if
    // baseMembers changes.
    for (const auto& [key, value] : members) {
      if (key == y_key) y_text = value;
      if (key == x_key) x_count = nlohmann::json::parse(value).size();
    }
    nlohmann::json y = nlohmann::json::parse(y_text);
    y.erase(y.size() - 1);
    // For the red pair, Y_Red shrinks from 3 values to 2 and the message must read: "Y_Red" has 2
    // values, fewer than the 3 of "X_Red". Using x_count - 1 for the shortened length is right
    // only while both lists of a pair start equally long.
    cases.push_back(
        {"ShortY_" + y_key, render(with(members, y_key, y.dump())), Failure::kInvalidArgument, 0,
         "\"" + y_key + "\" has " + std::to_string(x_count - 1) + " values, fewer than the " +
             std::to_string(x_count) + " of \"" + x_key + "\""});
  }
  return cases;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, TrackReadError, ::testing::ValuesIn(readErrorCases()),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Accepted files, track lines and cone map.

TEST(TrackRead, IntegersAreDoublesAndTrackDataIsACopy) {
  velora_test::TempDir dir;
  const Track track(dir.write("track.json", render(baseMembers())));
  simulator::TrackData data = track.getTrack();
  EXPECT_EQ(data.X, (Eigen::Vector4d(0.0, 12.0, 10.5, 0.0)));
  EXPECT_EQ(data.Y, (Eigen::Vector4d(0.0, 0.0, 10.0, 10.0)));
  EXPECT_EQ(data.X_i, (Eigen::Vector2d(1.0, 9.0)));
  EXPECT_EQ(data.Y_i, (Eigen::Vector2d(1.0, 1.0)));
  EXPECT_EQ(data.X_o, (Eigen::Vector2d(-1.0, 11.0)));
  EXPECT_EQ(data.Y_o, (Eigen::Vector2d(-1.0, -1.0)));

  // Both an element write and a resize are tried on the returned data. If it shared storage with
  // the track, the second call would show 99 or an empty Y_o.
  data.X(1) = 99.0;
  data.Y_o.resize(0);
  const simulator::TrackData again = track.getTrack();
  EXPECT_EQ(again.X(1), 12.0);
  EXPECT_EQ(again.Y_o.size(), 2);
}

TEST(TrackRead, IgnoresExtraMembersAndTrailingText) {
  velora_test::TempDir dir;
  // The object is complete before the stray brace, so the reader must stop at the end of the first
  // JSON value and not insist on the end of the file.
  const std::string text =
      render(with(with(baseMembers(), "comment", "\"oval\""), "scale", "[1, 2]")) +
      "\n} trailing [ not json";
  const Track track(dir.write("track.json", text));
  EXPECT_EQ(track.getTrack().X.size(), 4);
  EXPECT_EQ(track.getAllCones().red_cones.size(), 3u);
}

TEST(TrackRead, LongerYAndEmptyPairsAreAccepted) {
  velora_test::TempDir dir;
  // The X list sets the number of points: with 3 X values and 4 Y values there are three cones,
  // the third has y = -1 and the 77 is dropped.
  Members members = with(baseMembers(), "Y_Red", "[2, 0, -1, 77]");
  members = with(members, "Y", "[0, 0, 10, 10, 10]");
  members = with(with(members, "X_Blue", "[]"), "Y_Blue", "[]");
  const Track track(dir.write("track.json", render(members)));
  const Cones cones = track.getAllCones();
  ASSERT_EQ(cones.red_cones.size(), 3u);
  EXPECT_EQ(cones.red_cones[2].y, -1.0);
  EXPECT_TRUE(cones.blue_cones.empty());

  NoiseEngine engine(5);
  // The copy must be taken before getCones runs. Advancing it by 2 outputs for each of the 3 red
  // cones, 6 in all, must bring it level with the used engine, which shows that an empty blue map
  // draws nothing.
  NoiseEngine replica = engine;
  const Cones seen = track.getCones(State(), 100.0, 0.0, engine);
  EXPECT_TRUE(seen.blue_cones.empty());
  replica.discard(2 * 3);  // the red cones only
  EXPECT_EQ(engine, replica);
}

TEST(TrackConeMap, ListsEveryConeInFileOrder) {
  velora_test::TempDir dir;
  const Track track(dir.write("track.json", render(baseMembers())));
  const Cones cones = track.getAllCones();
  EXPECT_EQ(cones.seq, 0u);
  const std::vector<std::pair<double, double>> red = {{5, 2}, {-5, 0}, {3, -1}};
  const std::vector<std::pair<double, double>> blue = {{0, 5}, {8, 0}};
  // The sizes are asserted, not just expected, because the loops below index both lists.
  ASSERT_EQ(cones.red_cones.size(), red.size());
  ASSERT_EQ(cones.blue_cones.size(), blue.size());
  for (std::size_t k = 0; k < red.size(); ++k) {
    EXPECT_EQ(cones.red_cones[k].x, red[k].first);
    EXPECT_EQ(cones.red_cones[k].y, red[k].second);
    EXPECT_EQ(cones.red_cones[k].color, "red");
  }
  for (std::size_t k = 0; k < blue.size(); ++k) {
    EXPECT_EQ(cones.blue_cones[k].x, blue[k].first);
    EXPECT_EQ(cones.blue_cones[k].y, blue[k].second);
    EXPECT_EQ(cones.blue_cones[k].color, "blue");
  }
}

// ---------------------------------------------------------------------------------------------
// Cone sensor: one cone at a time.

struct SightCase {
  std::string name;
  State state;
  double cone_x, cone_y;
  // The limit is strict: a cone at exactly this distance is expected to be unseen.
  double range;
  bool seen;
  double lx, ly;  // expected body-frame position when seen
};

std::ostream& operator<<(std::ostream& out, const SightCase& c) { return out << c.name; }

class TrackSight : public ::testing::TestWithParam<SightCase> {};

// The expected position is the offset from the car, turned back by its heading. For
// OffsetPoseBackwards the offset is (1 - 4, -3 + 1) = (-3, -2), and half a turn makes it (3, 2): 3
// ahead and 2 to the left.
TEST_P(TrackSight, TransformsAndFiltersASingleCone) {
  const SightCase& c = GetParam();
  velora_test::TempDir dir;
  // The same cone in both maps: both passes must agree.
  const Track track = coneTrack(dir, {{c.cone_x, c.cone_y}}, {{c.cone_x, c.cone_y}});
  NoiseEngine engine(11);
  const Cones cones = track.getCones(c.state, c.range, 0.0, engine);
  for (const auto* list : {&cones.red_cones, &cones.blue_cones}) {
    ASSERT_EQ(list->size(), c.seen ? 1u : 0u);
    if (c.seen) {
      // The tolerance grows with the expected distance ahead, since rounding errors do: 5e-12 for
      // a cone 5 ahead, 1e288 for the one at 1e300. The lower bound of 1 keeps it from shrinking
      // to zero when lx is 0.
      const double tol = 1e-12 * std::max(1.0, std::abs(c.lx));
      EXPECT_NEAR(list->front().x, c.lx, tol);
      EXPECT_NEAR(list->front().y, c.ly, tol);
    }
  }
}

// A cone is seen only when it is strictly ahead and its straight-line distance is below the range.
// (6, 8) lies at exactly 10 and is out; (1, 10) is only 1 ahead but about 10.05 away, so testing
// the forward part alone would wrongly let it in. Abeam and AtTheVehicle have a forward part of
// zero and are out as well. NaN makes comparisons false, so those cases expect nothing seen. For
// the huge case 1e200 squared overflows, yet the distance of about 1.41e200 is below 2e200.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackSight,
    ::testing::Values(
        SightCase{"PhiZero", pose(0, 0, 0), 5, 2, 10, true, 5, 2},
        SightCase{"PhiHalfPi", pose(0, 0, kPi / 2), 0, 5, 10, true, 5, 0},
        SightCase{"PhiMinusHalfPiRightHand", pose(0, 0, -kPi / 2), 1, -5, 10, true, 5, 1},
        SightCase{"OffsetPoseQuarterTurn", pose(1, 2, kPi / 4), 2, 3, 10, true, std::sqrt(2.0), 0},
        SightCase{"OffsetPoseBackwards", pose(4, -1, kPi), 1, -3, 10, true, 3, 2},
        SightCase{"JustInsideRange", pose(0, 0, 0), 9.999999, 0, 10, true, 9.999999, 0},
        SightCase{"ExactlyAtRange", pose(0, 0, 0), 6, 8, 10, false, 0, 0},
        SightCase{"ExactlyAtRangeAhead", pose(0, 0, 0), 10, 0, 10, false, 0, 0},
        SightCase{"AheadButOutOfRangeSideways", pose(0, 0, 0), 1, 10, 10, false, 0, 0},
        SightCase{"InfiniteRange", pose(0, 0, 0), 1e300, -1e300,
                  std::numeric_limits<double>::infinity(), true, 1e300, -1e300},
        SightCase{"Abeam", pose(0, 0, 0), 0, 5, 10, false, 0, 0},
        SightCase{"Behind", pose(0, 0, 0), -5, 0, 10, false, 0, 0},
        SightCase{"AtTheVehicle", pose(3, 3, 1), 3, 3, 10, false, 0, 0},
        SightCase{"RangeZero", pose(0, 0, 0), 5, 0, 0, false, 0, 0},
        SightCase{"RangeNegative", pose(0, 0, 0), 5, 0, -1, false, 0, 0},
        SightCase{"RangeNaN", pose(0, 0, 0), 5, 0, kNaN, false, 0, 0},
        SightCase{"StateNaN", pose(kNaN, 0, 0), 5, 0, 10, false, 0, 0},
        SightCase{"PhiNaN", pose(0, 0, kNaN), 5, 0, 10, false, 0, 0},
        // The squares overflow; the distance itself does not.
        SightCase{"HugeDistanceBelowRange", pose(0, 0, 0), 1e200, 1e200, 2e200, true, 1e200,
                  1e200}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Cone sensor: colours, draws and lists.

// Seen and unseen cones interleaved in both maps.
const std::vector<std::pair<double, double>> kRed = {{5, 1}, {-4, 0}, {7, -2}, {50, 0}, {2, 2}};
const std::vector<std::pair<double, double>> kBlue = {{0, 3}, {6, -1}, {3, 0}, {-1, -1}};
// Matches kRed index by index for a range of 10 seen from the origin with heading 0: (-4, 0) is
// behind and (50, 0) is too far. Change both lists together.
const std::vector<bool> kRedSeen = {true, false, true, false, true};
// The same for kBlue: (0, 3) is abeam, which does not count as ahead, and (-1, -1) is behind.
const std::vector<bool> kBlueSeen = {false, true, true, false};

TEST(TrackColors, EachMapConeTakesOneDrawInMapOrder) {
  velora_test::TempDir dir;
  const Track track = coneTrack(dir, kRed, kBlue);
  // Uses the same seed as the engines in the loop, so its first draw is the one the first red cone
  // gets there.
  NoiseEngine first_draw(2024);
  // A probability equal to the draw itself is not above it: the first cone keeps its colour.
  const double tie = simulator::getUniformNoise(first_draw);
  for (double p : {0.3, 0.5, 0.8, tie}) {
    NoiseEngine engine(2024);
    NoiseEngine replica = engine;
    const Cones cones = track.getCones(State(), 10.0, p, engine);

    std::vector<std::string> red_expected, blue_expected;
    // The replica repeats the expected order: the whole red map first, then the blue map, with one
    // draw per cone even if it is unseen. Drawing only for seen cones would shift every later
    // colour.
    for (bool seen : kRedSeen) {
      const double u = simulator::getUniformNoise(replica);
      if (seen) red_expected.push_back(p > u ? "blue" : "red");
    }
    for (bool seen : kBlueSeen) {
      const double u = simulator::getUniformNoise(replica);
      if (seen) blue_expected.push_back(p > u ? "red" : "blue");
    }
    std::vector<std::string> red_got, blue_got;
    for (const Cone& cone : cones.red_cones) red_got.push_back(cone.color);
    for (const Cone& cone : cones.blue_cones) blue_got.push_back(cone.color);
    EXPECT_EQ(red_got, red_expected) << "p " << p;
    EXPECT_EQ(blue_got, blue_expected) << "p " << p;
    // Equal engines show that the call took exactly these draws and no more.
    EXPECT_EQ(engine, replica) << "p " << p;
  }
}

TEST(TrackColors, SeenConesKeepMapOrderAndUnseenStillDraw) {
  velora_test::TempDir dir;
  const Track track = coneTrack(dir, kRed, kBlue);
  NoiseEngine engine(77);
  const Cones cones = track.getCones(State(), 10.0, 0.0, engine);
  ASSERT_EQ(cones.red_cones.size(), 3u);
  EXPECT_EQ(cones.red_cones[0].x, 5.0);
  EXPECT_EQ(cones.red_cones[1].x, 7.0);
  EXPECT_EQ(cones.red_cones[2].x, 2.0);
  ASSERT_EQ(cones.blue_cones.size(), 2u);
  EXPECT_EQ(cones.blue_cones[0].x, 6.0);
  EXPECT_EQ(cones.blue_cones[1].x, 3.0);

  // Nothing in range: still one uniform (two engine outputs) per map cone.
  NoiseEngine blind(77);
  NoiseEngine replica(77);
  const Cones none = track.getCones(State(), 0.0, 0.5, blind);
  EXPECT_TRUE(none.red_cones.empty());
  EXPECT_TRUE(none.blue_cones.empty());
  // Five red and four blue cones at two outputs each make 18. Because the draws do not depend on
  // what is seen, a car's random stream stays in step wherever it looks.
  replica.discard(2 * (kRed.size() + kBlue.size()));
  EXPECT_EQ(blind, replica);
}

struct ProbabilityCase {
  std::string name;
  double p;
  std::string red_map_color;   // colour reported for every red-map cone
  std::string blue_map_color;  // colour reported for every blue-map cone
};

std::ostream& operator<<(std::ostream& out, const ProbabilityCase& c) { return out << c.name; }

class TrackColorProbability : public ::testing::TestWithParam<ProbabilityCase> {};

// The outcome must not depend on the seed: a draw in [0, 1) is never below 0 and always below 1. A
// red-map cone reported as "blue" still belongs in red_cones, so the sizes stay 3 and 2 even when
// each colour is swapped.
TEST_P(TrackColorProbability, DecidesEveryConeAndKeepsListMembership) {
  const ProbabilityCase& c = GetParam();
  velora_test::TempDir dir;
  const Track track = coneTrack(dir, kRed, kBlue);
  for (std::uint_fast32_t seed : {1u, 99u, 123456u}) {
    NoiseEngine engine(seed);
    const Cones cones = track.getCones(State(), 10.0, c.p, engine);
    ASSERT_EQ(cones.red_cones.size(), 3u);
    ASSERT_EQ(cones.blue_cones.size(), 2u);
    for (const Cone& cone : cones.red_cones) EXPECT_EQ(cone.color, c.red_map_color);
    for (const Cone& cone : cones.blue_cones) EXPECT_EQ(cone.color, c.blue_map_color);
  }
}

// NaN behaves like zero because the comparison with a draw is false, so the colours are kept.
INSTANTIATE_TEST_SUITE_P(Cases, TrackColorProbability,
                         ::testing::Values(ProbabilityCase{"Zero", 0.0, "red", "blue"},
                                           ProbabilityCase{"Negative", -0.5, "red", "blue"},
                                           ProbabilityCase{"NaN", kNaN, "red", "blue"},
                                           ProbabilityCase{"One", 1.0, "blue", "red"},
                                           ProbabilityCase{"AboveOne", 2.0, "blue", "red"}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(TrackObservation, CopiesSeqAndEngineFreeFormSeesTheSame) {
  velora_test::TempDir dir;
  const Track track = coneTrack(dir, kRed, kBlue);
  State state = pose(0.5, 0.25, 0.1);
  // The value does not fit in 32 bits, so a narrowing copy of seq would show.
  state.seq = 12345678901234ull;
  NoiseEngine engine(3);
  const Cones cones = track.getCones(state, 10.0, 0.0, engine);
  EXPECT_EQ(cones.seq, state.seq);

  // Positions are compared exactly, since the draws decide colours only and both calls do the same
  // arithmetic.
  const Cones free_form = track.getCones(state, 10.0, 0.0);
  EXPECT_EQ(free_form.seq, state.seq);
  ASSERT_EQ(free_form.red_cones.size(), cones.red_cones.size());
  ASSERT_EQ(free_form.blue_cones.size(), cones.blue_cones.size());
  for (std::size_t k = 0; k < cones.red_cones.size(); ++k) {
    EXPECT_EQ(free_form.red_cones[k].x, cones.red_cones[k].x);
    EXPECT_EQ(free_form.red_cones[k].y, cones.red_cones[k].y);
  }
}

// Two allocations are expected whatever the range, even at 0 where both lists come out empty. The
// storage must therefore be taken once per list up front; growing a list cone by cone would
// allocate more often as more cones are seen.
TEST(TrackObservation, AllocatesOnlyTheTwoResultLists) {
  std::vector<std::pair<double, double>> red, blue;
  for (int k = 0; k < 150; ++k) {
    const double a = 2.0 * kPi * k / 150.0;
    red.emplace_back(24.0 * std::cos(a), 24.0 * std::sin(a));
    blue.emplace_back(20.0 * std::cos(a), 20.0 * std::sin(a));
  }
  velora_test::TempDir dir;
  const Track track = coneTrack(dir, red, blue);
  NoiseEngine engine(8);
  for (double range : {0.0, 15.0, 100.0}) {
    // Nothing else that allocates may stand between this reading and the comparison, or it would
    // be counted too.
    const std::size_t before = g_allocations;
    const Cones cones = track.getCones(pose(-22.0, 0.0, 0.3), range, 0.5, engine);
    EXPECT_EQ(g_allocations - before, 2u) << "range " << range;
    // From x = -22 no cone is farther than 46, so at this range only the heading hides cones. The
    // check makes sure that the count was also taken with filled lists.
    if (range == 100.0) {
      EXPECT_FALSE(cones.red_cones.empty() || cones.blue_cones.empty());
    }
  }
}

}  // namespace
