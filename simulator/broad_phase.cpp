/*
 * Finds overlapping bounds by sorting them on their lower x edge and sweeping, so that each is
 * tested only against later ones that start before it ends.
 */
#include "simulator/broad_phase.h"

#include <algorithm>

namespace simulator {

std::vector<std::pair<int, int>> overlappingPairs(const std::vector<Bounds>& bounds) {
  std::vector<int> order;
  order.reserve(bounds.size());
  for (int i = 0; i < static_cast<int>(bounds.size()); ++i) {
    // NaN would break the sort's ordering; such a car has left the race anyway.
    if (bounds[i].finite()) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&bounds](int a, int b) {
    return bounds[a].min_x < bounds[b].min_x || (bounds[a].min_x == bounds[b].min_x && a < b);
  });
  std::vector<std::pair<int, int>> pairs;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Bounds& bk = bounds[order[k]];
    // As min_x ascends, the first start beyond bk.max_x ends the scan; an equal value still counts
    // as touching.
    for (std::size_t m = k + 1; m < order.size() && bounds[order[m]].min_x <= bk.max_x; ++m) {
      if (bk.overlaps(bounds[order[m]])) {
        pairs.emplace_back(std::min(order[k], order[m]), std::max(order[k], order[m]));
      }
    }
  }
  // The sweep finds pairs in x order, so they are put back in index order here.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

}  // namespace simulator
