#include "simulator/track.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "simulator/check.h"

namespace simulator {

namespace {

// Mutable indexing on purpose: a missing key reads as null and fails the conversion with the
// library's "type must be array" error, and a null document behaves as an empty object.
Eigen::VectorXd readArray(nlohmann::json& j, const char* key) {
  const std::vector<double> values = j[key].get<std::vector<double>>();
  Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k) out(static_cast<Eigen::Index>(k)) = values[k];
  return out;
}

// Point k of a pair is (x[k], y[k]) for every index of x, so y must be at least as long.
void requireCovered(const std::string& path, const char* x_key, const Eigen::VectorXd& x,
                    const char* y_key, const Eigen::VectorXd& y) {
  if (y.size() < x.size()) {
    throw std::invalid_argument("track file " + path + ": \"" + y_key + "\" has " +
                                std::to_string(y.size()) + " values, fewer than the " +
                                std::to_string(x.size()) + " of \"" + x_key + "\"");
  }
}

}  // namespace

Track::Track(const std::string& path) {
  {
    // One value is parsed and the rest of the file is left unread; a missing file is an empty
    // stream, which the library reports as a parse error.
    std::ifstream stream(path, std::ios::binary);
    nlohmann::json j;
    stream >> j;
    X = readArray(j, "X");
    Y = readArray(j, "Y");
    X_i = readArray(j, "X_i");
    Y_i = readArray(j, "Y_i");
    X_o = readArray(j, "X_o");
    Y_o = readArray(j, "Y_o");
    X_Red = readArray(j, "X_Red");
    Y_Red = readArray(j, "Y_Red");
    X_Blue = readArray(j, "X_Blue");
    Y_Blue = readArray(j, "Y_Blue");
  }
  requireCovered(path, "X", X, "Y", Y);
  requireCovered(path, "X_i", X_i, "Y_i", Y_i);
  requireCovered(path, "X_o", X_o, "Y_o", Y_o);
  requireCovered(path, "X_Red", X_Red, "Y_Red", Y_Red);
  requireCovered(path, "X_Blue", X_Blue, "Y_Blue", Y_Blue);
}

TrackData Track::getTrack() const { return TrackData{X, Y, X_i, Y_i, X_o, Y_o}; }

Cones Track::getAllCones() const {
  Cones cones;
  cones.red_cones.reserve(static_cast<std::size_t>(X_Red.size()));
  for (Eigen::Index k = 0; k < X_Red.size(); ++k) {
    cones.red_cones.push_back(Cone{X_Red(k), Y_Red(k), "red"});
  }
  cones.blue_cones.reserve(static_cast<std::size_t>(X_Blue.size()));
  for (Eigen::Index k = 0; k < X_Blue.size(); ++k) {
    cones.blue_cones.push_back(Cone{X_Blue(k), Y_Blue(k), "blue"});
  }
  return cones;
}

namespace {

// One pass over a colour's map: every cone takes its uniform draw, seen or not, so the engine
// advances by the same amount whatever the pose.
void observe(const Eigen::VectorXd& xs, const Eigen::VectorXd& ys, double X, double Y,
             double cos_phi, double sin_phi, double range, double p, NoiseEngine& engine,
             const char* map_color, const char* other_color, std::vector<Cone>& seen) {
  // The constructor refused maps whose y coordinates do not cover the x coordinates.
  VELORA_CHECK(ys.size() >= xs.size());
  for (Eigen::Index k = 0; k < xs.size(); ++k) {
    const double dx = xs(k) - X;
    const double dy = ys(k) - Y;
    const double lx = cos_phi * dx + sin_phi * dy;
    const double ly = cos_phi * dy - sin_phi * dx;
    const double u = getUniformNoise(engine);
    // hypot(lx, ly) >= lx, so the cheap tests only skip cones the distance test would refuse.
    if (lx > 0 && lx < range && std::hypot(lx, ly) < range) {
      seen.push_back(Cone{lx, ly, p > u ? other_color : map_color});
    }
  }
}

}  // namespace

Cones Track::getCones(const State& state, double range, double wrong_color_probability,
                      NoiseEngine& engine) const {
  Cones cones;
  cones.seq = state.seq;
  // Reserving the map size keeps the observation at two allocations however many are seen.
  cones.red_cones.reserve(static_cast<std::size_t>(X_Red.size()));
  cones.blue_cones.reserve(static_cast<std::size_t>(X_Blue.size()));
  const double cos_phi = std::cos(state.phi);
  const double sin_phi = std::sin(state.phi);
  observe(X_Red, Y_Red, state.X, state.Y, cos_phi, sin_phi, range, wrong_color_probability, engine,
          "red", "blue", cones.red_cones);
  observe(X_Blue, Y_Blue, state.X, state.Y, cos_phi, sin_phi, range, wrong_color_probability,
          engine, "blue", "red", cones.blue_cones);
  return cones;
}

Cones Track::getCones(const State& state, double range, double wrong_color_probability) const {
  return getCones(state, range, wrong_color_probability, clockSeededEngine());
}

}  // namespace simulator
