#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "bind_common.h"

namespace velora {

// List attributes (`Path.points`, `Cones.red_cones`, `Cones.blue_cones`) hand out element views
// that write through to the stored elements. Assigning the attribute replaces the stored vector,
// which would leave earlier views pointing into freed storage. Instead, every view keeps alive a
// keeper object tied to the vector it was taken from; when the attribute is assigned, the keeper
// takes over the old vector (a move keeps its buffer in place), so old views keep working on the
// elements they were taken from while new reads see the new list.

/// The keeper of the vector at `field`, owned by the Python object `owner`: the attached one if
/// views of that vector exist, else a new one. It keeps `owner` alive.
py::object attachedKeeper(const py::handle& owner, const void* field);

/// Detaches the keeper of the vector at `field` and hands it `storage`; does nothing (and leaves
/// `storage` to its caller) when no view of that vector is alive.
void retireStorage(const void* field, std::shared_ptr<void> (*take)(void*), void* storage);

/// A list of views of the elements of `self.*member`, each keeping the storage alive.
template <typename Owner, typename T>
py::list elementViews(const py::object& self, std::vector<T> Owner::*member) {
  if (!py::isinstance<Owner>(self)) {
    throw py::type_error("list attribute read on an object of another class");
  }
  std::vector<T>& items = self.cast<Owner&>().*member;
  py::list out(items.size());
  if (items.empty()) {
    return out;
  }
  py::object keeper = attachedKeeper(self, &items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::object view = py::cast(&items[i], py::return_value_policy::reference);
    // A view of this element that is still alive comes back as the same object, which already
    // keeps `keeper`: tying it again would grow its list of kept objects on every read.
    if (view.ref_count() == 1) {
      py::detail::keep_alive_impl(view, keeper);
    }
    out[i] = std::move(view);
  }
  return out;
}

/// Replaces `owner.*member` by `items`; views of the old vector keep its elements.
template <typename Owner, typename T>
void replaceElements(Owner& owner, std::vector<T> Owner::*member, std::vector<T> items) {
  std::vector<T>& field = owner.*member;
  retireStorage(
      &field,
      [](void* old) -> std::shared_ptr<void> {
        return std::make_shared<std::vector<T>>(std::move(*static_cast<std::vector<T>*>(old)));
      },
      &field);
  field = std::move(items);
}

/// Binds `member` as a list attribute with element views (see above).
template <typename Owner, typename T, typename Class>
void defListAttribute(Class& cls, const char* name, std::vector<T> Owner::*member,
                      const char* doc) {
  cls.def_property(
      name, [member](const py::object& self) { return elementViews(self, member); },
      [member](Owner& owner, std::vector<T> items) {
        replaceElements(owner, member, std::move(items));
      },
      doc);
}

}  // namespace velora
