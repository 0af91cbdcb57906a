#include "simulator/check.h"

#include <cstdio>
#include <cstdlib>

namespace simulator::detail {

void checkFailed(const char* file, int line, const char* condition) noexcept {
  // Straight to stderr, not through the diagnostics sink: the sink may be Python code or hold
  // the lock of a thread that is about to die here.
  std::fprintf(stderr, "velora: internal check failed at %s:%d: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace simulator::detail
