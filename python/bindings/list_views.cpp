#include "list_views.h"

#include <unordered_map>

namespace velora {

namespace {

constexpr const char* kKeeperName = "velora.element_keeper";

struct ElementKeeper {
  py::object owner;               // keeps the record, and so the attached vector, alive
  const void* field = nullptr;    // the attached vector; nullptr once detached
  std::shared_ptr<void> retired;  // the vector taken over when the attribute was assigned
};

/// Attached keepers by the address of their vector. Never destroyed: keepers may outlive the
/// static destructors at interpreter exit.
std::unordered_map<const void*, PyObject*>& attachedKeepers() {
  static auto* keepers = new std::unordered_map<const void*, PyObject*>();
  return *keepers;
}

void destroyKeeper(PyObject* capsule) {
  auto* keeper = static_cast<ElementKeeper*>(PyCapsule_GetPointer(capsule, kKeeperName));
  if (keeper == nullptr) {
    PyErr_Clear();
    return;
  }
  if (keeper->field != nullptr) {
    attachedKeepers().erase(keeper->field);
  }
  delete keeper;
}

}  // namespace

py::object attachedKeeper(const py::handle& owner, const void* field) {
  auto& keepers = attachedKeepers();
  auto found = keepers.find(field);
  if (found != keepers.end()) {
    return py::reinterpret_borrow<py::object>(found->second);
  }
  auto* keeper = new ElementKeeper{py::reinterpret_borrow<py::object>(owner), field, nullptr};
  PyObject* capsule = PyCapsule_New(keeper, kKeeperName, destroyKeeper);
  if (capsule == nullptr) {
    delete keeper;
    throw py::error_already_set();
  }
  keepers.emplace(field, capsule);
  return py::reinterpret_steal<py::object>(capsule);
}

void retireStorage(const void* field, std::shared_ptr<void> (*take)(void*), void* storage) {
  auto& keepers = attachedKeepers();
  auto found = keepers.find(field);
  if (found == keepers.end()) {
    return;
  }
  auto* keeper = static_cast<ElementKeeper*>(PyCapsule_GetPointer(found->second, kKeeperName));
  // Take the vector first: if that fails, the keeper stays attached to the intact vector.
  keeper->retired = take(storage);
  keeper->field = nullptr;
  keepers.erase(found);
}

}  // namespace velora
