/*
 * Checks how cars are placed at the start of a race, on a circular track whose geometry can be
 * worked out by hand. The fixed grid is compared with closed-form positions on the circle, the
 * random start is checked for repeatability, bounds and clearance, and hand-written poses go
 * straight to checkStart. Rejected input must throw std::invalid_argument, in several cases with
 * an exact message. The grid and random tests share one lazily built spline, so no test may depend
 * on changing it.
 */
#include "simulator/starting_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/contact.h"
#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kNaN;
using velora_test::kPi;
using velora_test::sameBits;

constexpr double kRadius = 60.0;

// A counter-clockwise circle of radius 60 m around the origin, starting at (60, 0): at progress s
// the centre line is at angle s / 60 and the left of the track is towards the centre.
const ArcLengthSpline& circleTrack() {
  // Built on the first call and reused by later ones, so the spline is fitted once per test
  // process.
  static const std::unique_ptr<ArcLengthSpline> spline = [] {
    std::vector<double> x, y;
    // The points are about 0.94 m apart, and i stops at 399, so the starting point (60, 0) is not
    // repeated at the end.
    for (int i = 0; i < 400; ++i) {
      x.push_back(kRadius * std::cos(2 * kPi * i / 400));
      y.push_back(kRadius * std::sin(2 * kPi * i / 400));
    }
    velora_test::CoutCapture quiet;  // the default parameters announce themselves
    auto s = std::make_unique<ArcLengthSpline>();
    s->gen2DSpline(velora_test::vec(x), velora_test::vec(y));
    return s;
  }();
  return *spline;
}

// The angle of a point around the circle, in [0, 2 pi).
double angleOf(const Pose& p) {
  // atan2 gives negative angles below the x axis, which is where cars just behind the line sit:
  // -0.1 becomes about 6.18.
  const double a = std::atan2(p.y, p.x);
  return a < 0 ? a + 2 * kPi : a;
}

class Grid : public ::testing::TestWithParam<int> {};

TEST_P(Grid, TwoStaggeredColumnsBehindTheStartLine) {
  const int n = GetParam();
  const GridSettings settings;
  const auto& track = circleTrack();
  const double length = track.getLength();
  const auto slots = gridStart(track, std::vector<Footprint>(n), settings);
  ASSERT_EQ(static_cast<int>(slots.size()), n);
  for (int k = 0; k < n; ++k) {
    // Cars fill rows in pairs, even k on the left and odd k on the right. For k = 3 this is
    // first_row + row_gap + stagger, with l = -column_offset.
    const double back =
        settings.first_row + (k / 2) * settings.row_gap + (k % 2) * settings.stagger;
    const double l = k % 2 == 0 ? settings.column_offset : -settings.column_offset;
    EXPECT_NEAR(slots[k].s, length - back, 1e-9) << k;
    EXPECT_EQ(slots[k].l, l);
    // Independently of the spline's API: where that is on the circle.
    const Pose& p = slots[k].pose;
    // Left is towards the centre, so a positive l shortens the distance from the origin.
    EXPECT_NEAR(std::hypot(p.x, p.y), kRadius - l, 2e-3) << k;
    // The last factor corrects for the fitted length differing slightly from the true
    // circumference.
    EXPECT_NEAR(angleOf(p), 2 * kPi - back / kRadius * (2 * kPi * kRadius / length), 1e-4) << k;
    // Heading is the counter-clockwise tangent; remainder makes angles a whole turn apart compare
    // equal.
    EXPECT_NEAR(std::remainder(p.phi - (angleOf(p) + kPi / 2), 2 * kPi), 0.0, 1e-4) << k;
  }
  std::vector<Pose> poses;
  for (const auto& s : slots) poses.push_back(s.pose);
  EXPECT_NO_THROW(checkStart(poses, std::vector<Footprint>(n)));
}

INSTANTIATE_TEST_SUITE_P(Cars, Grid, ::testing::Values(1, 2, 5, 8, 20));

TEST(Grid, TooTightForTheCarsIsRefused) {
  GridSettings tight;
  // Car 2 would also be too close behind car 0, so the expected message fixes which pair is
  // reported first.
  tight.row_gap = 2.0;  // cars are 2.9 m long
  tight.stagger = 0.0;
  tight.column_offset = 0.5;
  try {
    gridStart(circleTrack(), std::vector<Footprint>(4), tight);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "start: car 0 overlaps car 1");
  }
  GridSettings bad;
  // Comparisons with NaN are false, so a plain "too small" test would not catch it.
  bad.row_gap = kNaN;
  EXPECT_THROW(gridStart(circleTrack(), std::vector<Footprint>(2), bad), std::invalid_argument);
}

class RandomGrid : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomGrid, SeededNonOverlappingAndInTheFirstPartOfTheTrack) {
  RandomStartSettings settings;
  const std::vector<Footprint> cars(12);
  const auto a = randomStart(circleTrack(), cars, GetParam(), settings);
  const auto b = randomStart(circleTrack(), cars, GetParam(), settings);
  const auto other = randomStart(circleTrack(), cars, GetParam() + 1, settings);
  ASSERT_EQ(a.size(), cars.size());
  bool differs = false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_TRUE(sameBits(a[k].pose.x, b[k].pose.x) && sameBits(a[k].pose.y, b[k].pose.y) &&
                sameBits(a[k].pose.phi, b[k].pose.phi));
    // One car that differs is enough; single values may coincide between seeds.
    differs = differs || a[k].s != other[k].s;
    EXPECT_GE(a[k].s, 0.0);
    EXPECT_LT(a[k].s, settings.span);
    EXPECT_LE(std::abs(a[k].l), settings.lateral);
    for (std::size_t j = 0; j < k; ++j) {
      // At least the clearance apart: grown by just under half of it, they still do not touch.
      const Footprint grown{cars[0].length + 0.999 * settings.clearance,
                            cars[0].width + 0.999 * settings.clearance, 0.0};
      EXPECT_FALSE(
          boxContact(placeFootprint(grown, a[j].pose), placeFootprint(grown, a[k].pose)).touching)
          << j << " " << k;
    }
  }
  EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomGrid, ::testing::Values(0u, 1u, 7u, 123456789u));

TEST(RandomGrid, NoRoomIsAClearError) {
  RandomStartSettings settings;
  settings.span = 10.0;
  settings.attempts = 50;
  try {
    randomStart(circleTrack(), std::vector<Footprint>(20), 3, settings);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // rfind from position 0 can match only at the start, making this a prefix test; the car number
    // is left open.
    EXPECT_EQ(std::string(e.what()).rfind("start: no room for car ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" in the first 10 m of the track"), std::string::npos);
  }
}

TEST(ExplicitStart, ChecksEachPoseAndEveryPair) {
  const std::vector<Footprint> cars(3);
  // Car 2 is 4 m ahead of car 0, more than the 2.9 m car length.
  EXPECT_NO_THROW(checkStart({{0, 0, 0}, {0, 2, 0}, {4, 0, 0}}, cars));
  const struct {
    std::vector<Pose> poses;
    const char* message;
  } bad[] = {
      {{{0, 0, 0}, {0, 2, 0}, {2.5, 0.5, 0.3}}, "start: car 0 overlaps car 2"},
      {{{0, 0, 0}, {0, kNaN, 0}, {4, 0, 0}}, "start: car 1 has a non-finite pose"},
      {{{0, 0, 0}, {0, 2, 0}}, "start: 2 poses for 3 cars"},
  };
  for (const auto& k : bad) {
    try {
      checkStart(k.poses, cars);
      ADD_FAILURE() << k.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
  }
}

}  // namespace
}  // namespace simulator
