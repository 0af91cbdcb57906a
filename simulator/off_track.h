#pragma once

namespace simulator {

/// When a car counts as off the track, from its distance `l` to the centre line.
///
/// Beyond `half_width` the car is outside the track's edges (`outside`); beyond `half_width +
/// margin` it has left the track (`left`), which is what ends a run. A distance that is not a
/// number counts as off on both counts, so that a blown-up state never passes as on the track.
struct OffTrackRule {
  /// Half the width of the track, m (> 0).
  double half_width = 0.0;
  /// Distance beyond the edge that a car may go before it has left the track, m (>= 0).
  double margin = 0.0;

  bool outside(double l) const;
  bool left(double l) const;
};

}  // namespace simulator
