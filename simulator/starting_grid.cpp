/*
 * Places cars along the centre line before a run, either in a staggered two-column grid or at
 * seeded random spots. Both ways describe a car by arc length and lateral offset and turn that
 * into a world pose through slotOnCentreLine. The grid is laid out whole and then tested for
 * overlaps by checkStart, while the random start tests each candidate against the cars already
 * placed and draws again on contact. Unusable settings or a layout that does not fit end in
 * std::invalid_argument.
 */
#include "simulator/starting_grid.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "simulator/broad_phase.h"
#include "simulator/contact.h"
#include "simulator/det_math.h"
#include "simulator/noise.h"

namespace simulator {

namespace {
std::string str(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

void checkSetting(const char* name, double value, bool strictly_positive = false) {
  // Zero passes unless strictly_positive is set; NaN and infinities are refused either way.
  if (!(std::isfinite(value) && (strictly_positive ? value > 0.0 : value >= 0.0))) {
    throw std::invalid_argument(std::string("start: ") + name + " must be finite and " +
                                (strictly_positive ? "> 0" : ">= 0") + ", got " + str(value));
  }
}

// Footprint grown by `margin` on every side.
Footprint grown(Footprint f, double margin) {
  // Twice the margin, because each dimension has two sides: a length of 4 with margin 0.25 becomes
  // 4.5.
  f.length += 2.0 * margin;
  f.width += 2.0 * margin;
  return f;
}

}  // namespace

StartSlot slotOnCentreLine(const ArcLengthSpline& centre_line, double s, double l) {
  StartSlot slot;
  slot.s = centre_line.unwrapInput(s);
  slot.l = l;
  const Eigen::Vector2d p = centre_line.getPosition(slot.s);
  const double yaw = centre_line.getYaw(slot.s);
  // The offset runs along the left normal (-sin yaw, cos yaw), so positive l lies left of the
  // driving direction: at yaw 0, l = 1 adds 1 to y.
  slot.pose.x = p.x() - l * dmath::sin(yaw);
  slot.pose.y = p.y() + l * dmath::cos(yaw);
  slot.pose.phi = yaw;
  return slot;
}

void checkStart(const std::vector<Pose>& poses, const std::vector<Footprint>& footprints) {
  // Must come first, since both vectors are indexed together below.
  if (poses.size() != footprints.size()) {
    throw std::invalid_argument("start: " + std::to_string(poses.size()) + " poses for " +
                                std::to_string(footprints.size()) + " cars");
  }
  std::vector<Bounds> bounds;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    checkFootprint(footprints[i]);
    const Pose& p = poses[i];
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.phi))) {
      throw std::invalid_argument("start: car " + std::to_string(i) + " has a non-finite pose");
    }
    // One entry per car in order, so the indices in the overlapping pairs are car numbers.
    bounds.push_back(boxBounds(placeFootprint(footprints[i], p)));
  }
  // The bounds only narrow down the candidates; the exact box test decides whether two cars touch.
  for (const auto& [a, b] : overlappingPairs(bounds)) {
    if (boxContact(placeFootprint(footprints[a], poses[a]), placeFootprint(footprints[b], poses[b]))
            .touching) {
      throw std::invalid_argument("start: car " + std::to_string(a) + " overlaps car " +
                                  std::to_string(b));
    }
  }
}

std::vector<StartSlot> gridStart(const ArcLengthSpline& centre_line,
                                 const std::vector<Footprint>& footprints,
                                 const GridSettings& settings) {
  checkSetting("first_row", settings.first_row);
  checkSetting("row_gap", settings.row_gap);
  checkSetting("stagger", settings.stagger);
  checkSetting("column_offset", settings.column_offset);
  std::vector<StartSlot> slots;
  std::vector<Pose> poses;
  for (std::size_t k = 0; k < footprints.size(); ++k) {
    // Integer division pairs the cars: 0 and 1 share row 0, 2 and 3 row 1. With first_row 5,
    // row_gap 8 and stagger 4, car 3 stands on the right, 5 + 8 + 4 = 17 behind s = 0.
    const double row = static_cast<double>(k / 2);
    const bool right = k % 2 == 1;
    const double back =
        settings.first_row + row * settings.row_gap + (right ? settings.stagger : 0.0);
    slots.push_back(slotOnCentreLine(centre_line, -back,
                                     right ? -settings.column_offset : settings.column_offset));
    poses.push_back(slots.back().pose);
  }
  // The settings may be zero, which can put cars on top of each other, so the finished layout
  // still has to be tested.
  checkStart(poses, footprints);
  return slots;
}

std::vector<StartSlot> randomStart(const ArcLengthSpline& centre_line,
                                   const std::vector<Footprint>& footprints, std::uint64_t seed,
                                   const RandomStartSettings& settings) {
  checkSetting("span", settings.span, true);
  checkSetting("lateral", settings.lateral);
  checkSetting("clearance", settings.clearance);
  if (settings.attempts < 1) {
    throw std::invalid_argument("start: attempts must be >= 1, got " +
                                std::to_string(settings.attempts));
  }
  // Done up front because this function does not go through checkStart.
  for (const Footprint& f : footprints) checkFootprint(f);
  // The simulators' own generator and uniform draw: the same numbers on every platform. The seed
  // is mixed first (splitmix64) so that seeds the engine would reduce alike (0 and 1, s and
  // s + 2^31 - 1) give different grids.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  NoiseEngine engine(toNoiseSeed(z ^ (z >> 31)));
  // Both boxes of a pair are grown, so each contributes half of the clearance between their facing
  // sides.
  const double margin = 0.5 * settings.clearance;
  std::vector<StartSlot> slots;
  for (std::size_t k = 0; k < footprints.size(); ++k) {
    bool placed = false;
    for (int attempt = 0; attempt < settings.attempts && !placed; ++attempt) {
      // Separate statements fix the order of the draws, s before l. A rejected attempt uses up its
      // two draws as well, so the order of the cars and every rejection shape the later positions.
      const double s = settings.span * getUniformNoise(engine);
      // Maps a draw from 0..1 to -lateral..lateral: 0.75 with lateral 2 gives 1.
      const double l = settings.lateral * (2.0 * getUniformNoise(engine) - 1.0);
      const StartSlot slot = slotOnCentreLine(centre_line, s, l);
      const Box box = placeFootprint(grown(footprints[k], margin), slot.pose);
      // Assumed free until a contact is found, so the first car takes its first candidate.
      placed = true;
      for (std::size_t j = 0; j < slots.size() && placed; ++j) {
        placed =
            !boxContact(placeFootprint(grown(footprints[j], margin), slots[j].pose), box).touching;
      }
      // Slots are added in car order and a failed car throws, so slots[j] belongs to
      // footprints[j].
      if (placed) slots.push_back(slot);
    }
    // Cars already placed are never moved, so this can fail even where another arrangement would
    // have fitted.
    if (!placed) {
      throw std::invalid_argument("start: no room for car " + std::to_string(k) + " in the first " +
                                  str(settings.span) + " m of the track");
    }
  }
  return slots;
}

}  // namespace simulator
