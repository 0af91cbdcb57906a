/*
 * Exercises car-to-car contact at two levels. The pair tests build a contact from two standing
 * poses with contactAt and pass it to applyContactImpulse, which edits both states in place. The
 * scene tests let findCarContacts search the motion from one set of poses to the next, then hand
 * the contacts to respondToContacts together with the bodies and states in the same car order.
 * Results are judged by physical balances (momentum, energy, closing speed) and by bit-exact
 * comparison when the cars are given in another order.
 */
#include "simulator/car_contacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::kPi;
using velora_test::sameBits;
using velora_test::SameState;

// The velocities are in the car's own frame, so a car at heading kPi with vx = 30 drives towards
// negative world x. Fields not set here keep the State defaults.
State moving(const Pose& p, double vx, double vy, double r) {
  State s;
  s.X = p.x;
  s.Y = p.y;
  s.phi = p.phi;
  s.vx = vx;
  s.vy = vy;
  s.r = r;
  return s;
}

Pose poseOf(const State& s) { return Pose{s.X, s.Y, s.phi}; }

// Rotates the car-frame velocity by the heading. Momentum and closing speeds must be compared in
// this frame, because two cars with different headings have no common body axes.
Eigen::Vector2d worldVelocity(const State& s) {
  return Eigen::Vector2d(std::cos(s.phi) * s.vx - std::sin(s.phi) * s.vy,
                         std::sin(s.phi) * s.vx + std::cos(s.phi) * s.vy);
}

struct Momentum {
  Eigen::Vector2d linear{0.0, 0.0};
  double angular = 0.0;  // about the point given
  double energy = 0.0;
};

// Sums over the states and reads bodies at the same index, so bodies needs at least as many
// entries in the same car order.
Momentum momentum(const std::vector<CarBody>& bodies, const std::vector<State>& states,
                  const Eigen::Vector2d& about) {
  Momentum m;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const Eigen::Vector2d v = worldVelocity(states[i]);
    const Eigen::Vector2d d = Eigen::Vector2d(states[i].X, states[i].Y) - about;
    m.linear += bodies[i].mass * v;
    // Each car adds the moment of its linear momentum about the given point plus its own spin.
    // Both parts are needed: an off-centre hit trades one for the other, and only the sum is
    // conserved.
    m.angular +=
        bodies[i].mass * (d.x() * v.y() - d.y() * v.x()) + bodies[i].yaw_inertia * states[i].r;
    m.energy += 0.5 * bodies[i].mass * v.squaredNorm() +
                0.5 * bodies[i].yaw_inertia * states[i].r * states[i].r;
  }
  return m;
}

// The contact of two cars standing at their states' poses.
CarContact contactAt(const State& a, const State& b, const Footprint& fa = Footprint(),
                     const Footprint& fb = Footprint()) {
  CarContact c;
  // The indices stay 0 and 1 for whichever cars are passed first and second; they don't identify a
  // particular car when a caller reverses the arguments.
  c.a = 0;
  c.b = 1;
  c.fraction = 1.0;
  c.pose_a = poseOf(a);
  c.pose_b = poseOf(b);
  c.contact = boxContact(placeFootprint(fa, c.pose_a), placeFootprint(fb, c.pose_b));
  return c;
}

struct ImpulseCase {
  std::string name;
  CarBody body_a, body_b;
  State a, b;
  double restitution;
  double friction;
};

std::vector<ImpulseCase> impulseCases() {
  // Mass first, then yaw inertia.
  const CarBody car{200.0, 110.0};
  return {
      {"head_on", car, car, moving({0, 0, 0}, 30, 0, 0), moving({2.8, 0, kPi}, 30, 0, 0), 0.2, 0.4},
      {"head_on_offset_spins", car, car, moving({0, 0, 0}, 30, 0, 0),
       moving({2.8, 1.0, kPi}, 25, 0, 0), 0.2, 0.4},
      {"rear_end_heavier",
       {300.0, 180.0},
       car,
       moving({0, 0, 0.1}, 40, 0.5, 0.2),
       moving({2.85, 0.3, 0.0}, 20, 0, -0.1),
       0.5,
       0.4},
      {"side_swipe_sliding", car, car, moving({0, 0, 0}, 30, 0, 0),
       moving({0.5, 1.35, 0.05}, 32, -3, 0), 0.3, 1.0},
      {"t_bone",
       car,
       {150.0, 80.0},
       moving({0, 0, 0}, 25, 0, 0.3),
       moving({1.7, 2.1, -kPi / 2}, 20, 1, 0),
       0.0,
       0.6},
      {"elastic_no_friction", car, car, moving({0, 0, 0.3}, 25, 1, 0.5),
       moving({2.0, 0.9, 2.5}, 18, -2, -1), 1.0, 0.0},
  };
}

// Only the TEST_P cases use this fixture, and they run under the name Cases/Impulse. The plain
// TEST(Impulse, ...) cases run as Impulse, so a test filter has to match both names.
class Impulse : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(Impulse, ConservesMomentumAndActsAlongTheContact) {
  const ImpulseCase& k = GetParam();
  const CarContact c = contactAt(k.a, k.b);
  ASSERT_TRUE(c.contact.touching);
  const ContactSettings settings{ContactMode::kImpulse, k.restitution, k.friction};
  std::vector<State> states = {k.a, k.b};
  const std::vector<CarBody> bodies = {k.body_a, k.body_b};
  const Momentum before = momentum(bodies, states, {0, 0});
  // A second, distant reference point brings the linear momentum into the angular sum through a
  // long lever arm, about 85 m here. Rounding grows with that arm, hence the looser tolerance for
  // this point below.
  const Momentum before_far = momentum(bodies, states, {-40, 75});
  const ContactImpulse j =
      applyContactImpulse(settings, bodies[0], states[0], bodies[1], states[1], c);
  ASSERT_TRUE(j.applied);
  EXPECT_GT(j.normal, 0.0);
  // Coulomb limit with a little room for rounding. At friction 0 the bound is 0, so the tangential
  // part must vanish exactly.
  EXPECT_LE(std::abs(j.tangent), k.friction * j.normal * (1 + 1e-15));
  const Momentum after = momentum(bodies, states, {0, 0});
  const Momentum after_far = momentum(bodies, states, {-40, 75});
  // Makes the tolerances relative to a typical momentum: 200 * 40 = 8000 gives 8e-9 for the linear
  // parts, and 300 * 40 = 12000 gives 1.2e-8.
  const double scale = bodies[0].mass * 40.0;
  EXPECT_NEAR(after.linear.x(), before.linear.x(), 1e-12 * scale);
  EXPECT_NEAR(after.linear.y(), before.linear.y(), 1e-12 * scale);
  EXPECT_NEAR(after.angular, before.angular, 1e-12 * scale * 10);
  EXPECT_NEAR(after_far.angular, before_far.angular, 1e-12 * scale * 100);
  // Nothing but the velocities changes.
  EXPECT_EQ(states[0].X, k.a.X);
  EXPECT_EQ(states[1].phi, k.b.phi);
  // Of the listed cases only elastic_no_friction gets here. Its restitution is 1, so the energy
  // should come back whole, and the bound leaves room for rounding alone.
  if (k.friction == 0.0) {
    EXPECT_LE(after.energy, before.energy * (1 + 1e-12));
  }
  // The cars no longer close at the contact point.
  const auto pointVelocity = [&](const State& s) {
    // Velocity of a point on a rigid body: the centre's velocity plus the yaw rate times the lever
    // arm turned by 90 degrees.
    const Eigen::Vector2d d = c.contact.point - Eigen::Vector2d(s.X, s.Y);
    return Eigen::Vector2d(worldVelocity(s) + s.r * Eigen::Vector2d(-d.y(), d.x()));
  };
  // Velocity of the second car relative to the first along the normal; a negative value would mean
  // they still approach. With restitution 0, as in t_bone, it ends near zero, so rounding may push
  // it slightly below.
  EXPECT_GE((pointVelocity(states[1]) - pointVelocity(states[0])).dot(c.contact.normal), -1e-9);
}

// Exact equality is stricter than a tolerance: it also fails when the same terms are merely added
// in another order for the first and the second car.
TEST_P(Impulse, GivenTheOtherWayRoundChangesEachCarBitForBit) {
  const ImpulseCase& k = GetParam();
  const ContactSettings settings{ContactMode::kImpulse, k.restitution, k.friction};
  State a1 = k.a, b1 = k.b, a2 = k.a, b2 = k.b;
  const CarContact ab = contactAt(k.a, k.b);
  const CarContact ba = contactAt(k.b, k.a);
  applyContactImpulse(settings, k.body_a, a1, k.body_b, b1, ab);
  // Here b2 and a2 trade places along with their bodies and the contact, yet a2 still belongs to
  // car a, so it is compared with a1.
  applyContactImpulse(settings, k.body_b, b2, k.body_a, a2, ba);
  for (const auto& [x, y] : {std::make_pair(a1, a2), std::make_pair(b1, b2)}) {
    EXPECT_TRUE(sameBits(x.vx, y.vx) && sameBits(x.vy, y.vy) && sameBits(x.r, y.r))
        << x.vx << " " << y.vx << " " << x.r << " " << y.r;
  }
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Impulse, ::testing::ValuesIn(impulseCases()),
                         [](const auto& p) { return p.param.name; });

TEST(Impulse, RestitutionSetsTheNormalSpeedAfterwards) {
  // Centred head-on hit, no spin: the closing speed of 60 m/s comes back times the restitution.
  for (double e : {0.0, 0.2, 1.0}) {
    State a = moving({0, 0, 0}, 30, 0, 0);
    State b = moving({2.8, 0, kPi}, 30, 0, 0);
    const CarContact c = contactAt(a, b);
    applyContactImpulse({ContactMode::kImpulse, e, 0.4}, CarBody(), a, CarBody(), b, c);
    // Equal masses at opposite speeds have no total momentum, so they share the result evenly: at
    // e = 0.2 the difference is 12 m/s, with a leaving at -6 and b at 6.
    EXPECT_NEAR(worldVelocity(b).x() - worldVelocity(a).x(), 60.0 * e, 1e-12) << e;
    EXPECT_NEAR(a.r, 0.0, 1e-12);
  }
}

// The car in front is 10 m/s faster, so the pair already separates along the normal. An impulse
// here would pull the cars together or add speed.
TEST(Impulse, CarsMovingApartAreLeftAlone) {
  State a = moving({0, 0, 0}, 10, 0, 0);
  State b = moving({2.8, 0, 0}, 20, 0, 0);
  const State a0 = a, b0 = b;
  const ContactImpulse j =
      applyContactImpulse(ContactSettings(), CarBody(), a, CarBody(), b, contactAt(a, b));
  EXPECT_FALSE(j.applied);
  EXPECT_TRUE(SameState(a, a0));
  EXPECT_TRUE(SameState(b, b0));
}

// Three cars: 0 and 1 head-on at 60 m/s closing, 2 alone.
struct Scene {
  // The braces give three default footprints, not one built from the number 3, as long as
  // Footprint has no implicit conversion from int.
  std::vector<Footprint> footprints{3};
  std::vector<CarBody> bodies{{200, 110}, {230, 120}, {200, 110}};
  std::vector<Pose> from{{0, 0, 0}, {3.6, 0.4, kPi}, {0, 8, 0}};
  // Cars 0 and 1 each advance 1.2 m, which is 0.04 s at 30 m/s, and their distance along x shrinks
  // from 3.6 m to 1.2 m. Car 2 runs parallel, 8 m to the side.
  std::vector<Pose> to{{1.2, 0, 0.02}, {2.4, 0.4, kPi}, {1.2, 8, 0}};
  // The states start at the end poses, so this member has to be declared after to.
  std::vector<State> states{moving(to[0], 30, 0, 0.5), moving(to[1], 30, 0, 0),
                            moving(to[2], 30, 0, 0)};
};

// Renumbers two cars in a copy. Each per-car vector must be swapped; one left out would mix the
// data of two cars, and the mirrored comparison would fail.
Scene swapped(const Scene& s, int i, int j) {
  Scene t = s;
  std::swap(t.footprints[i], t.footprints[j]);
  std::swap(t.bodies[i], t.bodies[j]);
  std::swap(t.from[i], t.from[j]);
  std::swap(t.to[i], t.to[j]);
  std::swap(t.states[i], t.states[j]);
  return t;
}

class Response : public ::testing::TestWithParam<ContactMode> {};

TEST_P(Response, SwappingCarIndicesMirrorsTheResultBitForBit) {
  const ContactSettings settings{GetParam(), 0.2, 0.4};
  Scene s;
  Scene t = swapped(s, 0, 1);
  const auto cs = findCarContacts(s.footprints, s.from, s.to, {true, true, true});
  const auto ct = findCarContacts(t.footprints, t.from, t.to, {true, true, true});
  ASSERT_EQ(cs.size(), 1u);
  ASSERT_EQ(ct.size(), 1u);
  EXPECT_TRUE(sameBits(cs[0].fraction, ct[0].fraction));
  const auto fs = respondToContacts(settings, s.bodies, s.states, cs);
  const auto ft = respondToContacts(settings, t.bodies, t.states, ct);
  // The flags mark the cars that had a contact, in all three modes, so even kOff reports cars 0
  // and 1. Both are true, which is why the swapped scene gives the same vector.
  EXPECT_EQ(fs, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(ft, fs);
  for (int i = 0; i < 3; ++i) {
    // Car 0 of one scene is car 1 of the other; car 2 keeps its number.
    const int k = i < 2 ? 1 - i : i;
    EXPECT_TRUE(SameState(s.states[i], t.states[k])) << "car " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Response,
                         ::testing::Values(ContactMode::kOff, ContactMode::kFreeze,
                                           ContactMode::kImpulse),
                         [](const auto& p) { return std::string(contactModeName(p.param)); });

TEST(Response, APileUpGivesEveryCarTheSameResultWhateverTheNumbering) {
  // Four cars touching in a chain: car 0 hits 1 head-on and 2 and 3 side by side.
  const std::vector<State> cars = {moving({0, 0, 0}, 30, 0, 0.1), moving({2.8, 0.3, kPi}, 20, 1, 0),
                                   moving({0.4, 1.35, -0.05}, 25, -2, 0),
                                   moving({-0.3, -1.35, 0.1}, 28, 1.5, -0.2)};
  const std::vector<CarBody> bodies = {{200, 110}, {230, 120}, {180, 100}, {210, 115}};
  // Must start sorted: next_permutation then runs through all 24 orders before it returns false.
  std::vector<int> perm = {0, 1, 2, 3};
  std::vector<State> reference;
  std::size_t contacts_seen = 0;
  do {
    // Car k of this numbering is car perm[k] of the original.
    std::vector<State> states;
    std::vector<CarBody> b;
    std::vector<Pose> poses;
    for (int k : perm) {
      states.push_back(cars[k]);
      b.push_back(bodies[k]);
      poses.push_back(poseOf(cars[k]));
    }
    // Start and end poses are the same, so the contacts come from how the cars stand and not from
    // any motion.
    const auto contacts =
        findCarContacts(std::vector<Footprint>(4), poses, poses, std::vector<bool>(4, true));
    const Momentum before = momentum(b, states, {3, -2});
    // Car 0 takes part in several contacts at once, so a response that depended on the order of
    // the contact list would give other bits under another numbering.
    respondToContacts(ContactSettings(), b, states, contacts);
    const Momentum after = momentum(b, states, {3, -2});
    EXPECT_NEAR(after.linear.x(), before.linear.x(), 1e-8);
    EXPECT_NEAR(after.angular, before.angular, 1e-7);
    std::vector<State> original(4);
    // Undoes the renumbering: with perm = 2, 0, 1, 3 the state at index 0 goes back to car 2.
    for (int k = 0; k < 4; ++k) original[perm[k]] = states[k];
    if (reference.empty()) {
      reference = original;
      contacts_seen = contacts.size();
      // In a do-while loop, continue jumps to the condition, so the next permutation is still
      // taken.
      continue;
    }
    EXPECT_EQ(contacts.size(), contacts_seen);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(SameState(original[i], reference[i]))
          << "car " << i << " numbered " << perm[0] << perm[1] << perm[2] << perm[3];
    }
  } while (std::next_permutation(perm.begin(), perm.end()));
  // Guards against a vacuous pass: without contacts, the states would trivially agree for every
  // numbering.
  EXPECT_GE(contacts_seen, 3u);
}

TEST(Response, HeadOnAtSixtyMetresPerSecondIsCaughtAndAnsweredPerMode) {
  Scene base;
  const auto contacts = findCarContacts(base.footprints, base.from, base.to, {true, true, true});
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].a, 0);
  EXPECT_EQ(contacts[0].b, 1);
  EXPECT_GT(contacts[0].fraction, 0.0);
  EXPECT_LT(contacts[0].fraction, 1.0);

  // Each mode works on its own copy, since respondToContacts edits the states and base serves as
  // the reference.
  Scene off = base;
  respondToContacts({ContactMode::kOff, 0.2, 0.4}, off.bodies, off.states, contacts);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameState(off.states[i], base.states[i]));

  Scene frozen = base;
  respondToContacts({ContactMode::kFreeze, 0.2, 0.4}, frozen.bodies, frozen.states, contacts);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(frozen.states[i].vx, 0.0);
    EXPECT_EQ(frozen.states[i].vy, 0.0);
    EXPECT_EQ(frozen.states[i].r, 0.0);
    // Freezing stops the cars where they are; it doesn't move them back to the pose of first
    // contact.
    EXPECT_EQ(frozen.states[i].X, base.states[i].X);
  }
  EXPECT_TRUE(SameState(frozen.states[2], base.states[2]));

  Scene hit = base;
  respondToContacts(ContactSettings(), hit.bodies, hit.states, contacts);
  // In a centred hit the shared speed would be 30 * (200 - 230) / 430, about -2.1 m/s, so car 0 is
  // driven backwards even before any restitution.
  EXPECT_LT(hit.states[0].vx, 0.0);  // the lighter car bounces back
  EXPECT_TRUE(SameState(hit.states[2], base.states[2]));
}

TEST(Response, CarsOutOfTheRaceTakePartInNoContact) {
  Scene s;
  EXPECT_TRUE(findCarContacts(s.footprints, s.from, s.to, {true, false, true}).empty());
  // All flags are true in the next call, so the NaN pose alone must keep car 0 out of the search.
  s.to[0].x = std::nan("");
  EXPECT_TRUE(findCarContacts(s.footprints, s.from, s.to, {true, true, true}).empty());
}

TEST(Response, RejectsBadInput) {
  EXPECT_EQ(contactModeFromName("impulse"), ContactMode::kImpulse);
  try {
    contactModeFromName("bounce");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "contacts: expected off, freeze or impulse, got 'bounce'");
  }
  // One value below and one above the restitution range, a negative friction, and NaN, which fails
  // every ordered comparison and so slips past a check written as e < 0 || e > 1.
  for (const ContactSettings& bad : {ContactSettings{ContactMode::kImpulse, -0.1, 0.4},
                                     ContactSettings{ContactMode::kImpulse, 1.5, 0.4},
                                     ContactSettings{ContactMode::kImpulse, 0.2, -1.0},
                                     ContactSettings{ContactMode::kImpulse, std::nan(""), 0.4}}) {
    EXPECT_THROW(checkContactSettings(bad), std::invalid_argument);
  }
  EXPECT_NO_THROW(checkContactSettings(ContactSettings()));
  Scene s;
  // One end pose for three cars: mismatched lengths must throw and not be read past the end.
  EXPECT_THROW(findCarContacts(s.footprints, s.from, {s.to[0]}, {true, true, true}),
               std::invalid_argument);
  CarContact wrong;
  wrong.a = 0;
  // The scene has three cars, so index 7 must be refused before it is used to reach a body or
  // state.
  wrong.b = 7;
  EXPECT_THROW(respondToContacts(ContactSettings(), s.bodies, s.states, {wrong}),
               std::invalid_argument);
}

}  // namespace
}  // namespace simulator
