#include "simulator/diagnostics.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

namespace simulator {

namespace {

struct DiagnosticState {
  std::mutex mutex;
  // Shared so that a call in progress keeps its sink alive when the sink is replaced under it.
  std::shared_ptr<const DiagnosticSink> sink;
};

// Built on first use: parameter records print from constructors that may run during static
// initialisation of another translation unit.
DiagnosticState& state() {
  static DiagnosticState instance;
  return instance;
}

// Set while this thread runs a sink, which already holds the mutex.
thread_local bool in_sink = false;

void writeToCout(std::string_view line, bool flush) {
  std::cout << line << '\n';
  if (flush) std::cout.flush();
}

class InSinkScope {
 public:
  InSinkScope() { in_sink = true; }
  ~InSinkScope() { in_sink = false; }
  InSinkScope(const InSinkScope&) = delete;
  InSinkScope& operator=(const InSinkScope&) = delete;
};

}  // namespace

void printDiagnostic(std::string_view line, bool flush) {
  if (in_sink) {
    // Locking again would deadlock; this thread already owns the output.
    writeToCout(line, flush);
    return;
  }
  DiagnosticState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.sink) {
    writeToCout(line, flush);
    return;
  }
  const std::shared_ptr<const DiagnosticSink> sink = s.sink;
  InSinkScope scope;
  (*sink)(line);
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
  std::shared_ptr<const DiagnosticSink> next;
  if (sink) next = std::make_shared<const DiagnosticSink>(std::move(sink));
  DiagnosticState& s = state();
  std::shared_ptr<const DiagnosticSink> previous;
  if (in_sink) {
    previous = std::exchange(s.sink, std::move(next));
  } else {
    std::lock_guard<std::mutex> lock(s.mutex);
    previous = std::exchange(s.sink, std::move(next));
  }
  return previous ? *previous : DiagnosticSink{};
}

}  // namespace simulator
