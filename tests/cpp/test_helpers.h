#pragma once

// Small helpers shared by the C++ tests: constants, capture of standard output, bitwise and
// tolerance comparisons; fixture files come from fixture_files.h.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/records.h"
#include "tests/cpp/fixture_files.h"

namespace velora_test {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

inline Eigen::VectorXd vec(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

/// The bit pattern of a double: tells -0.0 from 0.0 and one NaN from another.
inline std::uint64_t bits(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline bool sameBits(double a, double b) { return bits(a) == bits(b); }

/// `value` as a C++ hexadecimal floating literal, exact to the last bit.
inline std::string hex(double value) {
  std::ostringstream out;
  out << std::hexfloat << value;
  return out.str();
}

/// Captures what std::cout receives while the object lives.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;
  std::string str() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
};

/// Every field of two states equal (as doubles compare: 0.0 equals -0.0, NaN equals nothing).
inline ::testing::AssertionResult SameState(const simulator::State& a, const simulator::State& b) {
  if (a.seq != b.seq) return ::testing::AssertionFailure() << "seq: " << a.seq << " vs " << b.seq;
  const double simulator::State::*fields[] = {
      &simulator::State::X,  &simulator::State::Y, &simulator::State::phi, &simulator::State::vx,
      &simulator::State::vy, &simulator::State::r, &simulator::State::s,   &simulator::State::l};
  const char* names[] = {"X", "Y", "phi", "vx", "vy", "r", "s", "l"};
  for (int k = 0; k < 8; ++k) {
    if (!(a.*fields[k] == b.*fields[k])) {
      return ::testing::AssertionFailure()
             << names[k] << ": " << hex(a.*fields[k]) << " vs " << hex(b.*fields[k]);
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename A, typename B>
::testing::AssertionResult NearVec(const A& a, const B& b, double tol) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (!(std::abs(a(i) - b(i)) <= tol)) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << a(i) << " vs " << b(i) << " (tol " << tol << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velora_test
