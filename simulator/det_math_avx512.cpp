// The AVX-512 form of the deterministic math (this file alone is compiled with -mavx512f).
#include "simulator/det_math_arrays.h"

#if defined(__AVX512F__)
#include "simulator/simd_avx512.h"
#endif

namespace simulator {
namespace dmath {
namespace detail {

#if defined(__AVX512F__)
const ArrayKernels* avx512ArrayKernels() {
  static const ArrayKernels kernels = makeArrayKernels<D8>(SimdForm::avx512);
  return &kernels;
}
#else
const ArrayKernels* avx512ArrayKernels() { return nullptr; }
#endif

}  // namespace detail
}  // namespace dmath
}  // namespace simulator
