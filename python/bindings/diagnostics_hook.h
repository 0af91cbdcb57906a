#pragma once

// The core is linked into each extension on its own, so `velora` and `velora_lab._native` each
// hold their own diagnostic sink. `velora` publishes the setter of its sink under this name in
// the data pybind11 shares between extensions (not part of the module's Python surface);
// `velora_lab._native` uses it to route the lines of both to one place.

#include "simulator/diagnostics.h"

namespace velora {

struct DiagnosticsHook {
  simulator::DiagnosticSink (*set_sink)(simulator::DiagnosticSink sink);
};

inline constexpr const char* kDiagnosticsHookName = "velora.diagnostics_hook.v1";

}  // namespace velora
