// The AVX2 group step (this file alone is compiled with -mavx2).
#include "simulator/vector_step.h"

#if defined(__AVX2__)
#include "simulator/simd_avx2.h"
#include "simulator/vector_step_kernels.h"
#endif

namespace simulator {
namespace vstep {
namespace detail {

#if defined(__AVX2__)
GroupStep avx2GroupStep() { return &stepGroup<dmath::detail::D4>; }
#else
GroupStep avx2GroupStep() { return nullptr; }
#endif

}  // namespace detail
}  // namespace vstep
}  // namespace simulator
