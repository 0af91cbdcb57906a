/*
 * Gives Python module functions that read, observe and restore a single simulator through plain
 * arrays and numbers. Arguments arrive as untyped Python objects, are checked by the helpers of
 * arrays.h, and results are copied or moved into new arrays. The two observing functions advance
 * the simulator; the lap count, tyre force and noise readers use it only as const. When rows are
 * chosen, the simulator calls back into Python during its observation, and the answer is checked
 * on its way back into C++.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "arrays.h"

namespace velora_lab {

namespace {

using simulator::Cones;
using simulator::Input;
using simulator::NoiseEngine;
using simulator::Path;
using simulator::Simulator;
using simulator::State;

// The first value past the engine's states: setNoiseState accepts 1 to 2147483646.
constexpr long long kNoiseModulus = 2147483647;

// Tries the four record types in turn, so one Python function serves them all; an object of none
// of them falls through to the TypeError.
py::object toNumpy(const py::object& record) {
  if (py::isinstance<Path>(record)) {
    // A copy: the record keeps its points.
    return pathArray(std::vector<simulator::Point>(record.cast<const Path&>().points));
  }
  if (py::isinstance<Cones>(record)) return conesArray(record.cast<const Cones&>());
  if (py::isinstance<State>(record)) return stateArray(record.cast<const State&>());
  if (py::isinstance<Input>(record)) {
    py::array_t<double> out(kInputFields);
    writeInput(record.cast<const Input&>(), out.mutable_data());
    // The return type is py::object and out is an array_t, so the move hands the reference over
    // without counting it up and down.
    return std::move(out);
  }
  throw py::type_error(
      std::string("to_numpy: expected a velora.Path, velora.Cones, velora.State or velora.Input, "
                  "got ") +
      Py_TYPE(record.ptr())->tp_name);
}

State stateFromNumpy(const py::object& a) {
  // The checked array is a temporary that lives to the end of the full expression, long enough for
  // readState to copy its eight values.
  return readState(requireFloat64(a, "state_from_numpy", {kStateFields}).data());
}

Input inputFromNumpy(const py::object& a) {
  return readInput(requireFloat64(a, "input_from_numpy", {kInputFields}).data());
}

py::tuple observe(const py::object& sim_arg) {
  Simulator& sim = requireSimulator(sim_arg, "sim");
  Path path;
  Cones cones;
  State observed;
  // The records are filled first and turned into arrays afterwards, so a ValueError for a cone
  // colour comes when the simulator has already advanced.
  const bool far = sim.getObserver(path, cones, observed);
  return py::make_tuple(pathArray(std::move(path.points)), conesArray(cones), stateArray(observed),
                        far);
}

// The rows a chooser returned, as indices: a 1-D NumPy array of an integer dtype, none of them
// negative. Their order and range are checked by the simulator.
template <typename T>
void appendRows(const py::array& a, std::vector<std::size_t>& rows) {
  // The result is contiguous and of type T: a strided array or a narrower type such as int32
  // arrives as a converted copy, so a plain pointer can walk it.
  const auto values = py::array_t<T, py::array::c_style>::ensure(a);
  if (!values) throw py::error_already_set();
  const T* data = values.data();
  for (py::ssize_t k = 0; k < values.shape(0); ++k) {
    // Compiled only for signed types, as an unsigned value cannot be below 0. The test must come
    // before the cast, which would turn -1 into the largest size_t.
    if constexpr (std::is_signed<T>::value) {
      if (data[k] < 0) {
        throw py::value_error("observe_rows: row indices must not be negative, got " +
                              std::to_string(data[k]) + " at position " + std::to_string(k));
      }
    }
    rows.push_back(static_cast<std::size_t>(data[k]));
  }
}

// Goes from type to dtype to number of axes, with TypeError for the first two and ValueError for
// the last. The messages name choose, since its result is what is wrong and not an argument of the
// call.
void readRows(const py::object& result, std::vector<std::size_t>& rows) {
  if (!py::isinstance<py::array>(result)) {
    throw py::type_error(
        std::string("observe_rows: choose must return a numpy.ndarray of row indices, got ") +
        Py_TYPE(result.ptr())->tp_name);
  }
  const auto a = py::reinterpret_borrow<py::array>(result);
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u') {
    throw py::type_error("observe_rows: choose must return row indices of an integer dtype, got " +
                         py::str(a.dtype()).cast<std::string>());
  }
  if (a.ndim() != 1) {
    throw py::value_error("observe_rows: choose must return row indices of shape (k,), got " +
                          shapeText(a));
  }
  // Unsigned values are read as they are: converting them to int64 would wrap the largest.
  if (kind == 'u') {
    appendRows<std::uint64_t>(a, rows);
  } else {
    appendRows<std::int64_t>(a, rows);
  }
}

py::tuple observeRows(const py::object& sim_arg, const py::object& choose) {
  Simulator& sim = requireSimulator(sim_arg, "sim");
  // Tested before getObserver runs, so a wrong argument fails with no observation begun.
  if (!PyCallable_Check(choose.ptr())) {
    throw py::type_error(std::string("observe_rows: choose must be callable, got ") +
                         Py_TYPE(choose.ptr())->tp_name);
  }
  Path path;
  Cones cones;
  State observed;
  std::vector<std::size_t> rows;
  std::size_t n = 0;
  // This overload hands the lambda the first points and the full length, and takes the indices the
  // lambda puts into its last parameter. The interpreter lock stays held throughout, because the
  // lambda runs Python code. An error raised in choose leaves the lambda as a C++ exception.
  const bool far = sim.getObserver(
      path, cones, observed,
      [&choose](const std::vector<simulator::Point>& head, std::size_t length,
                std::vector<std::size_t>& out) {
        // head is only lent to the lambda and pathArray takes over the vector it is given, so it
        // gets a copy. Python may keep or change that array freely.
        readRows(choose(pathArray(std::vector<simulator::Point>(head)), length), out);
      },
      rows, n);
  // The indices are copied into an array of their own, so the index returned shares no memory with
  // the array choose made.
  py::array_t<std::int64_t> index(static_cast<py::ssize_t>(rows.size()));
  std::int64_t* data = index.mutable_data();
  // Each row lies below n, which counts points held in memory: it fits in int64.
  for (std::size_t k = 0; k < rows.size(); ++k) data[k] = static_cast<std::int64_t>(rows[k]);
  return py::make_tuple(pathArray(std::move(path.points)), conesArray(cones), stateArray(observed),
                        far, std::move(index), n);
}

py::array trueState(const py::object& sim) {
  // stateArray copies the eight fields, so later steps do not change the array returned.
  return stateArray(requireSimulator(sim, "sim").getState());
}

int lapCount(const py::object& sim_arg) {
  const Simulator& sim = requireSimulator(sim_arg, "sim");
  int count = 0;
  std::vector<double> times;
  // getLapInfo gives the count and the times together; the times are dropped here.
  sim.getLapInfo(count, times);
  return count;
}

py::array tireForces(const py::object& sim_arg) {
  const Simulator& sim = requireSimulator(sim_arg, "sim");
  simulator::VehicleTireForces f;
  sim.getTireForces(f);
  // This list fixes the layout of the result: tyre k fills elements 2k and 2k + 1, so left_rear,
  // with k = 4, is at 8 and 9.
  const simulator::TireForces* tires[] = {&f.front,       &f.rear,      &f.left_front,
                                          &f.right_front, &f.left_rear, &f.right_rear};
  // Six tyres with two components each give 12 elements; the length follows the list above, so the
  // two cannot drift apart.
  py::array_t<double> out(static_cast<py::ssize_t>(2 * std::size(tires)));
  double* row = out.mutable_data();
  for (const simulator::TireForces* t : tires) {
    *row++ = t->F_y;
    *row++ = t->F_x;
  }
  return std::move(out);
}

long long noiseState(const py::object& sim_arg) {
  const Simulator& sim = requireSimulator(sim_arg, "sim");
  // The engine's text form is its one state value.
  std::ostringstream out;
  out << sim.getNoiseEngine();
  // Reads the number back from the text. The largest state, 2147483646, fits easily in a long
  // long.
  return std::stoll(out.str());
}

void setNoiseState(const py::object& sim_arg, const py::object& value) {
  Simulator& sim = requireSimulator(sim_arg, "sim");
  // 0 and the modulus are not states of the engine: it would never leave 0.
  const long long state =
      wholeNumber(value, "set_noise_state: state (a noise state)", 1, kNoiseModulus - 1);
  // Relies on a seed in the accepted range becoming the engine's state unchanged. The engine is
  // complete before the simulator gets it, so a refused value leaves the old one in place.
  NoiseEngine engine(static_cast<NoiseEngine::result_type>(state));
  sim.setNoiseEngine(engine);
}

}  // namespace

// The functions take py::object parameters, so that their own checks raise errors naming the
// argument instead of pybind11's general signature error. The py::arg names are the keywords
// Python callers can use, so renaming one breaks such calls.
void bindArrays(py::module_& m) {
  m.def("to_numpy", &toNumpy, py::arg("record"),
        R"doc(A new float64 array of the values of a record.

velora.Path -> (n, 5): x, y, yaw, curvature, velocity per point.
velora.Cones -> (m, 3): x, y, colour (0 red, 1 blue, as the cone is reported); the cones of
``red_cones`` first, then those of ``blue_cones``, each in list order.
velora.State -> (8,): X, Y, phi, vx, vy, r, s, l (``seq`` is left out).
velora.Input -> (6,): D, Delta, l_f, r_f, l_r, r_r.

Raises TypeError for any other object and ValueError for a cone whose colour is neither
'red' nor 'blue'.)doc");
  m.def("state_from_numpy", &stateFromNumpy, py::arg("a"),
        R"doc(A new velora.State from a float64 array (8,): X, Y, phi, vx, vy, r, s, l; ``seq`` 0.

Raises TypeError for an object that is not a NumPy array or has another dtype (nothing is
converted), ValueError for another shape.)doc");
  m.def("input_from_numpy", &inputFromNumpy, py::arg("a"),
        R"doc(A new velora.Input from a float64 array (6,): D, Delta, l_f, r_f, l_r, r_r.

Raises TypeError for an object that is not a NumPy array or has another dtype (nothing is
converted), ValueError for another shape.)doc");
  m.def("observe", &observe, py::arg("sim"),
        R"doc(observe(sim) -> (path, cones, observed_state, far)

The observation of ``sim.getObserver()`` as arrays: path (n, 5), cones (m, 3) and the observed
state (8,) as ``to_numpy`` lays them out, and ``far``. One call advances the simulator exactly
as one call of ``getObserver`` does (same noise draws, same state changes). The arrays are new,
writable and own their memory; the simulator never touches them again.)doc");
  m.def("observe_rows", &observeRows, py::arg("sim"), py::arg("choose"),
        R"doc(observe_rows(sim, choose) -> (rows, cones, observed_state, far, index, n)

``observe(sim)`` computing only chosen rows of the local path. ``choose(head, n)`` is called
once, with ``head`` the first rows of the full local path (rows 0 and 1, fewer when the path is
shorter; a new float64 array (k, 5)) and ``n`` the number of rows the full path has, and returns
the indices of the rows wanted: a 1-D NumPy array of an integer dtype, strictly increasing, each
from 0 to n - 1 (it may be empty and need not include 0 or 1).

Returns the chosen rows (k, 5), bit for bit the rows ``observe`` would have returned at
``index``, and the cones, observed state and ``far`` exactly as ``observe`` returns them; ``index``
is a new int64 array (k,) and ``n`` the full path's number of rows. The simulator advances
exactly as with ``observe`` (same noise draws, same state changes).

``choose`` runs before the simulator changes: when it raises, its exception passes through, and
when its result is not such an array (TypeError for another type or dtype, ValueError for another
shape, a negative index, rows out of order, repeated or not below n), the call fails with the
simulator left as it was. ``choose`` must not use ``sim`` itself.)doc");
  m.def("true_state", &trueState, py::arg("sim"),
        R"doc(The true state of ``sim`` as a new float64 array (8,): X, Y, phi, vx, vy, r, s, l.

The same values as ``sim.getSimulationContext()[0]``, without building the context.)doc");
  m.def("lap_count", &lapCount, py::arg("sim"),
        R"doc(The lap count of ``sim``, as ``sim.getLapInfo()[0]``.)doc");
  m.def("tire_forces", &tireForces, py::arg("sim"),
        R"doc(The tyre forces of ``sim``'s last step as a new float64 array (12,): F_y, F_x of the
front, rear, left_front, right_front, left_rear and right_rear tyres, in that order.)doc");
  m.def("noise_state", &noiseState, py::arg("sim"),
        R"doc(The state of ``sim``'s noise engine, an integer from 1 to 2147483646.

The simulation context leaves the noise out; save this next to the context and restore both
(``set_noise_state``) to replay a run's observations bit for bit.)doc");
  m.def("set_noise_state", &setNoiseState, py::arg("sim"), py::arg("state"),
        R"doc(Restores ``sim``'s noise engine to a state returned by ``noise_state``.

Raises ValueError for an integer outside 1 to 2147483646 and TypeError for anything but an
integer (Python's or NumPy's).)doc");
}

}  // namespace velora_lab
