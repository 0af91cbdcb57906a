// The choice of the group step at run time.
#include "simulator/vector_step.h"

namespace simulator {
namespace vstep {

GroupStep groupStep(dmath::SimdForm form) {
  if (!dmath::simdFormAvailable(form)) return nullptr;
  switch (form) {
    case dmath::SimdForm::avx2:
      return detail::avx2GroupStep();
    case dmath::SimdForm::avx512:
      return detail::avx512GroupStep();
    case dmath::SimdForm::scalar:
      break;
  }
  return nullptr;
}

}  // namespace vstep
}  // namespace simulator
