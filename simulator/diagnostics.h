#pragma once

#include <functional>
#include <string_view>

namespace simulator {

/// Receives one whole diagnostic line, without its line break.
using DiagnosticSink = std::function<void(std::string_view line)>;

/// Writes `line` and a line break to the current sink: by default `std::cout` as it is at the
/// time of the call, flushed unless `flush` is false (a custom sink decides for itself). Every
/// line the simulator prints goes through here, so lines written by several threads never
/// interleave: one mutex serialises them. An exception thrown by the sink passes through.
void printDiagnostic(std::string_view line, bool flush = true);

/// Makes `sink` receive every following line and returns the sink it replaces (empty when that
/// was standard output); an empty `sink` restores standard output. The sink is called under the
/// diagnostics mutex, one whole line at a time. A sink may itself print a diagnostic (it then
/// goes to standard output) or replace the sink (the running call finishes first).
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

}  // namespace simulator
