#include "simulator/simulator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "simulator/arc_length_spline.h"
#include "simulator/det_math.h"
#include "simulator/integrator.h"
#include "simulator/track.h"

namespace simulator {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// Headings further than this from zero are first reduced with an exact remainder: the
// subtraction loops below would need one pass per turn (forever for an infinite heading).
// Within the limit the loops run unchanged, at most a few dozen passes.
constexpr double kLoopWrapLimit = 64.0 * kPi;

// Brings a relative heading into one turn by whole turns of 2*pi. A non-finite heading is
// returned as it is.
double wrapRelativeYaw(double dpsi) {
  if (!std::isfinite(dpsi)) return dpsi;
  if (std::fabs(dpsi) > kLoopWrapLimit) dpsi = std::remainder(dpsi, kTwoPi);
  while (dpsi >= kPi) dpsi -= kTwoPi;
  while (dpsi <= -kPi) dpsi += kTwoPi;
  return dpsi;
}

// The limit in the messages, as the integer it is.
static_assert(Simulator::kMaxPathSamples ==
                  static_cast<double>(static_cast<std::int64_t>(Simulator::kMaxPathSamples)),
              "the sample limit is a whole number");
std::string maxPathSamplesText() {
  return std::to_string(static_cast<std::int64_t>(Simulator::kMaxPathSamples));
}

// Shortest decimal text that reads back as `value`.
std::string describe(double value) {
  std::string text;
  for (int precision = 15; precision <= 17; ++precision) {
    std::ostringstream out;
    out.precision(precision);
    out << value;
    text = out.str();
    if (!std::isfinite(value) || std::strtod(text.c_str(), nullptr) == value) break;
  }
  return text;
}

// A refused sampling setting; `key` is empty when the refusal involves more than one value.
[[noreturn]] void refuse(const std::string& file, const std::string& key, const std::string& value,
                         const std::string& what) {
  const std::invalid_argument refused("simulation file '" + file + "': " + what);
  throw ParameterError("simulation", file, key.empty() ? Fault::kContent : Fault::kValue, key,
                       value, refused.what(), std::make_exception_ptr(refused));
}

// Number of points a path of `length` metres sampled every `spacing` metres can hold, with room
// for the rounding of the running sum.
std::size_t pathCapacity(double length, double spacing) {
  if (!(length > 0.0)) return 0;
  return static_cast<std::size_t>(length / spacing) + 2;
}

// The arc lengths of the local path from the projected progress s0: s0, then steps of dS while
// `end` lies ahead. Far out on the real line a step of dS can vanish in rounding; the walk stops
// rather than spin. Calls visit(index, s) for each until it returns false; returns the number of
// lengths visited.
template <typename Visit>
std::size_t walkLocalPath(double s0, double end, double dS, Visit&& visit) {
  if (!(end > s0)) return 0;
  std::size_t count = 0;
  double s = s0;
  do {
    ++count;
    if (!visit(count - 1, s)) break;
    const double next = s + dS;
    if (!(next > s)) break;
    s = next;
  } while (end > s);
  return count;
}

// A point of the centre line moved into the frame of a car at (X, Y) heading phi, whose cosine
// and sine are c and n.
Point toCarFrame(Point point, double X, double Y, double phi, double c, double n) {
  const double dx = point.x - X;
  const double dy = point.y - Y;
  point.x = c * dx + n * dy;
  point.y = c * dy - n * dx;
  point.yaw = wrapRelativeYaw(point.yaw - phi);
  return point;
}

// The centre line's points at lengths[0 .. count-1] in the car's frame, appended to `points`:
// evaluated together, so that their arctangents and powers run in vector form.
void appendLocalPoints(const ArcLengthSpline& spline, const double* lengths, std::size_t count,
                       double X, double Y, double phi, double c, double n,
                       std::vector<Point>& points) {
  const std::size_t first = points.size();
  points.resize(first + count);
  spline.getPathPoints(lengths, count, points.data() + first);
  for (std::size_t i = first; i < points.size(); ++i) {
    points[i] = toCarFrame(points[i], X, Y, phi, c, n);
  }
}

}  // namespace

// Each file is read once; the errors keep the types and messages they always had.
Simulator::Simulator(const PathToJson& paths) try : Simulator(readSetup(paths)) {
} catch (const ParameterError& e) {
  e.rethrowCause();
}

Simulator::Simulator(const SimulatorSetup& setup)
    : integrator(),
      spline(),
      track(),
      state(),
      last_state(),
      tire_forces(),
      start_right(0.0, 2.0),
      start_left(0.0, -2.0),
      lap_count(0),
      lap_time_cost(),
      sim_param(setup.simulation),
      sensor_param(setup.sensor),
      Ts(sim_param.Ts),
      dS(sim_param.dS),
      ExtS(sim_param.ExtS),
      last_lap_time_steps(0),
      time_steps(0),
      noise_engine(clockSeed()) {
  integrator = std::make_shared<Integrator>(Ts, setup.model, setup.model_source);
  spline = std::make_shared<ArcLengthSpline>(sim_param);
  time_steps = 0;
  state.setZero();
  track = std::make_shared<Track>(setup.track, setup.track_source);
  try {
    const TrackData data = track->getTrack();
    spline->gen2DSpline(data.X, data.Y);
  } catch (const std::invalid_argument& e) {
    throw ParameterError("track", setup.track_source, Fault::kContent, "", "", e.what(),
                         std::current_exception());
  }
  lap_count = 0;
  last_lap_time_steps = 0;
  start_right = Eigen::Vector2d(0.0, 2.0);
  start_left = Eigen::Vector2d(0.0, -2.0);

  // The sampling loops of the paths advance by dS until they have covered ExtS or the track
  // length: a spacing that is not a positive number would never end them, and a very fine one
  // would exhaust memory. Checked once every file has been read, so file errors come first.
  const std::string& file = setup.simulation_source;
  if (!(std::isfinite(dS) && dS > 0.0)) {
    refuse(file, "dS", describe(dS), "dS must be a positive finite number, got " + describe(dS));
  }
  if (!std::isfinite(ExtS)) {
    refuse(file, "ExtS", describe(ExtS), "ExtS must be a finite number, got " + describe(ExtS));
  }
  if (ExtS / dS > kMaxPathSamples) {
    refuse(file, "", "",
           "ExtS " + describe(ExtS) + " with dS " + describe(dS) +
               " would make a local path of more than " + maxPathSamplesText() + " samples");
  }
  const double length = spline->getLength();
  if (length / dS > kMaxPathSamples) {
    refuse(file, "", "",
           "dS " + describe(dS) + " on a track of length " + describe(length) +
               " m would make a full path of more than " + maxPathSamplesText() + " samples");
  }
  local_path_capacity = pathCapacity(ExtS, dS);
  // Room for a good number of lap times, so that counting a lap does not allocate.
  lap_time_cost.reserve(64);
}

void Simulator::setInitState(const State& new_state) { state = new_state; }

void Simulator::setStartLine(double left_x, double left_y, double right_x, double right_y) {
  start_left = Eigen::Vector2d(left_x, left_y);
  start_right = Eigen::Vector2d(right_x, right_y);
}

void Simulator::simTimeStep(const Input& u) {
  finishTimeStep(u, integrator->simTimeStep(state, u, Ts));
}

void Simulator::finishTimeStep(const Input& u, const State& next) {
  last_state = state;
  state = next;
  // Also catches NaN: the car never rolls backwards.
  if (!(state.vx > 0.0)) state.vx = 0.0;
  tire_forces = integrator->getTireForces(state, u);
  // The counters saturate rather than overflow.
  if (time_steps < INT_MAX) ++time_steps;

  const Eigen::Vector2d from(last_state.X, last_state.Y);
  const Eigen::Vector2d to(state.X, state.Y);
  if (!intersect(start_right, start_left, from, to)) return;

  if (lap_count < INT_MAX) ++lap_count;
  if (lap_count == 1) {
    last_lap_time_steps = time_steps;
    return;
  }
  // 64-bit difference: restored counters may lie anywhere in the 32-bit range.
  const std::int64_t steps =
      static_cast<std::int64_t>(time_steps) - static_cast<std::int64_t>(last_lap_time_steps);
  lap_time_cost.push_back(static_cast<double>(steps) * Ts);
  last_lap_time_steps = time_steps;
}

void Simulator::getLapInfo(int& count, std::vector<double>& times) const {
  count = lap_count;
  times = lap_time_cost;
}

void Simulator::getTireForces(VehicleTireForces& forces) const { forces = tire_forces; }

void Simulator::genLocalPath(Path& path, bool& far) {
  path.seq = static_cast<std::uint64_t>(time_steps);
  path.points.clear();
  const double s0 = spline->projectOnSpline(state, far);
  const double end = s0 + ExtS;
  if (!(end > s0)) return;

  path.points.reserve(local_path_capacity);
  const double X = state.X;
  const double Y = state.Y;
  const double phi = state.phi;
  double n, c;
  dmath::sincos(phi, n, c);
  const ArcLengthSpline& line = *spline;
  constexpr std::size_t kChunk = 64;
  double lengths[kChunk];
  std::size_t count = 0;
  walkLocalPath(s0, end, dS, [&](std::size_t, double s) {
    lengths[count++] = s;
    if (count == kChunk) {
      appendLocalPoints(line, lengths, count, X, Y, phi, c, n, path.points);
      count = 0;
    }
    return true;
  });
  appendLocalPoints(line, lengths, count, X, Y, phi, c, n, path.points);
}

void Simulator::observeState(State& observed, Cones& cones) {
  observed = state;
  observed.seq = static_cast<std::uint64_t>(time_steps);
  observed.X += getGaussianNoise(0.0, sensor_param.noise_x, noise_engine);
  observed.Y += getGaussianNoise(0.0, sensor_param.noise_y, noise_engine);
  observed.phi += getGaussianNoise(0.0, sensor_param.noise_phi, noise_engine);
  observed.vx += getGaussianNoise(0.0, sensor_param.noise_vx, noise_engine);
  observed.vy += getGaussianNoise(0.0, sensor_param.noise_vy, noise_engine);
  observed.r += getGaussianNoise(0.0, sensor_param.noise_r, noise_engine);

  cones = track->getCones(observed, sensor_param.cone_range, sensor_param.wrong_color_probability,
                          noise_engine, standing_cones ? standing_cones->data() : nullptr);
}

bool Simulator::getObserver(Path& path, Cones& cones, State& observed) {
  bool far = false;
  genLocalPath(path, far);
  state.unwrap(spline->getLength());

  observeState(observed, cones);
  return far;
}

bool Simulator::getObserver(Path& path, Cones& cones, State& observed, const RowChooser& choose,
                            std::vector<std::size_t>& rows, std::size_t& full_length) {
  path.seq = static_cast<std::uint64_t>(time_steps);
  path.points.clear();
  rows.clear();
  // The projection works on a copy until the rows are chosen, so that a chooser that throws,
  // or rows refused, leave the simulator as it was.
  State projected = state;
  bool far = false;
  const double s0 = spline->projectOnSpline(projected, far);
  const double end = s0 + ExtS;
  const double X = projected.X;
  const double Y = projected.Y;
  const double phi = projected.phi;
  double n, c;
  dmath::sincos(phi, n, c);
  const ArcLengthSpline& line = *spline;

  // The arc lengths of every row, then only the first two rows for the chooser and the rows
  // it chose are computed.
  std::vector<double> lengths;
  lengths.reserve(local_path_capacity);
  walkLocalPath(s0, end, dS, [&lengths](std::size_t, double s) {
    lengths.push_back(s);
    return true;
  });
  full_length = lengths.size();
  std::vector<Point> head;
  head.reserve(2);
  appendLocalPoints(line, lengths.data(), std::min<std::size_t>(2, full_length), X, Y, phi, c, n,
                    head);
  choose(head, full_length, rows);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= full_length || (k > 0 && rows[k] <= rows[k - 1])) {
      std::ostringstream what;
      what << "chosen path rows must increase strictly and lie below the path's " << full_length
           << " rows, got row " << rows[k] << " at position " << k;
      if (k > 0) what << " after row " << rows[k - 1];
      throw std::invalid_argument(what.str());
    }
  }

  state = projected;
  path.points.reserve(rows.size());
  // The chosen rows past the head, evaluated together.
  std::vector<double> chosen;
  chosen.reserve(rows.size());
  for (const std::size_t i : rows) {
    if (i >= head.size()) chosen.push_back(lengths[i]);
  }
  std::vector<Point> tail;
  appendLocalPoints(line, chosen.data(), chosen.size(), X, Y, phi, c, n, tail);
  std::size_t next = 0;
  for (const std::size_t i : rows) {
    path.points.push_back(i < head.size() ? head[i] : tail[next++]);
  }
  state.unwrap(spline->getLength());

  // From here on exactly as getObserver: the same draws in the same order.
  observeState(observed, cones);
  return far;
}

Path Simulator::getFullPath() const {
  Path path;
  path.points.reserve(pathCapacity(spline->getLength(), dS));
  double s = 0.0;
  while (spline->getLength() > s) {
    path.points.push_back(spline->getPathPoint(s));
    s += dS;
  }
  return path;
}

void Simulator::setStandingCones(std::shared_ptr<const std::vector<std::uint8_t>> standing) {
  if (standing && standing->size() != track->coneCount()) {
    throw std::invalid_argument("standing cones: expected " + std::to_string(track->coneCount()) +
                                " flags, one per cone, got " + std::to_string(standing->size()));
  }
  standing_cones = std::move(standing);
}

Cones Simulator::getAllCones() const { return track->getAllCones(); }

std::tuple<int, std::vector<double>> Simulator::getLapInfoWrap() const {
  int count = 0;
  std::vector<double> times;
  getLapInfo(count, times);
  return {count, std::move(times)};
}

VehicleTireForces Simulator::getTireForcesWrap() const {
  VehicleTireForces forces;
  getTireForces(forces);
  return forces;
}

std::tuple<State, State, int, std::vector<double>, int, int> Simulator::getSimulationContextWrap()
    const {
  return {state, last_state, lap_count, lap_time_cost, last_lap_time_steps, time_steps};
}

void Simulator::setSimulationContextWrap(State new_state, State new_last_state, int new_lap_count,
                                         std::vector<double> new_lap_time_cost,
                                         int new_last_lap_time_steps, int new_time_steps) {
  lap_count = new_lap_count;
  state = new_state;
  last_state = new_last_state;
  // Assigning keeps the reserved capacity when it suffices.
  lap_time_cost = new_lap_time_cost;
  last_lap_time_steps = new_last_lap_time_steps;
  time_steps = new_time_steps;
}

std::tuple<Path, Cones, State, bool> Simulator::getObserverWrap() {
  Path path;
  Cones cones;
  State observed;
  const bool far = getObserver(path, cones, observed);
  return {std::move(path), std::move(cones), observed, far};
}

void Simulator::setNoiseSeed(std::uint64_t seed) { noise_engine.seed(toNoiseSeed(seed)); }

}  // namespace simulator
