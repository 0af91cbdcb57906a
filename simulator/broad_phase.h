#pragma once

#include <utility>
#include <vector>

#include "simulator/footprint.h"

namespace simulator {

/// The pairs (i, j), i < j, of `bounds` that overlap or touch, sorted by i then j. Sort and sweep
/// along x: the cost grows as n log n plus the pairs that overlap along x, not as n squared.
/// Bounds with a non-finite coordinate take part in no pair.
std::vector<std::pair<int, int>> overlappingPairs(const std::vector<Bounds>& bounds);

}  // namespace simulator
