// The AVX2 form of the deterministic math (this file alone is compiled with -mavx2).
#include "simulator/det_math_arrays.h"

#if defined(__AVX2__)
#include "simulator/simd_avx2.h"
#endif

namespace simulator {
namespace dmath {
namespace detail {

#if defined(__AVX2__)
const ArrayKernels* avx2ArrayKernels() {
  static const ArrayKernels kernels = makeArrayKernels<D4>(SimdForm::avx2);
  return &kernels;
}
#else
const ArrayKernels* avx2ArrayKernels() { return nullptr; }
#endif

}  // namespace detail
}  // namespace dmath
}  // namespace simulator
