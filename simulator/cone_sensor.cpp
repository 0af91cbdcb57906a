/*
 * Simulates a cone sensor on a car: it turns true cone positions and the car's state into the
 * detections one frame would hold. A SensorDescription, taken from a profile or filled in by hand,
 * sets the range, opening, noise and error rates, and validate refuses values the arithmetic
 * cannot handle. detectCones first places the cones in the sensor frame, then works out which are
 * hidden, then draws misses, colours and noise cone by cone, and last adds false detections. The
 * draws share one engine and several are skipped when the outcome is certain, so changing their
 * order or conditions changes every later random value.
 */
#include "simulator/cone_sensor.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "simulator/det_math.h"

namespace simulator {

namespace {

constexpr double kPi = SensorDescription::kHalfTurn;
constexpr double kTwoPi = 2.0 * SensorDescription::kHalfTurn;
// Longest latency accepted: keeps the conversion to steps far from integer overflow.
constexpr double kMaxLatencyMs = 60000.0;
constexpr double kMaxFalseRate = 100.0;
// Tolerance on rows of probabilities that must sum to 1 (they are typed in by hand).
constexpr double kSumTolerance = 1e-9;

[[noreturn]] void refuse(const std::string& key, const std::string& requirement, double value) {
  std::ostringstream message;
  message << "sensor: " << key << " must be " << requirement << ", got " << value;
  throw std::invalid_argument(message.str());
}

void requireFinite(const std::string& key, double value) {
  if (!std::isfinite(value)) refuse(key, "a finite number", value);
}

void requireNonNegative(const std::string& key, double value) {
  // NaN compares false with everything, so isfinite is what refuses it here.
  if (!std::isfinite(value) || value < 0.0) refuse(key, "a finite number >= 0", value);
}

void requireProbability(const std::string& key, double value) {
  if (!(value >= 0.0 && value <= 1.0)) refuse(key, "a probability in [0, 1]", value);
}

void requireAtMost(const std::string& key, double value, double limit) {
  // NaN would pass this comparison, so callers run requireNonNegative on the same value first.
  if (value > limit) {
    std::ostringstream requirement;
    requirement << "at most " << limit;
    refuse(key, requirement.str(), value);
  }
}

template <std::size_t N>
void requireDistribution(const std::string& key, const std::array<double, N>& row) {
  double sum = 0.0;
  for (std::size_t k = 0; k < N; ++k) {
    // Entries are checked one by one before the sum, since a row such as {1.5, -0.5} also adds up
    // to 1.
    requireProbability(key + "[" + std::to_string(k) + "]", row[k]);
    sum += row[k];
  }
  if (std::fabs(sum - 1.0) > kSumTolerance) refuse(key, "probabilities summing to 1", sum);
}

// Subtracts whole turns in a loop. The angles passed in are differences of two atan2 results,
// which lie within one full turn either way, so a single step is enough.
double wrapAngle(double a) {
  while (a > kPi) a -= kTwoPi;
  while (a < -kPi) a += kTwoPi;
  return a;
}

// Index along a row of probabilities for a uniform u in [0, 1): the first entry whose
// cumulative sum exceeds u, skipping zero entries so that rounding never picks an impossible one.
template <std::size_t N>
std::size_t pickFromRow(const std::array<double, N>& row, double u) {
  // For the row {0, 0.6, 0.3, 0.1} and u = 0.7 the sums run 0.6, 0.9, so index 2 is returned.
  double cumulative = 0.0;
  std::size_t last = N;
  for (std::size_t k = 0; k < N; ++k) {
    if (row[k] <= 0.0) continue;
    cumulative += row[k];
    last = k;
    if (u < cumulative) return k;
  }
  // Reached when rounding leaves the total slightly below u: the last possible entry is taken. A
  // row without a positive entry would give N, which validate rules out by requiring a sum of 1.
  return last;
}

// The single certain entry of a row, or N if the row needs a draw.
template <std::size_t N>
std::size_t certainEntry(const std::array<double, N>& row) {
  for (std::size_t k = 0; k < N; ++k) {
    // The comparison is exact on purpose, as only an entry of exactly 1 makes the draw pointless.
    if (row[k] == 1.0) return k;
  }
  return N;
}

bool inOpening(const SensorDescription& sensor, double sx, double bearing) {
  // Exactly half a turn is decided by the sign of sx and not by the bearing, so rounding in atan2
  // plays no part. A cone exactly abeam is outside.
  if (sensor.opening_angle == kPi) return sx > 0.0;
  if (sensor.opening_angle >= kTwoPi) return true;
  return std::fabs(bearing) < 0.5 * sensor.opening_angle;
}

// Knuth's product of uniforms; the rate is at most kMaxFalseRate, so exp(-rate) stays normal.
int poissonCount(double rate, NoiseEngine& engine) {
  // For rate 0.3 the limit is about 0.74: draws of 0.9 and 0.5 give products 0.9 and 0.45, so the
  // count is 1. A count of n uses n + 1 draws, so the engine advances even when there are no false
  // detections.
  const double limit = dmath::exp(-rate);
  int count = 0;
  double product = getUniformNoise(engine);
  while (product > limit) {
    ++count;
    product *= getUniformNoise(engine);
  }
  return count;
}

// A cone as the sensor sees it; the bearing is set only closer than max_range.
struct Polar {
  // Position in the car frame, kept so that a noise-free detection can report it without a round
  // trip through polar coordinates.
  double car_x = 0.0;
  double car_y = 0.0;
  double d = 0.0;
  double bearing = 0.0;
  // Within the range limits and the opening. Occlusion is tested later and does not change this
  // flag.
  bool visible = false;
};

}  // namespace

const char* coneColorName(ConeColor color) {
  switch (color) {
    case ConeColor::kBlue:
      return "blue";
    case ConeColor::kYellow:
      return "yellow";
    case ConeColor::kOrange:
      return "orange";
    case ConeColor::kBigOrange:
      return "big_orange";
    case ConeColor::kUnknown:
      break;
  }
  return "unknown";
}

// Throws at the first bad setting, naming its key. Finiteness is checked before any comparison
// between settings, so those comparisons need not consider NaN.
void SensorDescription::validate() const {
  requireFinite("mount_x", mount_x);
  requireFinite("mount_y", mount_y);
  requireFinite("mount_yaw", mount_yaw);
  requireNonNegative("update_rate_hz", update_rate_hz);
  requireNonNegative("min_range", min_range);
  requireNonNegative("max_range", max_range);
  // Equal ranges are accepted; detectCones then reports nothing, because a cone must be at least
  // min_range away and closer than max_range.
  if (min_range > max_range) refuse("min_range", "at most max_range", min_range);
  if (!(opening_angle > 0.0 && opening_angle <= kTwoPi)) {
    refuse("opening_angle", "in (0, 2 pi]", opening_angle);
  }
  requireNonNegative("detection_range", detection_range);
  requireNonNegative("detection_linear", detection_linear);
  requireNonNegative("detection_quadratic", detection_quadratic);
  requireProbability("detection_floor", detection_floor);
  requireNonNegative("occlusion_width", occlusion_width);
  requireAtMost("occlusion_width", occlusion_width, kTwoPi);
  requireNonNegative("color_range", color_range);
  requireNonNegative("color_max_range", color_max_range);
  // The two may be equal, in which case confusionProbability returns 0 at every distance.
  if (color_range > color_max_range) refuse("color_range", "at most color_max_range", color_range);
  requireProbability("color_confusion_at_max", color_confusion_at_max);
  for (std::size_t c = 0; c < kTrueConeColors; ++c) {
    // The loop index doubles as the enumerator, so the order of the rows in color_confusion must
    // match ConeColor.
    requireDistribution(std::string("color_confusion.") + coneColorName(static_cast<ConeColor>(c)),
                        color_confusion[c]);
  }
  requireNonNegative("range_noise", range_noise);
  requireNonNegative("range_noise_per_m", range_noise_per_m);
  requireNonNegative("bearing_noise", bearing_noise);
  requireNonNegative("bearing_noise_per_m", bearing_noise_per_m);
  requireNonNegative("false_detection_rate", false_detection_rate);
  requireAtMost("false_detection_rate", false_detection_rate, kMaxFalseRate);
  requireDistribution("false_detection_colors", false_detection_colors);
  requireNonNegative("latency_ms", latency_ms);
  requireAtMost("latency_ms", latency_ms, kMaxLatencyMs);
  requireNonNegative("latency_jitter_ms", latency_jitter_ms);
  requireAtMost("latency_jitter_ms", latency_jitter_ms, kMaxLatencyMs);
}

SensorDescription SensorDescription::ideal(double cone_range) {
  SensorDescription sensor;
  sensor.max_range = cone_range;
  // Half a turn makes inOpening use the plain test sx > 0, so everything ahead of the sensor is in
  // view.
  sensor.opening_angle = kPi;
  return sensor;
}

SensorDescription SensorDescription::camera() {
  SensorDescription s;
  s.mount_x = -0.3;  // main hoop, just behind the reference point
  s.update_rate_hz = 20.0;
  s.min_range = 2.0;  // the nose and the stereo blind zone
  s.max_range = 25.0;
  s.opening_angle = 1.5707963267948966;  // 90 degrees
  // Detection is certain up to 10 m. At 20 m the probability is 1 - 0.03 * 10 - 0.001 * 100 = 0.6.
  s.detection_range = 10.0;
  s.detection_linear = 0.03;
  s.detection_quadratic = 0.001;
  s.detection_floor = 0.1;
  s.occlusion = true;
  s.occlusion_width = 0.03;  // a 0.23 m cone at 7.5 m
  s.color_range = 10.0;
  s.color_max_range = 20.0;
  s.color_confusion_at_max = 0.15;
  // A row is the true colour and a column the colour reported instead. The diagonal is zero
  // because the row is read only once a confusion has been drawn, so a confused cone gets a
  // different colour.
  s.color_confusion = {{{0.0, 0.6, 0.3, 0.1},      // blue
                        {0.3, 0.0, 0.6, 0.1},      // yellow
                        {0.1, 0.5, 0.0, 0.4},      // orange
                        {0.05, 0.15, 0.8, 0.0}}};  // big orange
  s.range_noise = 0.05;
  s.range_noise_per_m = 0.02;  // stereo depth error grows with distance
  s.bearing_noise = 0.005;
  s.false_detection_rate = 0.3;
  s.false_detection_colors = {{0.3, 0.3, 0.1, 0.0, 0.3}};
  s.latency_ms = 80.0;
  s.latency_jitter_ms = 20.0;
  return s;
}

SensorDescription SensorDescription::lidar() {
  SensorDescription s;
  s.mount_x = 1.2;  // front wing
  s.update_rate_hz = 10.0;
  s.min_range = 1.0;
  s.max_range = 40.0;
  s.opening_angle = 2.0943951023931953;  // 120 degrees; the car body hides the rest
  // Certain up to 20 m; towards 40 m the probability falls to 1 - 0.4 - 0.4 = 0.2, so the zero
  // floor is not reached within range.
  s.detection_range = 20.0;
  s.detection_linear = 0.02;
  s.detection_quadratic = 0.001;
  s.detection_floor = 0.0;
  s.occlusion = true;
  s.occlusion_width = 0.02;
  // Beyond 10 m each cone is reported with unknown colour, though its position is still given out
  // to 40 m.
  s.color_range = 5.0;  // intensity stripes resolve only close by
  s.color_max_range = 10.0;
  s.color_confusion_at_max = 0.2;
  s.color_confusion = {{{0.0, 1.0, 0.0, 0.0},  // stripes tell blue from yellow only
                        {1.0, 0.0, 0.0, 0.0},
                        {0.0, 0.0, 0.0, 1.0},
                        {0.0, 0.0, 1.0, 0.0}}};
  s.range_noise = 0.02;
  s.range_noise_per_m = 0.001;
  s.bearing_noise = 0.002;
  s.false_detection_rate = 0.2;
  s.false_detection_colors = {{0.0, 0.0, 0.0, 0.0, 1.0}};
  s.latency_ms = 50.0;
  s.latency_jitter_ms = 10.0;
  return s;
}

SensorDescription SensorDescription::cameraLidar() {
  // Position, range, detection, occlusion and noise settings stay those of the lidar; the camera
  // supplies the colour settings. Colours are therefore reported out to 20 m instead of 10 m.
  SensorDescription s = lidar();
  const SensorDescription cam = camera();
  s.color_range = cam.color_range;
  s.color_max_range = cam.color_max_range;
  s.color_confusion_at_max = cam.color_confusion_at_max;
  s.color_confusion = cam.color_confusion;
  s.false_detection_rate = 0.1;  // a detection needs both sensors to agree
  s.false_detection_colors = cam.false_detection_colors;
  s.latency_ms = 100.0;  // the slower camera plus fusion
  s.latency_jitter_ms = 20.0;
  return s;
}

SensorDescription sensorProfile(const std::string& name, double cone_range) {
  // cone_range matters for this profile alone; the others set their own ranges.
  if (name == "ideal") return SensorDescription::ideal(cone_range);
  if (name == "camera") return SensorDescription::camera();
  if (name == "lidar") return SensorDescription::lidar();
  if (name == "camera+lidar") return SensorDescription::cameraLidar();
  throw std::invalid_argument(
      "sensor profile: expected ideal, camera, lidar or camera+lidar, got '" + name + "'");
}

std::vector<TrueCone> trueCones(const Cones& map) {
  std::vector<TrueCone> cones;
  cones.reserve(map.red_cones.size() + map.blue_cones.size());
  // Red cones come first and are reported as yellow. Detection::truth is an index into this list,
  // so with 10 red cones, blue cone 0 has truth 10.
  for (const Cone& c : map.red_cones) cones.push_back(TrueCone{c.x, c.y, ConeColor::kYellow});
  for (const Cone& c : map.blue_cones) cones.push_back(TrueCone{c.x, c.y, ConeColor::kBlue});
  return cones;
}

double detectionProbability(const SensorDescription& sensor, double d) {
  if (d <= sensor.detection_range) return 1.0;
  const double x = d - sensor.detection_range;
  const double p = 1.0 - sensor.detection_linear * x - sensor.detection_quadratic * x * x;
  // The quadratic goes below zero far out, so the floor takes over there and keeps a small chance
  // of detection if one is set.
  return std::min(1.0, std::max(sensor.detection_floor, p));
}

double confusionProbability(const SensorDescription& sensor, double d) {
  // Equal colour ranges leave no distance that passes this test, so span is above zero whenever it
  // divides.
  if (d <= sensor.color_range || d > sensor.color_max_range) return 0.0;
  const double span = sensor.color_max_range - sensor.color_range;
  // Grows linearly from 0 at color_range to its maximum at color_max_range: for the camera at 15 m
  // it is 0.15 * 5 / 10 = 0.075.
  return sensor.color_confusion_at_max * ((d - sensor.color_range) / span);
}

namespace {

// Covariance in the car frame of a point reported at range d and bearing b (sensor frame).
Eigen::Matrix2d polarCovariance(const SensorDescription& sensor, double d, double b) {
  // Noise can push a reported range below zero; the absolute value keeps the standard deviations
  // from shrinking or turning negative.
  const double ad = std::fabs(d);
  const double sr = sensor.range_noise + sensor.range_noise_per_m * ad;
  const double sb = sensor.bearing_noise + sensor.bearing_noise_per_m * ad;
  const double theta = b + sensor.mount_yaw;
  const double c = dmath::cos(theta);
  const double s = dmath::sin(theta);
  const double vr = sr * sr;
  // At 10 m a bearing deviation of 0.005 rad is 0.05 m sideways, so vt is 0.0025 square metres.
  const double vt = d * d * sb * sb;  // the bearing's variance as a lateral length
  // J diag(vr, sb^2) J^T with J = [[c, -d s], [s, d c]], written out so it is exactly symmetric.
  Eigen::Matrix2d covariance;
  covariance(0, 0) = c * c * vr + s * s * vt;
  // Zero when both variances are equal, since the uncertainty is then a circle and has no
  // direction.
  covariance(0, 1) = c * s * (vr - vt);
  covariance(1, 0) = covariance(0, 1);
  covariance(1, 1) = s * s * vr + c * c * vt;
  return covariance;
}

// A point at range d and bearing b in the sensor frame, in the car frame.
void sensorToCar(const SensorDescription& sensor, double d, double b, double& x, double& y) {
  // The mount yaw is added to the bearing, so one rotation covers both the sensor frame and its
  // mounting.
  const double theta = b + sensor.mount_yaw;
  x = sensor.mount_x + d * dmath::cos(theta);
  y = sensor.mount_y + d * dmath::sin(theta);
}

}  // namespace

void detectCones(const SensorDescription& sensor, const std::vector<TrueCone>& cones,
                 const State& car, NoiseEngine& engine, std::vector<Detection>& out) {
  detectCones(sensor, cones, {}, car, engine, out);
}

void detectCones(const SensorDescription& sensor, const std::vector<TrueCone>& cones,
                 const std::vector<Occluder>& occluders, const State& car, NoiseEngine& engine,
                 std::vector<Detection>& out) {
  out.clear();
  const double cos_phi = dmath::cos(car.phi);
  const double sin_phi = dmath::sin(car.phi);
  const double cos_mount = dmath::cos(sensor.mount_yaw);
  const double sin_mount = dmath::sin(sensor.mount_yaw);
  // One flag for all four terms: without noise the positions are exact, the covariance is left at
  // its default and no Gaussian is drawn.
  const bool noisy = sensor.range_noise > 0.0 || sensor.range_noise_per_m > 0.0 ||
                     sensor.bearing_noise > 0.0 || sensor.bearing_noise_per_m > 0.0;

  // World point to the sensor frame, through the car frame with the core sensor's arithmetic
  // (so the ideal profile reports the core's bits).
  auto toSensor = [&](double x, double y, double& cx, double& cy, double& sx, double& sy) {
    // Shift to the car's position, turn by minus its heading, then do the same with the mount
    // offset and yaw.
    const double dx = x - car.X;
    const double dy = y - car.Y;
    cx = cos_phi * dx + sin_phi * dy;
    cy = cos_phi * dy - sin_phi * dx;
    const double px = cx - sensor.mount_x;
    const double py = cy - sensor.mount_y;
    sx = cos_mount * px + sin_mount * py;
    sy = cos_mount * py - sin_mount * px;
  };

  // Only cones closer than max_range matter, as detections or occluders; the bearing is
  // computed for those alone.
  std::vector<Polar> polar(cones.size());
  // Holds cones that can hide others, including those too close or outside the opening to be
  // reported themselves.
  std::vector<std::size_t> near;
  for (std::size_t k = 0; k < cones.size(); ++k) {
    double sx = 0.0, sy = 0.0;
    toSensor(cones[k].x, cones[k].y, polar[k].car_x, polar[k].car_y, sx, sy);
    polar[k].d = dmath::hypot(sx, sy);
    polar[k].visible = false;
    // The negated test also drops a cone whose distance is NaN, which would break the ordering of
    // the sort below.
    if (!(polar[k].d < sensor.max_range)) continue;
    polar[k].bearing = dmath::atan2(sy, sx);
    polar[k].visible = polar[k].d >= sensor.min_range && inOpening(sensor, sx, polar[k].bearing);
    if (sensor.occlusion) near.push_back(k);
  }

  // Occluders nearest first, so each cone looks only at those in front of it.
  std::stable_sort(near.begin(), near.end(),
                   [&](std::size_t a, std::size_t b) { return polar[a].d < polar[b].d; });
  // Extra occluders each have their own angular half-width, whereas cones share the one from
  // occlusion_width.
  struct Shadow {
    double d;
    double bearing;
    double half_width;
  };
  std::vector<Shadow> shadows;
  if (sensor.occlusion) {
    for (const Occluder& o : occluders) {
      double cx = 0.0, cy = 0.0, sx = 0.0, sy = 0.0;
      toSensor(o.x, o.y, cx, cy, sx, sy);
      const double d = dmath::hypot(sx, sy);
      // When the sensor lies within the occluder's radius the shadow has no usable direction, so
      // such an occluder is left out.
      if (!(d > o.radius) || !(d < sensor.max_range)) continue;
      // The half-width shrinks with distance: a radius of 1 m at 10 m covers about 0.1 rad to each
      // side.
      shadows.push_back(Shadow{d, dmath::atan2(sy, sx), dmath::atan2(o.radius, d)});
    }
  }
  const double half_width = 0.5 * sensor.occlusion_width;
  auto occluded = [&](std::size_t target) {
    const double d = polar[target].d;
    const double bearing = polar[target].bearing;
    for (std::size_t k : near) {
      // near is sorted by distance, so the first entry not closer than the target ends the search.
      // This also stops a cone from hiding itself or another at the same distance.
      if (!(polar[k].d < d)) break;
      // Wrapped, because bearings of 3.1 and -3.1 are only about 0.08 rad apart across the rear.
      if (std::fabs(wrapAngle(polar[k].bearing - bearing)) < half_width) return true;
    }
    for (const Shadow& shadow : shadows) {
      // Shadows are not sorted, so all of them are looked at until one covers the target.
      if (shadow.d < d && std::fabs(wrapAngle(shadow.bearing - bearing)) < shadow.half_width) {
        return true;
      }
    }
    return false;
  };

  // For each cone the draws come in a fixed order: detection, colour confusion, replacement
  // colour, range, bearing. A hidden cone uses none.
  for (std::size_t k = 0; k < cones.size(); ++k) {
    if (!polar[k].visible) continue;
    const double d = polar[k].d;
    if (sensor.occlusion && occluded(k)) continue;
    const double p = detectionProbability(sensor, d);
    // A certain detection takes no draw, so cones within detection_range leave the engine
    // untouched at this point.
    if (p < 1.0 && !(getUniformNoise(engine) < p)) continue;

    Detection detection;
    detection.truth = static_cast<std::int64_t>(k);
    detection.color = cones[k].color;
    // Too far to tell colours, so no confusion is drawn either.
    if (d > sensor.color_max_range) {
      detection.color = ConeColor::kUnknown;
    } else {
      const double q = confusionProbability(sensor, d);
      // The first draw decides whether the colour is confused, a second picks the wrong one; at q
      // = 0 neither is made.
      if (q > 0.0 && getUniformNoise(engine) < q) {
        const auto& row = sensor.color_confusion[static_cast<std::size_t>(cones[k].color)];
        detection.color = static_cast<ConeColor>(pickFromRow(row, getUniformNoise(engine)));
      }
    }

    if (noisy) {
      const double sr = sensor.range_noise + sensor.range_noise_per_m * d;
      const double sb = sensor.bearing_noise + sensor.bearing_noise_per_m * d;
      // A zero deviation skips its draw, so range and bearing noise can be switched off
      // separately.
      const double range = sr > 0.0 ? d + getGaussianNoise(0.0, sr, engine) : d;
      const double bearing =
          polar[k].bearing + (sb > 0.0 ? getGaussianNoise(0.0, sb, engine) : 0.0);
      sensorToCar(sensor, range, bearing, detection.x, detection.y);
      // Uses the noisy range and bearing, the values a consumer of the detection could know, and
      // not the true ones.
      detection.covariance = polarCovariance(sensor, range, bearing);
    } else {
      detection.x = polar[k].car_x;
      detection.y = polar[k].car_y;
    }
    out.push_back(detection);
  }

  // An empty field of view has no area to put false detections in.
  if (sensor.false_detection_rate > 0.0 && sensor.max_range > sensor.min_range) {
    // Drawn once per frame, after all true cones, so the rate is a mean per frame and not per
    // second.
    const int count = poissonCount(sensor.false_detection_rate, engine);
    const std::size_t certain = certainEntry(sensor.false_detection_colors);
    const double inner = sensor.max_range > 0.0 ? sensor.min_range / sensor.max_range : 0.0;
    // Drawing the square of the range uniformly spreads points evenly over the area. With
    // min_range 0, a draw of 0.25 gives half of max_range, a circle with a quarter of the area.
    const double inner_sq = inner * inner;
    for (int n = 0; n < count; ++n) {
      // Uniform over the annulus' area; scaled by max_range so no square overflows.
      const double range =
          sensor.max_range * std::sqrt(inner_sq + getUniformNoise(engine) * (1.0 - inner_sq));
      const double u = getUniformNoise(engine);
      const double bearing =
          sensor.opening_angle >= kTwoPi ? -kPi + kTwoPi * u : (u - 0.5) * sensor.opening_angle;
      // A colour row with one certain entry takes no draw; otherwise one is made even if the range
      // below turns the colour to unknown.
      const std::size_t color =
          certain < 5 ? certain
                      : pickFromRow(sensor.false_detection_colors, getUniformNoise(engine));
      Detection detection;
      detection.color =
          range > sensor.color_max_range ? ConeColor::kUnknown : static_cast<ConeColor>(color);
      sensorToCar(sensor, range, bearing, detection.x, detection.y);
      if (noisy) detection.covariance = polarCovariance(sensor, range, bearing);
      // Appended after the true detections, with truth left at its default as no cone stands
      // behind them.
      out.push_back(detection);
    }
  }
}

}  // namespace simulator
