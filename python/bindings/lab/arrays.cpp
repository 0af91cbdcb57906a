/*
 * Checks the arguments Python passes to the bindings and converts between the simulator's records
 * and NumPy arrays. The checks take the argument's name for their messages and raise TypeError for
 * a wrong kind of object and ValueError for a wrong shape or range. Array checks go from type to
 * dtype to shape and then ask for contiguous data, which the read functions walk as rows of
 * doubles. Read and write functions for a record share one fixed column order, and the points of a
 * path are handed to NumPy without a copy.
 */
#include "arrays.h"

#include <cstddef>
#include <memory>
#include <sstream>
#include <type_traits>
#include <utility>

namespace velora_lab {

using simulator::Cone;
using simulator::Cones;
using simulator::Input;
using simulator::Point;
using simulator::State;

// A path array takes over the points of a local path as they are: five doubles per point.
static_assert(std::is_standard_layout<Point>::value, "Point must be a plain record");
// Padding inside or after a Point would shift the rows in the array that pathArray lays over the
// points.
static_assert(sizeof(Point) == kPointFields * sizeof(double), "Point must be five packed doubles");
// pathArray never names the fields, so a reordered Point would swap columns without any error.
static_assert(offsetof(Point, x) == 0 && offsetof(Point, y) == sizeof(double) &&
                  offsetof(Point, yaw) == 2 * sizeof(double) &&
                  offsetof(Point, curvature) == 3 * sizeof(double) &&
                  offsetof(Point, velocity) == 4 * sizeof(double),
              "Point fields must be in row order");

namespace {

// Writes an expected shape, with n for an axis of any length: {-1, 8} gives "(n, 8)" and {8} gives
// "(8,)".
std::string shapeText(std::initializer_list<py::ssize_t> shape) {
  std::ostringstream out;
  out << '(';
  std::size_t i = 0;
  for (py::ssize_t d : shape) {
    if (i++ > 0) out << ", ";
    if (d < 0) {
      out << 'n';
    } else {
      out << d;
    }
  }
  if (shape.size() == 1) out << ',';
  out << ')';
  return out.str();
}

std::string typeName(const py::handle& obj) { return Py_TYPE(obj.ptr())->tp_name; }

/// repr(obj), cut to a line; "..." for a repr that fails (an int past the digit limit).
std::string shortRepr(const py::handle& obj) {
  try {
    std::string text = py::repr(obj).cast<std::string>();
    // A text of 41 bytes or more is cut to 37 and three dots are added, 40 in all.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
  } catch (const py::error_already_set&) {
    return "...";
  }
}

py::array requireArray(const py::handle& obj, const std::string& what, const char* expected) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(what + ": expected a numpy.ndarray of " + expected + ", got " +
                         typeName(obj));
  }
  return py::reinterpret_borrow<py::array>(obj);
}

void requireShape(const py::array& a, const std::string& what,
                  std::initializer_list<py::ssize_t> shape) {
  // The number of axes is compared first, so that a.shape(axis) is asked only for axes the array
  // has. With {-1, 8}, an array (3, 8) passes, while (3, 7) and (8,) do not.
  bool same = a.ndim() == static_cast<py::ssize_t>(shape.size());
  py::ssize_t axis = 0;
  for (py::ssize_t d : shape) {
    if (!same) break;
    same = d < 0 || a.shape(axis) == d;
    ++axis;
  }
  if (!same) {
    throw py::value_error(what + ": expected shape " + shapeText(shape) + ", got " +
                          velora_lab::shapeText(a));
  }
}

// The caller's pointer is taken by reference and left just past the last row written, so a second
// call carries on where the first ended. The buffer needs room for three doubles per cone.
void appendCones(const std::vector<Cone>& list, double*& row) {
  for (const Cone& cone : list) {
    row[0] = cone.x;
    row[1] = cone.y;
    row[2] = coneColourCode(cone.color);
    row += kConeFields;
  }
}

}  // namespace

std::string shapeText(const py::array& a) {
  std::ostringstream out;
  out << '(';
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) out << ", ";
    out << a.shape(i);
  }
  if (a.ndim() == 1) out << ',';
  out << ')';
  return out.str();
}

long long wholeNumber(const py::handle& obj, const std::string& what, long long low,
                      long long high) {
  const std::string range = " from " + std::to_string(low) + " to " + std::to_string(high);
  // bool is a subclass of int and has __index__, so it needs its own test; otherwise True would
  // pass as 1.
  if (PyBool_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || !PyIndex_Check(obj.ptr())) {
    throw py::type_error(what + ": expected a whole number" + range + ", got " + typeName(obj) +
                         " " + shortRepr(obj));
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a legal value and the error mark, so the pending error decides. An int past 64
  // bits, such as 2**70, sets no error but makes overflow nonzero and is refused by the range
  // test.
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || value < low || value > high) {
    throw py::value_error(what + ": expected a whole number" + range + ", got " + shortRepr(index));
  }
  return value;
}

double realNumber(const py::handle& obj, const std::string& what) {
  const bool number = PyFloat_Check(obj.ptr()) || PyLong_Check(obj.ptr()) ||
                      PyObject_HasAttrString(obj.ptr(), "__float__") != 0;
  // Arrays are refused although they have __float__, so that an array of one element does not pass
  // as a number.
  if (PyBool_Check(obj.ptr()) || !number || PyUnicode_Check(obj.ptr()) ||
      PyBytes_Check(obj.ptr()) || py::isinstance<py::array>(obj)) {
    throw py::type_error(what + ": expected a number, got " + typeName(obj));
  }
  const double value = PyFloat_AsDouble(obj.ptr());
  if (value == -1.0 && PyErr_Occurred()) {
    // The Python error is replaced by one that names the argument: 10**400, for example, ends here
    // as a ValueError.
    PyErr_Clear();
    throw py::value_error(what + ": expected a number a float can hold, got " + shortRepr(obj));
  }
  return value;
}

// The reference points into the Python object, so it is valid only while the caller keeps that
// object alive.
simulator::Simulator& requireSimulator(const py::handle& obj, const std::string& what) {
  if (!py::isinstance<simulator::Simulator>(obj)) {
    throw py::type_error(what + ": expected a velora.Simulator, got " + typeName(obj));
  }
  return obj.cast<simulator::Simulator&>();
}

bool truthValue(const py::handle& obj, const std::string& what) {
  // Python has just two bool objects, so comparing with Py_True is enough. The integers 0 and 1
  // are not bools and end in the TypeError.
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (py::isinstance(obj, py::module_::import("numpy").attr("bool_"))) {
    return PyObject_IsTrue(obj.ptr()) == 1;
  }
  throw py::type_error(what + ": expected True or False, got " + typeName(obj));
}

py::array_t<double, py::array::c_style> requireFloat64(const py::handle& obj,
                                                       const std::string& what,
                                                       std::initializer_list<py::ssize_t> shape) {
  py::array a = requireArray(obj, what, "float64");
  // Identity is the quick test; equal() also accepts another dtype object that describes the same
  // type. As the dtype comes before the shape, an array wrong in both raises TypeError.
  if (!a.dtype().is(py::dtype::of<double>()) && !a.dtype().equal(py::dtype::of<double>())) {
    throw py::type_error(what + ": expected dtype float64, got " +
                         py::str(a.dtype()).cast<std::string>() +
                         " (convert with numpy.asarray(a, dtype=numpy.float64))");
  }
  requireShape(a, what, shape);
  // Same dtype: a contiguous array comes back as it is, any other as a contiguous copy.
  return py::array_t<double, py::array::c_style>::ensure(a);
}

py::array_t<std::int64_t, py::array::c_style> requireIntegers(const py::handle& obj,
                                                              const std::string& what,
                                                              py::ssize_t length) {
  py::array a = requireArray(obj, what, "integers");
  const char kind = a.dtype().kind();
  // Kind 'i' is signed and 'u' unsigned, so bool and float arrays are refused here.
  if (kind != 'i' && kind != 'u') {
    throw py::type_error(what + ": expected an integer dtype, got " +
                         py::str(a.dtype()).cast<std::string>());
  }
  requireShape(a, what, {length});
  // Integers of every width are converted; values that int64 cannot hold fail in the cast.
  auto out = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!out) throw py::error_already_set();
  return out;
}

// Needs room for eight doubles and must keep the order readState uses. seq is not written, so a
// state that goes through a row loses it.
void writeState(const State& x, double* row) {
  row[0] = x.X;
  row[1] = x.Y;
  row[2] = x.phi;
  row[3] = x.vx;
  row[4] = x.vy;
  row[5] = x.r;
  row[6] = x.s;
  row[7] = x.l;
}

// Takes eight doubles in writeState's order; seq keeps the value a new State has.
State readState(const double* row) {
  State x;
  x.X = row[0];
  x.Y = row[1];
  x.phi = row[2];
  x.vx = row[3];
  x.vy = row[4];
  x.r = row[5];
  x.s = row[6];
  x.l = row[7];
  return x;
}

void writeInput(const Input& u, double* row) {
  row[0] = u.D;
  row[1] = u.Delta;
  row[2] = u.l_f;
  row[3] = u.r_f;
  row[4] = u.l_r;
  row[5] = u.r_r;
}

Input readInput(const double* row) {
  Input u;
  u.D = row[0];
  u.Delta = row[1];
  u.l_f = row[2];
  u.r_f = row[3];
  u.l_r = row[4];
  u.r_r = row[5];
  return u;
}

double coneColourCode(const std::string& colour) {
  if (colour == "red") return 0.0;
  if (colour == "blue") return 1.0;
  // raiseWithMessage does not return, so no value has to follow. It also copes with a colour text
  // that is not valid UTF-8.
  raiseWithMessage(PyExc_ValueError,
                   "cone colour must be 'red' or 'blue' to become a number, got '" + colour + "'");
}

py::array pathArray(std::vector<Point>&& points) {
  const auto n = static_cast<py::ssize_t>(points.size());
  // An empty vector may have a null data(), so there is nothing to hand over and a plain (0, 5)
  // array is made.
  if (n == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, kPointFields});
  // The unique_ptr owns the vector until the capsule exists, so a failing capsule constructor
  // leaks nothing. After release() the capsule is the sole owner and frees the points when the
  // last array using them is gone.
  auto owned = std::make_unique<std::vector<Point>>(std::move(points));
  py::capsule base(owned.get(), [](void* p) { delete static_cast<std::vector<Point>*>(p); });
  auto* data = reinterpret_cast<double*>(owned.release()->data());
  // Passing base makes NumPy use the memory in place instead of copying it.
  return py::array_t<double>(std::vector<py::ssize_t>{n, kPointFields}, data, base);
}

py::array conesArray(const Cones& cones) {
  const auto m = static_cast<py::ssize_t>(cones.red_cones.size() + cones.blue_cones.size());
  py::array_t<double> out(std::vector<py::ssize_t>{m, kConeFields});
  double* row = out.mutable_data();
  // row moves on with each call: with 2 red and 3 blue cones, the blue ones fill rows 2 to 4. The
  // colour column comes from each cone's own colour, not from the list it is in.
  appendCones(cones.red_cones, row);
  appendCones(cones.blue_cones, row);
  return std::move(out);
}

py::array stateArray(const State& state) {
  py::array_t<double> out(kStateFields);
  writeState(state, out.mutable_data());
  return std::move(out);
}

void raiseWithMessage(PyObject* type, const std::string& message) {
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<py::ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  // error_already_set takes over the pending Python error when it is constructed, so the error
  // must be set first.
  PyErr_SetObject(type, text.ptr());
  throw py::error_already_set();
}

}  // namespace velora_lab
