#include "simulator/race_world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/fixture_files.h"
#include "tests/cpp/test_helpers.h"

namespace simulator {
namespace {

using velora_test::sameBits;
using velora_test::SameState;
using velora_test::TempDir;

// The bundled bicycle on the circuit with a short local path, so that the runs stay quick under
// the sanitizers.
class Files {
 public:
  Files() {
    const std::string root = VELORA_SOURCE_DIR;
    nlohmann::json simulation;
    std::ifstream(root + "/examples/simulation.json") >> simulation;
    simulation["ExtS"] = 8.0;
    simulation["dS"] = 0.2;
    paths_ = PathToJson(dir_.write("simulation.json", simulation.dump()),
                        root + "/examples/bicycle.json", root + "/examples/tracks/circuit.json",
                        root + "/examples/sensor.json", "", "");
  }
  const PathToJson& paths() const { return paths_; }

 private:
  TempDir dir_;
  PathToJson paths_;
};

const Files& files() {
  static const Files f;
  return f;
}

RaceWorldSettings settings(ContactMode mode, bool cones = false) {
  RaceWorldSettings s;
  s.contacts.mode = mode;
  s.cone_contact = cones;
  return s;
}

std::unique_ptr<RaceWorld> world(int races, int n, const RaceWorldSettings& s, unsigned threads) {
  std::vector<Simulator> sims(static_cast<std::size_t>(races * n), Simulator(files().paths()));
  std::vector<RaceCar> shapes(sims.size());
  return std::make_unique<RaceWorld>(std::move(sims), races, std::move(shapes), s, threads);
}

// Two cars at `speed` m/s each from poses a and b, given no input.
struct Scene {
  const char* name;
  Pose a;
  Pose b;
  double speed;
};

const Scene kScenes[] = {
    // Head on, closing at 60 m/s from 2 m apart: the noses pass each other within one 40 ms step
    // when nothing stops them.
    {"head_on", {0.0, 0.0, 0.0}, {4.9, 0.0, 3.141592653589793}, 30.0},
    // Side swipe: b alongside, converging at an angle.
    {"side_swipe", {0.0, 0.0, 0.0}, {1.0, 2.0, -0.6}, 20.0},
};

// The step at which the first contact is seen, and the states after the run.
struct Outcome {
  int first_contact = -1;
  std::vector<State> states;
  std::vector<int> contacts;
  std::vector<CarStatus> status;
};

Outcome run(const Scene& scene, ContactMode mode, unsigned threads, int races = 1) {
  auto w = world(races, 2, settings(mode), threads);
  std::vector<Pose> poses;
  for (int m = 0; m < races; ++m) {
    poses.push_back(scene.a);
    poses.push_back(scene.b);
  }
  w->reset(poses, scene.speed, std::vector<std::uint64_t>(poses.size(), 7).data());
  Outcome out;
  const std::vector<double> inputs(6 * poses.size(), 0.0);
  for (int t = 0; t < 5; ++t) {
    w->step(inputs.data());
    if (out.first_contact < 0 && !w->lastContacts().empty()) out.first_contact = t;
  }
  for (std::size_t k = 0; k < w->size(); ++k) {
    out.states.push_back(w->batch().car(k).getState());
    out.contacts.push_back(w->contacts(k));
    out.status.push_back(w->control(static_cast<int>(k) / 2).car(static_cast<int>(k % 2)).status);
  }
  return out;
}

class ContactRun : public ::testing::TestWithParam<Scene> {};

TEST_P(ContactRun, SeenOnTheSameStepWhateverTheThreads) {
  const Scene& scene = GetParam();
  for (ContactMode mode : {ContactMode::kImpulse, ContactMode::kFreeze}) {
    const Outcome one = run(scene, mode, 1, 3);
    EXPECT_GE(one.first_contact, 0) << scene.name;
    for (unsigned threads : {2u, 3u}) {
      const Outcome other = run(scene, mode, threads, 3);
      EXPECT_EQ(other.first_contact, one.first_contact);
      for (std::size_t k = 0; k < one.states.size(); ++k) {
        EXPECT_TRUE(SameState(one.states[k], other.states[k])) << scene.name << " car " << k;
        EXPECT_EQ(one.contacts[k], other.contacts[k]);
      }
    }
    if (mode == ContactMode::kFreeze) {
      for (std::size_t k = 0; k < one.states.size(); ++k) {
        EXPECT_EQ(one.status[k], CarStatus::kOut);
        EXPECT_EQ(one.states[k].vx, 0.0);
        EXPECT_EQ(one.states[k].vy, 0.0);
        EXPECT_EQ(one.states[k].r, 0.0);
      }
    }
  }
}

TEST_P(ContactRun, OffPassesThroughAsLoneCars) {
  const Scene& scene = GetParam();
  const Outcome off = run(scene, ContactMode::kOff, 2);
  EXPECT_EQ(off.first_contact, -1);
  const std::vector<Pose> poses{scene.a, scene.b};
  for (int i = 0; i < 2; ++i) {
    Simulator lone(files().paths());
    lone.setNoiseSeed(7);
    auto w = world(1, 2, settings(ContactMode::kOff), 1);
    w->reset(poses, scene.speed);
    lone.setInitState(w->startStates()[i]);
    Path path;
    Cones cones;
    State observed;
    lone.getObserver(path, cones, observed);
    for (int t = 0; t < 5; ++t) {
      lone.simTimeStep(Input());
      lone.getObserver(path, cones, observed);
    }
    EXPECT_TRUE(SameState(lone.getState(), off.states[i])) << scene.name << " car " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, ContactRun, ::testing::ValuesIn(kScenes),
                         [](const ::testing::TestParamInfo<Scene>& param) {
                           return std::string(param.param.name);
                         });

bool sameArray(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameBits(a[i], b[i])) return false;
  }
  return true;
}

// Everything a race step leaves behind, for comparing two runs.
struct Snapshot {
  std::vector<State> states;
  std::vector<double> observed, opponents, progress;
  std::vector<std::uint8_t> mask;
  std::vector<int> contacts, cones;
  std::vector<CarStatus> status;
  std::vector<std::size_t> laps;
};

// Several races of three cars in contact, with every race feature on: with 1 or 2 threads a race is
// one item of the pool, with 5 threads the cars of a race spread over the threads phase by phase.
// Both ways must give the same bits.
Snapshot crowdedRun(unsigned threads) {
  RaceWorldSettings s = settings(ContactMode::kImpulse, true);
  s.opponents = 2;
  s.opponent_noise = 0.3;
  constexpr int kRaces = 6;
  auto w = world(kRaces, 3, s, threads);
  // A side swipe between the first two cars of each race (as in kScenes), the third just ahead;
  // each race a little different.
  std::vector<Pose> poses;
  for (int m = 0; m < kRaces; ++m) {
    const double d = 0.05 * m;
    poses.push_back(Pose{d, 0.0, 0.0});
    poses.push_back(Pose{1.0, 2.0 + d, -0.6});
    poses.push_back(Pose{8.0 + d, 0.5, 0.1});
  }
  std::vector<std::uint64_t> seeds(poses.size());
  for (std::size_t k = 0; k < seeds.size(); ++k) seeds[k] = 11 + k;
  w->reset(poses, 15.0, seeds.data());
  std::vector<double> inputs(6 * poses.size(), 0.0);
  for (int t = 0; t < 40; ++t) {
    for (std::size_t k = 0; k < poses.size(); ++k) {
      inputs[6 * k] = 0.4;                                     // throttle
      inputs[6 * k + 1] = 0.25 * std::sin(0.2 * t + 1.3 * k);  // steering
    }
    w->step(inputs.data());
  }
  Snapshot out;
  for (std::size_t k = 0; k < w->size(); ++k) {
    out.states.push_back(w->batch().car(k).getState());
    out.contacts.push_back(w->contacts(k));
    out.cones.push_back(w->conesDown(k));
    const RaceControl& rc = w->control(static_cast<int>(k) / 3);
    out.status.push_back(rc.car(static_cast<int>(k % 3)).status);
    out.laps.push_back(rc.car(static_cast<int>(k % 3)).lap_times.size());
  }
  out.observed = w->states();
  out.opponents = w->opponents();
  out.progress = w->progress();
  out.mask = w->opponentMask();
  return out;
}

TEST(RaceWorld, RacePerItemAndPhasesGiveTheSameBits) {
  const Snapshot one = crowdedRun(1);
  int contacts = 0;
  for (int c : one.contacts) contacts += c;
  EXPECT_GT(contacts, 0);  // the run exercises the contact response
  for (unsigned threads : {2u, 5u}) {
    const Snapshot other = crowdedRun(threads);
    for (std::size_t k = 0; k < one.states.size(); ++k) {
      EXPECT_TRUE(SameState(one.states[k], other.states[k])) << threads << " threads, car " << k;
    }
    EXPECT_TRUE(sameArray(one.observed, other.observed)) << threads;
    EXPECT_TRUE(sameArray(one.opponents, other.opponents)) << threads;
    EXPECT_TRUE(sameArray(one.progress, other.progress)) << threads;
    EXPECT_EQ(one.mask, other.mask);
    EXPECT_EQ(one.contacts, other.contacts);
    EXPECT_EQ(one.cones, other.cones);
    EXPECT_EQ(one.status, other.status);
    EXPECT_EQ(one.laps, other.laps);
  }
}

TEST(RaceWorld, SwappingTheCarsMirrorsTheResult) {
  const Scene& scene = kScenes[1];
  auto ab = world(1, 2, settings(ContactMode::kImpulse), 1);
  auto ba = world(1, 2, settings(ContactMode::kImpulse), 1);
  ab->reset({scene.a, scene.b}, scene.speed, std::vector<std::uint64_t>{3, 3}.data());
  ba->reset({scene.b, scene.a}, scene.speed, std::vector<std::uint64_t>{3, 3}.data());
  const std::vector<double> inputs(12, 0.0);
  for (int t = 0; t < 5; ++t) {
    ab->step(inputs.data());
    ba->step(inputs.data());
  }
  EXPECT_GT(ab->contacts(0), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(SameState(ab->batch().car(i).getState(), ba->batch().car(1 - i).getState()));
  }
}

// The cones of `list` as (x, y) pairs, in order.
std::vector<std::pair<double, double>> positions(const std::vector<Cone>& list) {
  std::vector<std::pair<double, double>> out;
  for (const Cone& c : list) out.emplace_back(c.x, c.y);
  return out;
}

TEST(StandingCones, AKnockedConeLeavesTheObservationAndNothingElse) {
  Simulator plain(files().paths());
  plain.setNoiseSeed(5);
  State x = plain.getState();
  const Cones map = plain.getAllCones();
  const std::size_t count = map.red_cones.size() + map.blue_cones.size();
  ASSERT_GT(count, 4u);
  // Somewhere the sensor sees several cones: the first red cone's place, looking along x.
  x.X = map.red_cones[0].x - 5.0;
  x.Y = map.red_cones[0].y;
  plain.setInitState(x);
  Simulator flagged = plain;
  auto standing = std::make_shared<std::vector<std::uint8_t>>(count, 1);
  flagged.setStandingCones(standing);
  Path path;
  Cones seen_plain;
  Cones seen_flagged;
  State observed_plain;
  State observed_flagged;
  plain.getObserver(path, seen_plain, observed_plain);
  flagged.getObserver(path, seen_flagged, observed_flagged);
  // All standing: the lone car's observation, bit for bit.
  EXPECT_TRUE(SameState(observed_plain, observed_flagged));
  EXPECT_EQ(positions(seen_plain.red_cones), positions(seen_flagged.red_cones));
  EXPECT_EQ(positions(seen_plain.blue_cones), positions(seen_flagged.blue_cones));
  ASSERT_FALSE(seen_plain.red_cones.empty());
  // Knock down red cone 0: it leaves the list; the others, their colours and the noise stay.
  (*standing)[0] = 0;
  plain.getObserver(path, seen_plain, observed_plain);
  flagged.getObserver(path, seen_flagged, observed_flagged);
  EXPECT_TRUE(SameState(observed_plain, observed_flagged));
  std::vector<Cone> expected_red = seen_plain.red_cones;
  // The cone as the sensor places it, seen from the observed pose.
  const double dx = map.red_cones[0].x - observed_plain.X;
  const double dy = map.red_cones[0].y - observed_plain.Y;
  const double c = std::cos(observed_plain.phi);
  const double sn = std::sin(observed_plain.phi);
  const double lx = c * dx + sn * dy;
  const double ly = c * dy - sn * dx;
  std::size_t removed = 0;
  for (auto it = expected_red.begin(); it != expected_red.end(); ++it) {
    if (it->x == lx && it->y == ly) {
      expected_red.erase(it);
      ++removed;
      break;
    }
  }
  EXPECT_EQ(removed, 1u);
  ASSERT_EQ(expected_red.size(), seen_flagged.red_cones.size());
  for (std::size_t k = 0; k < expected_red.size(); ++k) {
    EXPECT_EQ(expected_red[k].x, seen_flagged.red_cones[k].x);
    EXPECT_EQ(expected_red[k].color, seen_flagged.red_cones[k].color);
  }
  EXPECT_EQ(positions(seen_plain.blue_cones), positions(seen_flagged.blue_cones));
  EXPECT_EQ(plain.getNoiseEngine(), flagged.getNoiseEngine());
  EXPECT_THROW(flagged.setStandingCones(std::make_shared<std::vector<std::uint8_t>>(count + 1, 1)),
               std::invalid_argument);
}

TEST(RaceWorld, RefusesBadShapes) {
  EXPECT_THROW(world(1, 65, settings(ContactMode::kOff), 1), std::invalid_argument);
  std::vector<Simulator> sims(3, Simulator(files().paths()));
  EXPECT_THROW(RaceWorld(sims, 2, std::vector<RaceCar>(3), RaceWorldSettings()),
               std::invalid_argument);
  auto w = world(1, 2, settings(ContactMode::kImpulse), 1);
  const std::vector<double> inputs(12, 0.0);
  EXPECT_THROW(w->step(inputs.data()), std::logic_error);
  // Overlapping starts are refused and change nothing.
  EXPECT_THROW(w->reset({Pose{0, 0, 0}, Pose{1, 0, 0}}, 0.0), std::invalid_argument);
}

}  // namespace
}  // namespace simulator
