#include "simulator/cone_sensor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/noise.h"
#include "simulator/track.h"
#include "test_helpers.h"

namespace {

using simulator::ConeColor;
using simulator::Detection;
using simulator::NoiseEngine;
using simulator::SensorDescription;
using simulator::State;
using simulator::TrueCone;
using velora_test::bits;
using velora_test::kNaN;
using velora_test::kPi;

// Every statistical check allows 5 standard deviations: a false alarm has a chance below 1e-6,
// while the faults they look for (a wrong fall-off, a missing factor) move the mean by far more.
constexpr double kSigmas = 5.0;

// |successes - n p| within kSigmas binomial standard deviations (plus one for the discreteness).
void expectBinomial(std::int64_t successes, std::int64_t n, double p, const std::string& what) {
  const double mean = static_cast<double>(n) * p;
  const double sd = std::sqrt(static_cast<double>(n) * p * (1.0 - p));
  EXPECT_LE(std::fabs(static_cast<double>(successes) - mean), kSigmas * sd + 1.0)
      << what << ": " << successes << " of " << n << ", expected p = " << p;
}

State pose(double X, double Y, double phi) {
  State state;
  state.X = X;
  state.Y = Y;
  state.phi = phi;
  return state;
}

// A sensor that sees all around out to 100 m and alters nothing; tests switch on one effect.
SensorDescription plainSensor() {
  SensorDescription s = SensorDescription::ideal(100.0);
  s.opening_angle = 2.0 * kPi;
  return s;
}

std::vector<Detection> detect(const SensorDescription& s, const std::vector<TrueCone>& cones,
                              const State& car, NoiseEngine& engine) {
  std::vector<Detection> out;
  simulator::detectCones(s, cones, car, engine, out);
  return out;
}

TEST(ConeSensor, ProfilesAreValidAndNamed) {
  for (const char* name : {"ideal", "camera", "lidar", "camera+lidar"}) {
    EXPECT_NO_THROW(simulator::sensorProfile(name, 20.0).validate()) << name;
  }
  try {
    simulator::sensorProfile("radar", 20.0);
    FAIL() << "an unknown profile was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'radar'"), std::string::npos) << e.what();
  }
}

TEST(ConeSensor, HostileSettingsAreRefusedNamingTheKey) {
  using Mutation = std::function<void(SensorDescription&)>;
  const std::vector<std::pair<std::string, Mutation>> cases = {
      {"mount_x", [](SensorDescription& s) { s.mount_x = kNaN; }},
      {"mount_yaw", [](SensorDescription& s) { s.mount_yaw = velora_test::kInf; }},
      {"update_rate_hz", [](SensorDescription& s) { s.update_rate_hz = -1.0; }},
      {"min_range", [](SensorDescription& s) { s.min_range = -0.5; }},
      {"max_range", [](SensorDescription& s) { s.max_range = kNaN; }},
      {"max_range", [](SensorDescription& s) { s.max_range = -3.0; }},
      {"min_range", [](SensorDescription& s) { s.min_range = 30.0; }},  // above max_range
      {"opening_angle", [](SensorDescription& s) { s.opening_angle = 0.0; }},
      {"opening_angle", [](SensorDescription& s) { s.opening_angle = 7.0; }},
      {"opening_angle", [](SensorDescription& s) { s.opening_angle = kNaN; }},
      {"detection_range", [](SensorDescription& s) { s.detection_range = -1.0; }},
      {"detection_linear", [](SensorDescription& s) { s.detection_linear = kNaN; }},
      {"detection_quadratic", [](SensorDescription& s) { s.detection_quadratic = -0.1; }},
      {"detection_floor", [](SensorDescription& s) { s.detection_floor = 1.5; }},
      {"detection_floor", [](SensorDescription& s) { s.detection_floor = -0.1; }},
      {"detection_floor", [](SensorDescription& s) { s.detection_floor = kNaN; }},
      {"occlusion_width", [](SensorDescription& s) { s.occlusion_width = -0.01; }},
      {"color_range", [](SensorDescription& s) { s.color_range = -2.0; }},
      {"color_range", [](SensorDescription& s) { s.color_range = 30.0; }},  // above max
      {"color_max_range", [](SensorDescription& s) { s.color_max_range = kNaN; }},
      {"color_confusion_at_max", [](SensorDescription& s) { s.color_confusion_at_max = 1.01; }},
      {"color_confusion.yellow[2]", [](SensorDescription& s) { s.color_confusion[1][2] = kNaN; }},
      {"color_confusion.orange[0]", [](SensorDescription& s) { s.color_confusion[2][0] = -0.2; }},
      {"color_confusion.blue", [](SensorDescription& s) { s.color_confusion[0][1] = 0.5; }},
      {"range_noise", [](SensorDescription& s) { s.range_noise = -0.01; }},
      {"range_noise_per_m", [](SensorDescription& s) { s.range_noise_per_m = kNaN; }},
      {"bearing_noise", [](SensorDescription& s) { s.bearing_noise = -1e-3; }},
      {"bearing_noise_per_m", [](SensorDescription& s) { s.bearing_noise_per_m = kNaN; }},
      {"false_detection_rate", [](SensorDescription& s) { s.false_detection_rate = -1.0; }},
      {"false_detection_rate", [](SensorDescription& s) { s.false_detection_rate = 1000.0; }},
      {"false_detection_colors[4]", [](SensorDescription& s) { s.false_detection_colors[4] = 2; }},
      {"false_detection_colors", [](SensorDescription& s) { s.false_detection_colors[0] = 0.5; }},
      {"latency_ms", [](SensorDescription& s) { s.latency_ms = -10.0; }},
      {"latency_ms", [](SensorDescription& s) { s.latency_ms = 1e9; }},
      {"latency_jitter_ms", [](SensorDescription& s) { s.latency_jitter_ms = kNaN; }},
  };
  for (const auto& [key, mutate] : cases) {
    SensorDescription s = SensorDescription::camera();
    mutate(s);
    try {
      s.validate();
      ADD_FAILURE() << key << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("sensor: " + key + " must be", 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// The ideal profile is the core's sensor: the same cones, same order, same bits, from any pose,
// and it draws nothing.
TEST(ConeSensor, IdealProfileIsTheCoreSensorExactly) {
  const simulator::Track track(std::string(VELORA_SOURCE_DIR) + "/examples/tracks/circuit.json");
  const std::vector<TrueCone> cones = simulator::trueCones(track.getAllCones());
  ASSERT_GT(cones.size(), 50u);
  const double range = 12.5;
  const SensorDescription ideal = SensorDescription::ideal(range);
  NoiseEngine core_engine(1);
  NoiseEngine engine(7);
  std::size_t total = 0;
  for (int k = 0; k < 200; ++k) {
    const State car =
        pose(cones[static_cast<std::size_t>(k) % cones.size()].x + 0.37 * k / 7.0,
             cones[static_cast<std::size_t>(k) % cones.size()].y - 1.1, 0.1 * k - 3.0);
    const simulator::Cones core = track.getCones(car, range, 0.0, core_engine);
    const std::vector<Detection> seen = detect(ideal, cones, car, engine);
    ASSERT_EQ(seen.size(), core.red_cones.size() + core.blue_cones.size()) << "pose " << k;
    std::size_t i = 0;
    for (const auto* list : {&core.red_cones, &core.blue_cones}) {
      for (const simulator::Cone& c : *list) {
        EXPECT_EQ(bits(seen[i].x), bits(c.x));
        EXPECT_EQ(bits(seen[i].y), bits(c.y));
        EXPECT_EQ(seen[i].color, c.color == "red" ? ConeColor::kYellow : ConeColor::kBlue);
        EXPECT_TRUE(seen[i].covariance.isZero(0.0));
        ++i;
      }
    }
    total += seen.size();
  }
  EXPECT_GT(total, 200u);  // the poses do see cones
  EXPECT_EQ(engine(), NoiseEngine(7)());
}

TEST(ConeSensor, FieldOfViewIsMeasuredFromTheMountedSensor) {
  SensorDescription s = SensorDescription::ideal(10.0);
  s.mount_x = 1.0;
  s.mount_y = 0.5;
  s.mount_yaw = kPi / 2.0;  // looking left
  s.opening_angle = kPi / 2.0;
  s.min_range = 2.0;
  // Car at (10, 20) heading along world y: car-frame (x, y) is world (10 - y, 20 + x).
  const State car = pose(10.0, 20.0, kPi / 2.0);
  auto world = [](double cx, double cy) { return TrueCone{10.0 - cy, 20.0 + cx}; };
  const std::vector<TrueCone> cones = {
      world(1.0, 5.0),    // 4.5 m straight left of the sensor: seen
      world(1.0, 1.5),    // 1 m from the sensor: inside min_range
      world(5.0, 0.5),    // ahead of the car, 90 degrees off the sensor's axis
      world(1.0, 11.0),   // 10.5 m: beyond max_range
      world(3.5, 4.0),    // 35 degrees right of the sensor's axis: seen
      world(-1.0, -5.0),  // behind the sensor
  };
  NoiseEngine engine(3);
  const std::vector<Detection> seen = detect(s, cones, car, engine);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].truth, 0);
  EXPECT_NEAR(seen[0].x, 1.0, 1e-12);
  EXPECT_NEAR(seen[0].y, 5.0, 1e-12);
  EXPECT_EQ(seen[1].truth, 4);
}

TEST(ConeSensor, OcclusionHidesConesBehindANearerOne) {
  SensorDescription s = plainSensor();
  s.occlusion_width = 0.1;
  const std::vector<TrueCone> cones = {
      {10.0, 0.0}, {5.0, 0.2},   // 0.04 rad apart, the nearer one hides the farther
      {8.0, 4.0},  {4.0, 2.6},   // 0.12 rad apart: both seen
      {-6.0, 0.0}, {-6.0, 0.0},  // equally far, same bearing: neither hides the other
      {0.0, -0.8}, {0.0, -9.0},  // inside min_range, unseen, yet it hides the one behind
  };
  s.min_range = 1.0;
  NoiseEngine engine(5);
  std::vector<std::int64_t> seen_with, seen_without;
  s.occlusion = true;
  for (const Detection& d : detect(s, cones, pose(0, 0, 0), engine)) seen_with.push_back(d.truth);
  s.occlusion = false;
  for (const Detection& d : detect(s, cones, pose(0, 0, 0), engine)) {
    seen_without.push_back(d.truth);
  }
  EXPECT_EQ(seen_with, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seen_without, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 7}));
}

// Another car hides the cones behind it within its angular radius, not those in front of it or
// beside it; one around the sensor hides nothing, and with occlusion off none hides anything.
TEST(ConeSensor, CarsHideConesBehindThem) {
  SensorDescription s = plainSensor();
  s.occlusion_width = 0.01;
  const std::vector<TrueCone> cones = {{30.0, -20.0}, {30.0, -16.0}, {6.0, -4.0}, {-5.0, 1.0}};
  const std::vector<simulator::Occluder> cars = {{15.0, -10.0, 1.0}, {0.5, 0.0, 2.0}};
  NoiseEngine engine(5);
  for (bool on : {true, false}) {
    s.occlusion = on;
    std::vector<Detection> out;
    simulator::detectCones(s, cones, cars, pose(0, 0, 0), engine, out);
    std::vector<std::int64_t> seen;
    for (const Detection& d : out) seen.push_back(d.truth);
    EXPECT_EQ(seen,
              on ? (std::vector<std::int64_t>{1, 2, 3}) : (std::vector<std::int64_t>{0, 1, 2, 3}));
  }
}

// The detection rate at each distance matches p(d) within binomial bounds; 1 and the floor
// are exact.
TEST(ConeSensor, DetectionRateFollowsTheFallOff) {
  SensorDescription s = plainSensor();
  s.detection_range = 10.0;
  s.detection_linear = 0.03;
  s.detection_quadratic = 0.001;
  s.detection_floor = 0.1;
  struct Case {
    double d;
    double p;
  };
  // p = 1 - 0.03 x - 0.001 x^2, x = d - 10.
  const std::vector<Case> cases = {{5.0, 1.0},    {10.0, 1.0}, {15.0, 0.825}, {20.0, 0.6},
                                   {25.0, 0.325}, {30.0, 0.1}, {60.0, 0.1}};
  constexpr int kFrames = 20000;
  NoiseEngine engine(11);
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(simulator::detectionProbability(s, c.d), c.p) << c.d;
    const std::vector<TrueCone> cone = {{0.6 * c.d, -0.8 * c.d}};
    std::int64_t hits = 0;
    for (int f = 0; f < kFrames; ++f)
      hits += static_cast<std::int64_t>(detect(s, cone, pose(0, 0, 0), engine).size());
    if (c.p == 1.0) {
      EXPECT_EQ(hits, kFrames) << c.d;
    } else {
      expectBinomial(hits, kFrames, c.p, "detection at " + std::to_string(c.d) + " m");
    }
  }
}

// Below color_range the colour is always right, beyond color_max_range always unknown, between
// them confused at the linear rate, and a confused cone takes its colour from its row.
TEST(ConeSensor, ColourConfusionGrowsWithDistance) {
  SensorDescription s = plainSensor();
  s.color_range = 10.0;
  s.color_max_range = 20.0;
  s.color_confusion_at_max = 0.3;
  s.color_confusion = {
      {{0.0, 0.6, 0.3, 0.1}, {0.3, 0.0, 0.6, 0.1}, {0.1, 0.5, 0.0, 0.4}, {0.05, 0.15, 0.8, 0.0}}};
  constexpr int kFrames = 20000;
  NoiseEngine engine(13);
  for (ConeColor truth :
       {ConeColor::kBlue, ConeColor::kYellow, ConeColor::kOrange, ConeColor::kBigOrange}) {
    const auto row = s.color_confusion[static_cast<std::size_t>(truth)];
    for (double d : {5.0, 10.0, 12.5, 15.0, 20.0, 20.5}) {
      const double q = d <= 10.0 || d > 20.0 ? 0.0 : 0.3 * (d - 10.0) / 10.0;
      EXPECT_DOUBLE_EQ(simulator::confusionProbability(s, d), q);
      std::array<std::int64_t, 5> counts{};
      for (int f = 0; f < kFrames; ++f) {
        const auto seen = detect(s, {{0.0, d, truth}}, pose(0, 0, 0), engine);
        ASSERT_EQ(seen.size(), 1u);
        ++counts[static_cast<std::size_t>(seen[0].color)];
      }
      const std::string what =
          std::string(simulator::coneColorName(truth)) + " at " + std::to_string(d) + " m";
      if (d > 20.0) {
        EXPECT_EQ(counts[4], kFrames) << what;
        continue;
      }
      EXPECT_EQ(counts[4], 0) << what;
      const std::int64_t right = counts[static_cast<std::size_t>(truth)];
      if (q == 0.0) {
        EXPECT_EQ(right, kFrames) << what;
        continue;
      }
      expectBinomial(kFrames - right, kFrames, q, "confusion of " + what);
      for (std::size_t c = 0; c < 4; ++c) {
        if (c != static_cast<std::size_t>(truth)) {
          expectBinomial(counts[c], kFrames, q * row[c], what + " as " + std::to_string(c));
        }
      }
    }
  }
}

// The spread of range and bearing is the set deviation at each distance: (n - 1) s^2 / sigma^2
// is chi-square with n - 1 degrees of freedom, mean n - 1 and deviation sqrt(2 (n - 1)). The
// reported covariance is the polar one turned into the car frame.
TEST(ConeSensor, PositionNoiseGrowsWithRange) {
  SensorDescription s = plainSensor();
  s.mount_x = 0.7;
  s.mount_yaw = 0.3;
  s.range_noise = 0.05;
  s.range_noise_per_m = 0.02;
  s.bearing_noise = 0.004;
  s.bearing_noise_per_m = 0.0005;
  constexpr int kFrames = 20000;
  const double n = kFrames;
  NoiseEngine engine(17);
  for (double d : {2.0, 10.0, 30.0, 80.0}) {
    const double b = 0.25;  // bearing from the sensor's axis
    const double theta = b + s.mount_yaw;
    const TrueCone cone{s.mount_x + d * std::cos(theta), d * std::sin(theta)};
    const double sr = 0.05 + 0.02 * d;
    const double sb = 0.004 + 0.0005 * d;
    double sum_r = 0, sum_r2 = 0, sum_b = 0, sum_b2 = 0;
    for (int f = 0; f < kFrames; ++f) {
      const auto seen = detect(s, {cone}, pose(0, 0, 0), engine);
      ASSERT_EQ(seen.size(), 1u);
      const double px = seen[0].x - s.mount_x;
      const double py = seen[0].y;
      const double er = std::hypot(px, py) - d;
      const double eb = std::atan2(py, px) - theta;
      sum_r += er, sum_r2 += er * er, sum_b += eb, sum_b2 += eb * eb;
      if (f == 0) {
        // Covariance at the reported point: J diag(sr'^2, sb'^2) J^T.
        const double rr = d + er;
        const double rt = theta + eb;
        const double vr = std::pow(0.05 + 0.02 * rr, 2), vb = std::pow(0.004 + 0.0005 * rr, 2);
        const double c = std::cos(rt), sn = std::sin(rt);
        EXPECT_NEAR(seen[0].covariance(0, 0), c * c * vr + rr * rr * sn * sn * vb, 1e-12);
        EXPECT_NEAR(seen[0].covariance(0, 1), c * sn * vr - rr * rr * sn * c * vb, 1e-12);
        EXPECT_EQ(bits(seen[0].covariance(1, 0)), bits(seen[0].covariance(0, 1)));
        EXPECT_NEAR(seen[0].covariance(1, 1), sn * sn * vr + rr * rr * c * c * vb, 1e-12);
      }
    }
    struct Spread {
      double sum, sum2, sigma;
      const char* name;
    };
    for (const Spread& spread :
         {Spread{sum_r, sum_r2, sr, "range"}, Spread{sum_b, sum_b2, sb, "bearing"}}) {
      const auto& [sum, sum2, sigma, name] = spread;
      EXPECT_LE(std::fabs(sum / n), kSigmas * sigma / std::sqrt(n)) << name << " bias at " << d;
      const double chi2 = (sum2 - sum * sum / n) / (sigma * sigma);
      EXPECT_LE(std::fabs(chi2 - (n - 1)), kSigmas * std::sqrt(2 * (n - 1)))
          << name << " spread at " << d << ": sd " << std::sqrt(chi2 / (n - 1)) * sigma
          << ", expected " << sigma;
    }
  }
}

// False detections: a Poisson count per frame (total and share of empty frames within bounds),
// every one inside the field of view, spread over its area, coloured from the table.
TEST(ConeSensor, FalseDetectionsArePoissonInsideTheFieldOfView) {
  SensorDescription s = SensorDescription::ideal(20.0);
  s.min_range = 4.0;
  s.opening_angle = 1.5;
  s.color_max_range = 15.0;
  s.false_detection_rate = 1.7;
  s.false_detection_colors = {{0.4, 0.3, 0.2, 0.1, 0.0}};
  constexpr int kFrames = 20000;
  NoiseEngine engine(19);
  std::int64_t total = 0, empty = 0, inner_half = 0, outer_tenth = 0, colourless = 0;
  std::array<std::int64_t, 5> colours{};
  const std::vector<TrueCone> cones = {{8.0, 0.0, ConeColor::kOrange}};
  for (int f = 0; f < kFrames; ++f) {
    const auto seen = detect(s, cones, pose(0, 0, 0), engine);
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].truth, 0);
    const auto count = static_cast<std::int64_t>(seen.size()) - 1;
    total += count;
    empty += count == 0;
    for (std::size_t k = 1; k < seen.size(); ++k) {
      const Detection& d = seen[k];
      EXPECT_EQ(d.truth, -1);
      const double r = std::hypot(d.x, d.y);
      ASSERT_GE(r, 4.0 - 1e-12);
      ASSERT_LE(r, 20.0 + 1e-12);
      const double bearing = std::fabs(std::atan2(d.y, d.x));
      ASSERT_LE(bearing, 0.75 + 1e-12);
      outer_tenth += bearing > 0.675;  // the outer tenth of the opening, both sides
      // Uniform over the area: the share within sqrt((16 + 400) / 2) m is one half.
      inner_half += r * r < 208.0;
      if (r > 15.0) {
        EXPECT_EQ(d.color, ConeColor::kUnknown);
        ++colourless;
      } else {
        ++colours[static_cast<std::size_t>(d.color)];
      }
    }
  }
  const double mean = kFrames * 1.7;
  EXPECT_LE(std::fabs(static_cast<double>(total) - mean), kSigmas * std::sqrt(mean)) << total;
  expectBinomial(empty, kFrames, std::exp(-1.7), "empty frames");
  expectBinomial(inner_half, total, 0.5, "inner half of the area");
  expectBinomial(outer_tenth, total, 0.1, "outer tenth of the opening");
  // The share beyond 15 m: (400 - 225) / (400 - 16).
  expectBinomial(colourless, total, 175.0 / 384.0, "beyond color_max_range");
  const std::int64_t coloured = total - colourless;
  for (std::size_t c = 0; c < 4; ++c) {
    expectBinomial(colours[c], coloured, s.false_detection_colors[c],
                   "colour " + std::to_string(c));
  }
  EXPECT_EQ(colours[4], 0);
}

// Same seed, same frames bit for bit; the profiles with everything on are repeatable too.
TEST(ConeSensor, FramesAreRepeatableFromTheSeed) {
  const simulator::Track track(std::string(VELORA_SOURCE_DIR) + "/examples/tracks/circuit.json");
  const std::vector<TrueCone> cones = simulator::trueCones(track.getAllCones());
  for (const SensorDescription& s : {SensorDescription::camera(), SensorDescription::lidar(),
                                     SensorDescription::cameraLidar()}) {
    NoiseEngine a(23), b(23);
    for (int k = 0; k < 50; ++k) {
      const State car = pose(cones[static_cast<std::size_t>(3 * k) % cones.size()].x,
                             cones[static_cast<std::size_t>(3 * k) % cones.size()].y, 0.2 * k);
      const auto first = detect(s, cones, car, a);
      const auto second = detect(s, cones, car, b);
      ASSERT_EQ(first.size(), second.size());
      for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(bits(first[i].x), bits(second[i].x));
        EXPECT_EQ(bits(first[i].y), bits(second[i].y));
        EXPECT_EQ(first[i].color, second[i].color);
        EXPECT_EQ(first[i].truth, second[i].truth);
        EXPECT_EQ(bits(first[i].covariance(0, 1)), bits(second[i].covariance(0, 1)));
      }
    }
    EXPECT_EQ(a(), b());
  }
}

}  // namespace
