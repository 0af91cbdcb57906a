#pragma once

#include <Eigen/Core>
#include <array>
#include <vector>

namespace simulator {

/// Where a car is: its reference point (the point the models integrate, X and Y of `State`) and
/// its heading.
struct Pose {
  double x = 0.0;    ///< World x of the reference point, m.
  double y = 0.0;    ///< World y of the reference point, m.
  double phi = 0.0;  ///< Heading, rad, counter-clockwise from the world x axis.
};

/// A car's outline seen from above: a rectangle aligned with the car's heading. The defaults are
/// those of the bundled cars: overall length 2.9 m (their `car_l`) and body width 1.4 m (wider than
/// their wheel track `car_w` of 1.2 m, which the models use as a lever arm).
struct Footprint {
  double length = 2.9;  ///< Overall length along the heading, m; finite and > 0.
  double width = 1.4;   ///< Overall width, m; finite and > 0.
  double offset = 0.0;  ///< How far the rectangle's centre lies ahead of the reference point, m.
};

/// @throws std::invalid_argument naming the field when a length or width is not finite and > 0,
/// or the offset is not finite.
void checkFootprint(const Footprint& footprint);

/// A rectangle placed in the world.
struct Box {
  Eigen::Vector2d center{0.0, 0.0};  ///< Centre, world frame, m.
  Eigen::Vector2d axis{1.0, 0.0};    ///< Unit vector along the length (the car's heading).
  double half_length = 0.0;          ///< m
  double half_width = 0.0;           ///< m

  /// Unit vector along the width, to the car's left.
  Eigen::Vector2d side() const { return Eigen::Vector2d(-axis.y(), axis.x()); }
  /// Corners counter-clockwise, starting at the front left.
  std::array<Eigen::Vector2d, 4> corners() const;
};

/// An axis-aligned bounding rectangle, world frame, m.
struct Bounds {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;

  /// Whether the two overlap or touch.
  bool overlaps(const Bounds& other) const {
    return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y &&
           other.min_y <= max_y;
  }
  /// Whether every coordinate is finite.
  bool finite() const;
};

/// The car's rectangle at `pose`.
Box placeFootprint(const Footprint& footprint, const Pose& pose);

/// The smallest axis-aligned rectangle holding `box`.
Bounds boxBounds(const Box& box);

/// Distance from the reference point to the farthest corner of the rectangle, m.
double footprintReach(const Footprint& footprint);

/// The pose a fraction `t` (0 to 1) of the way from `from` to `to`: the reference point moves on
/// the straight line, the heading turns the shorter way round (by at most pi).
Pose interpolatePose(const Pose& from, const Pose& to, double t);

/// The heading change from `from` to `to` the shorter way round, rad, in [-pi, pi].
double headingChange(const Pose& from, const Pose& to);

/// Holds every position the rectangle takes while the pose moves from `from` to `to` as
/// `interpolatePose` does (conservative: grown by the reach times the heading change).
Bounds sweptBounds(const Footprint& footprint, const Pose& from, const Pose& to);

/// The rectangle at evenly spaced samples of the move from `from` to `to` (as `interpolatePose`
/// moves it, both ends included), so close together that no point of it moves more than `spacing`
/// m from one to the next (at most 4097 samples; a non-finite move gives the two ends). With the
/// cone radius as spacing, a cone the car sweeps over in a step touches one of them.
/// @throws std::invalid_argument when `spacing` is not finite and > 0.
std::vector<Box> sweptBoxes(const Footprint& footprint, const Pose& from, const Pose& to,
                            double spacing);

}  // namespace simulator
