/*
 * Checks contact detection against slower calculations done independently in the test. Rectangle
 * contacts are compared with polygon clipping, swept contacts with a fine time scan, and candidate
 * pairs and cone hits with loops over every combination. The small helpers build rectangles and
 * measure their overlap; case tables and seeds then feed the parameterised tests. Several tests
 * also swap the two cars and expect a mirrored answer, so a change that favours the first argument
 * shows up here. Results are compared as ordered lists, which makes ascending index order part of
 * what is tested.
 */
#include "simulator/contact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "simulator/broad_phase.h"
#include "simulator/cone_field.h"
#include "simulator/footprint.h"
#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kNaN;
using velora_test::kPi;
using velora_test::sameBits;
using Polygon = std::vector<Eigen::Vector2d>;

// Positive when b lies counter-clockwise of a. Clipping, area and the point-in-rectangle checks
// all depend on this sign.
double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return a.x() * b.y() - a.y() * b.x();
}

// Reference overlap: Sutherland-Hodgman clipping of `subject` by the convex counter-clockwise
// `clip`, independent of the separating-axis code under test.
Polygon clipPolygon(Polygon subject, const Polygon& clip) {
  // Each pass cuts what is left by the line through one clip edge. Disjoint shapes run out of
  // vertices, and the loop stops there because nothing remains to cut.
  for (std::size_t e = 0; e < clip.size() && !subject.empty(); ++e) {
    const Eigen::Vector2d p = clip[e];
    const Eigen::Vector2d q = clip[(e + 1) % clip.size()];
    // The left side of a counter-clockwise edge is the inner side. Points exactly on the line are
    // kept, so rectangles that share only an edge leave a flat polygon with no real area.
    auto inside = [&](const Eigen::Vector2d& v) { return cross(q - p, v - p) >= 0.0; };
    Polygon out;
    for (std::size_t k = 0; k < subject.size(); ++k) {
      const Eigen::Vector2d cur = subject[k];
      // The size is added before subtracting 1 so that the unsigned index cannot wrap below zero
      // at k = 0.
      const Eigen::Vector2d prev = subject[(k + subject.size() - 1) % subject.size()];
      // Called only when prev and cur are on different sides, so a - b is not zero. With a = -1
      // and b = 3 the factor is -1 / -4 = 0.25, a quarter of the way from prev to cur.
      auto crossing = [&]() {
        const double a = cross(q - p, prev - p);
        const double b = cross(q - p, cur - p);
        return Eigen::Vector2d(prev + (a / (a - b)) * (cur - prev));
      };
      if (inside(cur)) {
        // On entering, the crossing goes in before the vertex itself; this keeps the output in
        // counter-clockwise order for the next pass.
        if (!inside(prev)) out.push_back(crossing());
        out.push_back(cur);
      } else if (inside(prev)) {
        out.push_back(crossing());
      }
    }
    subject = out;
  }
  return subject;
}

// Shoelace sum: positive for counter-clockwise vertices, and exactly 0.0 for an empty polygon,
// which the no-contact cases rely on.
double area(const Polygon& poly) {
  double sum = 0.0;
  for (std::size_t k = 0; k < poly.size(); ++k) sum += cross(poly[k], poly[(k + 1) % poly.size()]);
  return 0.5 * sum;
}

Polygon polygonOf(const Box& box) {
  const auto c = box.corners();
  return Polygon(c.begin(), c.end());
}

double overlapArea(const Box& a, const Box& b) {
  return area(clipPolygon(polygonOf(a), polygonOf(b)));
}

Box moved(Box b, const Eigen::Vector2d& by) {
  b.center += by;
  return b;
}

// The table entries treat (x, y) as the centre of the rectangle, with length along the heading
// phi.
Box box(double x, double y, double phi, double length, double width) {
  return placeFootprint(Footprint{length, width, 0.0}, Pose{x, y, phi});
}

struct GeometryCase {
  // Also becomes the test name, so it must be unique and use only letters, digits and underscores.
  std::string name;
  Box a;
  Box b;
  bool touching;
};

// Expected outcomes follow from simple geometry. In corner_to_edge the turned unit square reaches
// sqrt(0.5) below its centre, so its lowest corner is at y = 0.4, 0.1 under the other box's top
// edge at 0.5; in corner_near_miss it stops at 0.51. In parallel_offset the shift is 1.5 along and
// 0.3 across the shared heading, leaving an overlap of 1.4 by 1.1.
std::vector<GeometryCase> geometryCases() {
  return {
      {"far_apart", box(0, 0, 0.3, 2.9, 1.4), box(10, 4, -1.0, 2.9, 1.4), false},
      {"touching_edges", box(0, 0, 0, 2, 1), box(2, 0.25, 0, 2, 1), true},
      {"corner_to_edge", box(0, 0, 0, 2, 1), box(0.3, 0.5 + std::sqrt(0.5) - 0.1, kPi / 4, 1, 1),
       true},
      {"corner_near_miss", box(0, 0, 0, 2, 1), box(0.3, 0.5 + std::sqrt(0.5) + 0.01, kPi / 4, 1, 1),
       false},
      {"parallel_offset", box(0, 0, 0.7, 2.9, 1.4),
       box(1.5 * std::cos(0.7) - 0.3 * std::sin(0.7), 1.5 * std::sin(0.7) + 0.3 * std::cos(0.7),
           0.7, 2.9, 1.4),
       true},
      {"crossing_no_corner_inside", box(0, 0, 0, 4, 0.6), box(0.2, 0.1, kPi / 2, 4, 0.6), true},
      {"rotated_overlap", box(0, 0, 0.2, 2.9, 1.4), box(1.2, 1.3, 1.9, 2.9, 1.4), true},
      {"rotated_apart", box(0, 0, 0.2, 2.9, 1.4), box(2.6, 2.2, 1.9, 2.9, 1.4), false},
      {"fully_inside", box(0, 0, 0.4, 2.9, 1.4), box(0.2, 0.1, 1.1, 0.5, 0.3), true},
      {"same_centre_turned", box(1, 2, 0, 2.9, 1.4), box(1, 2, 0.3, 2.9, 1.4), true},
  };
}

class Geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, AgreesWithPolygonClipping) {
  const GeometryCase& k = GetParam();
  // The normal is expected to point from the first box towards the second, since the checks below
  // part them by moving b along it.
  const Contact c = boxContact(k.a, k.b);
  const double ref = overlapArea(k.a, k.b);
  // The table itself agrees with the reference (the edge case touches with no area).
  ASSERT_EQ(k.touching, ref > 0.0 || k.name == "touching_edges") << "reference area " << ref;
  ASSERT_EQ(c.touching, k.touching);
  if (!k.touching) {
    EXPECT_EQ(ref, 0.0);
    return;
  }
  EXPECT_NEAR(c.normal.norm(), 1.0, 1e-12);
  // With no overlap area, the separation checks further down would have nothing to measure, so
  // only a zero depth is required.
  if (ref <= 1e-12) {  // only touching
    EXPECT_NEAR(c.depth, 0.0, 1e-12);
    return;
  }
  EXPECT_GT(c.depth, 0.0);
  // Moving b by the depth along the normal parts them; by less it does not.
  EXPECT_LE(overlapArea(k.a, moved(k.b, (c.depth + 1e-9) * c.normal)), 1e-9);
  // The 0.1 % shortfall leaves an overlap well above rounding error, so a depth reported too large
  // is caught here and one too small by the check above.
  EXPECT_GT(overlapArea(k.a, moved(k.b, 0.999 * c.depth * c.normal)), 0.0);
  // ...and no other direction parts them with a shorter move.
  for (int d = 0; d < 72; ++d) {
    // Steps of pi / 36 are 5 degrees, so 72 of them cover the full circle.
    const Eigen::Vector2d u(std::cos(d * kPi / 36), std::sin(d * kPi / 36));
    EXPECT_GT(overlapArea(k.a, moved(k.b, 0.999 * c.depth * u)), 0.0) << "direction " << d;
  }
  // The contact point lies in the overlap.
  const Polygon overlap = clipPolygon(polygonOf(k.a), polygonOf(k.b));
  for (std::size_t e = 0; e < overlap.size(); ++e) {
    const Eigen::Vector2d p = overlap[e];
    const Eigen::Vector2d q = overlap[(e + 1) % overlap.size()];
    // Dividing by the edge length turns the cross product into a signed distance, so the tolerance
    // is 1e-9 in length units for long and short edges alike.
    EXPECT_GE(cross(q - p, c.point - p) / (q - p).norm(), -1e-9) << "edge " << e;
  }
}

// There is no early return for separate boxes: their depth, point and normal must mirror as well.
TEST_P(Geometry, SwappingTheBoxesMirrorsTheResultBitForBit) {
  const GeometryCase& k = GetParam();
  const Contact ab = boxContact(k.a, k.b);
  const Contact ba = boxContact(k.b, k.a);
  ASSERT_EQ(ab.touching, ba.touching);
  EXPECT_TRUE(sameBits(ab.depth, ba.depth));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sameBits(ab.point(i), ba.point(i)));
    EXPECT_TRUE(sameBits(ab.normal(i), -ba.normal(i)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Geometry, ::testing::ValuesIn(geometryCases()),
                         [](const auto& p) { return p.param.name; });

// Swapping two identical boxes changes nothing, so a mirrored normal would have to equal its own
// negative, which only the zero vector does. Code that uses the normal must cope with that. The
// depth is still the narrower side, 1.4.
TEST(Geometry, IdenticalBoxesAtOnePlaceTouchWithoutANormal) {
  const Contact c = boxContact(box(1, 1, 0.5, 2.9, 1.4), box(1, 1, 0.5, 2.9, 1.4));
  EXPECT_TRUE(c.touching);
  EXPECT_NEAR(c.depth, 1.4, 1e-12);
  EXPECT_EQ(c.normal, Eigen::Vector2d(0, 0));
}

TEST(Geometry, NonFiniteBoxesNeverTouch) {
  EXPECT_FALSE(boxContact(box(kNaN, 0, 0, 2, 1), box(0, 0, 0, 2, 1)).touching);
  EXPECT_FALSE(boxContact(box(0, 0, kNaN, 2, 1), box(0, 0, 0, 2, 1)).touching);
}

// A step of 40 ms with the cars closing at 60 m/s (each at 30 m/s).
struct SweepCase {
  std::string name;
  Footprint fa;
  Pose a0, a1;
  Footprint fb;
  Pose b0, b1;
};

std::vector<SweepCase> sweepCases() {
  const Footprint small{0.5, 0.3, 0.0};  // so short that the cars pass through within the step
  const Footprint car{};
  return {
      {"head_on_through", small, {0, 0, 0}, {1.2, 0, 0}, small, {1.0, 0, kPi}, {-0.2, 0, kPi}},
      {"side_swipe_through", small, {0, 0, 0}, {0, 1.2, 0}, small, {0.1, 0.8, 0}, {0.1, -0.4, 0}},
      {"t_bone_through",
       small,
       {0, 0, 0},
       {1.2, 0, 0},
       small,
       {0.6, -0.6, kPi / 2},
       {0.6, 0.6, kPi / 2}},
      {"head_on_spinning",
       small,
       {0, 0, 0},
       {1.2, 0, 2.0},
       small,
       {1.0, 0.05, kPi},
       {-0.2, 0.05, kPi - 2.0}},
      {"head_on_full_size", car, {0, 0, 0}, {1.2, 0, 0}, car, {3.4, 0.3, kPi}, {2.2, 0.3, kPi}},
  };
}

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, CatchesTheFirstContactWithinTheStep) {
  const SweepCase& k = GetParam();
  const auto at = [&](double t) {
    return boxContact(placeFootprint(k.fa, interpolatePose(k.a0, k.a1, t)),
                      placeFootprint(k.fb, interpolatePose(k.b0, k.b1, t)));
  };
  // A case that already touches at the start would make the search for a first contact
  // meaningless.
  ASSERT_FALSE(at(0.0).touching);
  // The true first contact, from a much finer scan.
  double first = -1.0;
  for (int i = 0; i <= 100000 && first < 0.0; ++i) {
    if (at(i / 100000.0).touching) first = i / 100000.0;
  }
  ASSERT_GT(first, 0.0);
  const SweptContact s = sweptContact(k.fa, k.a0, k.a1, k.fb, k.b0, k.b1);
  ASSERT_TRUE(s.hit);
  // The scan can report contact up to one of its steps, 1e-5, after it really begins, so a correct
  // result may be that much earlier.
  EXPECT_GE(s.fraction, first - 1e-5);
  // Found no later than the next sample: quarter of the narrowest side at 60 m/s closing.
  const double max_spacing = 0.25 * std::min(k.fa.width, k.fb.width) / 2.4;
  EXPECT_LE(s.fraction, first + max_spacing + 1e-5);
  EXPECT_TRUE(s.contact.touching);
  const SweptContact mirrored = sweptContact(k.fb, k.b0, k.b1, k.fa, k.a0, k.a1);
  ASSERT_TRUE(mirrored.hit);
  EXPECT_TRUE(sameBits(s.fraction, mirrored.fraction));
  EXPECT_TRUE(sameBits(s.contact.normal.x(), -mirrored.contact.normal.x()));
  EXPECT_TRUE(sameBits(s.contact.point.y(), mirrored.contact.point.y()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sweep, ::testing::ValuesIn(sweepCases()),
                         [](const auto& p) { return p.param.name; });

TEST(Sweep, PassThroughIsMissedByTheEndOfStepTestAlone) {
  // The reason for the swept test: the small cars of the head-on case are apart at both ends.
  const Footprint small{0.5, 0.3, 0.0};
  // The centres end 1.4 m apart, while the two half lengths add up to only 0.5 m.
  EXPECT_FALSE(boxContact(placeFootprint(small, {1.2, 0, 0}), placeFootprint(small, {-0.2, 0, kPi}))
                   .touching);
}

TEST(Sweep, CarsThatStayApartAreNotHit) {
  const Footprint car{};
  // Both cars move in parallel, so the 1.5 m between their centre lines never shrinks. The case
  // needs a default footprint narrower than that.
  EXPECT_FALSE(sweptContact(car, {0, 0, 0}, {1.2, 0, 0}, car, {0, 1.5, 0}, {1.2, 1.5, 0}).hit);
}

// Random scenes of cars: positions in a square, any heading, some cars broken (NaN).
std::vector<Box> scene(unsigned seed, int n, double size) {
  std::mt19937_64 gen(seed);
  // The shift keeps 53 random bits, as many as a double holds exactly, and the factor 2^-53 scales
  // them to at least 0 and below 1 before they are stretched to the range.
  auto uniform = [&gen](double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen() >> 11) * 0x1.0p-53);
  };
  std::vector<Box> boxes;
  for (int i = 0; i < n; ++i) {
    // Breaks boxes 5, 22, 39 and so on. A broken box takes one random draw fewer, so changing this
    // pattern also changes the boxes after it.
    const double x = i % 17 == 5 ? kNaN : uniform(0, size);
    boxes.push_back(box(x, uniform(0, size), uniform(-kPi, kPi), uniform(1, 4), uniform(0.5, 2)));
  }
  return boxes;
}

class BroadPhase : public ::testing::TestWithParam<unsigned> {};

TEST_P(BroadPhase, GivesExactlyTheBruteForcePairs) {
  for (int n : {0, 1, 2, 64, 300}) {
    // The side grows with the square root of n, which holds the density near one box per 64 square
    // units; larger scenes get more pairs without becoming one solid pile.
    const std::vector<Box> boxes = scene(GetParam(), n, 8.0 * std::sqrt(n + 1.0));
    std::vector<Bounds> bounds;
    for (const Box& b : boxes) bounds.push_back(boxBounds(b));
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        // Boxes with NaN bounds must not appear in any pair.
        if (bounds[i].finite() && bounds[j].finite() && bounds[i].overlaps(bounds[j])) {
          expected.emplace_back(i, j);
        }
      }
    }
    // Compares order as well as content: i < j within a pair, and pairs sorted by i and then j.
    // The binary search below needs that same sorting.
    EXPECT_EQ(overlappingPairs(bounds), expected) << "n = " << n;
    // The bounds hold the rectangles: every touching pair is a candidate.
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        if (boxContact(boxes[i], boxes[j]).touching) {
          EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), std::make_pair(i, j)));
        }
      }
    }
  }
}

TEST_P(BroadPhase, ConeGridFindsWhatCheckingEveryConeFinds) {
  std::mt19937_64 gen(GetParam());
  auto uniform = [&gen](double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(gen() >> 11) * 0x1.0p-53);
  };
  std::vector<Eigen::Vector2d> cones;
  for (int i = 0; i < 3000; ++i) cones.emplace_back(uniform(-5, 300), uniform(-40, 90));
  cones.emplace_back(1e5, -1e5);  // a far outlier stretches the grid
  const ConeField field(cones, 0.3);
  // The offset gives the boxes a different random sequence from the cones. Boxes reach up to y =
  // 300 while the cones stop near 90, so queries away from the cones are covered too.
  for (const Box& b : scene(GetParam() + 1000, 200, 300.0)) {
    std::vector<int> expected;
    const auto c = b.corners();
    for (int k = 0; k < static_cast<int>(cones.size()); ++k) {
      // Independent test: the centre inside, or within the radius of an edge.
      bool touch = std::isfinite(b.center.x());
      bool inside = touch;
      for (int e = 0; e < 4 && touch; ++e) {
        const Eigen::Vector2d p = c[e];
        const Eigen::Vector2d q = c[(e + 1) % 4];
        if (cross(q - p, cones[k] - p) < 0.0) inside = false;
      }
      double nearest = std::numeric_limits<double>::infinity();
      for (int e = 0; e < 4 && touch; ++e) {
        const Eigen::Vector2d p = c[e];
        const Eigen::Vector2d q = c[(e + 1) % 4];
        // Clamping keeps the nearest point on the edge itself: a projection of 1.4 becomes 1, the
        // corner q, so cones beyond a corner are measured from that corner.
        const double t = std::clamp((cones[k] - p).dot(q - p) / (q - p).squaredNorm(), 0.0, 1.0);
        nearest = std::min(nearest, (cones[k] - (p + t * (q - p))).norm());
      }
      if (touch && (inside || nearest <= 0.3)) expected.push_back(k);
    }
    EXPECT_EQ(field.touchedBy(b), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BroadPhase, ::testing::Values(1u, 2u, 3u, 42u, 2024u));

// The outer list has one entry per car and the inner list that car's rectangles, so the first car
// here has none. Cone 1 is under both later cars and is credited to the lower index. Cone 2 lies
// 0.1 below the last rectangle's edge and is hit only because of its radius.
TEST(ConeField, KnockedConesStayDownAndGoToTheLowestCar) {
  ConeField field({{0, 0}, {5, 0}, {10, 0}, {0, 20}}, kConeRadius);
  const Box over_first_two = box(2.5, 0, 0, 5.0, 1.0);
  const Box over_second = box(5, 0, kPi / 2, 2.0, 1.0);
  const auto hit = field.knockDown({{}, {over_second}, {over_first_two, box(10, 0.5, 0, 2, 0.8)}});
  ASSERT_EQ(hit.size(), 3u);
  EXPECT_EQ(hit[0], std::vector<int>{});
  EXPECT_EQ(hit[1], std::vector<int>{1});
  EXPECT_EQ(hit[2], (std::vector<int>{0, 2}));
  EXPECT_EQ(field.standingCount(), 1);
  // Knocked cones are left out of later queries until reset() stands them up again.
  EXPECT_TRUE(field.touchedBy(over_first_two).empty());
  field.reset();
  EXPECT_EQ(field.touchedBy(over_first_two), (std::vector<int>{0, 1}));
}

TEST(ConeField, AConeSweptOverWithinAStepGoesDown) {
  // A short car covers 1.2 m in the step; the cone between its start and end rectangles is only
  // seen by the samples in between.
  const Footprint small{0.5, 0.3, 0.0};
  const Pose from{0, 0, 0};
  const Pose to{1.2, 0, 0.3};
  ConeField ends({{0.6, 0.05}});
  EXPECT_EQ(ends.knockDown({{placeFootprint(small, from), placeFootprint(small, to)}})[0].size(),
            0u);
  const std::vector<Box> samples = sweptBoxes(small, from, to, kConeRadius);
  // Twelve samples over 1.2 m leave gaps of at most about 0.11 m on average.
  EXPECT_GE(samples.size(), 12u);
  EXPECT_EQ(samples.front().center, placeFootprint(small, from).center);
  EXPECT_EQ(samples.back().center, placeFootprint(small, to).center);
  ConeField swept({{0.6, 0.05}});
  EXPECT_EQ(swept.knockDown({samples})[0], std::vector<int>{0});
  // A car that stands still, or has a NaN pose, still yields its two end rectangles, so callers
  // can rely on front() and back().
  EXPECT_EQ(sweptBoxes(small, from, from, kConeRadius).size(), 2u);
  EXPECT_EQ(sweptBoxes(small, from, {kNaN, 0, 0}, kConeRadius).size(), 2u);
  EXPECT_THROW(sweptBoxes(small, from, to, 0.0), std::invalid_argument);
}

TEST(ConeField, RejectsBadInput) {
  EXPECT_THROW(ConeField({{0, kNaN}}), std::invalid_argument);
  EXPECT_THROW(ConeField({{0, 0}}, 0.0), std::invalid_argument);
  // A field without cones is valid input and simply reports no hits.
  EXPECT_TRUE(ConeField({}).touchedBy(box(0, 0, 0, 2, 1)).empty());
}

}  // namespace
}  // namespace simulator
