#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string>
#include <vector>

namespace simulator {

/// Integrated state: X, Y, phi, vx, vy, r, s.
using StateVector = Eigen::Matrix<double, 7, 1>;
/// Control input: D, Delta, l_f, r_f, l_r, r_r.
using InputVector = Eigen::Matrix<double, 6, 1>;

/// Vehicle state in SI units; world frame for X, Y, phi, body frame for vx, vy.
struct State {
  /// Step count of the simulator when this state was observed; 0 otherwise.
  std::uint64_t seq = 0;
  double X = 0.0;    ///< World x position, m.
  double Y = 0.0;    ///< World y position, m.
  double phi = 0.0;  ///< Heading, rad, counter-clockwise from the world x axis.
  double vx = 0.0;   ///< Longitudinal body velocity, m/s.
  double vy = 0.0;   ///< Lateral body velocity (left positive), m/s.
  double r = 0.0;    ///< Yaw rate, rad/s.
  double s = 0.0;    ///< Progress along the centre line, m.
  double l = 0.0;    ///< Distance from the centre line, m.

  /// Sets every double to 0; `seq` is kept.
  void setZero();
  /// Applies at most one turn correction to `phi` and one lap correction to `s`.
  void unwrap(double track_length);
  /// If `vx` is below `vx_zero`, sets `vx` to it and zeroes `vy` and `r`.
  void vxNonZero(double vx_zero);
};

/// Control input.
struct Input {
  double D = 0.0;      ///< Drive command of the single-track model.
  double Delta = 0.0;  ///< Front steering angle, rad.
  double l_f = 0.0;    ///< Longitudinal force of the left-front wheel, N.
  double r_f = 0.0;    ///< Longitudinal force of the right-front wheel, N.
  double l_r = 0.0;    ///< Longitudinal force of the left-rear wheel, N.
  double r_r = 0.0;    ///< Longitudinal force of the right-rear wheel, N.

  /// Sets all six fields to 0.
  void setZero();
};

/// One sample of a path.
struct Point {
  double x = 0.0;          ///< m
  double y = 0.0;          ///< m
  double yaw = 0.0;        ///< Tangent heading, rad.
  double curvature = 0.0;  ///< Signed curvature, 1/m.
  double velocity = 0.0;   ///< m/s
};

/// A path: points in order of increasing arc length.
struct Path {
  std::uint64_t seq = 0;
  std::vector<Point> points;
};

/// A cone; `color` is "red" or "blue".
struct Cone {
  double x = 0.0;
  double y = 0.0;
  std::string color;
};

/// Cones listed by the colour of the map they come from.
struct Cones {
  std::uint64_t seq = 0;
  std::vector<Cone> red_cones;
  std::vector<Cone> blue_cones;
};

/// Forces of one tyre or axle, N.
struct TireForces {
  double F_y = 0.0;  ///< Lateral force, N.
  double F_x = 0.0;  ///< Longitudinal force, N.
};

/// Axle forces (single-track model) or wheel forces (four-wheel model).
struct VehicleTireForces {
  TireForces front;
  TireForces rear;
  TireForces left_front;
  TireForces right_front;
  TireForces left_rear;
  TireForces right_rear;
};

StateVector stateToVector(const State& x);
InputVector inputToVector(const Input& u);
/// `seq` and `l` of the result are 0.
State vectorToState(const StateVector& xk);
Input vectorToInput(const InputVector& uk);
/// Reads exactly a[0] ... a[6].
State arrayToState(const double* a);
/// Reads exactly a[0] ... a[5].
Input arrayToInput(const double* a);

/// Strict counter-clockwise test of three points.
bool ccw(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c);
/// Whether segment a-b crosses segment c-d; a point on the other line counts as the side where
/// `ccw` is false.
bool intersect(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
               const Eigen::Vector2d& d);

}  // namespace simulator
