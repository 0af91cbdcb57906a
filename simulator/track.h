#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <string>

#include "simulator/noise.h"
#include "simulator/parameters.h"
#include "simulator/records.h"

namespace simulator {

/// Centre, inner and outer lines of the track, world frame, m.
struct TrackData {
  Eigen::VectorXd X;
  Eigen::VectorXd Y;
  Eigen::VectorXd X_i;
  Eigen::VectorXd Y_i;
  Eigen::VectorXd X_o;
  Eigen::VectorXd Y_o;
};

/// The track file: centre, inner and outer lines and the red and blue cone map. Read once and
/// never changed afterwards.
class Track {
 public:
  /// Reads the ten arrays of the track file at `path`.
  /// @throws nlohmann::json::parse_error for a missing, unreadable or invalid file.
  /// @throws nlohmann::json::type_error for a top level that is not an object, a missing member,
  ///   a member that is not an array or an element that is not a number.
  /// @throws std::invalid_argument when a Y array is shorter than its X array.
  explicit Track(const std::string& path);
  /// The track of the ten arrays of `map`; `source` names them in the error.
  /// @throws ParameterError (a std::invalid_argument) when a Y array is shorter than its X array.
  Track(const TrackMap& map, const std::string& source);

  /// Copies of the centre, inner and outer lines.
  TrackData getTrack() const;

  /// The whole cone map in world coordinates, file order, `seq` 0; built on every call.
  Cones getAllCones() const;

  /// The cones a forward-looking sensor at `state` sees, in its body frame (x forward, y left).
  /// A cone is seen when its distance is below `range` (m) and it lies ahead (x > 0). Each cone
  /// of the map, seen or not, takes one uniform draw u from `engine`, red map first, then blue;
  /// its colour is reported swapped when `wrong_color_probability` > u. Seen cones stay in the
  /// list of their map colour, in map order; `seq` is copied from `state`.
  Cones getCones(const State& state, double range, double wrong_color_probability,
                 NoiseEngine& engine) const;

  /// As above, leaving out every cone k with `standing[k]` 0 (red map first, then blue, as
  /// `coneCount` counts them; `standing` holds one flag per cone, or is null for all standing).
  /// A cone left out still takes its draw, so the others are reported as they would be.
  Cones getCones(const State& state, double range, double wrong_color_probability,
                 NoiseEngine& engine, const std::uint8_t* standing) const;

  /// Number of cones of the map, red and blue.
  std::size_t coneCount() const { return static_cast<std::size_t>(X_Red.size() + X_Blue.size()); }

  /// As above, drawing from this thread's own engine (see `clockSeededEngine`).
  Cones getCones(const State& state, double range, double wrong_color_probability) const;

 private:
  Eigen::VectorXd X;
  Eigen::VectorXd Y;
  Eigen::VectorXd X_i;
  Eigen::VectorXd Y_i;
  Eigen::VectorXd X_o;
  Eigen::VectorXd Y_o;
  Eigen::VectorXd X_Red;
  Eigen::VectorXd Y_Red;
  Eigen::VectorXd X_Blue;
  Eigen::VectorXd Y_Blue;
};

}  // namespace simulator
