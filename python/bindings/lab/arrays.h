#pragma once

// Included first by every source of velora_lab._native, after bind_common.h: the record
// conversions must be the same as in the module velora, whose registered types these share.

#include <pybind11/numpy.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "bind_common.h"
#include "simulator/records.h"
#include "simulator/simulator.h"

namespace velora_lab {

namespace py = pybind11;

/// Fields of a state row: X, Y, phi, vx, vy, r, s, l (the fields after `seq`).
constexpr py::ssize_t kStateFields = 8;
/// Fields of an input row, in `Input` order: D, Delta, l_f, r_f, l_r, r_r.
constexpr py::ssize_t kInputFields = 6;
/// Columns of a path row: x, y, yaw, curvature, velocity.
constexpr py::ssize_t kPointFields = 5;
/// Columns of a cone row: x, y, colour (0 red, 1 blue).
constexpr py::ssize_t kConeFields = 3;

/// A C-contiguous float64 array of `obj`, which must be a NumPy array of dtype float64 with the
/// given shape (-1 matches any length). Raises TypeError for another type or dtype and
/// ValueError for another shape; `what` names the argument. Other dtypes are refused rather than
/// converted, so that no value is rounded on the way in.
py::array_t<double, py::array::c_style> requireFloat64(const py::handle& obj,
                                                       const std::string& what,
                                                       std::initializer_list<py::ssize_t> shape);

/// As `requireFloat64`, for an index or seed array of any integer dtype, converted to int64.
py::array_t<std::int64_t, py::array::c_style> requireIntegers(const py::handle& obj,
                                                              const std::string& what,
                                                              py::ssize_t length);

/// A whole number from a Python int or an object with `__index__` (NumPy integers), within
/// [low, high]. Raises TypeError naming `what` for anything else (bool, float, str, ...) and
/// ValueError naming it for a value outside the range, however large.
long long wholeNumber(const py::handle& obj, const std::string& what, long long low,
                      long long high);

/// A float from a Python or NumPy number (not bool). Raises TypeError naming `what` for
/// anything else and ValueError for an int too large for a float.
double realNumber(const py::handle& obj, const std::string& what);

/// True or False from a bool or numpy.bool_; TypeError naming `what` for anything else.
bool truthValue(const py::handle& obj, const std::string& what);

/// The velora.Simulator `obj` is; TypeError naming `what` for anything else.
simulator::Simulator& requireSimulator(const py::handle& obj, const std::string& what);

/// "(3, 8)": the shape of `a` as Python writes it.
std::string shapeText(const py::array& a);

void writeState(const simulator::State& state, double* row);
simulator::State readState(const double* row);
void writeInput(const simulator::Input& input, double* row);
simulator::Input readInput(const double* row);

/// 0 for a cone reported red, 1 for one reported blue; ValueError for any other colour.
double coneColourCode(const std::string& colour);

/// A new float64 array (n, 5) owning `points` without copying them.
py::array pathArray(std::vector<simulator::Point>&& points);
/// A new float64 array (m, 3): red cones, then blue, each in list order.
py::array conesArray(const simulator::Cones& cones);
/// A new float64 array (8,).
py::array stateArray(const simulator::State& state);

/// Raises `type` (a Python exception class) with `message`, decoding invalid UTF-8 with
/// replacement characters so that the real error is never lost to a decoding error.
[[noreturn]] void raiseWithMessage(PyObject* type, const std::string& message);

void bindArrays(py::module_& m);
void bindBatch(py::module_& m);
void bindDriver(py::module_& m);
void bindRace(py::module_& m);
void bindRaceWorld(py::module_& m);

}  // namespace velora_lab
