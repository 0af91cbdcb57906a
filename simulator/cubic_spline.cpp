#include "simulator/cubic_spline.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "simulator/check.h"
#include "simulator/diagnostics.h"

namespace simulator {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

CubicSpline::CubicSpline() = default;

void CubicSpline::setData(const Eigen::VectorXd& x, const Eigen::VectorXd& y) {
  if (x.size() != y.size()) {
    printDiagnostic("input data does not have the same length");
    return;
  }
  spline_data.x_data = x;
  spline_data.y_data = y;
  spline_data.is_regular = false;
  spline_data.n_points = x.size();
  spline_data.delta = 0.0;
  spline_data.x_map.clear();
  // A repeated value keeps the larger index.
  for (Eigen::Index i = 0; i < x.size(); ++i) spline_data.x_map[x(i)] = static_cast<int>(i);
  data_set = true;
  // Coefficients of other data are never read with the new knots' indices.
  if (spline_params.a.size() != spline_data.n_points) n_fitted_ = 0;
}

void CubicSpline::setRegularData(const Eigen::VectorXd& x, const Eigen::VectorXd& y, double delta) {
  if (x.size() != y.size()) {
    printDiagnostic("input data does not have the same length");
    return;
  }
  spline_data.x_data = x;
  spline_data.y_data = y;
  spline_data.is_regular = true;
  data_set = true;
  spline_data.n_points = x.size();
  spline_data.delta = delta;
  if (spline_params.a.size() != spline_data.n_points) n_fitted_ = 0;
}

void CubicSpline::genSpline(const Eigen::VectorXd& x, const Eigen::VectorXd& y, bool regular) {
  if (regular) {
    setRegularData(x, y, x.size() >= 2 ? x(1) - x(0) : 0.0);
  } else {
    setData(x, y);
  }
  compSplineParams();
}

bool CubicSpline::compSplineParams() {
  if (!data_set) return false;
  const Eigen::Index n = spline_data.n_points;
  if (n < 2) {
    throw std::invalid_argument("cubic spline needs at least two knots, got " + std::to_string(n));
  }
  const Eigen::VectorXd& x = spline_data.x_data;
  // The setters store the knots and their count together.
  VELORA_CHECK(x.size() == n && spline_data.y_data.size() == n);
  SplineParams& p = spline_params;
  p.a = spline_data.y_data;
  p.b = Eigen::VectorXd::Zero(n - 1);
  p.c = Eigen::VectorXd::Zero(n);
  p.d = Eigen::VectorXd::Zero(n - 1);
  const Eigen::VectorXd& a = p.a;

  Eigen::VectorXd h = Eigen::VectorXd::Zero(n - 1);
  Eigen::VectorXd alpha = Eigen::VectorXd::Zero(n - 1);
  Eigen::VectorXd mu = Eigen::VectorXd::Zero(n - 1);
  Eigen::VectorXd l = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd z = Eigen::VectorXd::Zero(n);

  for (Eigen::Index i = 0; i < n - 1; ++i) h(i) = x(i + 1) - x(i);
  for (Eigen::Index i = 1; i < n - 1; ++i) {
    alpha(i) = (3.0 / h(i)) * (a(i + 1) - a(i)) - (3.0 / h(i - 1)) * (a(i) - a(i - 1));
  }
  // Forward elimination of the tridiagonal system with natural end conditions.
  l(0) = 1.0;
  mu(0) = 0.0;
  z(0) = 0.0;
  for (Eigen::Index i = 1; i < n - 1; ++i) {
    l(i) = 2.0 * (x(i + 1) - x(i - 1)) - h(i - 1) * mu(i - 1);
    mu(i) = h(i) / l(i);
    z(i) = (alpha(i) - h(i - 1) * z(i - 1)) / l(i);
  }
  l(n - 1) = 1.0;
  z(n - 1) = 0.0;
  p.c(n - 1) = 0.0;
  // Back substitution.
  for (Eigen::Index j = n - 2; j >= 0; --j) {
    p.c(j) = z(j) - mu(j) * p.c(j + 1);
    p.b(j) = (a(j + 1) - a(j)) / h(j) - ((2.0 * p.c(j) + p.c(j + 1)) * h(j)) / 3.0;
    p.d(j) = (p.c(j + 1) - p.c(j)) / (3.0 * h(j));
  }
  n_fitted_ = n;
  return true;
}

int CubicSpline::getIrregularIndex(double x) const {
  const auto it = spline_data.x_map.upper_bound(x);
  if (it == spline_data.x_map.end()) return -1;
  return it->second - 1;
}

int CubicSpline::getOutsideIndex(double u) const {
  // Outside irregular knots (wrapping keeps the system's arguments inside): extend the nearest
  // end. NaN takes the first segment and stays NaN.
  return u > spline_data.x_data(n_fitted_ - 1) ? static_cast<int>(n_fitted_ - 1) : 0;
}

double CubicSpline::endSlope() const {
  // Reached only through a segment of index n - 1 > 0 of a fitted spline.
  VELORA_CHECK(n_fitted_ >= 2);
  const Eigen::Index i = n_fitted_ - 2;
  const double t = spline_data.x_data(i + 1) - spline_data.x_data(i);
  const SplineParams& p = spline_params;
  return p.b(i) + 2.0 * p.c(i) * t + 3.0 * p.d(i) * (t * t);
}

// Index n - 1 has no b or d: the value there is y_{n-1}, continued linearly with the slope
// at the end of the last segment (t is 0 or a rounding residue), and the second derivative
// is the natural end condition 0. Any other index outside the segments has no value.
double CubicSpline::getEndPoint(const SplineSegment& seg) const {
  if (seg.index == n_fitted_ - 1 && seg.index > 0) {
    return spline_params.a(seg.index) + endSlope() * seg.t;
  }
  return kNaN;
}

double CubicSpline::getEndDerivative(const SplineSegment& seg) const {
  if (seg.index == n_fitted_ - 1 && seg.index > 0) return endSlope();
  return kNaN;
}

double CubicSpline::getEndSecondDerivative(const SplineSegment& seg) const {
  if (seg.index == n_fitted_ - 1 && seg.index > 0) return 0.0;
  return kNaN;
}

}  // namespace simulator
