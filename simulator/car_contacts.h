#pragma once

#include <string>
#include <vector>

#include "simulator/contact.h"
#include "simulator/footprint.h"
#include "simulator/records.h"

namespace simulator {

/// What happens when two cars touch, set per race.
enum class ContactMode {
  kOff,     ///< "off": nothing, cars pass through each other.
  kFreeze,  ///< "freeze": both cars stop (vx, vy, r set to 0) and are out of the race.
  kImpulse  ///< "impulse": a rigid-body impulse at the contact point changes both cars' velocities.
};

/// The mode named "off", "freeze" or "impulse".
/// @throws std::invalid_argument "contacts: expected off, freeze or impulse, got 'NAME'".
ContactMode contactModeFromName(const std::string& name);
/// "off", "freeze" or "impulse".
const char* contactModeName(ContactMode mode);

/// Contact response settings of a race.
struct ContactSettings {
  ContactMode mode = ContactMode::kImpulse;
  /// Ratio of the closing speed along the normal after and before the contact, 0 to 1. Race car
  /// bodywork crushes and keeps little of it.
  double restitution = 0.2;
  /// Coulomb friction between the bodies, >= 0: the tangential impulse is at most this times the
  /// normal one.
  double friction = 0.4;
};

/// @throws std::invalid_argument naming the setting when restitution is not in [0, 1] or friction
/// is not finite and >= 0.
void checkContactSettings(const ContactSettings& settings);

/// The inertial properties of a car (its model's `m` and `Iz`).
struct CarBody {
  double mass = 200.0;         ///< kg, > 0.
  double yaw_inertia = 110.0;  ///< Yaw moment of inertia about the reference point, kg m^2, > 0.
};

/// A contact between cars `a` < `b` during a step.
struct CarContact {
  int a = 0;
  int b = 0;
  double fraction = 0.0;  ///< When in the step, 0 to 1.
  Contact contact;        ///< `normal` from car a to car b.
  Pose pose_a;            ///< Poses at that moment.
  Pose pose_b;
};

/// Every contact among the cars that moved from `from[i]` to `to[i]` during a step, sorted by
/// (a, b): swept bounds through `overlappingPairs`, then `sweptContact` on each candidate. Cars
/// with `active[i]` false (out of the race) take part in none. The three vectors and `footprints`
/// have one entry per car.
/// @throws std::invalid_argument when the sizes differ.
std::vector<CarContact> findCarContacts(const std::vector<Footprint>& footprints,
                                        const std::vector<Pose>& from, const std::vector<Pose>& to,
                                        const std::vector<bool>& active);

/// Impulse exchanged at one contact.
struct ContactImpulse {
  bool applied = false;  ///< False when the cars already move apart at the contact point.
  double normal = 0.0;   ///< Impulse along the contact normal, N s, >= 0.
  double tangent = 0.0;  ///< Friction impulse along the normal turned +90 degrees, N s.
};

/// The rigid-body impulse between car a (`body_a`, at `contact.pose_a`) and car b at the contact
/// point: the normal part stops the closing speed there and adds `restitution` times it back; the
/// tangential part stops the sliding there, capped by `friction` times the normal part. The body
/// velocities vx, vy and yaw rate r of `state_a` and `state_b` are read as those of the cars at the
/// contact poses and changed; nothing else of the states is. Linear momentum and angular momentum
/// about any fixed point are conserved. Order-independent: the same pair given the other way round
/// (states, bodies and poses swapped, normal negated) changes each car bit for bit the same.
ContactImpulse applyContactImpulse(const ContactSettings& settings, const CarBody& body_a,
                                   State& state_a, const CarBody& body_b, State& state_b,
                                   const CarContact& contact);

/// Applies `settings` to the contacts of one step (as `findCarContacts` lists them): `off` does
/// nothing; `freeze` sets vx, vy and r of both cars to 0; `impulse` applies `applyContactImpulse`
/// pair after pair in order of the contact point (x, then y, then the fraction of the step), so a
/// car in several contacts carries the velocities of one into the next, and numbering the cars
/// differently gives each car the same result bit for bit. Returns per car whether it took part
/// in a contact (a frozen car is out).
/// @throws std::invalid_argument when `bodies` and `states` differ in size or a contact names a
/// car outside them.
std::vector<bool> respondToContacts(const ContactSettings& settings,
                                    const std::vector<CarBody>& bodies, std::vector<State>& states,
                                    const std::vector<CarContact>& contacts);

}  // namespace simulator
