#include "simulator/contact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include "simulator/det_math.h"

namespace simulator {

namespace {

constexpr int kMaxSamples = 4096;

double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return a.x() * b.y() - a.y() * b.x();
}

// A strict order on rectangles, so a pair is always computed the same way round.
bool before(const Box& a, const Box& b) {
  return std::make_tuple(a.center.x(), a.center.y(), a.axis.x(), a.axis.y(), a.half_length,
                         a.half_width) < std::make_tuple(b.center.x(), b.center.y(), b.axis.x(),
                                                         b.axis.y(), b.half_length, b.half_width);
}

bool same(const Box& a, const Box& b) { return !before(a, b) && !before(b, a); }

Contact orderedContact(const Box& a, const Box& b) {
  Contact c;
  const std::array<Eigen::Vector2d, 4> axes = {a.axis, a.side(), b.axis, b.side()};
  const Eigen::Vector2d d = b.center - a.center;
  double best = 0.0;
  int best_axis = -1;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector2d& u = axes[k];
    const double ra =
        a.half_length * std::abs(a.axis.dot(u)) + a.half_width * std::abs(a.side().dot(u));
    const double rb =
        b.half_length * std::abs(b.axis.dot(u)) + b.half_width * std::abs(b.side().dot(u));
    const double overlap = (ra + rb) - std::abs(d.dot(u));
    if (!(overlap >= 0.0)) return c;  // a separating axis (or a NaN somewhere)
    if (best_axis < 0 || overlap < best) {
      best = overlap;
      best_axis = k;
    }
  }
  c.touching = true;
  c.depth = best;
  const Eigen::Vector2d& u = axes[best_axis];
  c.normal = d.dot(u) < 0.0 ? Eigen::Vector2d(-u) : u;

  // The overlap polygon: a's corners clipped by each side of b in turn (both counter-clockwise).
  std::vector<Eigen::Vector2d> poly;
  {
    const auto ca = a.corners();
    poly.assign(ca.begin(), ca.end());
  }
  const auto cb = b.corners();
  for (int e = 0; e < 4 && !poly.empty(); ++e) {
    const Eigen::Vector2d p = cb[e];
    const Eigen::Vector2d edge = cb[(e + 1) % 4] - p;
    std::vector<Eigen::Vector2d> out;
    for (std::size_t k = 0; k < poly.size(); ++k) {
      const Eigen::Vector2d& prev = poly[(k + poly.size() - 1) % poly.size()];
      const Eigen::Vector2d& cur = poly[k];
      const double sp = cross(edge, prev - p);
      const double sc = cross(edge, cur - p);
      if ((sc >= 0.0) != (sp >= 0.0)) out.push_back(prev + (sp / (sp - sc)) * (cur - prev));
      if (sc >= 0.0) out.push_back(cur);
    }
    poly.swap(out);
  }
  // Its centroid; for a sliver with next to no area, the mean of its corners.
  double area2 = 0.0;
  Eigen::Vector2d moment(0.0, 0.0);
  Eigen::Vector2d sum(0.0, 0.0);
  for (std::size_t k = 0; k < poly.size(); ++k) {
    // Relative to a's centre, so far from the origin the sums lose no digits.
    const Eigen::Vector2d p = poly[k] - a.center;
    const Eigen::Vector2d q = poly[(k + 1) % poly.size()] - a.center;
    const double w = cross(p, q);
    area2 += w;
    moment += w * (p + q);
    sum += p;
  }
  const int count = static_cast<int>(poly.size());
  const double scale = (a.half_length + a.half_width) * (b.half_length + b.half_width);
  if (std::abs(area2) > 1e-12 * scale) {
    c.point = a.center + moment / (3.0 * area2);
    return c;
  }
  if (count > 0) {
    c.point = a.center + sum / count;
  } else {
    // Only touching, with every candidate lost to rounding: midway between the facing sides.
    const Eigen::Vector2d& n = c.normal;
    const double ra =
        a.half_length * std::abs(a.axis.dot(n)) + a.half_width * std::abs(a.side().dot(n));
    const double rb =
        b.half_length * std::abs(b.axis.dot(n)) + b.half_width * std::abs(b.side().dot(n));
    c.point = a.center + (0.5 * (ra + (d.dot(n) - rb))) * n;
  }
  return c;
}

}  // namespace

Contact boxContact(const Box& a, const Box& b) {
  if (same(a, b)) {
    Contact c = orderedContact(a, b);
    c.normal = Eigen::Vector2d(0.0, 0.0);
    return c;
  }
  if (before(a, b)) return orderedContact(a, b);
  Contact c = orderedContact(b, a);
  c.normal = -c.normal;
  return c;
}

SweptContact sweptContact(const Footprint& fa, const Pose& a0, const Pose& a1, const Footprint& fb,
                          const Pose& b0, const Pose& b1) {
  // Bound on how far any point of one car moves relative to the other over the whole step.
  const double move_a =
      dmath::hypot(a1.x - a0.x, a1.y - a0.y) + footprintReach(fa) * std::abs(headingChange(a0, a1));
  const double move_b =
      dmath::hypot(b1.x - b0.x, b1.y - b0.y) + footprintReach(fb) * std::abs(headingChange(b0, b1));
  const double spacing =
      0.25 * std::min(std::min(fa.length, fa.width), std::min(fb.length, fb.width));
  const double wanted = std::ceil((move_a + move_b) / spacing);
  int samples = 1;
  if (!(wanted <= kMaxSamples)) {
    samples = kMaxSamples;  // also for NaN: a broken pose still gets a bounded test
  } else if (wanted > 1.0) {
    samples = static_cast<int>(wanted);
  }
  SweptContact result;
  for (int k = 0; k <= samples; ++k) {
    const double t = k == samples ? 1.0 : static_cast<double>(k) / samples;
    const Pose pa = interpolatePose(a0, a1, t);
    const Pose pb = interpolatePose(b0, b1, t);
    const Contact c = boxContact(placeFootprint(fa, pa), placeFootprint(fb, pb));
    if (c.touching) {
      result.hit = true;
      result.fraction = t;
      result.contact = c;
      result.pose_a = pa;
      result.pose_b = pb;
      return result;
    }
  }
  return result;
}

}  // namespace simulator
