#include <cmath>
#include <limits>
#include <string>

#include "arrays.h"

namespace velora_lab {

namespace {

// The example driver's speed plan in one pass, with the operations of its NumPy form in the same
// order (each rounded alike: no fused multiply-add in this build), so that the result is the
// same to the last bit.
double slowestCornerSpeed(const py::handle& curvature, const py::handle& spacing_arg,
                          const py::handle& a_lat_arg, const py::handle& a_brake_arg) {
  const auto k = requireFloat64(curvature, "slowest_corner_speed", {-1});
  const double spacing = realNumber(spacing_arg, "spacing");
  const double a_lat = realNumber(a_lat_arg, "a_lat");
  const double a_brake = realNumber(a_brake_arg, "a_brake");
  const auto ks = k.unchecked<1>();
  const double two_a_brake = 2.0 * a_brake;
  double best = std::numeric_limits<double>::quiet_NaN();
  for (py::ssize_t i = 0; i < ks.shape(0); ++i) {
    const double ak = std::fabs(ks(i));
    // Also skips NaN curvature: no corner.
    if (!(ak >= 1e-6)) continue;
    const double v_corner = std::sqrt(a_lat / ak);
    const double v =
        std::sqrt(v_corner * v_corner + (two_a_brake * static_cast<double>(i)) * spacing);
    // The least, passing over NaN as numpy.fmin does.
    if (std::isnan(best) || v < best) best = v;
  }
  return best;
}

}  // namespace

void bindDriver(py::module_& m) {
  m.def("slowest_corner_speed", &slowestCornerSpeed, py::arg("curvature"), py::arg("spacing"),
        py::arg("a_lat"), py::arg("a_brake"),
        R"doc(slowest_corner_speed(curvature, spacing, a_lat, a_brake) -> float

The speed plan of velora_lab.Driver: over the points i of ``curvature`` (a float64 array (k,),
any strides) where abs(curvature[i]) >= 1e-6, the least of
sqrt(v * v + (2 * a_brake * i) * spacing) with v = sqrt(a_lat / abs(curvature[i])), the speed
from which braking at a_brake over i points of ``spacing`` metres reaches the corner's speed.
NaN speeds are passed over; NaN when no point counts. Bit for bit the value of the driver's
NumPy form.

Raises TypeError for an object that is not a float64 NumPy array, ValueError for another
shape.)doc");
}

}  // namespace velora_lab
