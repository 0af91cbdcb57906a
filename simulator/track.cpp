#include "simulator/track.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "simulator/check.h"
#include "simulator/det_math.h"

namespace simulator {

namespace {

Eigen::VectorXd vector(const std::vector<double>& values) {
  Eigen::VectorXd out(static_cast<Eigen::Index>(values.size()));
  for (std::size_t k = 0; k < values.size(); ++k) out(static_cast<Eigen::Index>(k)) = values[k];
  return out;
}

TrackMap readTrackFile(const std::string& path) {
  // The errors as the JSON library and the checks raised them, without their place.
  try {
    nlohmann::json j = readJsonFile("track", path);
    TrackMap map = readTrack(j, path, Reading::kFile);
    requireCovered(map, path);
    return map;
  } catch (const ParameterError& e) {
    e.rethrowCause();
  }
}

}  // namespace

Track::Track(const std::string& path) : Track(readTrackFile(path), path) {}

Track::Track(const TrackMap& map, const std::string& source) {
  requireCovered(map, source);
  X = vector(map.X);
  Y = vector(map.Y);
  X_i = vector(map.X_i);
  Y_i = vector(map.Y_i);
  X_o = vector(map.X_o);
  Y_o = vector(map.Y_o);
  X_Red = vector(map.X_Red);
  Y_Red = vector(map.Y_Red);
  X_Blue = vector(map.X_Blue);
  Y_Blue = vector(map.Y_Blue);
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
             const char* map_color, const char* other_color, const std::uint8_t* standing,
             std::vector<Cone>& seen) {
  // The constructor refused maps whose y coordinates do not cover the x coordinates.
  VELORA_CHECK(ys.size() >= xs.size());
  // Every cone of the map takes its colour draw (two engine outputs), seen or not (a
  // knocked-down one too), so that the other cones' colours stay as they were; only a seen cone
  // needs the draw's value, and the draws of the others are jumped over in one go.
  std::uint64_t unused = 0;
  for (Eigen::Index k = 0; k < xs.size(); ++k) {
    const double dx = xs(k) - X;
    const double dy = ys(k) - Y;
    const double lx = cos_phi * dx + sin_phi * dy;
    const double ly = cos_phi * dy - sin_phi * dx;
    // hypot(lx, ly) >= lx, so the cheap tests only skip cones the distance test would refuse.
    const bool standing_here = standing == nullptr || standing[k] != 0;
    if (standing_here && lx > 0 && lx < range && dmath::hypot(lx, ly) < range) {
      skipNoise(engine, unused);
      unused = 0;
      const double u = getUniformNoise(engine);
      seen.push_back(Cone{lx, ly, p > u ? other_color : map_color});
    } else {
      unused += 2;
    }
  }
  skipNoise(engine, unused);
}

}  // namespace

Cones Track::getCones(const State& state, double range, double wrong_color_probability,
                      NoiseEngine& engine) const {
  return getCones(state, range, wrong_color_probability, engine, nullptr);
}

Cones Track::getCones(const State& state, double range, double wrong_color_probability,
                      NoiseEngine& engine, const std::uint8_t* standing) const {
  Cones cones;
  cones.seq = state.seq;
  // Reserving the map size keeps the observation at two allocations however many are seen.
  cones.red_cones.reserve(static_cast<std::size_t>(X_Red.size()));
  cones.blue_cones.reserve(static_cast<std::size_t>(X_Blue.size()));
  double sin_phi, cos_phi;
  dmath::sincos(state.phi, sin_phi, cos_phi);
  observe(X_Red, Y_Red, state.X, state.Y, cos_phi, sin_phi, range, wrong_color_probability, engine,
          "red", "blue", standing, cones.red_cones);
  observe(X_Blue, Y_Blue, state.X, state.Y, cos_phi, sin_phi, range, wrong_color_probability,
          engine, "blue", "red", standing == nullptr ? nullptr : standing + X_Red.size(),
          cones.blue_cones);
  return cones;
}

Cones Track::getCones(const State& state, double range, double wrong_color_probability) const {
  return getCones(state, range, wrong_color_probability, clockSeededEngine());
}

}  // namespace simulator
