#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <utility>

#include "simulator/cubic_spline.h"
#include "simulator/parameters.h"
#include "simulator/records.h"

namespace simulator {

/// A sampled path.
struct PathData {
  Eigen::VectorXd X;  ///< x coordinates of the samples, m.
  Eigen::VectorXd Y;  ///< y coordinates of the samples, m.
  Eigen::VectorXd s;  ///< Arc length at each sample, m, starting at 0.
  int n_points = 0;   ///< Number of samples.
};

/// The track's centre line as a closed curve (x(s), y(s)) parametrised by arc length s.
/// Every query accepts any s and is periodic with the length L of the curve.
class ArcLengthSpline {
 public:
  /// Empty curve with default simulation parameters (prints "Default initialization of params").
  ArcLengthSpline();
  /// Empty curve; the simulation parameters are read from `paths.simulation_path`.
  /// @throws nlohmann::json::exception when the file cannot be read.
  explicit ArcLengthSpline(const PathToJson& paths);
  /// Empty curve with the simulation parameters given.
  explicit ArcLengthSpline(const SimulationParam& param);

  /// Builds the curve from the raw centre line: crowded points are removed, the rest is
  /// resampled twice at 5000 points equally spaced in arc length and closed.
  /// @throws std::invalid_argument for fewer than two points, X and Y of different lengths,
  /// a non-finite coordinate or length, or points that all coincide (zero length).
  void gen2DSpline(const Eigen::VectorXd& X, const Eigen::VectorXd& Y);

  /// Position (x(s), y(s)), m.
  Eigen::Vector2d getPosition(double s) const;
  /// First derivative (x'(s), y'(s)).
  Eigen::Vector2d getDerivative(double s) const;
  /// Second derivative (x''(s), y''(s)), 1/m.
  Eigen::Vector2d getSecondDerivative(double s) const;
  /// Signed curvature, 1/m; positive where the curve turns counter-clockwise.
  double getCurvature(double s) const;
  /// Heading of the tangent, rad, in [-pi, pi].
  double getYaw(double s) const;
  /// Total length L of the curve, m; 0 before the curve is built.
  double getLength() const;
  /// s wrapped into [0, L).
  double unwrapInput(double s) const;

  /// Projects the vehicle onto the curve by Newton's method from its progress `state.s`
  /// (after a global nearest-sample search, with `far` set, when the vehicle is at least
  /// `max_dist_proj` from the curve point at that progress). Writes the progress into
  /// `state.s` and the distance to the curve into `state.l`; without convergence the
  /// progress is kept. Returns the written progress.
  double projectOnSpline(State& state, bool& far) const;

  /// Position, yaw and curvature at s from one wrap and one segment lookup; x, y, yaw and
  /// curvature are bitwise equal to getPosition, getYaw and getCurvature; velocity is 0.
  Point getPathPoint(double s) const;
  /// getPathPoint at each of s[0], ..., s[n-1] into out[0 .. n-1], bitwise equal: the arctangents
  /// and powers of many points run in the vector form chosen at run time.
  /// @throws std::runtime_error when VELORA_SIMD asks for a form this CPU or build lacks.
  void getPathPoints(const double* s, std::size_t n, Point* out) const;

  /// The kept points of the raw centre line: a point closer than 0.7 times the mean spacing
  /// to the last kept point is dropped; the first and the last point are kept, the last
  /// unless it coincides with the last kept point.
  /// @throws std::invalid_argument for fewer than two points or X and Y of different lengths.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> outlierRemoval(const Eigen::VectorXd& X,
                                                             const Eigen::VectorXd& Y) const;
  /// Fits the curve through already filtered points (two resampling passes, then the final
  /// regular-knot splines).
  /// @throws std::invalid_argument for fewer than two points, X and Y of different lengths,
  /// a non-finite coordinate or length, or two consecutive equal points.
  void fitSpline(const Eigen::VectorXd& X, const Eigen::VectorXd& Y);
  /// Cumulative chord lengths, starting at 0.
  /// @throws std::invalid_argument when X and Y differ in length.
  Eigen::VectorXd compArcLength(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) const;
  /// 5000 samples of (sx, sy) equally spaced in [0, length], the last at `length` exactly.
  PathData resamplePath(const CubicSpline& spline_x_in, const CubicSpline& spline_y_in,
                        double length) const;
  /// Stores the samples; X, Y and s of different lengths print "input data does not have the
  /// same length" and change nothing. The member splines are not touched.
  void setRegularData(const Eigen::VectorXd& X, const Eigen::VectorXd& Y, const Eigen::VectorXd& s);
  /// Stores the samples with s from `compArcLength`; same length check.
  void setData(const Eigen::VectorXd& X, const Eigen::VectorXd& Y);

  const PathData& getPathData() const { return path_data; }
  const SimulationParam& getParam() const { return param; }

 private:
  PathData path_data;
  CubicSpline spline_x;
  CubicSpline spline_y;
  SimulationParam param;
};

}  // namespace simulator
