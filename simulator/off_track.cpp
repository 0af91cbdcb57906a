#include "simulator/off_track.h"

#include <cmath>

namespace simulator {

// Written as "not within" so that NaN is off.
bool OffTrackRule::outside(double l) const { return !(std::fabs(l) <= half_width); }

bool OffTrackRule::left(double l) const { return !(std::fabs(l) <= half_width + margin); }

}  // namespace simulator
