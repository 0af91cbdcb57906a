#include "bind_common.h"
#include "errors.h"

PYBIND11_MODULE(velora, m) {
  m.doc() = "velora simulator and controller";
  velora::registerErrorTranslation();
  velora::bindRecords(m);
  velora::bindSimulator(m);
}
