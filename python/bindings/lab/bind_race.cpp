#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"

namespace velora_lab {

namespace {

using simulator::Cone;
using simulator::Cones;
using simulator::Input;
using simulator::Path;
using simulator::Point;
using simulator::Simulator;
using simulator::State;

/// A cone of one side waiting to be ranked by its squared distance from the car.
struct Ranked {
  double d2;
  py::ssize_t row;
};

/// Nearest first; NaN after every number, so that the order stays a strict weak one.
bool nearer(const Ranked& a, const Ranked& b) {
  return a.d2 < b.d2 || (!std::isnan(a.d2) && std::isnan(b.d2));
}

/// The vector observation of the Gymnasium environment and its action scaling, in C++ so that
/// a step costs one call. The arithmetic is the NumPy reference's (velora_lab.envs._core), step
/// for step in double precision, so both give the same bits.
class RaceEnvCore {
 public:
  RaceEnvCore(const py::object& sample_rows, const py::object& cones_per_side_arg,
              const py::object& low, const py::object& high, const py::object& action_fields,
              const py::object& action_scale) {
    auto rows = requireIntegers(sample_rows, "sample_rows", -1);
    if (rows.shape(0) < 1) throw py::value_error("sample_rows: expected at least one row");
    for (py::ssize_t k = 0; k < rows.shape(0); ++k) {
      const auto r = rows.data()[k];
      if (r < 0 || (k > 0 && r < rows.data()[k - 1])) {
        throw py::value_error("sample_rows: expected non-negative rows in ascending order");
      }
      sample.push_back(static_cast<py::ssize_t>(r));
    }
    per_side = static_cast<py::ssize_t>(
        wholeNumber(cones_per_side_arg, "cones_per_side", 1, (py::ssize_t{1} << 30)));
    const py::ssize_t size = 3 + 2 * static_cast<py::ssize_t>(sample.size()) + 6 * per_side;
    auto lo = requireFloat64(low, "low", {size});
    auto hi = requireFloat64(high, "high", {size});
    lower.assign(lo.data(), lo.data() + size);
    upper.assign(hi.data(), hi.data() + size);
    for (py::ssize_t d = 0; d < size; ++d) {
      if (!(lower[d] <= upper[d])) {
        throw py::value_error("low and high: expected low <= high in every entry (entry " +
                              std::to_string(d) + ")");
      }
    }
    auto fields = requireIntegers(action_fields, "action_fields", -1);
    const py::ssize_t width = fields.shape(0);
    auto scale = requireFloat64(action_scale, "action_scale", {width});
    bool used[kInputFields] = {};
    for (py::ssize_t i = 0; i < width; ++i) {
      const auto f = fields.data()[i];
      if (f < 0 || f >= kInputFields || used[f]) {
        throw py::value_error("action_fields: expected distinct Input fields from 0 to 5");
      }
      used[f] = true;
      action_field.push_back(static_cast<py::ssize_t>(f));
      action_gain.push_back(scale.data()[i]);
    }
  }

  py::ssize_t size() const { return static_cast<py::ssize_t>(lower.size()); }

  /// (observation, path, observed state, far) of `sim`'s next observation.
  py::tuple observe(const py::object& sim_arg) const {
    Simulator& sim = requireSimulator(sim_arg, "sim");
    Path path;
    Cones cones;
    State observed;
    const bool far = sim.getObserver(path, cones, observed);
    std::vector<double> cone_rows;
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
    std::vector<double> values(static_cast<std::size_t>(size()));
    std::vector<Ranked> ranked;
    // Point is five packed doubles (checked where path arrays are made).
    fill(reinterpret_cast<const double*>(path.points.data()),
         static_cast<py::ssize_t>(path.points.size()), cone_rows.data(),
         static_cast<py::ssize_t>(cone_rows.size()) / kConeFields, state_row, values, ranked,
         obs.mutable_data());
    return py::make_tuple(std::move(obs), pathArray(std::move(path.points)), stateArray(observed),
                          far);
  }

  /// One step of `sim` with `action` clipped to [-1, 1] and scaled, then `observe`.
  py::tuple step(const py::object& sim_arg, const py::object& action) const {
    Simulator& sim = requireSimulator(sim_arg, "sim");
    const auto width = static_cast<py::ssize_t>(action_field.size());
    auto a = requireFloat64(action, "action", {width});
    double row[kInputFields] = {};
    for (py::ssize_t i = 0; i < width; ++i) {
      double v = a.data()[i];
      if (std::isnan(v)) {
        throw py::value_error("action holds NaN; every component must be a number in [-1, 1]");
      }
      v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
      row[action_field[static_cast<std::size_t>(i)]] = v * action_gain[static_cast<std::size_t>(i)];
    }
    const Input u = readInput(row);
    sim.simTimeStep(u);
    return observe(sim_arg);
  }

  /// Observations (N, size) of N cars from the batch's arrays.
  py::array observations(const py::object& paths, const py::object& path_lengths,
                         const py::object& cones, const py::object& cone_counts,
                         const py::object& states) const {
    auto st = requireFloat64(states, "states", {-1, kStateFields});
    const py::ssize_t n = st.shape(0);
    auto p = requireFloat64(paths, "paths", {n, -1, kPointFields});
    auto c = requireFloat64(cones, "cones", {n, -1, kConeFields});
    auto plen = requireIntegers(path_lengths, "path_lengths", n);
    auto ccount = requireIntegers(cone_counts, "cone_counts", n);
    const py::ssize_t rows = p.shape(1);
    const py::ssize_t slots = c.shape(1);
    for (py::ssize_t i = 0; i < n; ++i) {
      if (plen.data()[i] < 0 || plen.data()[i] > rows) {
        throw py::value_error("path_lengths: expected lengths from 0 to " + std::to_string(rows));
      }
      if (ccount.data()[i] < 0 || ccount.data()[i] > slots) {
        throw py::value_error("cone_counts: expected counts from 0 to " + std::to_string(slots));
      }
    }
    py::array_t<float> out(std::vector<py::ssize_t>{n, size()});
    std::vector<double> values(static_cast<std::size_t>(size()));
    std::vector<Ranked> ranked;
    for (py::ssize_t i = 0; i < n; ++i) {
      fill(p.data() + i * rows * kPointFields, static_cast<py::ssize_t>(plen.data()[i]),
           c.data() + i * slots * kConeFields, static_cast<py::ssize_t>(ccount.data()[i]),
           st.data() + i * kStateFields, values, ranked, out.mutable_data() + i * size());
    }
    return std::move(out);
  }

 private:
  // Observed vx, vy, r; K path points (x, y), the last row standing in for rows past a short
  // path; then per side (red, blue) the nearest C cones (x, y), zero-padded, and C mask
  // entries. NaN becomes 0 and every value is clipped to its bounds, as NumPy's minimum and
  // maximum do (ties give the bound).
  void fill(const double* path, py::ssize_t n, const double* cones, py::ssize_t m,
            const double* observed, std::vector<double>& values, std::vector<Ranked>& ranked,
            float* out) const {
    std::fill(values.begin(), values.end(), 0.0);
    values[0] = observed[3];
    values[1] = observed[4];
    values[2] = observed[5];
    std::size_t col = 3;
    if (n > 0) {
      for (py::ssize_t r : sample) {
        const double* point = path + std::min(r, n - 1) * kPointFields;
        values[col] = point[0];
        values[col + 1] = point[1];
        col += 2;
      }
    } else {
      col += 2 * sample.size();
    }
    const auto c = static_cast<std::size_t>(per_side);
    for (double side : {0.0, 1.0}) {
      ranked.clear();
      for (py::ssize_t j = 0; j < m; ++j) {
        const double* cone = cones + j * kConeFields;
        if (cone[2] == side) ranked.push_back(Ranked{cone[0] * cone[0] + cone[1] * cone[1], j});
      }
      std::stable_sort(ranked.begin(), ranked.end(), nearer);
      const std::size_t kept = std::min(ranked.size(), c);
      for (std::size_t i = 0; i < kept; ++i) {
        const double* cone = cones + ranked[i].row * kConeFields;
        values[col + 2 * i] = cone[0];
        values[col + 2 * i + 1] = cone[1];
        values[col + 2 * c + i] = 1.0;
      }
      col += 3 * c;
    }
    for (std::size_t d = 0; d < values.size(); ++d) {
      double v = std::isnan(values[d]) ? 0.0 : values[d];
      v = v < upper[d] ? v : upper[d];
      v = v > lower[d] ? v : lower[d];
      out[d] = static_cast<float>(v);
    }
  }

  std::vector<py::ssize_t> sample;
  py::ssize_t per_side = 1;
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<py::ssize_t> action_field;
  std::vector<double> action_gain;
};

}  // namespace

void bindRace(py::module_& m) {
  py::class_<RaceEnvCore>(m, "RaceEnvCore", R"doc(
The per-step work of velora/Race-v0's vector observation, in one call.

RaceEnvCore(sample_rows, cones_per_side, low, high, action_fields, action_scale): the rows of
the local path that give the K path points (ascending), C cones per side, the float64 bounds
(3 + 2K + 6C,) that values are clipped to, and for each action component the Input field it
drives (0 D, 1 Delta, 2 l_f, 3 r_f, 4 l_r, 5 r_r) with its scale. The observation holds the
observed vx, vy, r; the K path points (x, y); then for red and for blue the nearest C cones
(x, y), zero-padded, and C mask entries. NaN becomes 0; the result is float32.)doc")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&, const py::object&>(),
           py::arg("sample_rows"), py::arg("cones_per_side"), py::arg("low"), py::arg("high"),
           py::arg("action_fields"), py::arg("action_scale"))
      .def_property_readonly("size", &RaceEnvCore::size, "Length of one observation: 3 + 2K + 6C.")
      .def("observe", &RaceEnvCore::observe, py::arg("sim"),
           R"doc(observe(sim) -> (observation, path, observed_state, far)

``velora_lab.observe(sim)`` (the same draws and state changes) with the cones consumed: the
observation (size,) float32, the local path (n, 5) and the observed state (8,) as new float64
arrays, and far.)doc")
      .def("step", &RaceEnvCore::step, py::arg("sim"), py::arg("action"),
           R"doc(step(sim, action) -> (observation, path, observed_state, far)

Steps ``sim`` once with ``action`` (float64, one value per action component) clipped to
[-1, 1] and scaled, then observes as ``observe``. An action holding NaN is a ValueError and
the simulator is left untouched.)doc")
      .def("observations", &RaceEnvCore::observations, py::arg("paths"), py::arg("path_lengths"),
           py::arg("cones"), py::arg("cone_counts"), py::arg("states"),
           R"doc(Observations (N, size) float32 of N cars from float64 arrays as
``BatchSimulator.observe`` returns them: paths (N, P, 5) with path_lengths (N,), cones
(N, M, 3) with cone_counts (N,), observed states (N, 8). Rows past a car's length or count are
not read.)doc");
}

}  // namespace velora_lab
