#include "arrays.h"

namespace velora_lab {

void bindBatch(py::module_& m) { (void)m; }

}  // namespace velora_lab
