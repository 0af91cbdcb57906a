/*
 * Finds the cars that touch during a step and changes their velocities according to the contact
 * mode. findCarContacts narrows the cars to candidate pairs by swept bounds and keeps those whose
 * footprints really meet; respondToContacts then marks the cars involved and either leaves them,
 * stops them or passes each contact to applyContactImpulse. The impulse is solved in world axes at
 * the contact point and written back into the states in body axes. Pairs and contacts are put into
 * an order that does not depend on car numbers, because floating-point results depend on the order
 * of the arithmetic.
 */
#include "simulator/car_contacts.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "simulator/broad_phase.h"
#include "simulator/det_math.h"

namespace simulator {

namespace {
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The z component of the planar cross product, positive when b lies counter-clockwise of a.
double cross(const Eigen::Vector2d& a, const Eigen::Vector2d& b) {
  return a.x() * b.y() - a.y() * b.x();
}

Eigen::Vector2d rotate(double phi, const Eigen::Vector2d& v) {
  const double c = dmath::cos(phi);
  const double s = dmath::sin(phi);
  return Eigen::Vector2d(c * v.x() - s * v.y(), s * v.x() + c * v.y());
}

// A strict order on (body, state, pose), so one pair is always computed the same way round.
auto key(const CarBody& body, const State& state, const Pose& pose) {
  // Compared from left to right, so mass and inertia decide only between cars with equal poses and
  // velocities.
  return std::make_tuple(pose.x, pose.y, pose.phi, state.vx, state.vy, state.r, body.mass,
                         body.yaw_inertia);
}

ContactImpulse orderedImpulse(const ContactSettings& settings, const CarBody& body_a,
                              State& state_a, const Pose& pose_a, const CarBody& body_b,
                              State& state_b, const Pose& pose_b, const Eigen::Vector2d& point,
                              const Eigen::Vector2d& n) {
  ContactImpulse result;
  const Eigen::Vector2d ra = point - Eigen::Vector2d(pose_a.x, pose_a.y);
  const Eigen::Vector2d rb = point - Eigen::Vector2d(pose_b.x, pose_b.y);
  const Eigen::Vector2d va = rotate(pose_a.phi, Eigen::Vector2d(state_a.vx, state_a.vy));
  const Eigen::Vector2d vb = rotate(pose_b.phi, Eigen::Vector2d(state_b.vx, state_b.vy));
  // Velocities of the contact point on each body: v + r x d.
  const Eigen::Vector2d pa = va + state_a.r * Eigen::Vector2d(-ra.y(), ra.x());
  const Eigen::Vector2d pb = vb + state_b.r * Eigen::Vector2d(-rb.y(), rb.x());
  // Motion of b's contact point as seen from a's. The normal points from a to b, so a negative
  // normal component means the bodies are closing.
  const Eigen::Vector2d rel = pb - pa;
  const double vn = rel.dot(n);
  if (!(vn < 0.0)) return result;  // already parting (or a zero normal)
  const Eigen::Vector2d t(-n.y(), n.x());
  // K maps an impulse on b (and its opposite on a) to the change of the closing velocity at the
  // point: K = (1/ma + 1/mb) I + (ra^ ra^T) / Ia + (rb^ rb^T) / Ib, with d^ = d turned +90 degrees.
  const double inv_mass = 1.0 / body_a.mass + 1.0 / body_b.mass;
  const Eigen::Vector2d pa_perp(-ra.y(), ra.x());
  const Eigen::Vector2d pb_perp(-rb.y(), rb.x());
  // Symmetric, and positive definite for positive masses and inertias, so the determinant below is
  // above zero. The inertia terms are summed before they join the mass term.
  const Eigen::Matrix2d k =
      inv_mass * Eigen::Matrix2d::Identity() + (pa_perp * pa_perp.transpose() / body_a.yaw_inertia +
                                                pb_perp * pb_perp.transpose() / body_b.yaw_inertia);
  // First try sticking: the normal speed turns into -restitution times itself, the sliding stops.
  const Eigen::Vector2d wanted = (-(1.0 + settings.restitution) * vn) * n - rel.dot(t) * t;
  // Solves K j = wanted by Cramer's rule. With restitution 0.2 and vn = -5 the normal part of
  // wanted is 6, which turns -5 into +1.
  const double det = k(0, 0) * k(1, 1) - k(0, 1) * k(1, 0);
  Eigen::Vector2d j(k(1, 1) * wanted.x() - k(0, 1) * wanted.y(),
                    k(0, 0) * wanted.y() - k(1, 0) * wanted.x());
  j /= det;
  double jn = j.dot(n);
  double jt = j.dot(t);
  // With friction 0.4 and jn = 100, sticking holds while jt stays within 40 either way. A negative
  // jn also fails the test and is handled as sliding.
  if (!(std::abs(jt) <= settings.friction * jn)) {
    // Sliding: the friction impulse is at its limit, against the slip, and the normal part still
    // gives the wanted normal speed.
    const Eigen::Vector2d dir = n + (jt < 0.0 ? -settings.friction : settings.friction) * t;
    // Change of normal speed per unit of normal impulse once friction is tied to it. Off-centre
    // contacts couple the two directions, so this can drop to zero or below, and dividing by it
    // would then give no valid pushing impulse.
    const double along = n.dot(k * dir);
    if (along > 0.0) {
      jn = -(1.0 + settings.restitution) * vn / along;
      jt = (jt < 0.0 ? -settings.friction : settings.friction) * jn;
    } else {
      // Frictionless fallback: n.K.n is positive for positive masses and inertias, so jn is
      // positive too.
      jn = -(1.0 + settings.restitution) * vn / n.dot(k * n);
      jt = 0.0;
    }
    j = jn * n + jt * t;
  }
  // The two bodies receive opposite impulses at the same point, which keeps the total linear and
  // angular momentum unchanged.
  const Eigen::Vector2d va_new = va - j / body_a.mass;
  const Eigen::Vector2d vb_new = vb + j / body_b.mass;
  state_a.r -= cross(ra, j) / body_a.yaw_inertia;
  state_b.r += cross(rb, j) / body_b.yaw_inertia;
  // The states hold body-frame velocities, so the world results are turned back by each car's
  // heading at the contact.
  const Eigen::Vector2d ba = rotate(-pose_a.phi, va_new);
  const Eigen::Vector2d bb = rotate(-pose_b.phi, vb_new);
  state_a.vx = ba.x();
  state_a.vy = ba.y();
  state_b.vx = bb.x();
  state_b.vy = bb.y();
  result.applied = true;
  result.normal = jn;
  result.tangent = jt;
  return result;
}

}  // namespace

ContactMode contactModeFromName(const std::string& name) {
  if (name == "off") return ContactMode::kOff;
  if (name == "freeze") return ContactMode::kFreeze;
  if (name == "impulse") return ContactMode::kImpulse;
  throw std::invalid_argument("contacts: expected off, freeze or impulse, got '" + name + "'");
}

const char* contactModeName(ContactMode mode) {
  switch (mode) {
    case ContactMode::kOff:
      return "off";
    case ContactMode::kFreeze:
      return "freeze";
    case ContactMode::kImpulse:
      return "impulse";
  }
  // Reached only by a value that is none of the enumerators.
  return "off";
}

void checkContactSettings(const ContactSettings& settings) {
  // Written as a negated range so that NaN is refused as well.
  if (!(settings.restitution >= 0.0 && settings.restitution <= 1.0)) {
    throw std::invalid_argument("contacts: restitution must be in [0, 1], got " +
                                str(settings.restitution));
  }
  // Friction has no upper limit, so infinity needs the separate isfinite test.
  if (!(std::isfinite(settings.friction) && settings.friction >= 0.0)) {
    throw std::invalid_argument("contacts: friction must be finite and >= 0, got " +
                                str(settings.friction));
  }
}

std::vector<CarContact> findCarContacts(const std::vector<Footprint>& footprints,
                                        const std::vector<Pose>& from, const std::vector<Pose>& to,
                                        const std::vector<bool>& active) {
  const std::size_t n = footprints.size();
  if (from.size() != n || to.size() != n || active.size() != n) {
    throw std::invalid_argument("contacts: footprints, poses and active flags differ in count");
  }
  std::vector<Bounds> bounds(n);
  const double nan = std::nan("");
  for (std::size_t i = 0; i < n; ++i) {
    // A car out of the race gets bounds the broad phase leaves out.
    bounds[i] = active[i] ? sweptBounds(footprints[i], from[i], to[i]) : Bounds{nan, nan, nan, nan};
  }
  std::vector<CarContact> contacts;
  // Pairs arrive sorted with a < b, and the contacts inherit that order.
  for (const auto& [a, b] : overlappingPairs(bounds)) {
    const SweptContact s =
        sweptContact(footprints[a], from[a], to[a], footprints[b], from[b], to[b]);
    // Swept bounds can overlap although the footprints miss each other, so the exact test decides.
    if (!s.hit) continue;
    CarContact c;
    c.a = a;
    c.b = b;
    c.fraction = s.fraction;
    c.contact = s.contact;
    c.pose_a = s.pose_a;
    c.pose_b = s.pose_b;
    contacts.push_back(c);
  }
  return contacts;
}

ContactImpulse applyContactImpulse(const ContactSettings& settings, const CarBody& body_a,
                                   State& state_a, const CarBody& body_b, State& state_b,
                                   const CarContact& contact) {
  const Eigen::Vector2d& n = contact.contact.normal;
  // The pair is computed with the smaller key first. Swapping the cars means the normal must be
  // negated too, as it has to point from the first body to the second.
  if (key(body_b, state_b, contact.pose_b) < key(body_a, state_a, contact.pose_a)) {
    ContactImpulse r = orderedImpulse(settings, body_b, state_b, contact.pose_b, body_a, state_a,
                                      contact.pose_a, contact.contact.point, -n);
    r.tangent = -r.tangent;  // the tangent turns with the normal
    return r;
  }
  return orderedImpulse(settings, body_a, state_a, contact.pose_a, body_b, state_b, contact.pose_b,
                        contact.contact.point, n);
}

std::vector<bool> respondToContacts(const ContactSettings& settings,
                                    const std::vector<CarBody>& bodies, std::vector<State>& states,
                                    const std::vector<CarContact>& contacts) {
  if (bodies.size() != states.size()) {
    throw std::invalid_argument("contacts: bodies and states differ in count");
  }
  const int n = static_cast<int>(states.size());
  std::vector<bool> touched(states.size(), false);
  for (const CarContact& c : contacts) {
    // All contacts are checked before any state is changed, so a throw here leaves the states as
    // they were.
    if (c.a < 0 || c.a >= n || c.b < 0 || c.b >= n || c.a == c.b) {
      throw std::invalid_argument("contacts: a contact names a car that is not in the race");
    }
    // Filled in every mode, so the caller learns of contacts even when they have no effect.
    touched[c.a] = true;
    touched[c.b] = true;
  }
  if (settings.mode == ContactMode::kImpulse) {
    // In order of place and time, not of car index, so numbering the cars differently changes
    // nothing.
    std::vector<const CarContact*> order;
    for (const CarContact& c : contacts) order.push_back(&c);
    // Sorting pointers avoids copying contacts; full ties keep the order of the input list.
    std::stable_sort(order.begin(), order.end(), [](const CarContact* x, const CarContact* y) {
      return std::make_tuple(x->contact.point.x(), x->contact.point.y(), x->fraction) <
             std::make_tuple(y->contact.point.x(), y->contact.point.y(), y->fraction);
    });
    // States are updated in place, so a car's second contact starts from the velocities its first
    // one left. An earlier impulse may already have parted a later pair, which then gets none.
    for (const CarContact* c : order) {
      applyContactImpulse(settings, bodies[c->a], states[c->a], bodies[c->b], states[c->b], *c);
    }
  }
  if (settings.mode == ContactMode::kFreeze) {
    for (int i = 0; i < n; ++i) {
      if (!touched[i]) continue;
      states[i].vx = 0.0;
      states[i].vy = 0.0;
      states[i].r = 0.0;
    }
  }
  return touched;
}

}  // namespace simulator
