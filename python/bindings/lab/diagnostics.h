#pragma once

#include "arrays.h"

namespace velora_lab {

void bindDiagnostics(py::module_& m);

/// Asks for the delivery of diagnostic lines waiting for Python. Called with the GIL held by a
/// call that ran core code on threads without it (the batch's workers), once it holds it again.
void scheduleDiagnosticDelivery();

}  // namespace velora_lab
