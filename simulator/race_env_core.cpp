/*
 * Turns batches of raw numbers into what a learning agent exchanges with a race: scaled car
 * inputs, fixed-size observation vectors, and a reward with end-of-episode flags. The constructor
 * checks the configuration once and fixes the observation layout, so the batched functions index
 * by it without checking sizes again. They are const and keep their scratch space local, which
 * lets calls overlap. Callers own the arrays and must size them for n cars.
 */
#include "simulator/race_env_core.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace simulator {

namespace {

// Caps C so that 6C cannot overflow any size computed from it.
constexpr std::int64_t kMaxConesPerSide = std::int64_t{1} << 30;

}  // namespace

RaceEnvCore::RaceEnvCore(std::vector<std::int64_t> sample_rows, std::int64_t cones_per_side,
                         std::vector<double> lower, std::vector<double> upper,
                         std::vector<std::int64_t> action_fields, std::vector<double> action_scale,
                         OffTrackRule rule, double off_track_penalty)
    : lower_(std::move(lower)),
      upper_(std::move(upper)),
      action_gain_(std::move(action_scale)),
      rule_(rule),
      penalty_(off_track_penalty) {
  if (sample_rows.empty()) throw std::invalid_argument("sample_rows: expected at least one row");
  for (std::size_t k = 0; k < sample_rows.size(); ++k) {
    const std::int64_t r = sample_rows[k];
    // Equal neighbours pass, so one path row may fill several observation points.
    if (r < 0 || (k > 0 && r < sample_rows[k - 1])) {
      throw std::invalid_argument("sample_rows: expected non-negative rows in ascending order");
    }
    sample_.push_back(static_cast<std::size_t>(r));
  }
  if (cones_per_side < 1 || cones_per_side > kMaxConesPerSide) {
    throw std::invalid_argument("cones_per_side: expected a whole number from 1 to " +
                                std::to_string(kMaxConesPerSide));
  }
  per_side_ = static_cast<std::size_t>(cones_per_side);
  // With K = 2 sample rows and C = 3 cones per side this is 3 + 4 + 18 = 25: each side takes 2C
  // coordinates and C mask entries. observeCar must fill the columns in the same layout.
  const std::size_t size = 3 + 2 * sample_.size() + 6 * per_side_;
  if (lower_.size() != size || upper_.size() != size) {
    throw std::invalid_argument("low and high: expected " + std::to_string(size) + " entries");
  }
  for (std::size_t d = 0; d < size; ++d) {
    // Written as a negation so that a NaN bound is refused too; the clipping in observeCar relies
    // on ordered bounds.
    if (!(lower_[d] <= upper_[d])) {
      throw std::invalid_argument("low and high: expected low <= high in every entry (entry " +
                                  std::to_string(d) + ")");
    }
  }
  if (action_gain_.size() != action_fields.size()) {
    throw std::invalid_argument("action_scale: expected one scale per action field");
  }
  bool used[kInputFields] = {};
  for (const std::int64_t f : action_fields) {
    if (f < 0 || f >= static_cast<std::int64_t>(kInputFields) || used[f]) {
      throw std::invalid_argument("action_fields: expected distinct Input fields from 0 to 5");
    }
    // Two components driving one field would overwrite each other in inputs, hence the duplicate
    // check.
    used[f] = true;
    action_field_.push_back(static_cast<std::size_t>(f));
  }
  // An infinite half width is a track nothing leaves.
  if (!(rule_.half_width > 0.0) || !(rule_.margin >= 0.0)) {
    throw std::invalid_argument(
        "half_width and off_track_margin: expected a half width > 0 and a margin >= 0");
  }
  if (!(penalty_ >= 0.0) || !std::isfinite(penalty_)) {
    throw std::invalid_argument("off_track_penalty: expected a number >= 0");
  }
}

void RaceEnvCore::inputs(const double* actions, std::size_t n, double* out) const {
  const std::size_t width = action_field_.size();
  // The whole batch is scanned before the first write, so a throw leaves out untouched. Infinities
  // pass and are clipped to -1 or 1 below.
  for (std::size_t k = 0; k < n * width; ++k) {
    if (std::isnan(actions[k])) {
      throw std::invalid_argument("action holds NaN; every component must be a number in [-1, 1]");
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    double* row = out + i * kInputFields;
    std::fill(row, row + kInputFields, 0.0);
    for (std::size_t j = 0; j < width; ++j) {
      double v = actions[i * width + j];
      v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
      row[action_field_[j]] = v * action_gain_[j];
    }
  }
}

void RaceEnvCore::observations(const CarView* cars, std::size_t n, float* out) const {
  std::vector<double> values(observationSize());
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < n; ++i) {
    observeCar(cars[i], values, ranked, out + i * observationSize());
  }
}

void RaceEnvCore::observeCar(const CarView& car, std::vector<double>& values,
                             std::vector<Ranked>& ranked, float* out) const {
  std::fill(values.begin(), values.end(), 0.0);
  values[0] = car.state[3];
  values[1] = car.state[4];
  values[2] = car.state[5];
  std::size_t col = 3;
  if (car.path_length > 0) {
    for (const std::size_t r : sample_) {
      // With 4 path rows, a sample row of 9 reads row 3. The subtraction needs the non-empty check
      // above, since the length is unsigned.
      const double* point = car.path + std::min(r, car.path_length - 1) * kPointFields;
      values[col] = point[0];
      values[col + 1] = point[1];
      col += 2;
    }
  } else {
    col += 2 * sample_.size();
  }
  // Nearest first; NaN after every number, so that the order stays a strict weak one.
  const auto nearer = [](const Ranked& a, const Ranked& b) {
    return a.d2 < b.d2 || (!std::isnan(a.d2) && std::isnan(b.d2));
  };
  const std::size_t c = per_side_;
  for (const double side : {0.0, 1.0}) {
    ranked.clear();
    for (std::size_t j = 0; j < car.cone_count; ++j) {
      const double* cone = car.cones + j * kConeFields;
      // A colour that is neither 0 nor 1 lands in neither list, so such a cone is not observed.
      if (cone[2] == side) ranked.push_back(Ranked{cone[0] * cone[0] + cone[1] * cone[1], j});
    }
    std::stable_sort(ranked.begin(), ranked.end(), nearer);
    const std::size_t kept = std::min(ranked.size(), c);
    for (std::size_t i = 0; i < kept; ++i) {
      const double* cone = car.cones + ranked[i].row * kConeFields;
      values[col + 2 * i] = cone[0];
      values[col + 2 * i + 1] = cone[1];
      values[col + 2 * c + i] = 1.0;
    }
    // The block moves on by 3C however many cones were kept, so the blue side starts at the same
    // column with or without red cones. Unfilled places keep the 0 from the initial fill.
    col += 3 * c;
  }
  for (std::size_t d = 0; d < values.size(); ++d) {
    double v = std::isnan(values[d]) ? 0.0 : values[d];
    v = v < upper_[d] ? v : upper_[d];
    v = v > lower_[d] ? v : lower_[d];
    out[d] = static_cast<float>(v);
  }
}

void RaceEnvCore::outcomes(const double* s_prev, const double* s, const double* lateral,
                           const std::uint8_t* finite, double track_length, std::size_t n,
                           double* reward, std::uint8_t* terminated, std::uint8_t* outside) const {
  const double half = 0.5 * track_length;
  for (std::size_t i = 0; i < n; ++i) {
    double ds = s[i] - s_prev[i];
    // On a 100 m lap, going from 99 to 1 gives -98, which is below -50 and becomes 2. Rolling back
    // from 1 to 99 gives 98 and becomes -2. One correction is enough while both values lie within
    // one lap.
    if (ds < -half) ds = ds + track_length;
    if (ds > half) ds = ds - track_length;
    const bool out = rule_.outside(lateral[i]);
    // A car that is not finite skips ds altogether, so a NaN progress cannot reach the reward.
    reward[i] = finite[i] ? ds - (out ? penalty_ : 0.0) : -penalty_;
    terminated[i] = !finite[i] || rule_.left(lateral[i]);
    outside[i] = out;
  }
}

}  // namespace simulator
