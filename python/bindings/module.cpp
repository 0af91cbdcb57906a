/*
 * Sets up the velora module and shares a static hook, which must outlive initialisation, with
 * other pybind11 modules.
 */
#include "bind_common.h"
#include "diagnostics_hook.h"
#include "errors.h"

PYBIND11_MODULE(velora, m) {
  m.doc() = "velora simulator and controller";
  velora::registerErrorTranslation();
  velora::bindRecords(m);
  velora::bindSimulator(m);
  static velora::DiagnosticsHook hook{&simulator::setDiagnosticSink};
  pybind11::set_shared_data(velora::kDiagnosticsHookName, &hook);
}
