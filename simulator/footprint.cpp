/*
 * Turns a car's pose into the rectangle it covers, and a move between two poses into the area or
 * the series of rectangles it passes over. Placement is the base step: the bounds and the swept
 * functions build on the box it returns. The swept functions also share one motion model, a
 * straight line for the reference point and the shorter turn for the heading. Nothing here keeps
 * state, and placement does not validate the footprint, so callers run the check first.
 */
#include "simulator/footprint.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/det_math.h"

namespace simulator {

namespace {
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

void checkPositive(const char* name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) {
    throw std::invalid_argument(std::string("footprint: ") + name +
                                " must be finite and > 0, got " + str(value));
  }
}
}  // namespace

void checkFootprint(const Footprint& footprint) {
  checkPositive("length", footprint.length);
  checkPositive("width", footprint.width);
  if (!std::isfinite(footprint.offset)) {
    throw std::invalid_argument("footprint: offset must be finite, got " + str(footprint.offset));
  }
}

// The signs go front left, rear left, rear right, front right; this order relies on `side()`
// pointing left of `axis`.
std::array<Eigen::Vector2d, 4> Box::corners() const {
  const Eigen::Vector2d l = half_length * axis;
  const Eigen::Vector2d w = half_width * side();
  return {center + l + w, center - l + w, center - l - w, center + l - w};
}

bool Bounds::finite() const {
  return std::isfinite(min_x) && std::isfinite(min_y) && std::isfinite(max_x) &&
         std::isfinite(max_y);
}

Box placeFootprint(const Footprint& footprint, const Pose& pose) {
  Box box;
  // Cosine and sine give `axis` unit length, which the corner and bounds formulas rely on to keep
  // sizes in metres.
  box.axis = Eigen::Vector2d(dmath::cos(pose.phi), dmath::sin(pose.phi));
  box.center = Eigen::Vector2d(pose.x, pose.y) + footprint.offset * box.axis;
  box.half_length = 0.5 * footprint.length;
  box.half_width = 0.5 * footprint.width;
  return box;
}

Bounds boxBounds(const Box& box) {
  // Half extents of a rotated rectangle along the world axes.
  const double ex =
      box.half_length * std::abs(box.axis.x()) + box.half_width * std::abs(box.axis.y());
  // With the default size and a heading of pi/2, the axis is (0, 1), so ex is 0.7 and ey is 1.45:
  // length and width swap.
  const double ey =
      box.half_length * std::abs(box.axis.y()) + box.half_width * std::abs(box.axis.x());
  return {box.center.x() - ex, box.center.y() - ey, box.center.x() + ex, box.center.y() + ey};
}

double footprintReach(const Footprint& footprint) {
  // The absolute offset picks the farther end, whether the centre lies ahead or behind. The
  // defaults give hypot(1.45, 0.7), about 1.61 m.
  return dmath::hypot(std::abs(footprint.offset) + 0.5 * footprint.length, 0.5 * footprint.width);
}

double headingChange(const Pose& from, const Pose& to) {
  // From 3.0 to -3.0 the raw difference is -6.0, which becomes about +0.283. A NaN passes both
  // clamps unchanged.
  double d = std::remainder(to.phi - from.phi, kTwoPi);
  if (d < -kPi) d = -kPi;
  if (d > kPi) d = kPi;
  return d;
}

Pose interpolatePose(const Pose& from, const Pose& to, double t) {
  Pose p;
  p.x = from.x + t * (to.x - from.x);
  p.y = from.y + t * (to.y - from.y);
  // The result is not wrapped: going from 3.0 to -3.0 ends near 3.283, the same direction.
  p.phi = from.phi + t * headingChange(from, to);
  return p;
}

Bounds sweptBounds(const Footprint& footprint, const Pose& from, const Pose& to) {
  const Bounds a = boxBounds(placeFootprint(footprint, from));
  const Bounds b = boxBounds(placeFootprint(footprint, to));
  // Between the end poses a point of the car strays from the straight chord by less than its
  // distance to the reference point times the heading change.
  const double grow = footprintReach(footprint) * std::abs(headingChange(from, to));
  return {std::min(a.min_x, b.min_x) - grow, std::min(a.min_y, b.min_y) - grow,
          std::max(a.max_x, b.max_x) + grow, std::max(a.max_y, b.max_y) + grow};
}

std::vector<Box> sweptBoxes(const Footprint& footprint, const Pose& from, const Pose& to,
                            double spacing) {
  if (!(std::isfinite(spacing) && spacing > 0.0)) {
    throw std::invalid_argument("footprint: sample spacing must be finite and > 0, got " +
                                str(spacing));
  }
  // Travel of the reference point plus the farthest corner's turning arc bounds how far any point
  // of the rectangle moves.
  const double move = dmath::hypot(to.x - from.x, to.y - from.y) +
                      footprintReach(footprint) * std::abs(headingChange(from, to));
  // A straight 1.0 m move at 0.3 m spacing gives 4 steps, so five boxes 0.25 m apart.
  const double wanted = std::ceil(move / spacing);
  int samples = 1;
  // The range is tested before the cast because converting an oversized double to int is
  // undefined. NaN fails both tests and leaves one step.
  if (wanted > 1.0 && wanted <= 4096.0) samples = static_cast<int>(wanted);
  if (wanted > 4096.0) samples = 4096;
  std::vector<Box> boxes;
  for (int k = 0; k <= samples; ++k) {
    const double t = k == samples ? 1.0 : static_cast<double>(k) / samples;
    boxes.push_back(placeFootprint(footprint, interpolatePose(from, to, t)));
  }
  return boxes;
}

}  // namespace simulator
