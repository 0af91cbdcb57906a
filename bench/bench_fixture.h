#pragma once

// The configuration the C++ benchmarks share (bench/python_overhead.py builds the same in
// Python): a closed wavy loop of about 300 m with 150 red cones outside and 150 blue inside, the
// single-track and four-wheel cars, Ts = 0.04 s, the default dS / ExtS and a noisy sensor.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulator/arc_length_spline.h"
#include "simulator/records.h"
#include "simulator/track.h"
#include "tests/cpp/fixture_files.h"

namespace velora_bench {

using nlohmann::json;
using simulator::PathToJson;
using simulator::Point;
using simulator::State;

constexpr double kTwoPi = 6.283185307179586;

inline json modelJson(const std::string& type) {
  return {{"ModelType", type}, {"Cm1", 2000.0}, {"Cm2", 20.0}, {"Cr0", 30.0}, {"Cr1", 0.5},
          {"Cr2", 0.8},        {"Br", 10.0},    {"Cr", 1.4},   {"Dr", -1.2},  {"Bf", 10.0},
          {"Cf", 1.4},         {"Df", -1.2},    {"m", 200.0},  {"Iz", 110.0}, {"lf", 0.8},
          {"lr", 0.75},        {"car_l", 2.9},  {"car_w", 1.3}};
}

// A closed wavy loop of about 300 m with 150 red cones outside and 150 blue cones inside.
inline json trackJson() {
  const int n_points = 400;
  const int n_cones = 150;
  auto radius = [](double a) { return 46.0 + 5.0 * std::sin(3.0 * a); };
  std::vector<double> X, Y, X_i, Y_i, X_o, Y_o, X_Red, Y_Red, X_Blue, Y_Blue;
  for (int k = 0; k <= n_points; ++k) {
    const double a = kTwoPi * k / n_points;
    const double r = radius(a);
    X.push_back(r * std::sin(a));
    Y.push_back(46.0 - r * std::cos(a));
    X_i.push_back((r - 3.0) * std::sin(a));
    Y_i.push_back(46.0 - (r - 3.0) * std::cos(a));
    X_o.push_back((r + 3.0) * std::sin(a));
    Y_o.push_back(46.0 - (r + 3.0) * std::cos(a));
  }
  for (int k = 0; k < n_cones; ++k) {
    const double a = kTwoPi * k / n_cones;
    const double r = radius(a);
    X_Red.push_back((r + 3.0) * std::sin(a));
    Y_Red.push_back(46.0 - (r + 3.0) * std::cos(a));
    X_Blue.push_back((r - 3.0) * std::sin(a));
    Y_Blue.push_back(46.0 - (r - 3.0) * std::cos(a));
  }
  return {{"X", X},     {"Y", Y},         {"X_i", X_i},     {"Y_i", Y_i},       {"X_o", X_o},
          {"Y_o", Y_o}, {"X_Red", X_Red}, {"Y_Red", Y_Red}, {"X_Blue", X_Blue}, {"Y_Blue", Y_Blue}};
}

// The configuration files in a temporary directory that lives as long as the process.
class Fixture {
 public:
  Fixture() {
    const json simulation = {{"Ts", 0.04},
                             {"dS", 0.08},
                             {"ExtS", 90.0},
                             {"g", 9.81},
                             {"R_in", 0.0},
                             {"R_out", 0.0},
                             {"max_dist_proj", 5.0},
                             {"E_long", 0.0},
                             {"E_eps", 0.0},
                             {"maxAlpha", 0.0},
                             {"initial_velocity", 0.0},
                             {"s_trust_region", 0.0},
                             {"vx_zero", 0.1}};
    const json sensor = {{"noise_x", 0.03},     {"noise_y", 0.03},
                         {"noise_phi", 0.005},  {"noise_vx", 0.05},
                         {"noise_vy", 0.02},    {"noise_r", 0.01},
                         {"cone_range", 15.0},  {"noise_cone_x", 0.0},
                         {"noise_cone_y", 0.0}, {"wrong_color_probability", 0.02}};
    const std::string simulation_path = write("simulation.json", simulation);
    const std::string sensor_path = write("sensor.json", sensor);
    const std::string track_path = write("track.json", trackJson());
    bicycle_ = PathToJson(simulation_path, write("bicycle.json", modelJson("bicycle")), track_path,
                          sensor_path, "", "");
    four_wheel_ = PathToJson(simulation_path, write("four_wheel.json", modelJson("four_wheel")),
                             track_path, sensor_path, "", "");
  }
  const PathToJson& paths(bool four_wheel = false) const {
    return four_wheel ? four_wheel_ : bicycle_;
  }

  // A state on the centre line at progress s, heading along it at 10 m/s.
  State onCentreLine(double s) const {
    simulator::ArcLengthSpline spline(bicycle_);
    const simulator::Track track(bicycle_.track_path);
    spline.gen2DSpline(track.getTrack().X, track.getTrack().Y);
    const Point p = spline.getPathPoint(s);
    State x;
    x.X = p.x;
    x.Y = p.y;
    x.phi = p.yaw;
    x.vx = 10.0;
    x.s = s;
    return x;
  }

 private:
  std::string write(const std::string& name, const json& content) const {
    return dir_.write(name, content.dump());
  }

  velora_test::TempDir dir_;
  PathToJson bicycle_;
  PathToJson four_wheel_;
};

inline const Fixture& fixture() {
  static const Fixture instance;
  return instance;
}

}  // namespace velora_bench
