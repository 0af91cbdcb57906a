#pragma once

#include <cstdint>
#include <vector>

#include "simulator/arc_length_spline.h"
#include "simulator/footprint.h"

namespace simulator {

/// A car's place at the start.
struct StartSlot {
  Pose pose;       ///< Heading along the centre line at `s`.
  double s = 0.0;  ///< Progress along the centre line, m, in [0, L); a car behind the start line
                   ///< has s close to L.
  double l = 0.0;  ///< Distance to the left of the centre line, m.
};

/// The pose at progress `s` (any value, wrapped) and `l` m to the left of the centre line, heading
/// along it.
StartSlot slotOnCentreLine(const ArcLengthSpline& centre_line, double s, double l);

/// A two-column grid behind the start line (s = 0). Car k stands in row k / 2, column k % 2; the
/// pole (car 0) in the left column.
struct GridSettings {
  double first_row = 4.0;      ///< From the start line back to the pole car's reference point, m.
  double row_gap = 8.0;        ///< From one row to the next, m, along the centre line.
  double stagger = 4.0;        ///< How far the right column stands behind the left one, m.
  double column_offset = 1.5;  ///< Each column's distance from the centre line, m.
};

/// The slots of a `grid` start for the cars with these footprints, car 0 on pole.
/// @throws std::invalid_argument for a setting that is not finite (or a gap < 0) or rectangles
/// that overlap (a grid too tight for the cars or the corner it stands in).
std::vector<StartSlot> gridStart(const ArcLengthSpline& centre_line,
                                 const std::vector<Footprint>& footprints,
                                 const GridSettings& settings = GridSettings());

/// A `random` start: poses drawn along the first part of the track, in front of the start line.
struct RandomStartSettings {
  double span = 60.0;  ///< Progress drawn uniformly from [0, span), m.
  double lateral =
      1.5;  ///< Distance from the centre line drawn uniformly from [-lateral, lateral], m.
  double clearance = 0.5;  ///< Least gap between two cars' rectangles, m.
  int attempts = 1000;     ///< Draws per car before giving up.
};

/// The slots of a `random` start: the same seed gives the same slots on every machine (any two
/// seeds may differ, 0 and 1 included). Car by
/// car, a draw that would come closer than the clearance to a car already placed is drawn again.
/// @throws std::invalid_argument for settings that are not finite and >= 0 (span > 0, attempts
/// >= 1), or "start: no room for car K in the first S m of the track" when the draws run out.
std::vector<StartSlot> randomStart(const ArcLengthSpline& centre_line,
                                   const std::vector<Footprint>& footprints, std::uint64_t seed,
                                   const RandomStartSettings& settings = RandomStartSettings());

/// Checks explicit starting poses: each finite, no two rectangles overlapping or touching.
/// @throws std::invalid_argument "start: car K has a non-finite pose", "start: car J overlaps car
/// K" (J < K, the first such pair) or one naming the sizes when they differ.
void checkStart(const std::vector<Pose>& poses, const std::vector<Footprint>& footprints);

}  // namespace simulator
