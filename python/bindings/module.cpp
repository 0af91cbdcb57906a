#include "bind_common.h"

PYBIND11_MODULE(velora, m) {
  m.doc() = "velora simulator and controller";
  velora::bindRecords(m);
  velora::bindSimulator(m);
}
