#pragma once

#include <Eigen/Core>
#include <vector>

#include "simulator/footprint.h"

namespace simulator {

/// Radius of a cone's base, m: the small track cone of student racing is 228 mm wide at its base.
constexpr double kConeRadius = 0.114;

/// Does a circle (centre, radius, m) overlap or touch the rectangle?
bool circleTouchesBox(const Eigen::Vector2d& center, double radius, const Box& box);

/// The cones of a track as circles, each standing or knocked down, in a uniform grid so a query
/// looks at the cones near the rectangle only, not at all of them.
class ConeField {
 public:
  /// All cones standing.
  /// @throws std::invalid_argument when a position is not finite or `radius` is not finite and > 0.
  explicit ConeField(std::vector<Eigen::Vector2d> positions, double radius = kConeRadius);

  int size() const { return static_cast<int>(positions_.size()); }
  double radius() const { return radius_; }
  const Eigen::Vector2d& position(int cone) const { return positions_[cone]; }
  bool standing(int cone) const { return standing_[cone] != 0; }
  int standingCount() const;

  /// The standing cones the rectangle touches, ascending.
  std::vector<int> touchedBy(const Box& box) const;

  /// Knocks down every standing cone touched by any of a car's rectangles (`samples[car]`, e.g. the
  /// car's `sweptBoxes` over a step). A cone touched by several cars goes to the lowest car index.
  /// Returns per car the cones it knocked down, ascending.
  std::vector<std::vector<int>> knockDown(const std::vector<std::vector<Box>>& samples);

  /// Stands every cone up again.
  void reset();

 private:
  std::vector<Eigen::Vector2d> positions_;
  double radius_;
  std::vector<char> standing_;
  // Grid: cell (i, j) holds cones cell_cones_[cell_start_[j * nx_ + i] .. cell_start_[... + 1]).
  double origin_x_ = 0.0;
  double origin_y_ = 0.0;
  double cell_ = 1.0;
  int nx_ = 1;
  int ny_ = 1;
  std::vector<int> cell_start_;
  std::vector<int> cell_cones_;
};

}  // namespace simulator
