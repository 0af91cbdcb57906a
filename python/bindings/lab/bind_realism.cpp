/*
 * Carries NumPy arrays between Python and a fleet of CarRealism objects. The constructor reads the
 * sensor and car settings once and builds every car from the same description, actuators, cones
 * and time step. After that, reset hands out seeds, actuate passes one input row to each car, and
 * observe passes true states to the chosen cars and copies what they saw into padded arrays.
 * Shapes and indices are checked before the first car is touched. A std::invalid_argument from the
 * core's readers is handed to raiseWithMessage as a ValueError.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bind_world.h"
#include "simulator/car_realism.h"
#include "simulator/sensor_file.h"

namespace velora_lab {

namespace {

using simulator::CarRealism;
using simulator::ConeColor;
using simulator::SensorDescription;

// Colour codes of the detection arrays: the core's two first (0 red/yellow, 1 blue), so that
// code that knows only those reads them unchanged, then what only the perception model reports.
double colourCode(ConeColor color) {
  switch (color) {
    case ConeColor::kYellow:
      return 0.0;
    case ConeColor::kBlue:
      return 1.0;
    case ConeColor::kUnknown:
      return 2.0;
    case ConeColor::kOrange:
      return 3.0;
    case ConeColor::kBigOrange:
      return 4.0;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a case.
  return 2.0;
}

// False detections beyond the true cones that fit in a car's rows; the rest of a frame (a
// Poisson count far above its mean) is dropped.
constexpr std::size_t kExtraRows = 64;

SensorDescription sensorOf(const py::handle& obj) {
  try {
    if (py::isinstance<py::str>(obj)) {
      return simulator::loadSensorDescription(obj.cast<std::string>());
    }
    if (py::isinstance<py::dict>(obj)) {
      return simulator::readSensorDescription(jsonOf(obj, "sensor"), "(dict)");
    }
  } catch (const std::invalid_argument& e) {
    raiseWithMessage(PyExc_ValueError, e.what());
  }
  throw py::type_error("sensor: expected a file path (str) or a dict");
}

// Goes through JSON text, so the result is made of plain Python objects. A NaN or infinity would
// arrive as None, because dump writes it as null.
py::object toPython(const nlohmann::json& doc) {
  return py::module_::import("json").attr("loads")(doc.dump());
}

/// N cars' realism layers, for Python: NumPy arrays in and out.
class PyRealism {
 public:
  PyRealism(const py::object& sensor, const py::object& car, const py::object& cones_arg,
            const py::object& dt_arg, const py::object& n_arg) {
    const SensorDescription description = sensorOf(sensor);
    simulator::ActuatorParams actuators;
    // With None the actuators keep their default settings, and no car description is read.
    if (!car.is_none()) {
      try {
        actuators = simulator::readActuators(jsonOf(car, "car"), "(dict)");
      } catch (const std::invalid_argument& e) {
        raiseWithMessage(PyExc_ValueError, e.what());
      }
    }
    const auto cones = requireFloat64(cones_arg, "cones", {-1, 3});
    std::vector<simulator::TrueCone> truth;
    truth.reserve(static_cast<std::size_t>(cones.shape(0)));
    for (py::ssize_t k = 0; k < cones.shape(0); ++k) {
      const double code = cones.at(k, 2);
      // The comparison is exact, so 0.5 is refused, and so is NaN, which differs from both codes.
      if (code != 0.0 && code != 1.0) throw py::value_error("cones: colour must be 0 or 1");
      truth.push_back(simulator::TrueCone{cones.at(k, 0), cones.at(k, 1),
                                          code == 1.0 ? ConeColor::kBlue : ConeColor::kYellow});
    }
    const double dt = realNumber(dt_arg, "dt");
    const auto n = static_cast<std::size_t>(wholeNumber(n_arg, "n", 1, 1 << 20));
    // Sets the row width for the object's whole life: 200 true cones give 264 rows per car,
    // however many are detected.
    rows_ = truth.size() + kExtraRows;
    try {
      for (std::size_t i = 0; i < n; ++i) {
        cars_.push_back(std::make_unique<CarRealism>(description, actuators, truth, dt));
      }
    } catch (const std::invalid_argument& e) {
      raiseWithMessage(PyExc_ValueError, e.what());
    }
    // One flag is enough for the fleet, since all cars were built from the same actuators.
    actuators_off_ = actuators.off();
  }

  std::size_t size() const { return cars_.size(); }
  std::size_t rows() const { return rows_; }
  bool actuatorsOff() const { return actuators_off_; }

  void reset(const py::object& index_arg, const py::object& seeds_arg) {
    // Both arguments are checked in full before the loop, so a bad index or a seed array of
    // another length leaves every car as it was. A car listed twice is reset twice and ends with
    // the later seed.
    const auto index = indexOf(index_arg);
    const auto seeds = requireIntegers(seeds_arg, "seeds", static_cast<py::ssize_t>(index.size()));
    for (std::size_t j = 0; j < index.size(); ++j) {
      cars_[index[j]]->reset(static_cast<std::uint64_t>(seeds.at(static_cast<py::ssize_t>(j))));
    }
  }

  // Works on the whole fleet and takes no index: row i of the inputs goes to car i, and its result
  // lands in row i of a new array.
  py::array actuate(const py::object& inputs_arg) {
    const auto n = static_cast<py::ssize_t>(cars_.size());
    const auto inputs = requireFloat64(inputs_arg, "inputs", {n, kInputFields});
    py::array_t<double> out({n, kInputFields});
    double* o = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
      writeInput(cars_[static_cast<std::size_t>(i)]->actuate(readInput(inputs.data(i, 0))),
                 o + kInputFields * i);
    }
    return out;
  }

  /// Observations of the cars in `index` (all when None) at their true states (k x 8).
  py::tuple observe(const py::object& states_arg, const py::object& index_arg) {
    const auto index = indexOf(index_arg);
    const auto k = static_cast<py::ssize_t>(index.size());
    const auto states = requireFloat64(states_arg, "states", {k, kStateFields});
    const auto rows = static_cast<py::ssize_t>(rows_);
    py::array_t<double> detections({k, rows, py::ssize_t{3}});
    py::array_t<double> covariance({k, rows, py::ssize_t{3}});
    py::array_t<std::int64_t> truth({k, rows});
    py::array_t<std::int64_t> counts(k);
    py::array_t<std::int64_t> age(k);
    py::array_t<bool> fresh(k);
    // New arrays start uninitialised, so the unused rows get their padding here. Zero is also a
    // valid colour code, so a reader must tell real rows from padding by counts, or by truth where
    // it suffices.
    std::fill_n(detections.mutable_data(), detections.size(), 0.0);
    std::fill_n(covariance.mutable_data(), covariance.size(), 0.0);
    std::fill_n(truth.mutable_data(), truth.size(), std::int64_t{-1});
    for (py::ssize_t j = 0; j < k; ++j) {
      // Row j belongs to car index[j], not to car j: with index [5, 2], row 0 holds car 5.
      CarRealism& car = *cars_[index[static_cast<std::size_t>(j)]];
      // This is a reference, not a copy, so the fields are copied out before the loop observes
      // again; the same car may come up twice in index.
      const simulator::SensorObservation& seen = car.observe(readState(states.data(j, 0)));
      // With 264 rows, 270 detections are cut to the first 264, and counts reports 264.
      const std::size_t m = std::min(seen.detections.size(), rows_);
      // There are at least kExtraRows rows, so element (j, 0, 0) exists even without cones. The
      // raw pointers rely on the C order of new arrays: detection r starts at offset 3r.
      double* d = detections.mutable_data(j, 0, 0);
      double* c = covariance.mutable_data(j, 0, 0);
      std::int64_t* t = truth.mutable_data(j, 0);
      for (std::size_t r = 0; r < m; ++r) {
        const simulator::Detection& det = seen.detections[r];
        d[3 * r] = det.x;
        d[3 * r + 1] = det.y;
        d[3 * r + 2] = colourCode(det.color);
        // A covariance matrix is symmetric, so entry (0, 1) also stands for (1, 0) and three
        // numbers hold the 2x2 matrix.
        c[3 * r] = det.covariance(0, 0);
        c[3 * r + 1] = det.covariance(0, 1);
        c[3 * r + 2] = det.covariance(1, 1);
        t[r] = det.truth;
      }
      counts.mutable_at(j) = static_cast<std::int64_t>(m);
      // The -1 keeps a car without a frame apart from one whose frame has age 0.
      age.mutable_at(j) = seen.has_frame ? static_cast<std::int64_t>(seen.age_steps) : -1;
      fresh.mutable_at(j) = seen.fresh;
    }
    return py::make_tuple(detections, covariance, counts, age, fresh, truth);
  }

 private:
  // Keeps the caller's order and any duplicates, so result rows line up with the index as given.
  std::vector<std::size_t> indexOf(const py::object& index_arg) const {
    std::vector<std::size_t> index;
    if (index_arg.is_none()) {
      for (std::size_t i = 0; i < cars_.size(); ++i) index.push_back(i);
      return index;
    }
    const auto a = requireIntegers(index_arg, "index", -1);
    for (py::ssize_t j = 0; j < a.shape(0); ++j) {
      const std::int64_t i = a.at(j);
      // Negative numbers do not count from the end as in Python: -1 raises IndexError.
      if (i < 0 || static_cast<std::size_t>(i) >= cars_.size()) {
        throw py::index_error("index: car " + std::to_string(i) + " out of range");
      }
      index.push_back(static_cast<std::size_t>(i));
    }
    return index;
  }

  // Filled by the constructor and not resized later, so a checked index stays valid for the
  // object's life.
  std::vector<std::unique_ptr<CarRealism>> cars_;
  std::size_t rows_ = 0;
  bool actuators_off_ = true;
};

}  // namespace

void bindRealism(py::module_& m) {
  m.def(
      "read_sensor",
      [](const py::object& obj) {
        return toPython(simulator::sensorDescriptionJson(sensorOf(obj)));
      },
      py::arg("sensor"),
      "The sensor description of a file path or a dict, every key filled in; ValueError in one "
      "line naming the file, the key and the value.");
  m.def(
      "read_actuators",
      [](const py::object& car) {
        simulator::ActuatorParams p;
        try {
          p = simulator::readActuators(jsonOf(car, "car"), "(dict)");
        } catch (const std::invalid_argument& e) {
          raiseWithMessage(PyExc_ValueError, e.what());
        }
        py::dict out;
        out["steering_rate_limit"] = p.steering_rate_limit;
        out["steering_time_constant"] = p.steering_time_constant;
        out["drive_time_constant"] = p.drive_time_constant;
        out["drive_delay_steps"] = p.drive_delay_steps;
        return out;
      },
      py::arg("car"), "The actuator settings among a car description's members.");
  m.def(
      "sensor_keys",
      []() {
        const auto& keys = simulator::sensorDescriptionKeys();
        // The tuple is created at its final length and filled by position, as a Python tuple
        // cannot grow.
        py::tuple out(keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) out[k] = keys[k];
        return out;
      },
      "The keys of a sensor description file.");
  py::class_<PyRealism>(m, "Realism",
                        "The perception sensor and actuators of N cars, each drawing from its own "
                        "engine seeded by reset")
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&,
                    const py::object&>(),
           py::arg("sensor"), py::arg("car"), py::arg("cones"), py::arg("dt"), py::arg("n") = 1)
      .def_property_readonly("n", &PyRealism::size)
      .def_property_readonly("rows", &PyRealism::rows)
      .def_property_readonly("actuators_off", &PyRealism::actuatorsOff)
      .def("reset", &PyRealism::reset, py::arg("index"), py::arg("seeds"))
      .def("actuate", &PyRealism::actuate, py::arg("inputs"))
      .def("observe", &PyRealism::observe, py::arg("states"), py::arg("index") = py::none());
}

}  // namespace velora_lab
