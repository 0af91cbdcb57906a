// The core's diagnostic lines, routed to Python.
//
// The core calls its sink under its diagnostics mutex, possibly on a worker thread of the batch
// that holds no GIL, possibly on a thread that holds it. Taking the GIL there could deadlock,
// and running Python code there could too (the code may release the GIL while the mutex is held),
// so the sink only appends the line to a queue. Python takes the queue's lines and passes them to
// the handler with the GIL held and no lock of the core held (velora_lab/diagnostics.py).
// Deliveries happen on explicit calls there and, for lines printed during a call of the main
// thread, as a pending call that the main thread runs at its next opportunity.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "diagnostics_hook.h"
#include "gil.h"
#include "simulator/diagnostics.h"

namespace velora_lab {

namespace {

enum Mode : int { kStandardOutput = 0, kQueue = 1, kDiscard = 2 };

/// At most this much waits for delivery (line bytes plus one size_t per line): about four
/// million short lines. Beyond it lines are counted instead of kept, and the delivery says so.
constexpr std::size_t kQueueLimit = std::size_t{64} << 20;

struct Queue {
  std::mutex mutex;
  std::string text;  // the lines back to back
  std::vector<std::size_t> ends;
  std::size_t dropped = 0;
};

// Never destroyed: a worker thread may still print while the process exits.
Queue& queue() {
  static Queue* instance = new Queue;
  return *instance;
}

std::atomic<bool> delivery_scheduled{false};

// The interpreter runs pending calls on its main thread only.
unsigned long main_thread = 0;

int deliverPending(void*) {
  delivery_scheduled.store(false);
  PyObject* module = PyImport_GetModule(pybind11::str("velora_lab.diagnostics").ptr());
  if (module == nullptr) {
    // Not imported (so no handler), or the interpreter is tearing down its modules.
    PyErr_Clear();
    return 0;
  }
  PyObject* result = PyObject_CallMethod(module, "_deliver_pending", nullptr);
  Py_DECREF(module);
  if (result == nullptr) return -1;  // raised in the main thread, as a signal handler's would be
  Py_DECREF(result);
  return 0;
}

bool queueEmpty() {
  Queue& q = queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.ends.empty() && q.dropped == 0;
}

void enqueue(std::string_view line) noexcept {
  Queue& q = queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    const std::size_t used = q.text.size() + q.ends.size() * sizeof(std::size_t);
    if (used + line.size() + sizeof(std::size_t) > kQueueLimit) {
      ++q.dropped;
    } else {
      try {
        q.ends.reserve(q.ends.size() + 1);
        q.text.append(line.data(), line.size());
        q.ends.push_back(q.text.size());
      } catch (const std::bad_alloc&) {
        q.text.resize(q.ends.empty() ? 0 : q.ends.back());
        ++q.dropped;
      }
    }
  }
  // Only the main thread holding the GIL asks for a delivery here. The batch's workers hold no
  // GIL (CPython 3.8 can crash when a thread without a thread state adds a pending call while it
  // shuts down); the call that ran them asks once it holds it again. Lines of other Python
  // threads wait for an explicit delivery, which keeps them off the main thread's handler.
  if (PyGILState_Check() != 0) scheduleDiagnosticDelivery();
}

const velora::DiagnosticsHook& velorasHook() {
  auto* hook = static_cast<velora::DiagnosticsHook*>(
      pybind11::get_shared_data(velora::kDiagnosticsHookName));
  if (hook == nullptr) {
    throw std::runtime_error(
        "velora_lab: the loaded velora module does not offer its diagnostic lines; velora and "
        "velora_lab come from different builds");
  }
  return *hook;
}

void setMode(int mode) {
  simulator::DiagnosticSink sink;
  if (mode == kQueue) {
    sink = [](std::string_view line) { enqueue(line); };
  } else if (mode == kDiscard) {
    sink = [](std::string_view) {};
  } else if (mode != kStandardOutput) {
    throw py::value_error("mode: expected 0, 1 or 2, got " + std::to_string(mode));
  }
  const velora::DiagnosticsHook& hook = velorasHook();
  // A sink may be running on a worker thread; it holds no GIL and finishes on its own.
  GilRelease release;
  // velora's copy of the core (Simulator) and this extension's (the batch).
  hook.set_sink(sink);
  simulator::setDiagnosticSink(std::move(sink));
}

py::tuple take() {
  std::string text;
  std::vector<std::size_t> ends;
  std::size_t dropped = 0;
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    std::swap(text, q.text);
    std::swap(ends, q.ends);
    std::swap(dropped, q.dropped);
  }
  py::list lines(ends.size());
  std::size_t begin = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    // Lines are meant to be text; bytes that are not UTF-8 become replacement characters.
    PyObject* s = PyUnicode_DecodeUTF8(text.data() + begin,
                                       static_cast<py::ssize_t>(ends[k] - begin), "replace");
    if (s == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(lines.ptr(), static_cast<py::ssize_t>(k), s);
    begin = ends[k];
  }
  return py::make_tuple(lines, dropped);
}

void writeUnraisable(const py::object& exc, const py::object& where) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
  PyObject* tb = PyException_GetTraceback(exc.ptr());  // new reference or NULL
  Py_INCREF(type);
  Py_INCREF(exc.ptr());
  PyErr_Restore(type, exc.ptr(), tb);
  PyErr_WriteUnraisable(where.ptr());
}

}  // namespace

void scheduleDiagnosticDelivery() {
  if (PyThread_get_thread_ident() != main_thread || queueEmpty() ||
      delivery_scheduled.exchange(true))
    return;
  if (Py_AddPendingCall(&deliverPending, nullptr) != 0) delivery_scheduled.store(false);
}

void bindDiagnostics(py::module_& m) {
  main_thread =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  m.def("_set_diagnostic_mode", &setMode, py::arg("mode"),
        "Where the core's diagnostic lines go: 0 standard output, 1 the queue that Python "
        "delivers, 2 nowhere. Used by velora_lab.diagnostics.");
  m.def("_take_diagnostics", &take,
        "The queued diagnostic lines and the number of lines dropped since the last take.");
  m.def("_schedule_diagnostic_delivery", &scheduleDiagnosticDelivery,
        "Asks the main thread to deliver the queued lines at its next opportunity.");
  m.def("_write_unraisable", &writeUnraisable, py::arg("exc"), py::arg("where"),
        "Reports `exc` through sys.unraisablehook, raised while calling `where`.");
}

}  // namespace velora_lab
