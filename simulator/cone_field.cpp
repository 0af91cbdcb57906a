/*
 * Keeps a track's cones as circles in a uniform grid and records which of them cars have knocked
 * down. The constructor files each cone under the cell of its centre, in one flat array with a
 * start offset per cell. touchedBy visits the cells around a rectangle and tests the standing
 * cones there exactly; knockDown runs it for each car's rectangles and clears the standing flags.
 * The grid is fixed after construction, so knocking down and resetting change only those flags.
 */
#include "simulator/cone_field.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace simulator {

namespace {
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A cell about a car's width; the grid never exceeds this many cells along an axis, so a track
// spread over a huge area cannot make it large.
constexpr double kCellSize = 2.0;
constexpr int kMaxCells = 256;

int clampCell(double v, int n) {
  // The negated test sends NaN to cell 0 along with negative values. The upper limit is checked
  // before the cast, because converting a double too large for int is undefined.
  if (!(v >= 0.0)) return 0;
  if (v >= n - 1) return n - 1;
  return static_cast<int>(v);
}
}  // namespace

bool circleTouchesBox(const Eigen::Vector2d& center, double radius, const Box& box) {
  const Eigen::Vector2d d = center - box.center;
  // Clamping the centre's offset in the box's own axes gives the nearest point of the box. With
  // half_length 2 and an offset of 3 along the axis, u is 2, so a circle of radius 1 level with
  // the box just touches. A centre inside the box is its own nearest point, at distance zero.
  const double u = std::max(-box.half_length, std::min(box.half_length, d.dot(box.axis)));
  const double w = std::max(-box.half_width, std::min(box.half_width, d.dot(box.side())));
  const Eigen::Vector2d nearest = box.center + u * box.axis + w * box.side();
  return (center - nearest).squaredNorm() <= radius * radius;
}

ConeField::ConeField(std::vector<Eigen::Vector2d> positions, double radius)
    : positions_(std::move(positions)), radius_(radius), standing_(positions_.size(), 1) {
  if (!(std::isfinite(radius) && radius > 0.0)) {
    throw std::invalid_argument("cones: radius must be finite and > 0, got " + str(radius));
  }
  double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const Eigen::Vector2d& p = positions_[i];
    if (!(std::isfinite(p.x()) && std::isfinite(p.y()))) {
      throw std::invalid_argument("cones: cone " + std::to_string(i) +
                                  " has a non-finite position");
    }
    min_x = i == 0 ? p.x() : std::min(min_x, p.x());
    min_y = i == 0 ? p.y() : std::min(min_y, p.y());
    max_x = i == 0 ? p.x() : std::max(max_x, p.x());
    max_y = i == 0 ? p.y() : std::max(max_y, p.y());
  }
  origin_x_ = min_x;
  origin_y_ = min_y;
  // A track 1000 m long gets cells of 1000 / 256, about 3.9 m; up to 512 m the 2 m size holds.
  // With no cones the extents are zero and the grid is a single cell.
  cell_ = std::max({kCellSize, (max_x - min_x) / kMaxCells, (max_y - min_y) / kMaxCells});
  // The + 1 gives the farthest cone a cell. At the full 256 cells the limit removes it again, and
  // clampCell files that cone in the last cell.
  nx_ = std::min(kMaxCells, static_cast<int>((max_x - min_x) / cell_) + 1);
  ny_ = std::min(kMaxCells, static_cast<int>((max_y - min_y) / cell_) + 1);
  // Counting sort of the cones into their cells; within a cell they stay in index order.
  std::vector<int> cell_of(positions_.size());
  cell_start_.assign(static_cast<std::size_t>(nx_) * ny_ + 1, 0);
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const int cx = clampCell((positions_[i].x() - origin_x_) / cell_, nx_);
    const int cy = clampCell((positions_[i].y() - origin_y_) / cell_, ny_);
    cell_of[i] = cy * nx_ + cx;
    // Counted one slot ahead, so that the running sum turns counts into start offsets: cells with
    // 2, 0 and 3 cones give 0, 2, 2, 5.
    ++cell_start_[cell_of[i] + 1];
  }
  for (std::size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  cell_cones_.resize(positions_.size());
  // A copy serves as the write positions, since cell_start_ must keep the offsets for queries.
  std::vector<int> fill(cell_start_.begin(), cell_start_.end() - 1);
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    cell_cones_[fill[cell_of[i]]++] = static_cast<int>(i);
  }
}

int ConeField::standingCount() const {
  return static_cast<int>(std::count(standing_.begin(), standing_.end(), 1));
}

std::vector<int> ConeField::touchedBy(const Box& box) const {
  std::vector<int> out;
  const Bounds b = boxBounds(box);
  // Non-finite bounds have no meaningful cell range, so such a rectangle touches nothing.
  if (positions_.empty() || !b.finite()) return out;
  // Cones are filed by their centre, so widen the rectangle's bounds by a radius.
  const int x0 = clampCell((b.min_x - radius_ - origin_x_) / cell_, nx_);
  const int x1 = clampCell((b.max_x + radius_ - origin_x_) / cell_, nx_);
  const int y0 = clampCell((b.min_y - radius_ - origin_y_) / cell_, ny_);
  const int y1 = clampCell((b.max_y + radius_ - origin_y_) / cell_, ny_);
  for (int cy = y0; cy <= y1; ++cy) {
    for (int cx = x0; cx <= x1; ++cx) {
      const int cell = cy * nx_ + cx;
      for (int k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
        const int cone = cell_cones_[k];
        if (standing_[cone] && circleTouchesBox(positions_[cone], radius_, box)) {
          out.push_back(cone);
        }
      }
    }
  }
  // Cells are visited row by row, which is not index order. Each cone is in one cell, so there are
  // no duplicates.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::vector<int>> ConeField::knockDown(const std::vector<std::vector<Box>>& samples) {
  std::vector<std::vector<int>> hit(samples.size());
  // Lower car indices first: a cone two cars touch at once goes to the first.
  for (std::size_t car = 0; car < samples.size(); ++car) {
    for (const Box& box : samples[car]) {
      // Cones stay standing while this car's rectangles are tested, so several of them can report
      // the same cone; the sort and unique below leave it once.
      for (int cone : touchedBy(box)) hit[car].push_back(cone);
    }
    std::sort(hit[car].begin(), hit[car].end());
    hit[car].erase(std::unique(hit[car].begin(), hit[car].end()), hit[car].end());
    // Cleared before the next car is examined, whose query then skips these cones.
    for (int cone : hit[car]) standing_[cone] = 0;
  }
  return hit;
}

void ConeField::reset() { std::fill(standing_.begin(), standing_.end(), 1); }

}  // namespace simulator
