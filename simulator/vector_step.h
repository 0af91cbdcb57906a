#pragma once
// The integration of simTimeStep for a group of cars at once: the RK4 sub-steps of 4 (AVX2) or
// 8 (AVX-512) cars of one model in one pass of vector instructions. Each lane runs the scalar
// model's and integrator's operations in their order, so every car gets the bits its own
// Integrator::simTimeStep gives; the scalar path stays the reference.
//
// The files compiled for AVX include this header: it must define no inline function with
// external linkage (the linker could pick that copy for every caller), hence plain rows and no
// records.h (Eigen, which also refuses -mavx512f without FMA).

#include <cstdint>

#include "simulator/det_math.h"
#include "simulator/vector_model.h"

namespace simulator {
namespace vstep {

/// One car of a group, as plain doubles: the model's parameters (ModelParam's and the model's
/// vx_eps), the state to advance (State's doubles but l) and the input (Input's).
struct Lane {
  struct Param {
    double Cm1, Cm2, Cr0, Cr1, Cr2, Br, Cr, Dr, Bf, Cf, Df, m, Iz, lf, lr, car_w, vx_eps;
  } p;
  struct StateRow {
    double X, Y, phi, vx, vy, r, s;
  } x;
  struct InputRow {
    double D, Delta, l_f, r_f, l_r, r_r;
  } u;
};

/// out[i] <- the state `n` (>= 1) RK4 sub-steps of length `h` advance lanes[i].x to under
/// lanes[i].u, with the model `kind` (not none), for i < count (1 .. the form's width):
/// bit for bit Integrator::simTimeStep's result.
using GroupStep = void (*)(VectorModel kind, std::int32_t n, double h, const Lane* lanes, int count,
                           Lane::StateRow* out);

/// The group step of `form`; null for the scalar form and for a form this build or CPU lacks.
GroupStep groupStep(dmath::SimdForm form);

namespace detail {
/// Defined in the files compiled for each ISA; null when the compiler lacked it.
GroupStep avx2GroupStep();
GroupStep avx512GroupStep();
}  // namespace detail

}  // namespace vstep
}  // namespace simulator
