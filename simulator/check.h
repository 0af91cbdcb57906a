#pragma once

// Internal invariants, as opposed to bad input: input from a user or a file is refused with
// std::invalid_argument, while a failed VELORA_CHECK means the simulator itself is wrong, so the
// process stops at once with the place and the condition, in every build type (NDEBUG or not).

namespace simulator::detail {

[[noreturn]] void checkFailed(const char* file, int line, const char* condition) noexcept;

}  // namespace simulator::detail

#define VELORA_CHECK(condition)       \
  ((condition) ? static_cast<void>(0) \
               : ::simulator::detail::checkFailed(__FILE__, __LINE__, #condition))
