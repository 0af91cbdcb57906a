#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <map>

namespace simulator {

/// Coefficients of a natural cubic spline with n knots; segment i is
/// a_i + b_i t + c_i t^2 + d_i t^3 with t = x - x_i.
struct SplineParams {
  Eigen::VectorXd a;  ///< n entries, a_i = y_i.
  Eigen::VectorXd b;  ///< n - 1 entries.
  Eigen::VectorXd c;  ///< n entries, c_0 = c_{n-1} = 0.
  Eigen::VectorXd d;  ///< n - 1 entries.
};

/// Knots of a spline.
struct SplineData {
  Eigen::VectorXd x_data;   ///< Knot abscissae, strictly increasing, starting at 0.
  Eigen::VectorXd y_data;   ///< Knot values.
  std::int64_t n_points = 0;  ///< Number of knots.
  bool is_regular = false;  ///< Knots are i * delta: the segment is found by one division.
  double delta = 0.0;       ///< Knot spacing of regular knots; 0 for irregular knots.
  std::map<double, int> x_map;  ///< Knot value -> knot index, irregular knots only.
};

/// A wrapped argument located on its segment; several evaluations can share one lookup.
struct SplineSegment {
  int index = -1;  ///< Segment index in [0, n - 1]; -1 when the spline cannot be evaluated.
  double t = 0.0;  ///< Offset of the wrapped argument from knot `index`.
};

/// One-dimensional natural cubic spline y(x), evaluated periodically with the period x_{n-1}.
class CubicSpline {
 public:
  /// An empty spline; it must be given data and fitted before any evaluation.
  CubicSpline();

  /// Stores irregular knots and builds the knot map. X and Y of different lengths print
  /// "input data does not have the same length" and change nothing.
  void setData(const Eigen::VectorXd& x, const Eigen::VectorXd& y);
  /// Stores knots x_i = i * delta; same length check as `setData`.
  void setRegularData(const Eigen::VectorXd& x, const Eigen::VectorXd& y, double delta);
  /// Stores the knots (regular spacing x_1 - x_0 when `regular`) and fits the spline.
  /// @throws std::invalid_argument when the stored data has fewer than two knots.
  void genSpline(const Eigen::VectorXd& x, const Eigen::VectorXd& y, bool regular);
  /// Computes the natural-spline coefficients of the stored data; false when none is stored.
  /// @throws std::invalid_argument when the stored data has fewer than two knots.
  bool compSplineParams();

  /// Segment index of an already wrapped argument. Irregular knots: -1 below the first or
  /// beyond the last knot. Regular knots: always in [0, n - 1], whatever the argument.
  int getIndex(double x) const;
  /// x wrapped into [0, x_{n-1}).
  double unwrapInput(double x) const;

  /// S(x), S'(x), S''(x) at any argument (wrapped first); NaN before the spline is fitted.
  double getPoint(double x) const;
  double getDerivative(double x) const;
  double getSecondDerivative(double x) const;

  /// Wraps x and finds its segment once; the overloads below evaluate at that segment with
  /// the same arithmetic as the single-argument queries, so the results are bitwise equal.
  SplineSegment getSegment(double x) const;
  double getPoint(const SplineSegment& seg) const;
  double getDerivative(const SplineSegment& seg) const;
  double getSecondDerivative(const SplineSegment& seg) const;

  bool isDataSet() const { return data_set; }
  const SplineParams& getSplineParams() const { return spline_params; }
  const SplineData& getSplineData() const { return spline_data; }

 private:
  // Slope at the end of the last segment, used for the value and slope at index n - 1.
  double endSlope() const;

  bool data_set = false;
  SplineParams spline_params;
  SplineData spline_data;
  // Number of knots the coefficients were computed for when that still matches the stored
  // data; 0 otherwise. Evaluation reads the coefficients only within this count.
  Eigen::Index n_fitted_ = 0;
};

}  // namespace simulator
