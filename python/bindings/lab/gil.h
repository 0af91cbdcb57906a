#pragma once

#include <Python.h>

namespace velora_lab {

/// Releases the GIL for its lifetime, like py::gil_scoped_release, except that its destructor
/// lets an unwinding through. A daemon thread that asks for the GIL back while the interpreter
/// shuts down is ended by pthread_exit, which unwinds the thread's stack; through a noexcept
/// destructor that unwinding becomes std::terminate and aborts the whole process at exit.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace velora_lab
