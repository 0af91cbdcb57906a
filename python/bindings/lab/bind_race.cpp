/*
 * Exposes simulator::RaceEnvCore to Python, along with a small off-track test. Arguments arrive as
 * plain Python objects, are checked and converted to C++ values or contiguous arrays, and reach
 * the core as raw pointers with a car count; array results are written straight into new NumPy
 * arrays. The single-car calls use the same core functions as the batch calls, with a count of 1,
 * so both share one set of arithmetic. Simulators belong to the caller and are changed in place: a
 * single-car loop is drive, then observe, which step joins.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "simulator/off_track.h"
#include "simulator/race_env_core.h"

namespace velora_lab {

namespace {

using simulator::Cone;
using simulator::Cones;
using simulator::Input;
using simulator::OffTrackRule;
using simulator::Path;
using simulator::Simulator;
using simulator::State;

// Copies n elements out of a NumPy buffer, so the result outlives the array it came from. An n of
// 0 gives an empty vector.
template <typename T>
std::vector<T> toVector(const T* data, py::ssize_t n) {
  return std::vector<T>(data, data + n);
}

/// A bool array of shape (n,).
py::array_t<bool, py::array::c_style> requireBools(const py::handle& obj, const std::string& what,
                                                   py::ssize_t n) {
  // The dtype is tested on the object as given, before ensure, because ensure would also build an
  // array from something like a list of bools. The isinstance test has to come first: dtype() may
  // be asked only of a real array.
  if (!py::isinstance<py::array>(obj) ||
      py::reinterpret_borrow<py::array>(obj).dtype().kind() != 'b') {
    throw py::type_error(what + ": expected a NumPy array of dtype bool");
  }
  // The c_style flag makes the elements contiguous: a strided view such as flags[::2] is copied,
  // so callers can read data() as n consecutive bytes.
  auto a = py::array_t<bool, py::array::c_style>::ensure(obj);
  if (!a) throw py::error_already_set();
  // ndim is tested first because shape(0) raises an error of its own on a zero-dimensional array.
  if (a.ndim() != 1 || a.shape(0) != n) {
    throw py::value_error(what + ": expected shape (" + std::to_string(n) + ",), got " +
                          shapeText(a));
  }
  return a;
}

/// `simulator::RaceEnvCore` for Python: NumPy arrays in and out, simulators stepped in place.
class PyRaceEnvCore {
 public:
  // All the checking happens in build, in the initializer list, so a bad argument throws before
  // any core exists.
  PyRaceEnvCore(const py::object& sample_rows, const py::object& cones_per_side,
                const py::object& low, const py::object& high, const py::object& action_fields,
                const py::object& action_scale, const py::object& half_width,
                const py::object& off_track_margin, const py::object& off_track_penalty)
      : core(build(sample_rows, cones_per_side, low, high, action_fields, action_scale, half_width,
                   off_track_margin, off_track_penalty)) {}

  py::ssize_t size() const { return static_cast<py::ssize_t>(core.observationSize()); }

  /// (observation, path, observed state, far) of `sim`'s next observation.
  py::tuple observe(const py::object& sim_arg) const {
    // The const on this method covers the wrapper alone. sim refers to the simulator inside the
    // caller's Python object, so whatever getObserver changes in it, random draws included, stays
    // changed after the call.
    Simulator& sim = requireSimulator(sim_arg, "sim");
    Path path;
    Cones cones;
    State observed;
    const bool far = sim.getObserver(path, cones, observed);
    std::vector<double> cone_rows;
    // Both cone lists are flattened into one row-major block, red cones first. With 2 red and 3
    // blue cones and three numbers a row, 15 doubles are stored and the division below gives a
    // count of 5. Once the lists are merged, the colour code is what still tells the sides apart.
    cone_rows.reserve(kConeFields * (cones.red_cones.size() + cones.blue_cones.size()));
    for (const std::vector<Cone>* list : {&cones.red_cones, &cones.blue_cones}) {
      for (const Cone& cone : *list) {
        cone_rows.push_back(cone.x);
        cone_rows.push_back(cone.y);
        cone_rows.push_back(coneColourCode(cone.color));
      }
    }
    double state_row[kStateFields];
    writeState(observed, state_row);
    py::array_t<float> obs(size());
    // CarView holds borrowed pointers, so path.points, cone_rows and state_row must stay alive and
    // unmoved until core.observations has returned.
    simulator::RaceEnvCore::CarView car;
    // Point is five packed doubles (checked where path arrays are made).
    car.path = reinterpret_cast<const double*>(path.points.data());
    car.path_length = path.points.size();
    car.cones = cone_rows.data();
    car.cone_count = cone_rows.size() / kConeFields;
    car.state = state_row;
    // Writes size() floats into obs, which was allocated with exactly that length.
    core.observations(&car, 1, obs.mutable_data());
    // path.points may be given up only here, after the core has finished reading through car.path.
    return py::make_tuple(std::move(obs), pathArray(std::move(path.points)), stateArray(observed),
                          far);
  }

  /// One step of `sim` with `action` clipped to [-1, 1] and scaled.
  void drive(const py::object& sim_arg, const py::object& action) const {
    // The simulator, the shape of the action and the scaled inputs are all settled before
    // simTimeStep, so an exception from any of these steps leaves sim unstepped.
    Simulator& sim = requireSimulator(sim_arg, "sim");
    auto a = requireFloat64(action, "action", {static_cast<py::ssize_t>(core.actionSize())});
    // Room for one action's worth of output: the core fills kInputFields values per action,
    // whatever the action's own width, and readInput turns them into an Input.
    double row[kInputFields];
    core.inputs(a.data(), 1, row);
    sim.simTimeStep(readInput(row));
  }

  // When drive throws, observe is not reached, so a rejected action uses up none of the
  // simulator's random draws either.
  py::tuple step(const py::object& sim_arg, const py::object& action) const {
    drive(sim_arg, action);
    return observe(sim_arg);
  }

  // The -1 leaves the number of rows open, while the width must equal the core's action size. Four
  // actions of width 2 go in as (4, 2) and come out as (4, 6).
  py::array inputs(const py::object& actions) const {
    auto a = requireFloat64(actions, "actions", {-1, static_cast<py::ssize_t>(core.actionSize())});
    const py::ssize_t n = a.shape(0);
    py::array_t<double> out(std::vector<py::ssize_t>{n, kInputFields});
    core.inputs(a.data(), static_cast<std::size_t>(n), out.mutable_data());
    return std::move(out);
  }

  /// Observations (N, size) of N cars from the batch's arrays.
  py::array observations(const py::object& paths, const py::object& path_lengths,
                         const py::object& cones, const py::object& cone_counts,
                         const py::object& states) const {
    // states is read first because its row count fixes N, which the other four arrays must then
    // match.
    auto st = requireFloat64(states, "states", {-1, kStateFields});
    const py::ssize_t n = st.shape(0);
    auto p = requireFloat64(paths, "paths", {n, -1, kPointFields});
    auto c = requireFloat64(cones, "cones", {n, -1, kConeFields});
    auto plen = requireIntegers(path_lengths, "path_lengths", n);
    auto ccount = requireIntegers(cone_counts, "cone_counts", n);
    // Path rows and cone slots are free sizes but common to the whole batch: shorter cars are
    // padded, and their true lengths come from path_lengths and cone_counts.
    const py::ssize_t rows = p.shape(1);
    const py::ssize_t slots = c.shape(1);
    // The views point into the buffers of p, c and st, which stay alive as locals until the core
    // has returned.
    std::vector<simulator::RaceEnvCore::CarView> cars(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
      // The core takes a length and a bare pointer, so a length above rows would make it run on
      // into the next car's block, or past the array's end for the last car.
      if (plen.data()[i] < 0 || plen.data()[i] > rows) {
        throw py::value_error("path_lengths: expected lengths from 0 to " + std::to_string(rows));
      }
      if (ccount.data()[i] < 0 || ccount.data()[i] > slots) {
        throw py::value_error("cone_counts: expected counts from 0 to " + std::to_string(slots));
      }
      auto& car = cars[static_cast<std::size_t>(i)];
      // Offsets use the padded size, not the car's own length: with 40 path rows of 5 fields, car
      // 2 starts at double 2 * 40 * 5 = 400, even if car 1 has just 25 valid rows.
      car.path = p.data() + i * rows * kPointFields;
      car.path_length = static_cast<std::size_t>(plen.data()[i]);
      car.cones = c.data() + i * slots * kConeFields;
      car.cone_count = static_cast<std::size_t>(ccount.data()[i]);
      car.state = st.data() + i * kStateFields;
    }
    py::array_t<float> out(std::vector<py::ssize_t>{n, size()});
    core.observations(cars.data(), cars.size(), out.mutable_data());
    return std::move(out);
  }

  /// (reward, terminated) of one car: `outcomes` with N = 1.
  py::tuple outcome(const py::object& s_prev_arg, const py::object& s_arg,
                    const py::object& lateral_arg, const py::object& finite_arg,
                    const py::object& track_length_arg) const {
    // Each scalar is converted to a local whose address then serves as an array of length 1. The
    // core also writes the outside flag, so it needs a place here, although the returned tuple
    // leaves it out.
    const double s_prev = realNumber(s_prev_arg, "s_prev");
    const double s = realNumber(s_arg, "s");
    const double lateral = realNumber(lateral_arg, "lateral");
    const bool finite = truthValue(finite_arg, "finite");
    const double track_length = realNumber(track_length_arg, "track_length");
    const std::uint8_t ok = finite ? 1 : 0;
    double reward = 0.0;
    std::uint8_t terminated = 0;
    std::uint8_t outside = 0;
    core.outcomes(&s_prev, &s, &lateral, &ok, track_length, 1, &reward, &terminated, &outside);
    return py::make_tuple(reward, terminated != 0);
  }

  py::tuple outcomes(const py::object& s_prev, const py::object& s, const py::object& lateral,
                     const py::object& finite, const py::object& track_length_arg) const {
    // s sets N and the other arrays must match it exactly; nothing is broadcast, so a single
    // lateral value for many cars is refused.
    const double track_length = realNumber(track_length_arg, "track_length");
    auto now = requireFloat64(s, "s", {-1});
    const py::ssize_t n = now.shape(0);
    auto before = requireFloat64(s_prev, "s_prev", {n});
    auto l = requireFloat64(lateral, "lateral", {n});
    auto ok = requireBools(finite, "finite", n);
    py::array_t<double> reward(n);
    py::array_t<bool> terminated(n);
    py::array_t<bool> outside(n);
    // NumPy stores a bool in one byte, which is what lets the core read and write these buffers as
    // uint8_t. The two output flags must therefore be written as 0 or 1. The previous progress
    // goes in before the current one; swapping them would turn progress into its negative.
    core.outcomes(before.data(), now.data(), l.data(),
                  reinterpret_cast<const std::uint8_t*>(ok.data()), track_length,
                  static_cast<std::size_t>(n), reward.mutable_data(),
                  reinterpret_cast<std::uint8_t*>(terminated.mutable_data()),
                  reinterpret_cast<std::uint8_t*>(outside.mutable_data()));
    return py::make_tuple(std::move(reward), std::move(terminated), std::move(outside));
  }

 private:
  // Static because it runs while the core member is still being initialised. The path rows and
  // cone count are read first, since the required length of low and high follows from them.
  static simulator::RaceEnvCore build(const py::object& sample_rows,
                                      const py::object& cones_per_side, const py::object& low,
                                      const py::object& high, const py::object& action_fields,
                                      const py::object& action_scale, const py::object& half_width,
                                      const py::object& off_track_margin,
                                      const py::object& off_track_penalty) {
    auto rows = requireIntegers(sample_rows, "sample_rows", -1);
    // The upper limit of 2^30 keeps 6 * per_side within 64 bits.
    const auto per_side = static_cast<std::int64_t>(
        wholeNumber(cones_per_side, "cones_per_side", 1, (py::ssize_t{1} << 30)));
    // Three values for vx, vy and r, two per path point, and for each of two sides C cones of two
    // coordinates plus a mask entry, hence 6C. With 10 points and 5 cones a side: 3 + 20 + 30 =
    // 53.
    const py::ssize_t size = 3 + 2 * rows.shape(0) + 6 * per_side;
    auto lo = requireFloat64(low, "low", {size});
    auto hi = requireFloat64(high, "high", {size});
    // The number of action fields defines the action width, so scale must have one entry for each.
    auto fields = requireIntegers(action_fields, "action_fields", -1);
    auto scale = requireFloat64(action_scale, "action_scale", {fields.shape(0)});
    OffTrackRule rule;
    rule.half_width = realNumber(half_width, "half_width");
    rule.margin = realNumber(off_track_margin, "off_track_margin");
    // toVector copies every array, so later writes to the Python arrays do not alter the core's
    // settings.
    return simulator::RaceEnvCore(toVector(rows.data(), rows.shape(0)), per_side,
                                  toVector(lo.data(), size), toVector(hi.data(), size),
                                  toVector(fields.data(), fields.shape(0)),
                                  toVector(scale.data(), scale.shape(0)), rule,
                                  realNumber(off_track_penalty, "off_track_penalty"));
  }

  // Set once at construction and not reassigned by any method. What changes from step to step
  // lives in the simulators and arrays passed in, so one object can serve many cars.
  simulator::RaceEnvCore core;
};

}  // namespace

// The one function here visible to other source files; the rest sits in the unnamed namespace. The
// constructor's default half width of infinity puts the off-track limit at infinity too, so
// off-track checks apply once a caller gives a finite width.
void bindRace(py::module_& m) {
  py::class_<PyRaceEnvCore>(m, "RaceEnvCore", R"doc(
The arithmetic of velora/Race-v0 for N cars at once: actions to inputs, the vector observation,
reward and termination. The single environment calls it with N = 1.

RaceEnvCore(sample_rows, cones_per_side, low, high, action_fields, action_scale, half_width=inf,
off_track_margin=0, off_track_penalty=0): the rows of the local path that give the K path
points (ascending), C cones per side, the float64 bounds (3 + 2K + 6C,) that values are clipped
to, for each action component the Input field it drives (0 D, 1 Delta, 2 l_f, 3 r_f, 4 l_r,
5 r_r) with its scale, and the off-track rule (``velora_lab.offtrack``) with its penalty. The
observation holds the observed vx, vy, r; the K path points (x, y); then for red and for blue
the nearest C cones (x, y), zero-padded, and C mask entries. NaN becomes 0; the result is
float32.)doc")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&>(),
           py::arg("sample_rows"), py::arg("cones_per_side"), py::arg("low"), py::arg("high"),
           py::arg("action_fields"), py::arg("action_scale"),
           py::arg("half_width") = std::numeric_limits<double>::infinity(),
           py::arg("off_track_margin") = 0.0, py::arg("off_track_penalty") = 0.0)
      .def_property_readonly("size", &PyRaceEnvCore::size,
                             "Length of one observation: 3 + 2K + 6C.")
      .def("observe", &PyRaceEnvCore::observe, py::arg("sim"),
           R"doc(observe(sim) -> (observation, path, observed_state, far)

``velora_lab.observe(sim)`` (the same draws and state changes) with the cones consumed: the
observation (size,) float32, the local path (n, 5) and the observed state (8,) as new float64
arrays, and far.)doc")
      .def("drive", &PyRaceEnvCore::drive, py::arg("sim"), py::arg("action"),
           R"doc(drive(sim, action) -> None

Steps ``sim`` once with ``action`` (float64, one value per action component) clipped to
[-1, 1] and scaled, as ``inputs`` does. An action holding NaN is a ValueError and the
simulator is left untouched.)doc")
      .def("step", &PyRaceEnvCore::step, py::arg("sim"), py::arg("action"),
           R"doc(step(sim, action) -> (observation, path, observed_state, far)

``drive`` then ``observe``.)doc")
      .def("inputs", &PyRaceEnvCore::inputs, py::arg("actions"),
           R"doc(inputs(actions) -> (N, 6) float64

The simulator inputs (D, Delta, l_f, r_f, l_r, r_r) of N actions (N, width) float64: clipped
to [-1, 1] and scaled, the fields no component drives 0. NaN is a ValueError.)doc")
      .def("observations", &PyRaceEnvCore::observations, py::arg("paths"), py::arg("path_lengths"),
           py::arg("cones"), py::arg("cone_counts"), py::arg("states"),
           R"doc(Observations (N, size) float32 of N cars from float64 arrays as
``BatchSimulator.observe`` returns them: paths (N, P, 5) with path_lengths (N,), cones
(N, M, 3) with cone_counts (N,), observed states (N, 8). Rows past a car's length or count are
not read.)doc")
      .def("outcome", &PyRaceEnvCore::outcome, py::arg("s_prev"), py::arg("s"), py::arg("lateral"),
           py::arg("finite"), py::arg("track_length"),
           "outcome(s_prev, s, lateral, finite, track_length) -> (reward, terminated): "
           "``outcomes`` of one car.")
      .def("outcomes", &PyRaceEnvCore::outcomes, py::arg("s_prev"), py::arg("s"),
           py::arg("lateral"), py::arg("finite"), py::arg("track_length"),
           R"doc(outcomes(s_prev, s, lateral, finite, track_length) -> (reward, terminated, outside)

For N cars after a step (float64 (N,) arrays, ``finite`` bool): the progress s - s_prev along
the centre line, unwrapped over a lap of ``track_length``, minus the penalty while outside the
half width; a car that is not finite gets -penalty and is terminated, as is one that has left
the track (beyond half width + margin).)doc");

  // Needs no RaceEnvCore: a rule is built afresh for each call from the two widths. With
  // half_width 1.5 and margin 0.5 the limit is 2.0, so a lateral of 1.8 is still on the track and
  // 2.3 has left it.
  m.def(
      "off_track",
      [](const py::object& lateral, const py::object& half_width, const py::object& margin) {
        OffTrackRule rule;
        rule.half_width = realNumber(half_width, "half_width");
        rule.margin = realNumber(margin, "margin");
        return rule.left(realNumber(lateral, "lateral"));
      },
      py::arg("lateral"), py::arg("half_width"), py::arg("margin"),
      "off_track(lateral, half_width, margin) -> bool: the car at distance ``lateral`` from "
      "the centre line has left the track (not within half_width + margin; NaN has).");
}

}  // namespace velora_lab
