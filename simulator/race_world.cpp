/*
 * Runs several independent races of equally many cars on top of one batch of simulators. Cars lie
 * race after race in flat arrays, so car i of race m has index m * n_ + i. A step moves the
 * running cars, settles car and cone contacts, observes the result, updates the race control and
 * then builds the view of the opponents; each phase reads what the one before wrote. A reset must
 * come before the first step, because it creates the race controls that decide who is still
 * running.
 */
#include "simulator/race_world.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "simulator/arc_length_spline.h"
#include "simulator/det_math.h"
#include "simulator/noise.h"

namespace simulator {

namespace {

constexpr double kPi = 3.141592653589793;

double wrapAngle(double a) {
  if (!std::isfinite(a)) return a;
  // Gives an angle from -pi to pi: 3.5 becomes 3.5 - 6.283 = -2.783.
  a = std::remainder(a, 2.0 * kPi);
  return a;
}

Pose poseOf(const State& x) { return Pose{x.X, x.Y, x.phi}; }

// Red cones come first, then blue. The constructor compares cars by this list and builds the cone
// field from it, so the order must be the same for all cars of a race.
std::vector<Eigen::Vector2d> conePositions(const Simulator& sim) {
  const Cones map = sim.getAllCones();
  std::vector<Eigen::Vector2d> out;
  out.reserve(map.red_cones.size() + map.blue_cones.size());
  for (const Cone& c : map.red_cones) out.emplace_back(c.x, c.y);
  for (const Cone& c : map.blue_cones) out.emplace_back(c.x, c.y);
  return out;
}

// Progress of the centre line's sample (every half metre) nearest to the pose: the projection's
// first guess, so that a car placed anywhere starts with a local search (a car behind the start
// line would otherwise be searched for from s = 0, far away).
double nearestProgress(const ArcLengthSpline& line, const Pose& pose) {
  const double length = line.getLength();
  double best = 0.0;
  double best_d = std::numeric_limits<double>::infinity();
  // A 10.2 m line is sampled at 0, 0.5, up to 10.0. The strict comparison below keeps the earliest
  // sample on a tie, and a NaN pose never wins a comparison, which leaves 0.
  for (double s = 0.0; s < length; s += 0.5) {
    const Eigen::Vector2d p = line.getPosition(s);
    const double d = (p.x() - pose.x) * (p.x() - pose.x) + (p.y() - pose.y) * (p.y() - pose.y);
    if (d < best_d) {
      best_d = d;
      best = s;
    }
  }
  return best;
}

int countPerRace(std::size_t total, int races) {
  if (races < 1)
    throw std::invalid_argument("races: expected at least 1, got " + std::to_string(races));
  // 12 cars in 3 races give 4 each, while 10 cars in 3 races are refused. The flat indexing
  // depends on equal races.
  if (total % static_cast<std::size_t>(races) != 0) {
    throw std::invalid_argument("race: " + std::to_string(total) + " cars do not split into " +
                                std::to_string(races) + " races alike");
  }
  const std::size_t n = total / static_cast<std::size_t>(races);
  // The upper limit also protects the fixed array of candidates in opponentsOf, which has kMaxCars
  // places.
  if (n < 1 || n > static_cast<std::size_t>(RaceWorld::kMaxCars)) {
    throw std::invalid_argument("cars: expected 1 to " + std::to_string(RaceWorld::kMaxCars) +
                                " cars per race, got " + std::to_string(n));
  }
  return static_cast<int>(n);
}

std::vector<Simulator> checkedCars(std::vector<Simulator>&& cars, int races) {
  // Runs inside the initializer of batch_, so a race count of 0 is refused before n_ is computed
  // by dividing by it.
  countPerRace(cars.size(), races);
  return std::move(cars);
}

}  // namespace

// Checks the settings, footprints and tracks, then sizes the per-car buffers for the life of the
// world. The race controls built on the way serve as a check and are dropped at the end, so the
// world is not ready to step until reset.
RaceWorld::RaceWorld(std::vector<Simulator> cars, int races, std::vector<RaceCar> shapes,
                     const RaceWorldSettings& settings, unsigned threads)
    : batch_(checkedCars(std::move(cars), races), threads),
      races_(races),
      n_(static_cast<int>(batch_.size()) / races),
      settings_(settings),
      shapes_(std::move(shapes)) {
  if (shapes_.size() != batch_.size()) {
    throw std::invalid_argument("race: expected one footprint per car (" +
                                std::to_string(batch_.size()) + "), got " +
                                std::to_string(shapes_.size()));
  }
  checkContactSettings(settings_.contacts);
  for (const RaceCar& car : shapes_) {
    checkFootprint(car.footprint);
    if (!(std::isfinite(car.body.mass) && car.body.mass > 0.0)) {
      throw std::invalid_argument("mass: expected a finite number > 0");
    }
    if (!(std::isfinite(car.body.yaw_inertia) && car.body.yaw_inertia > 0.0)) {
      throw std::invalid_argument("yaw inertia: expected a finite number > 0");
    }
  }
  if (settings_.opponents < 0 || settings_.opponents > kMaxCars) {
    throw std::invalid_argument("opponents: expected 0 to " + std::to_string(kMaxCars) + ", got " +
                                std::to_string(settings_.opponents));
  }
  // Infinity is accepted and means that distance excludes no opponent with a finite position.
  if (!(settings_.opponent_range >= 0.0) || std::isnan(settings_.opponent_range)) {
    throw std::invalid_argument("opponent_range: expected a number >= 0");
  }
  if (!(std::isfinite(settings_.opponent_noise) && settings_.opponent_noise >= 0.0)) {
    throw std::invalid_argument("opponent_noise: expected a finite number >= 0");
  }
  if (!(std::isfinite(settings_.cone_penalty) && settings_.cone_penalty >= 0.0)) {
    throw std::invalid_argument("cone_penalty: expected a finite number >= 0");
  }
  for (int m = 0; m < races_; ++m) {
    const std::size_t first = static_cast<std::size_t>(m) * n_;
    const Simulator& lead = batch_.car(first);
    std::vector<Eigen::Vector2d> cones = conePositions(lead);
    for (int i = 1; i < n_; ++i) {
      const Simulator& other = batch_.car(first + i);
      // The comparison is exact, without tolerance: cars of one race share a single cone field and
      // a single lap length, both taken from car 0.
      if (conePositions(other) != cones ||
          other.centreLine().getLength() != lead.centreLine().getLength()) {
        throw std::invalid_argument("race " + std::to_string(m) + ": car " + std::to_string(i) +
                                    " is on another track than car 0; a race runs on one track");
      }
      // Race time is computed as steps times one ts_ per race, which would be wrong for a car with
      // another step.
      if (other.timeStep() != lead.timeStep()) {
        throw std::invalid_argument("race " + std::to_string(m) + ": car " + std::to_string(i) +
                                    " has another time step than car 0");
      }
    }
    // The list is moved away here, so it must stay after the comparisons that use it.
    fields_.emplace_back(std::move(cones));
    // One flag per cone, 1 while it stands. The vector is held by a shared pointer so that reset
    // can pass the same one to all cars of the race.
    standing_.push_back(std::make_shared<std::vector<std::uint8_t>>(
        static_cast<std::size_t>(fields_.back().size()), 1));
    // Checks the race settings once, here, rather than at the first reset.
    control_.push_back(std::make_unique<RaceControl>(lead.centreLine().getLength(),
                                                     std::vector<double>(n_, 0.0), settings_.race));
    ts_.push_back(lead.timeStep());
  }
  steps_.assign(races_, 0);
  const std::size_t total = batch_.size();
  const std::size_t k = static_cast<std::size_t>(settings_.opponents);
  cones_down_.assign(total, 0);
  contact_counts_.assign(total, 0);
  nonfinite_.assign(total, 0);
  states_.assign(total * 8, 0.0);
  paths_.assign(total * batch_.maxPathPoints() * 5, 0.0);
  path_lengths_.assign(total, 0);
  cones_.assign(total * batch_.maxCones() * 3, 0.0);
  cone_counts_.assign(total, 0);
  far_.assign(total, 0);
  s_.assign(total, 0.0);
  l_.assign(total, 0.0);
  // Each car has k opponent rows, so row r of car c starts at (c * k + r) * kOpponentFields; the
  // mask and index arrays use c * k + r.
  opponents_.assign(total * k * kOpponentFields, 0.0);
  opponent_mask_.assign(total * k, 0);
  opponent_index_.assign(total * k, -1);
  // Not started until the first reset.
  for (auto& rc : control_) rc.reset();
}

RaceWorld::~RaceWorld() = default;

std::vector<Footprint> RaceWorld::footprints(int race) const {
  std::vector<Footprint> fps;
  for (int i = 0; i < n_; ++i) {
    fps.push_back(shapes_[static_cast<std::size_t>(race) * n_ + i].footprint);
  }
  return fps;
}

double RaceWorld::startLateral(int race, double wanted) const {
  const double half_width = settings_.off_track.half_width;
  // A track without a real edge needs no limit on the starting offset.
  if (!std::isfinite(half_width) || half_width > 1e100) return wanted;
  double widest = 0.0;
  for (const Footprint& fp : footprints(race)) widest = std::max(widest, fp.width);
  // Keeps the widest car of the race inside the edge: with a half width of 1.5 and a widest car of
  // 0.4, the offset is at most 1.3 less the clearance. On a track too narrow for that the limit is
  // 0, the centre line.
  return std::min(wanted, std::max(0.0, half_width - 0.5 * widest - kStartClearance));
}

std::vector<StartSlot> RaceWorld::gridSlots(int race, const GridSettings& grid) const {
  GridSettings inside = grid;
  inside.column_offset = startLateral(race, grid.column_offset);
  return gridStart(batch_.car(static_cast<std::size_t>(race) * n_).centreLine(), footprints(race),
                   inside);
}

std::vector<StartSlot> RaceWorld::randomSlots(int race, std::uint64_t seed,
                                              const RandomStartSettings& random) const {
  RandomStartSettings inside = random;
  inside.lateral = startLateral(race, random.lateral);
  return randomStart(batch_.car(static_cast<std::size_t>(race) * n_).centreLine(), footprints(race),
                     seed, inside);
}

void RaceWorld::reset(const std::vector<Pose>& poses, double rolling_speed,
                      const std::uint64_t* seeds) {
  // The poses of all races are checked before the first car is touched, so a refused start leaves
  // the running races as they were.
  if (poses.size() != batch_.size()) {
    throw std::invalid_argument("start: expected " + std::to_string(batch_.size()) +
                                " poses, one per car, got " + std::to_string(poses.size()));
  }
  if (!(std::isfinite(rolling_speed) && rolling_speed >= 0.0)) {
    throw std::invalid_argument("rolling_speed: expected a finite number >= 0");
  }
  for (int m = 0; m < races_; ++m) {
    std::vector<Pose> race_poses(poses.begin() + static_cast<std::ptrdiff_t>(m) * n_,
                                 poses.begin() + static_cast<std::ptrdiff_t>(m + 1) * n_);
    std::vector<Footprint> fps;
    for (int i = 0; i < n_; ++i)
      fps.push_back(shapes_[static_cast<std::size_t>(m) * n_ + i].footprint);
    checkStart(race_poses, fps);
  }
  start_states_.assign(batch_.size(), State());
  for (std::size_t k = 0; k < batch_.size(); ++k) {
    State& x = start_states_[k];
    x.X = poses[k].x;
    x.Y = poses[k].y;
    x.phi = poses[k].phi;
    x.vx = rolling_speed;
    x.s = nearestProgress(batch_.car(k).centreLine(), poses[k]);
    // Each car gets a pointer to its own seed, or null when the caller gave no seeds.
    batch_.reset(k, x, seeds == nullptr ? nullptr : seeds + k);
    const int m = static_cast<int>(k) / n_;
    if (settings_.cone_contact) batch_.car(k).setStandingCones(standing_[m]);
  }
  // The flags are refilled in place rather than replaced, because the cars were handed this very
  // vector above. A new vector here would cut them off from later knockdowns.
  for (int m = 0; m < races_; ++m) {
    fields_[m].reset();
    std::fill(standing_[m]->begin(), standing_[m]->end(), 1);
  }
  std::fill(cones_down_.begin(), cones_down_.end(), 0);
  std::fill(contact_counts_.begin(), contact_counts_.end(), 0);
  // A square of n_ by n_ flags per race, indexed a * n_ + b, remembering which pairs touched in
  // the last step. Cleared so that a contact from the old race does not hide a new one.
  touching_.assign(static_cast<std::size_t>(races_),
                   std::vector<std::uint8_t>(static_cast<std::size_t>(n_) * n_, 0));
  std::fill(nonfinite_.begin(), nonfinite_.end(), 0);
  last_contacts_.clear();
  race_contacts_.assign(static_cast<std::size_t>(races_), {});
  std::fill(steps_.begin(), steps_.end(), 0);
  for (auto& rc : control_) rc.reset();
  // The order matters from here on: observing fills s_, the race controls start from s_, and the
  // opponent view reads the controls for status and distance.
  observeAll();
  for (int m = 0; m < races_; ++m) {
    const std::size_t first = static_cast<std::size_t>(m) * n_;
    std::vector<double> start(s_.begin() + first, s_.begin() + first + n_);
    for (double& s : start) {
      // Non-finite starts are refused by checkStart; a projection lands in [0, L).
      if (!std::isfinite(s)) s = 0.0;
    }
    control_[m] = std::make_unique<RaceControl>(batch_.car(first).centreLine().getLength(), start,
                                                settings_.race);
  }
  updateOpponents();
}

// Needs a started race control, as control_ holds null pointers before the first reset. With 3
// cars per race, k = 7 is car 1 of race 2.
bool RaceWorld::parked(std::size_t k) const {
  const RaceControl& rc = *control_[k / n_];
  return rc.car(static_cast<int>(k % n_)).status != CarStatus::kRunning;
}

void RaceWorld::step(const double* inputs) {
  if (control_.empty() || !control_[0]) {
    throw std::logic_error("race: reset before the first step");
  }
  const std::size_t total = batch_.size();
  // The poses before the step are kept because contacts and cone hits are judged along the way
  // from them to the new poses. They must be taken before the batch moves.
  from_.resize(total);
  moving_.assign(total, 0);
  // Cleared each step, so a flag set here speaks of a freeze in this step alone.
  frozen_.assign(total, 0);
  for (std::size_t k = 0; k < total; ++k) prepareCar(k);
  // The running cars step through the batch's groups, 4 or 8 cars at a time in a vector form.
  batch_.stepCars(inputs, moving_.data(), [&](std::size_t k) { checkFinite(k); });
  const BatchObservation out = observation();
  if (racePerItem()) {
    // Races share nothing: the rest of a race's step is one item, so that the step waits for
    // the pool once more and each race's data stays on one thread.
    batch_.forEachItem(static_cast<std::size_t>(races_), [&](std::size_t item, unsigned slot) {
      const int m = static_cast<int>(item);
      const std::size_t first = static_cast<std::size_t>(m) * n_;
      // Comes before observing: contacts can rewrite car states and cones can fall, and the
      // observation should show the outcome.
      settleRace(m);
      for (std::size_t k = first; k < first + n_; ++k) batch_.observeOne(k, slot, out);
      // Reads the s_ and l_ just observed, so it cannot move ahead of the loop above.
      controlRace(m);
      // Comes last so that a car retired in this step is already missing from the others' views.
      // It also reads the states of other cars, which must have settled by now.
      for (std::size_t k = first; k < first + n_; ++k) opponentsOf(k);
    });
  } else {
    // Few races: the cars of a race spread over the threads, phase by phase.
    batch_.forEachItem(static_cast<std::size_t>(races_), [&](std::size_t item, unsigned /*slot*/) {
      settleRace(static_cast<int>(item));
    });
    // The separate passes keep the same phase order as the branch above. Opponents in particular
    // need the whole race settled and controlled, not just their own car.
    batch_.forEachCar([&](std::size_t k, unsigned slot) { batch_.observeOne(k, slot, out); });
    batch_.forEachItem(static_cast<std::size_t>(races_), [&](std::size_t item, unsigned /*slot*/) {
      controlRace(static_cast<int>(item));
    });
    batch_.forEachCar([&](std::size_t k, unsigned /*slot*/) { opponentsOf(k); });
  }
  // Races write to lists of their own while in parallel; joining them here in race order makes the
  // result independent of thread timing.
  last_contacts_.clear();
  for (const std::vector<ContactEvent>& list : race_contacts_) {
    last_contacts_.insert(last_contacts_.end(), list.begin(), list.end());
  }
}

bool RaceWorld::racePerItem() const {
  // With 8 threads this needs at least 16 races. Below that, whole races as work items could leave
  // threads idle. A thread count of 0 is treated as 1.
  return races_ >= 2 * static_cast<int>(std::max(1u, batch_.threads()));
}

void RaceWorld::prepareCar(std::size_t k) {
  from_[k] = poseOf(batch_.car(k).getState());
  // Fixed before the step, so controlRace can later tell the cars that drove in this step from
  // those already parked.
  moving_[k] = parked(k) ? 0 : 1;
}

void RaceWorld::checkFinite(std::size_t k) {
  const State& x = batch_.car(k).getState();
  nonfinite_[k] = std::isfinite(x.X) && std::isfinite(x.Y) && std::isfinite(x.phi) &&
                          std::isfinite(x.vx) && std::isfinite(x.vy) && std::isfinite(x.r)
                      ? 0
                      : 1;
}

// When the race is over its contact list is still emptied, but the step count, and with it the
// race time, stands still.
void RaceWorld::settleRace(int m) {
  race_contacts_[m].clear();
  if (control_[m]->over()) return;
  // Counted before the contacts, so that their events carry the time at the end of this step.
  ++steps_[m];
  // Goes before the cones: knockCones reads the car states again, so its sweep ends at the pose
  // the contact response left.
  if (settings_.contacts.mode != ContactMode::kOff) applyContacts(m, from_, frozen_);
  if (settings_.cone_contact) knockCones(m, from_);
}

void RaceWorld::controlRace(int m) {
  RaceControl& rc = *control_[m];
  if (rc.over()) return;
  const std::size_t first = static_cast<std::size_t>(m) * n_;
  // A copy, because the NaN marks below are meant for the race control and must not show up in the
  // observed s_.
  std::vector<double> s(s_.begin() + first, s_.begin() + first + n_);
  for (int i = 0; i < n_; ++i) {
    if (nonfinite_[first + i] != 0) s[i] = std::nan("");
  }
  // Multiplying the step count avoids the rounding error that adding ts_ step by step would pile
  // up.
  rc.update(static_cast<double>(steps_[m]) * ts_[m], s);
  for (int i = 0; i < n_; ++i) {
    if (frozen_[first + i] != 0) rc.retire(i, OutReason::kFrozen);
    // The moving_ test keeps a car that was parked before this step from being retired again for
    // standing off the track.
    if (moving_[first + i] != 0 && settings_.off_track.left(l_[first + i])) {
      rc.retire(i, OutReason::kOffTrack);
    }
  }
}

// Works on local copies indexed by car within the race, while the shared arrays use first + i. It
// writes to entries of its own race alone, so races can run at the same time.
void RaceWorld::applyContacts(int race, const std::vector<Pose>& from,
                              std::vector<std::uint8_t>& frozen) {
  const std::size_t first = static_cast<std::size_t>(race) * n_;
  std::vector<Footprint> fps(n_);
  std::vector<Pose> a(n_);
  std::vector<Pose> b(n_);
  std::vector<bool> active(n_);
  std::vector<CarBody> bodies(n_);
  std::vector<State> states(n_);
  for (int i = 0; i < n_; ++i) {
    const std::size_t k = first + i;
    fps[i] = shapes_[k].footprint;
    bodies[i] = shapes_[k].body;
    states[i] = batch_.car(k).getState();
    a[i] = from[k];
    b[i] = poseOf(states[i]);
    // Parked cars and those with a non-finite state are passed as inactive, so that NaN poses do
    // not count as moving bodies.
    active[i] = !parked(k) && nonfinite_[k] == 0;
  }
  const std::vector<CarContact> found = findCarContacts(fps, a, b, active);
  // A pair still touching from the step before is the same contact, counted once.
  std::vector<std::uint8_t>& touching = touching_[race];
  std::vector<std::uint8_t> now(touching.size(), 0);
  for (const CarContact& c : found) now[static_cast<std::size_t>(c.a) * n_ + c.b] = 1;
  for (const CarContact& c : found) {
    // With 3 cars, the pair (0, 2) has flag 2. If it was set in the last step the contact goes on
    // and neither counter rises; after a step apart it counts anew.
    if (touching[static_cast<std::size_t>(c.a) * n_ + c.b] != 0) continue;
    ++contact_counts_[first + c.a];
    ++contact_counts_[first + c.b];
  }
  // Has to come before the early return: a step without contacts must clear the memory, or the
  // next touch of the same pair would not be counted.
  touching.swap(now);
  if (found.empty()) return;
  const std::vector<bool> touched = respondToContacts(settings_.contacts, bodies, states, found);
  const double time = static_cast<double>(steps_[race]) * ts_[race];
  for (const CarContact& c : found) {
    // Lists a lasting contact again in each step, unlike the counters above.
    race_contacts_[race].push_back(
        ContactEvent{race, c.a, c.b, time, c.contact.point.x(), c.contact.point.y()});
  }
  for (int i = 0; i < n_; ++i) {
    // States of untouched cars are not written back, so their simulators keep what the step left.
    if (!touched[i]) continue;
    batch_.car(first + i).setInitState(states[i]);
    if (settings_.contacts.mode == ContactMode::kFreeze) frozen[first + i] = 1;
  }
}

void RaceWorld::knockCones(int race, const std::vector<Pose>& from) {
  ConeField& field = fields_[race];
  if (field.size() == 0) return;
  const std::size_t first = static_cast<std::size_t>(race) * n_;
  std::vector<std::vector<Box>> samples(n_);
  for (int i = 0; i < n_; ++i) {
    const std::size_t k = first + i;
    // The sample list of such a car stays empty but keeps its place, so the results still line up
    // with the car indices.
    if (parked(k) || nonfinite_[k] != 0) continue;
    samples[i] =
        sweptBoxes(shapes_[k].footprint, from[k], poseOf(batch_.car(k).getState()), field.radius());
  }
  const std::vector<std::vector<int>> knocked = field.knockDown(samples);
  std::vector<std::uint8_t>& standing = *standing_[race];
  for (int i = 0; i < n_; ++i) {
    // Adds up since the last reset and feeds the cone penalty in scores; the cones are credited to
    // the car whose sweep hit them.
    cones_down_[first + i] += static_cast<int>(knocked[i].size());
    for (int cone : knocked[i]) standing[static_cast<std::size_t>(cone)] = 0;
  }
}

// Hands out pointers into the member buffers. They hold as long as those vectors are not resized,
// which is why the constructor sizes them for the largest path and cone counts.
BatchObservation RaceWorld::observation() {
  BatchObservation out;
  out.states = states_.data();
  out.paths = paths_.data();
  out.path_lengths = path_lengths_.data();
  out.cones = cones_.data();
  out.cone_counts = cone_counts_.data();
  out.far = far_.data();
  out.s = s_.data();
  out.l = l_.data();
  return out;
}

void RaceWorld::observeAll() {
  const BatchObservation out = observation();
  batch_.forEachCar([&](std::size_t k, unsigned slot) { batch_.observeOne(k, slot, out); });
}

void RaceWorld::updateOpponents() {
  batch_.forEachCar([&](std::size_t k, unsigned /*slot*/) { opponentsOf(k); });
}

// Fills the rows of car k with its nearest running opponents, seen from its own frame. It writes
// only to car k's rows and noise engine and merely reads the other cars, so calls for different
// cars may overlap. Positions and velocities come from the true states, with noise added at the
// end.
void RaceWorld::opponentsOf(std::size_t k) {
  const std::size_t kk = static_cast<std::size_t>(settings_.opponents);
  // Clearing first gives unused rows a fixed meaning: zeros, mask 0 and index -1. With no
  // opponents or a single car the function ends there.
  std::fill(opponents_.begin() + k * kk * kOpponentFields,
            opponents_.begin() + (k + 1) * kk * kOpponentFields, 0.0);
  std::fill(opponent_mask_.begin() + k * kk, opponent_mask_.begin() + (k + 1) * kk, 0);
  std::fill(opponent_index_.begin() + k * kk, opponent_index_.begin() + (k + 1) * kk, -1);
  if (kk == 0 || n_ < 2) return;
  const double range = settings_.opponent_range;
  const double noise = settings_.opponent_noise;
  const int m = static_cast<int>(k) / n_;
  const std::size_t first = static_cast<std::size_t>(m) * n_;
  const RaceControl& rc = *control_[m];
  Simulator& car = batch_.car(k);
  const State me = car.getState();
  const double c = dmath::cos(me.phi);
  const double sn = dmath::sin(me.phi);
  // Velocities are stored along each car's own axes, so both cars are turned into the world frame
  // before subtracting.
  const double my_vx = c * me.vx - sn * me.vy;  // world frame
  const double my_vy = sn * me.vx + c * me.vy;
  const double my_distance = rc.car(static_cast<int>(k - first)).distance;
  // (distance, index) of the candidates, nearest first, ties by index.
  std::array<std::pair<double, int>, kMaxCars> near{};
  int count = 0;
  for (int j = 0; j < n_; ++j) {
    const std::size_t o = first + j;
    if (o == k || parked(o)) continue;
    const State& x = batch_.car(o).getState();
    const double d = dmath::hypot(x.X - me.X, x.Y - me.Y);
    // Negated so that a NaN distance is dropped; a NaN in the list would break the ordering that
    // the sort needs.
    if (!(d <= range)) continue;
    near[count++] = {d, j};
  }
  std::sort(near.begin(), near.begin() + count);
  const int used = std::min<int>(count, static_cast<int>(kk));
  // A working copy of the car's own engine. It is stored back below after use, otherwise the next
  // step would draw the same noise again.
  NoiseEngine engine = car.getNoiseEngine();
  for (int r = 0; r < used; ++r) {
    const int j = near[r].second;
    const State& x = batch_.car(first + j).getState();
    const double dx = x.X - me.X;
    const double dy = x.Y - me.Y;
    const double oc = dmath::cos(x.phi);
    const double os = dmath::sin(x.phi);
    const double dvx = oc * x.vx - os * x.vy - my_vx;
    const double dvy = os * x.vx + oc * x.vy - my_vy;
    double* row = opponents_.data() + (k * kk + r) * kOpponentFields;
    // Turns the world offset into car k's frame, x ahead and y to the left. For a heading of pi/2,
    // an opponent at dx = -1, dy = 2 gives 0 + 2 = 2 ahead and 0 + 1 = 1 to the left.
    row[0] = c * dx + sn * dy;
    row[1] = c * dy - sn * dx;
    row[2] = wrapAngle(x.phi - me.phi);
    // The relative velocity is turned the same way. It is the plain difference of the two
    // velocities, with no term for car k's own yaw rate.
    row[3] = c * dvx + sn * dvy;
    row[4] = c * dvy - sn * dvx;
    // Positive when the opponent has covered more distance than car k, by the race control's
    // count.
    row[5] = rc.car(j).distance - my_distance;
    if (noise > 0.0) {
      // Draws run from the nearest opponent on and field by field, so changing the order of rows
      // or fields changes the noise for a given seed.
      for (int f = 0; f < kOpponentFields; ++f) row[f] += getGaussianNoise(0.0, noise, engine);
    }
    opponent_mask_[k * kk + r] = 1;
    opponent_index_[k * kk + r] = j;
  }
  // With no noise or nobody in range the engine is left alone, so the car's random sequence does
  // not advance.
  if (noise > 0.0 && used > 0) car.setNoiseEngine(engine);
}

bool RaceWorld::over() const {
  for (const auto& rc : control_) {
    // A race that has not been reset yet counts as not over.
    if (!rc || !rc->over()) return false;
  }
  return true;
}

double RaceWorld::time(int race) const { return control(race).time(); }

const RaceControl& RaceWorld::control(int race) const {
  // The index is checked first, since the next line already uses it to look up the race.
  if (race < 0 || race >= races_) throw std::out_of_range("race index out of range");
  if (!control_[race]) throw std::logic_error("race: reset before reading the race");
  return *control_[race];
}

std::vector<ScoreRow> RaceWorld::scores(int race) const {
  const RaceControl& rc = control(race);
  const std::size_t first = static_cast<std::size_t>(race) * n_;
  // Cuts out this race's cars, so the entries match the car numbers used by its race control.
  std::vector<int> cones(cones_down_.begin() + first, cones_down_.begin() + first + n_);
  return scoringTable(rc, cones, settings_.cone_penalty);
}

}  // namespace simulator
