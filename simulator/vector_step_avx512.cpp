// The AVX-512 group step (this file alone is compiled with -mavx512f).
#include "simulator/vector_step.h"

#if defined(__AVX512F__)
#include "simulator/simd_avx512.h"
#include "simulator/vector_step_kernels.h"
#endif

namespace simulator {
namespace vstep {
namespace detail {

#if defined(__AVX512F__)
GroupStep avx512GroupStep() { return &stepGroup<dmath::detail::D8>; }
#else
GroupStep avx512GroupStep() { return nullptr; }
#endif

}  // namespace detail
}  // namespace vstep
}  // namespace simulator
