#pragma once

#include <Eigen/Core>

#include "simulator/footprint.h"

namespace simulator {

/// How two rectangles meet.
struct Contact {
  bool touching = false;             ///< Whether they overlap or touch (depth >= 0).
  Eigen::Vector2d point{0.0, 0.0};   ///< A point of the overlap, world frame, m.
  Eigen::Vector2d normal{0.0, 0.0};  ///< Unit normal from the first rectangle to the second.
  double depth = 0.0;                ///< Penetration along `normal`, m; 0 when only touching.
};

/// Exact contact of two rectangles by separating axes. When they touch, moving `b` by
/// `depth * normal` (the shortest such move) leaves them only touching; `point` is the centroid
/// of the overlap polygon (one rectangle clipped by the other), or the mean of its corners when it
/// has next to no area. Two identical rectangles at the same place have no direction to part
/// in: their normal is zero. Order-independent: `boxContact(b, a)` is `boxContact(a, b)` with the
/// normal negated, bit for bit. Untouching rectangles give `touching` false and nothing else set.
Contact boxContact(const Box& a, const Box& b);

/// The first contact of two cars moving during one step.
struct SweptContact {
  bool hit = false;       ///< Whether they touch at some sample of the step.
  double fraction = 0.0;  ///< Fraction of the step (0 to 1) at the first sample in contact.
  Contact contact;        ///< The contact at that sample (`normal` from car a to car b).
  Pose pose_a;            ///< Car a's pose at that sample.
  Pose pose_b;            ///< Car b's pose at that sample.
};

/// Tests the step at evenly spaced samples (start and end included, poses moved as
/// `interpolatePose` does), so close together that no point of one car moves by more than a
/// quarter of the narrowest side of the two rectangles relative to the other between samples
/// (at most 4096 samples). A car cannot pass through the other unseen; a graze shallower than
/// that spacing can go unseen. Order-independent like `boxContact`.
SweptContact sweptContact(const Footprint& fa, const Pose& a0, const Pose& a1, const Footprint& fb,
                          const Pose& b0, const Pose& b1);

}  // namespace simulator
