#include "arrays.h"
#include "bind_world.h"
#include "diagnostics.h"

PYBIND11_MODULE(_native, m) {
  m.doc() =
      "Native part of velora_lab: NumPy observations, the batch simulator, the diagnostic lines "
      "and the environment's per-step work";
  // The records and Simulator are registered by velora; importing it first lets every function
  // here accept and return its objects.
  pybind11::module_::import("velora");
  velora_lab::bindArrays(m);
  velora_lab::bindBatch(m);
  velora_lab::bindDiagnostics(m);
  velora_lab::bindDriver(m);
  velora_lab::bindRace(m);
  velora_lab::bindRealism(m);
  velora_lab::bindRaceWorld(m);
  velora_lab::bindWorld(m);
}
