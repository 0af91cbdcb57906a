/*
 * Moves vehicle states and inputs between named structs, Eigen vectors and plain arrays, and adds
 * small state corrections and a segment crossing test. Packing and unpacking share one field
 * order, which the array readers inherit by going through the same vector functions, so a
 * reordering has to be made on both sides. `seq` and `l` have no slot in the vector and are lost
 * in a round trip.
 */
#include "simulator/records.h"

namespace simulator {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
}  // namespace

void State::setZero() {
  X = 0.0;
  Y = 0.0;
  phi = 0.0;
  vx = 0.0;
  vy = 0.0;
  r = 0.0;
  s = 0.0;
  l = 0.0;
}

// A single correction is not a full modulo: on a 100 m track s = 250 becomes 150, while s = 100
// stays 100 because the test is strict.
void State::unwrap(double track_length) {
  if (phi > kPi) phi -= kTwoPi;
  if (phi < -kPi) phi += kTwoPi;
  if (s > track_length) s -= track_length;
  if (s < 0.0) s += track_length;
}

void State::vxNonZero(double vx_zero) {
  if (vx_zero > vx) {
    vx = vx_zero;
    vy = 0.0;
    r = 0.0;
  }
}

void Input::setZero() { *this = Input{}; }

StateVector stateToVector(const State& x) {
  StateVector v;
  v << x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s;
  return v;
}

InputVector inputToVector(const Input& u) {
  InputVector v;
  v << u.D, u.Delta, u.l_f, u.r_f, u.l_r, u.r_r;
  return v;
}

State vectorToState(const StateVector& xk) {
  State x;
  x.X = xk(0);
  x.Y = xk(1);
  x.phi = xk(2);
  x.vx = xk(3);
  x.vy = xk(4);
  x.r = xk(5);
  x.s = xk(6);
  return x;
}

Input vectorToInput(const InputVector& uk) {
  Input u;
  u.D = uk(0);
  u.Delta = uk(1);
  u.l_f = uk(2);
  u.r_f = uk(3);
  u.l_r = uk(4);
  u.r_r = uk(5);
  return u;
}

State arrayToState(const double* a) { return vectorToState(Eigen::Map<const StateVector>(a)); }

Input arrayToInput(const double* a) { return vectorToInput(Eigen::Map<const InputVector>(a)); }

bool ccw(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
  return (c.y() - a.y()) * (b.x() - a.x()) > (b.y() - a.y()) * (c.x() - a.x());
}

bool intersect(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
               const Eigen::Vector2d& d) {
  // Equal results mean a and b lie on the same side of line c-d, so the segments cannot cross.
  if (ccw(a, c, d) == ccw(b, c, d)) return false;
  return ccw(a, b, c) != ccw(a, b, d);
}

}  // namespace simulator
