/*
 * Fits a closed curve through a track's centre line points and answers position, heading,
 * curvature and projection queries on it by arc length. gen2DSpline filters the points with
 * outlierRemoval and hands them to fitSpline, which fits and resamples twice before it stores the
 * samples in path_data and builds spline_x and spline_y on them. Queries take positions and
 * derivatives from the two splines but the length from path_data, so the samples and splines must
 * describe the same curve. The batch query and the projection repeat the single-point formulas on
 * values from one shared segment lookup.
 */
#include "simulator/arc_length_spline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/det_math.h"
#include "simulator/diagnostics.h"

namespace simulator {

namespace {

constexpr int kSamples = 5000;
constexpr double kCrowdedFactor = 0.7;
constexpr int kMaxNewtonIterations = 20;
// Measured in arc length, m: projectOnSpline stops once a Newton step moves the progress by no
// more than this.
constexpr double kNewtonTolerance = 1e-5;

void checkSameLength(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) {
  if (X.size() != Y.size()) {
    throw std::invalid_argument("centre line X and Y differ in length: " +
                                std::to_string(X.size()) + " and " + std::to_string(Y.size()));
  }
}

void checkCentreLine(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) {
  checkSameLength(X, Y);
  if (X.size() < 2) {
    throw std::invalid_argument("centre line needs at least two points, got " +
                                std::to_string(X.size()));
  }
  // A single NaN or infinity would spread through the cumulative chord lengths into every later
  // knot, so the input is refused here with the index of the point.
  for (Eigen::Index i = 0; i < X.size(); ++i) {
    if (!std::isfinite(X(i)) || !std::isfinite(Y(i))) {
      throw std::invalid_argument("centre line has a non-finite coordinate at point " +
                                  std::to_string(i));
    }
  }
}

double pointDistance(const Eigen::VectorXd& X, const Eigen::VectorXd& Y, Eigen::Index i,
                     Eigen::Index j) {
  const double dx = X(j) - X(i);
  const double dy = Y(j) - Y(i);
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

ArcLengthSpline::ArcLengthSpline() = default;

ArcLengthSpline::ArcLengthSpline(const PathToJson& paths) : param(paths.simulation_path) {}

ArcLengthSpline::ArcLengthSpline(const SimulationParam& param_) : param(param_) {}

void ArcLengthSpline::gen2DSpline(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) {
  checkCentreLine(X, Y);
  // Stays true only while every point equals the first, and the loop ends at the first that
  // differs. Without this check the spacing threshold would be 0 and fitSpline would report a
  // coinciding pair or too few points instead of a zero length.
  bool coincident = true;
  for (Eigen::Index i = 1; i < X.size() && coincident; ++i) {
    coincident = X(i) == X(0) && Y(i) == Y(0);
  }
  if (coincident) {
    throw std::invalid_argument("centre line has zero length: all " + std::to_string(X.size()) +
                                " points coincide");
  }
  const auto kept = outlierRemoval(X, Y);
  fitSpline(kept.first, kept.second);
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> ArcLengthSpline::outlierRemoval(
    const Eigen::VectorXd& X, const Eigen::VectorXd& Y) const {
  checkSameLength(X, Y);
  const Eigen::Index n = X.size();
  if (n < 2) {
    throw std::invalid_argument("centre line needs at least two points, got " + std::to_string(n));
  }
  double sum = 0.0;
  for (Eigen::Index i = 0; i < n - 1; ++i) sum += pointDistance(X, Y, i, i + 1);
  // n points have n - 1 chords; the gap from the last point back to the first is not counted. For
  // chords of 1, 1, 0.1 and 1.9 m the mean is 1 m and the threshold 0.7 m, so the point that ends
  // the 0.1 m chord is dropped.
  const double threshold = kCrowdedFactor * (sum / static_cast<double>(n - 1));

  // Indices of the kept points; measured to the last kept point, not the previous input.
  Eigen::VectorXd X_kept(n);
  Eigen::VectorXd Y_kept(n);
  Eigen::Index count = 0;
  Eigen::Index last = 0;
  X_kept(count) = X(0);
  Y_kept(count) = Y(0);
  ++count;
  for (Eigen::Index j = 1; j < n - 1; ++j) {
    // Advancing `last` only on a kept point lets short gaps add up: with a threshold of 0.7 m,
    // points at 0.4 and 0.8 m along a straight from the last kept one give a drop, then a keep.
    if (pointDistance(X, Y, last, j) >= threshold) {
      X_kept(count) = X(j);
      Y_kept(count) = Y(j);
      ++count;
      last = j;
    }
  }
  // The last point closes the input; it is dropped only when it repeats the last kept point,
  // which would give a zero-length knot interval.
  if (X(n - 1) != X(last) || Y(n - 1) != Y(last)) {
    // No threshold applies here, so the final interval may be shorter than the others.
    X_kept(count) = X(n - 1);
    Y_kept(count) = Y(n - 1);
    ++count;
  }
  // The buffers were sized for the case that nothing is dropped; only their first `count` entries
  // are valid.
  return {X_kept.head(count), Y_kept.head(count)};
}

Eigen::VectorXd ArcLengthSpline::compArcLength(const Eigen::VectorXd& X,
                                               const Eigen::VectorXd& Y) const {
  checkSameLength(X, Y);
  const Eigen::Index n = X.size();
  Eigen::VectorXd s(n);
  if (n == 0) return s;
  s(0) = 0.0;
  for (Eigen::Index i = 1; i < n; ++i) {
    const double dx = X(i) - X(i - 1);
    const double dy = Y(i) - Y(i - 1);
    s(i) = s(i - 1) + std::sqrt(dx * dx + dy * dy);
  }
  return s;
}

PathData ArcLengthSpline::resamplePath(const CubicSpline& spline_x_in,
                                       const CubicSpline& spline_y_in, double length) const {
  PathData out;
  out.X.resize(kSamples);
  out.Y.resize(kSamples);
  out.s.resize(kSamples);
  // 5000 samples span 4999 intervals: a length of 499.9 m gives a step of 0.1 m.
  const double step = length / static_cast<double>(kSamples - 1);
  for (int i = 0; i < kSamples - 1; ++i) out.s(i) = static_cast<double>(i) * step;
  // Assigned directly because 4999 times the rounded step need not give `length` exactly, and
  // getLength() later reads this entry as the length of the curve.
  out.s(kSamples - 1) = length;
  for (int i = 0; i < kSamples; ++i) {
    out.X(i) = spline_x_in.getPoint(out.s(i));
    out.Y(i) = spline_y_in.getPoint(out.s(i));
  }
  out.n_points = kSamples;
  return out;
}

// Chords between sparse points are shorter than the curve through them, so the first fit is not
// yet parametrised by true arc length. Measuring its 5000 closely spaced samples again brings
// chord and arc nearly together, and the second fit uses those lengths as knots.
void ArcLengthSpline::fitSpline(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) {
  checkCentreLine(X, Y);
  const Eigen::VectorXd s = compArcLength(X, Y);
  for (Eigen::Index i = 1; i < s.size(); ++i) {
    // Knots must increase strictly. Distinct points can fail as well when their chord is too short
    // to change the running sum: adding 1e-14 to 1000 gives 1000 in double precision.
    if (!(s(i) > s(i - 1))) {
      throw std::invalid_argument("centre line points " + std::to_string(i - 1) + " and " +
                                  std::to_string(i) + " coincide");
    }
  }
  const double length1 = s(s.size() - 1);
  // Chord lengths can overflow for huge coordinates; infinite or NaN knots have no spline.
  if (!std::isfinite(length1)) {
    throw std::invalid_argument("centre line length is not finite");
  }

  CubicSpline sx1;
  CubicSpline sy1;
  // The knots of both resampling passes are cumulative chord lengths, which are not evenly spaced,
  // hence `false`; only the final splines, on equally spaced samples, pass `true`.
  sx1.genSpline(s, X, false);
  sy1.genSpline(s, Y, false);
  const PathData first = resamplePath(sx1, sy1, length1);

  // The second pass measures the resampled polyline, including its closing chord.
  const Eigen::VectorXd s2 = compArcLength(first.X, first.Y);
  const double length2 = s2(s2.size() - 1);
  if (!std::isfinite(length2)) {
    throw std::invalid_argument("centre line length is not finite after resampling");
  }
  CubicSpline sx2;
  CubicSpline sy2;
  sx2.genSpline(s2, first.X, false);
  sy2.genSpline(s2, first.Y, false);
  const PathData second = resamplePath(sx2, sy2, length2);

  // Has to come before the two final fits, which read their knots and values from path_data.
  setRegularData(second.X, second.Y, second.s);
  spline_x.genSpline(path_data.s, path_data.X, true);
  spline_y.genSpline(path_data.s, path_data.Y, true);
}

void ArcLengthSpline::setRegularData(const Eigen::VectorXd& X, const Eigen::VectorXd& Y,
                                     const Eigen::VectorXd& s) {
  // s is checked too: the length and the global search read it at every sample index.
  if (X.size() != Y.size() || s.size() != X.size()) {
    printDiagnostic("input data does not have the same length");
    return;
  }
  // Replacing the samples also changes what getLength() returns and what the global search in
  // projectOnSpline scans.
  path_data.X = X;
  path_data.Y = Y;
  path_data.n_points = static_cast<int>(X.size());
  path_data.s = s;
}

void ArcLengthSpline::setData(const Eigen::VectorXd& X, const Eigen::VectorXd& Y) {
  if (X.size() != Y.size()) {
    printDiagnostic("input data does not have the same length");
    return;
  }
  path_data.X = X;
  path_data.Y = Y;
  path_data.n_points = static_cast<int>(X.size());
  path_data.s = compArcLength(X, Y);
}

Eigen::Vector2d ArcLengthSpline::getPosition(double s) const {
  return Eigen::Vector2d(spline_x.getPoint(s), spline_y.getPoint(s));
}

Eigen::Vector2d ArcLengthSpline::getDerivative(double s) const {
  return Eigen::Vector2d(spline_x.getDerivative(s), spline_y.getDerivative(s));
}

Eigen::Vector2d ArcLengthSpline::getSecondDerivative(double s) const {
  return Eigen::Vector2d(spline_x.getSecondDerivative(s), spline_y.getSecondDerivative(s));
}

namespace {

// Valid for any parametrisation, so the parameter need not be exact arc length. On a
// counter-clockwise circle of radius 10 m at its rightmost point the derivatives are (0, 1) and
// (-0.1, 0), which gives 0.1 / 1 = 0.1 per metre.
double curvature(double dx, double dy, double ddx, double ddy) {
  return (dx * ddy - ddx * dy) / dmath::powThreeHalves(dx * dx + dy * dy);
}

}  // namespace

double ArcLengthSpline::getCurvature(double s) const {
  const Eigen::Vector2d d1 = getDerivative(s);
  const Eigen::Vector2d d2 = getSecondDerivative(s);
  return curvature(d1.x(), d1.y(), d2.x(), d2.y());
}

// The angle jumps by a full turn where the tangent crosses the negative x direction, so
// differences of two yaws need wrapping.
double ArcLengthSpline::getYaw(double s) const {
  const Eigen::Vector2d d1 = getDerivative(s);
  return dmath::atan2(d1.y(), d1.x());
}

double ArcLengthSpline::getLength() const {
  // Without samples the index below would be -1.
  if (path_data.n_points < 1) return 0.0;
  return path_data.s(path_data.n_points - 1);
}

double ArcLengthSpline::unwrapInput(double s) const { return wrapPeriodic(s, getLength()); }

Point ArcLengthSpline::getPathPoint(double s) const {
  // Both splines share the knots path_data.s, so the segment of x is the segment of y.
  const SplineSegment seg = spline_x.getSegment(s);
  const SplineValues vx = spline_x.getValues(seg);
  const SplineValues vy = spline_y.getValues(seg);
  Point point;
  point.x = vx.point;
  point.y = vy.point;
  point.yaw = dmath::atan2(vy.derivative, vx.derivative);
  point.curvature =
      curvature(vx.derivative, vy.derivative, vx.second_derivative, vy.second_derivative);
  point.velocity = 0.0;
  return point;
}

void ArcLengthSpline::getPathPoints(const double* s, std::size_t n, Point* out) const {
  // Fetched before the first write, so `out` is still untouched if the selection throws.
  const dmath::ArrayKernels& kernels = dmath::arrayKernels();
  // Chunks on the stack: no allocation per observation.
  constexpr std::size_t kChunk = 64;
  double dx[kChunk], dy[kChunk], ddx[kChunk], ddy[kChunk], norm2[kChunk], yaw[kChunk],
      power[kChunk];
  for (std::size_t first = 0; first < n; first += kChunk) {
    // For n = 150 the chunks hold 64, 64 and 22 points; for n = 0 the loop does not run.
    const std::size_t m = std::min(kChunk, n - first);
    Point* points = out + first;
    for (std::size_t i = 0; i < m; ++i) {
      const SplineSegment seg = spline_x.getSegment(s[first + i]);
      const SplineValues vx = spline_x.getValues(seg);
      const SplineValues vy = spline_y.getValues(seg);
      points[i].x = vx.point;
      points[i].y = vy.point;
      points[i].velocity = 0.0;
      dx[i] = vx.derivative;
      dy[i] = vy.derivative;
      ddx[i] = vx.second_derivative;
      ddy[i] = vy.second_derivative;
      norm2[i] = dx[i] * dx[i] + dy[i] * dy[i];
    }
    // The first loop gathers the derivatives into separate arrays because the kernels work on
    // contiguous values; the loop after them spreads the results back over the points.
    kernels.atan2(dy, dx, yaw, m);
    kernels.powThreeHalves(norm2, power, m);
    for (std::size_t i = 0; i < m; ++i) {
      points[i].yaw = yaw[i];
      // curvature()'s expression, term for term.
      points[i].curvature = (dx[i] * ddy[i] - ddx[i] * dy[i]) / power[i];
    }
  }
}

// Newton's method settles on a stationary point of the distance near its start, so the start
// decides the result. The previous progress serves while the car is near it; otherwise the nearest
// stored sample replaces it. `state` is written only on the way out, and only its s and l change.
double ArcLengthSpline::projectOnSpline(State& state, bool& far) const {
  const double s0 = state.s;
  const double px = state.X;
  const double py = state.Y;
  far = false;
  // A non-finite progress has no curve point: the outcome is that of a projection that
  // cannot converge, without evaluating the splines there.
  if (!std::isfinite(s0)) {
    // Only the distance is marked as unusable; state.s keeps its non-finite value, which is also
    // returned.
    state.l = std::numeric_limits<double>::quiet_NaN();
    return s0;
  }

  // One wrap and lookup serves all six evaluations at an arc length; the values equal the
  // separate queries. The start point's values also serve the first Newton iteration.
  const SplineSegment seg0 = spline_x.getSegment(s0);
  SplineValues vx = spline_x.getValues(seg0);
  SplineValues vy = spline_y.getValues(seg0);
  const double ex0 = vx.point - px;
  const double ey0 = vy.point - py;
  const double d0 = std::sqrt(ex0 * ex0 + ey0 * ey0);

  double s = s0;
  // True means that vx and vy already hold the values at s, which lets the first iteration skip
  // its lookup.
  bool evaluated = true;
  if (d0 >= param.max_dist_proj) {
    std::ostringstream line;
    line << "dist too large: " << d0;
    printDiagnostic(line.str());
    far = true;
    // Nearest sample by squared distance; on a tie the lowest index wins.
    int best = 0;
    double best_dist = std::numeric_limits<double>::infinity();
    for (int k = 0; k < path_data.n_points; ++k) {
      const double dx = path_data.X(k) - px;
      const double dy = path_data.Y(k) - py;
      const double dist2 = dx * dx + dy * dy;
      if (dist2 < best_dist) {
        best_dist = dist2;
        best = k;
      }
    }
    // Without stored samples there is nothing to choose from, and the search starts at s0 after
    // all.
    if (path_data.n_points > 0) s = path_data.s(best);
    // s has moved away from s0, so the values computed above no longer belong to it.
    evaluated = false;
  }

  // Newton's method on the squared distance f(s) = |p(s) - P|^2.
  const double length = getLength();
  double dist = 0.0;
  for (int iter = 0; iter < kMaxNewtonIterations; ++iter) {
    if (!evaluated) {
      const SplineSegment seg = spline_x.getSegment(s);
      vx = spline_x.getValues(seg);
      vy = spline_y.getValues(seg);
    }
    evaluated = false;
    const double ex = vx.point - px;
    const double ey = vy.point - py;
    const double d1x = vx.derivative;
    const double d1y = vy.derivative;
    const double d2x = vx.second_derivative;
    const double d2y = vy.second_derivative;
    dist = std::sqrt(ex * ex + ey * ey);
    // g and h are the first and second derivatives of f. On a straight p(s) = (s, 0) with the car
    // at (3, 4) and s = 1, g = -4 and h = 2, so s becomes 3; the next pass finds g = 0 and ends
    // with a distance of 4.
    const double g = 2.0 * ex * d1x + 2.0 * ey * d1y;
    const double h = 2.0 * (d1x * d1x) + 2.0 * ex * d2x + 2.0 * (d1y * d1y) + 2.0 * ey * d2y;
    const double s_new = wrapPeriodic(s - g / h, length);  // unwrapInput
    // A zero or non-finite curvature term gives no usable step: keep the previous progress.
    if (!std::isfinite(s_new)) break;
    if (std::abs(s - s_new) <= kNewtonTolerance) {
      state.s = s_new;
      // The distance was measured at s, before the last step, which is no longer than the
      // tolerance.
      state.l = dist;
      return s_new;
    }
    s = s_new;
  }
  // Reached after 20 iterations without convergence or after a non-finite step; the caller gets
  // the starting progress back, even when the global search had chosen another start.
  state.s = s0;
  state.l = dist;
  return s0;
}

}  // namespace simulator
