#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "simulator/noise.h"
#include "simulator/records.h"

namespace simulator {

/// Colour of a cone as the perception model knows it. The core's cone maps have two colours:
/// "blue" is `kBlue`, "red" (the yellow side) is `kYellow`. `kUnknown` is only ever reported,
/// never a true colour.
enum class ConeColor : std::uint8_t {
  kBlue = 0,
  kYellow = 1,
  kOrange = 2,
  kBigOrange = 3,
  kUnknown = 4
};

/// Number of true cone colours (the rows of a confusion table).
constexpr std::size_t kTrueConeColors = 4;

/// "blue", "yellow", "orange", "big_orange" or "unknown".
const char* coneColorName(ConeColor color);

/// One perception sensor (or one fused cone pipeline) on a car. Lengths in m, angles in rad,
/// times in ms, rates in Hz. The defaults describe the ideal sensor with a 0 m range, which sees
/// nothing; start from one of the named profiles instead.
struct SensorDescription {
  // Mounting pose in the car frame (x forward, y left, origin at the car's reference point).
  double mount_x = 0.0;    ///< m, default 0.
  double mount_y = 0.0;    ///< m, default 0.
  double mount_yaw = 0.0;  ///< rad, counter-clockwise from the car's x axis, default 0.

  /// Frames per second; 0 means a frame every simulation step. Default 0.
  double update_rate_hz = 0.0;

  // Field of view, measured from the sensor: min_range <= distance < max_range and
  // |bearing| < opening_angle / 2. An opening of exactly pi is the half-plane x > 0 (the core's
  // sensor); 2 pi sees all around.
  double min_range = 0.0;            ///< m, default 0.
  double max_range = 0.0;            ///< m, default 0.
  double opening_angle = kHalfTurn;  ///< rad, in (0, 2 pi], default pi.

  // Detection probability p(d): 1 for d <= detection_range, beyond it
  // max(detection_floor, 1 - detection_linear (d - r) - detection_quadratic (d - r)^2).
  double detection_range = kUnlimited;  ///< m, default infinite (always detected).
  double detection_linear = 0.0;        ///< 1/m, default 0.
  double detection_quadratic = 0.0;     ///< 1/m^2, default 0.
  double detection_floor = 1.0;         ///< probability in [0, 1], default 1.

  // Occlusion: a cone is hidden when a nearer cone (any true cone closer than max_range, in the
  // field of view or not) lies within occlusion_width / 2 of its bearing; see also Occluder.
  bool occlusion = false;        ///< default off.
  double occlusion_width = 0.0;  ///< rad, default 0.

  // Colour: correct for d <= color_range; between color_range and color_max_range confused with a
  // probability rising linearly from 0 to color_confusion_at_max; beyond color_max_range
  // reported as kUnknown. A confused cone takes a colour from its row of color_confusion.
  double color_range = kUnlimited;      ///< m, default infinite.
  double color_max_range = kUnlimited;  ///< m, default infinite.
  double color_confusion_at_max = 0.0;  ///< probability, default 0.
  /// color_confusion[true][reported]: rows (blue, yellow, orange, big orange) sum to 1.
  /// Default: blue and yellow swap, orange and big orange swap.
  std::array<std::array<double, kTrueConeColors>, kTrueConeColors> color_confusion{
      {{0.0, 1.0, 0.0, 0.0}, {1.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 1.0}, {0.0, 0.0, 1.0, 0.0}}};

  // Position noise, in the sensor's polar coordinates: standard deviation of the range
  // range_noise + range_noise_per_m * d, of the bearing bearing_noise + bearing_noise_per_m * d.
  double range_noise = 0.0;          ///< m, default 0.
  double range_noise_per_m = 0.0;    ///< m per m of range, default 0.
  double bearing_noise = 0.0;        ///< rad, default 0.
  double bearing_noise_per_m = 0.0;  ///< rad per m of range, default 0.

  /// Mean number of false detections per frame (Poisson), uniformly over the field of view's
  /// area; at most 100. Default 0.
  double false_detection_rate = 0.0;
  /// Colour of a false detection: probabilities of blue, yellow, orange, big orange, unknown;
  /// sum to 1. Beyond color_max_range it is reported as unknown anyway. Default all unknown.
  std::array<double, 5> false_detection_colors{{0.0, 0.0, 0.0, 0.0, 1.0}};

  /// Delay between capture and delivery, ms, default 0.
  double latency_ms = 0.0;
  /// Extra delay drawn uniformly in whole steps from [0, latency_jitter_ms], ms, default 0.
  double latency_jitter_ms = 0.0;

  /// Throws std::invalid_argument with one line naming the first bad key: a NaN anywhere, a
  /// negative range, rate, time or noise, a probability outside [0, 1], min_range above
  /// max_range, color_range above color_max_range, an opening outside (0, 2 pi], a confusion
  /// row or the false-detection colours not summing to 1, a false-detection rate above 100.
  void validate() const;

  /// The core's cone sensor exactly: the half-plane in front, closer than `cone_range`, every
  /// cone detected, true colour, no added noise, no false detections, no latency, a frame every
  /// step. Detecting with it gives the same positions, bits included, as the core's sensor seen
  /// from the same pose; the core's own colour swap and state noise stay where they are, so
  /// realism off (or ideal) is today's behaviour.
  static SensorDescription ideal(double cone_range);
  /// A stereo camera on the main hoop: 90 degrees, 2-25 m, colour good to 10 m.
  static SensorDescription camera();
  /// A 32-channel lidar in the front wing: 120 degrees, 1-40 m, precise, colour from intensity
  /// only close by.
  static SensorDescription lidar();
  /// The fused output of camera and lidar: the lidar's geometry and precision, the camera's
  /// colour, fewer false detections.
  static SensorDescription cameraLidar();

  static constexpr double kHalfTurn = 3.141592653589793;
  static constexpr double kUnlimited = 1e300;
};

/// The profile named `name` ("ideal", "camera", "lidar" or "camera+lidar"); `cone_range` (m) is
/// the core sensor's range, used by "ideal" only. Throws std::invalid_argument for another name.
SensorDescription sensorProfile(const std::string& name, double cone_range);

/// A true cone in the world frame.
struct TrueCone {
  double x = 0.0;  ///< m
  double y = 0.0;  ///< m
  ConeColor color = ConeColor::kBlue;
};

/// The true cones of a core cone map: red cones (as yellow) first, then blue, in map order.
std::vector<TrueCone> trueCones(const Cones& map);

/// One detection in the car frame.
struct Detection {
  double x = 0.0;  ///< m, car frame.
  double y = 0.0;  ///< m, car frame.
  ConeColor color = ConeColor::kUnknown;
  /// Covariance of (x, y), m^2, car frame, from the noise model at the reported position.
  Eigen::Matrix2d covariance = Eigen::Matrix2d::Zero();
  /// Index of the true cone in the input, or -1 for a false detection.
  std::int64_t truth = -1;
};

/// Something other than a cone that hides cones behind it, such as another car: a disc in the
/// world frame. It hides a cone farther from the sensor than its centre whose bearing is within
/// atan(radius / distance) of its own. One containing the sensor hides nothing.
struct Occluder {
  double x = 0.0;       ///< m
  double y = 0.0;       ///< m
  double radius = 0.0;  ///< m
};

/// Probability of detecting a cone at distance `d` (m) from the sensor.
double detectionProbability(const SensorDescription& sensor, double d);

/// Probability that a cone at distance `d` (m) has its colour confused (0 beyond color_max_range,
/// where the colour is unknown instead).
double confusionProbability(const SensorDescription& sensor, double d);

/// One frame of the sensor on the car at `car` (X, Y, phi) seeing `cones`; fills `out`
/// (cleared first), detections in input order, false detections last. `sensor` is expected to
/// have passed `validate` (SensorStream checks it); the frame is computed once per capture.
///
/// Draw order on `engine`, nothing drawn for a step whose outcome is certain:
///  1. For each cone, in input order, that is in the field of view and not occluded:
///     a. detection: one uniform if p(d) < 1; detected if u < p(d); nothing more if missed;
///     b. colour: if d <= color_max_range and the confusion probability q > 0, one uniform,
///        confused if u < q, and then one uniform choosing along the confusion row;
///     c. noise: one Gaussian for the range if its deviation > 0, then one for the bearing if
///        its deviation > 0.
///  2. False detections, if the rate > 0 and max_range > min_range: the Poisson count by
///     multiplying uniforms (count + 1 uniforms); then per false detection one uniform for the
///     range (uniform in area), one for the bearing, and one for the colour unless certain.
/// With no noise the positions are the exact car-frame coordinates of the cones.
void detectCones(const SensorDescription& sensor, const std::vector<TrueCone>& cones,
                 const State& car, NoiseEngine& engine, std::vector<Detection>& out);

/// As above, with `occluders` (other cars) hiding cones too when occlusion is on; they draw
/// nothing, so the draw order is the same.
void detectCones(const SensorDescription& sensor, const std::vector<TrueCone>& cones,
                 const std::vector<Occluder>& occluders, const State& car, NoiseEngine& engine,
                 std::vector<Detection>& out);

}  // namespace simulator
