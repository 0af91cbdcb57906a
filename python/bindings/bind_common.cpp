#include "bind_common.h"

namespace velora {

void rejectEmptyInstance(py::handle src, const std::type_info& type) {
  if (!src) {
    return;
  }
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) {
    return;
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(src.ptr());
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
  // `vh` is null when the lookup found nothing; a found entry without a value is the case here.
  if (v_h.vh != nullptr && v_h.value_ptr() == nullptr) {
    throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                         " object holds no value (created without __init__, or its "
                         "__setstate__ failed)");
  }
}

}  // namespace velora
