#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <limits>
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
  Eigen::VectorXd x_data;       ///< Knot abscissae, strictly increasing, starting at 0.
  Eigen::VectorXd y_data;       ///< Knot values.
  std::int64_t n_points = 0;    ///< Number of knots.
  bool is_regular = false;      ///< Knots are i * delta: the segment is found by one division.
  double delta = 0.0;           ///< Knot spacing of regular knots; 0 for irregular knots.
  std::map<double, int> x_map;  ///< Knot value -> knot index, irregular knots only.
};

/// A wrapped argument located on its segment; several evaluations can share one lookup.
struct SplineSegment {
  int index = -1;  ///< Segment index in [0, n - 1]; -1 when the spline cannot be evaluated.
  double t = 0.0;  ///< Offset of the wrapped argument from knot `index`.
};

/// x - floor(x / period) * period, with floor rounding toward minus infinity: x wrapped into
/// [0, period) up to rounding. Exactly that value; the division is skipped for an x inside
/// the period, where the floor is 0 (the guard keeps away from quotients that round to 1).
inline double wrapPeriodic(double x, double period) {
  constexpr double kBelowOne = 1.0 - 1.0 / 1125899906842624.0;  // 1 - 2^-50
  if (x > 0.0 && x < period * kBelowOne && period <= std::numeric_limits<double>::max()) {
    return x;
  }
  return x - std::floor(x / period) * period;
}

/// Value, first and second derivative of a spline at one argument.
struct SplineValues {
  double point = 0.0;
  double derivative = 0.0;
  double second_derivative = 0.0;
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
  /// All three at one segment, each bitwise equal to its own query.
  SplineValues getValues(const SplineSegment& seg) const;

  bool isDataSet() const { return data_set; }
  const SplineParams& getSplineParams() const { return spline_params; }
  const SplineData& getSplineData() const { return spline_data; }

 private:
  // Segment of a wrapped argument for n >= 1 knots, last = n - 1.
  int indexOf(double x, int last) const;
  // Out of the hot path: the map lookup of irregular knots, and evaluation at index n - 1 (or
  // at an invalid segment).
  int getIrregularIndex(double x) const;
  int getOutsideIndex(double u) const;
  double getEndPoint(const SplineSegment& seg) const;
  double getEndDerivative(const SplineSegment& seg) const;
  double getEndSecondDerivative(const SplineSegment& seg) const;
  // Slope at the end of the last segment, used for the value and slope at index n - 1.
  double endSlope() const;

  bool data_set = false;
  SplineParams spline_params;
  SplineData spline_data;
  // Number of knots the coefficients were computed for when that still matches the stored
  // data; 0 otherwise. Evaluation reads the coefficients only within this count.
  Eigen::Index n_fitted_ = 0;
};

// The queries are small and called per path point and per Newton iteration, so they are
// inline; everything off the common path is out of line.

inline double CubicSpline::unwrapInput(double x) const {
  const Eigen::Index n = spline_data.n_points;
  if (n < 1) return std::numeric_limits<double>::quiet_NaN();
  return wrapPeriodic(x, spline_data.x_data.coeff(n - 1));
}

inline int CubicSpline::indexOf(double x, int last) const {
  if (x == spline_data.x_data.coeff(last)) return last;
  if (!spline_data.is_regular) return getIrregularIndex(x);
  // floor(x / delta), clamped before the conversion: a NaN, negative or huge quotient has no
  // segment of its own, and converting it unchecked would be undefined. For a quotient in
  // [0, last) truncation is the floor, and floor(q) >= last exactly when q >= last.
  const double q = x / spline_data.delta;
  if (!(q >= 0.0)) return 0;
  if (q >= static_cast<double>(last)) return last;
  return static_cast<int>(q);
}

inline int CubicSpline::getIndex(double x) const {
  const Eigen::Index n = spline_data.n_points;
  if (n < 1) return -1;
  return indexOf(x, static_cast<int>(n - 1));
}

inline SplineSegment CubicSpline::getSegment(double x) const {
  SplineSegment seg;
  // n_fitted_ is either 0 or the current number of knots.
  if (n_fitted_ < 2) {
    seg.t = std::numeric_limits<double>::quiet_NaN();
    return seg;
  }
  const int last = static_cast<int>(n_fitted_ - 1);
  const double u = wrapPeriodic(x, spline_data.x_data.coeff(last));
  int i = indexOf(u, last);
  if (i < 0) i = getOutsideIndex(u);
  seg.index = i;
  seg.t = u - spline_data.x_data.coeff(i);
  return seg;
}

inline double CubicSpline::getPoint(const SplineSegment& seg) const {
  const Eigen::Index i = seg.index;
  if (i < 0 || i >= n_fitted_ - 1) return getEndPoint(seg);
  const double t = seg.t;
  const SplineParams& p = spline_params;
  return p.a.coeff(i) + p.b.coeff(i) * t + p.c.coeff(i) * (t * t) + p.d.coeff(i) * (t * (t * t));
}

inline double CubicSpline::getDerivative(const SplineSegment& seg) const {
  const Eigen::Index i = seg.index;
  if (i < 0 || i >= n_fitted_ - 1) return getEndDerivative(seg);
  const double t = seg.t;
  const SplineParams& p = spline_params;
  return p.b.coeff(i) + 2.0 * p.c.coeff(i) * t + 3.0 * p.d.coeff(i) * (t * t);
}

inline double CubicSpline::getSecondDerivative(const SplineSegment& seg) const {
  const Eigen::Index i = seg.index;
  if (i < 0 || i >= n_fitted_ - 1) return getEndSecondDerivative(seg);
  return 2.0 * spline_params.c.coeff(i) + 6.0 * spline_params.d.coeff(i) * seg.t;
}

inline SplineValues CubicSpline::getValues(const SplineSegment& seg) const {
  SplineValues v;
  const Eigen::Index i = seg.index;
  if (i < 0 || i >= n_fitted_ - 1) {
    v.point = getEndPoint(seg);
    v.derivative = getEndDerivative(seg);
    v.second_derivative = getEndSecondDerivative(seg);
    return v;
  }
  const double t = seg.t;
  const double tt = t * t;
  const double a = spline_params.a.coeff(i);
  const double b = spline_params.b.coeff(i);
  const double c = spline_params.c.coeff(i);
  const double d = spline_params.d.coeff(i);
  v.point = a + b * t + c * tt + d * (t * tt);
  v.derivative = b + 2.0 * c * t + 3.0 * d * tt;
  v.second_derivative = 2.0 * c + 6.0 * d * t;
  return v;
}

inline double CubicSpline::getPoint(double x) const { return getPoint(getSegment(x)); }

inline double CubicSpline::getDerivative(double x) const { return getDerivative(getSegment(x)); }

inline double CubicSpline::getSecondDerivative(double x) const {
  return getSecondDerivative(getSegment(x));
}

}  // namespace simulator
