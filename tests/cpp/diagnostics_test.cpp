#include "simulator/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "simulator/parameters.h"
#include "test_helpers.h"

namespace {

using simulator::DiagnosticSink;
using simulator::printDiagnostic;
using simulator::setDiagnosticSink;
using velora_test::CoutCapture;

// Puts standard output back as the sink whatever a test leaves behind.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void TearDown() override { setDiagnosticSink(nullptr); }
};

// A string buffer that counts flushes.
class CountingBuf : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(DiagnosticsTest, StandardOutputGetsTheLineAndFlushesOnlyWhenAsked) {
  CountingBuf buf;
  std::streambuf* old = std::cout.rdbuf(&buf);
  printDiagnostic("flushed");
  const int after_flushed = buf.syncs;
  printDiagnostic("not flushed", false);
  const int after_unflushed = buf.syncs;
  std::cout.rdbuf(old);
  EXPECT_EQ(buf.str(), "flushed\nnot flushed\n");
  EXPECT_EQ(after_flushed, 1);
  EXPECT_EQ(after_unflushed, 1);
}

TEST_F(DiagnosticsTest, SinkReceivesWholeLinesAndIsReplacedAndRestored) {
  std::vector<std::string> got;
  const DiagnosticSink first = setDiagnosticSink([&](std::string_view l) { got.emplace_back(l); });
  EXPECT_FALSE(first) << "standard output is the empty sink";

  CoutCapture out;
  // A line printed by the library itself takes the same way.
  const simulator::SimulationParam defaults;
  printDiagnostic("dist too large: 3.5", false);
  EXPECT_EQ(got,
            (std::vector<std::string>{"Default initialization of params", "dist too large: 3.5"}));

  const DiagnosticSink previous = setDiagnosticSink(nullptr);
  ASSERT_TRUE(previous);
  previous("handed back");
  EXPECT_EQ(got.back(), "handed back");
  printDiagnostic("to stdout");
  EXPECT_EQ(out.str(), "to stdout\n");
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(DiagnosticsTest, SinkMayPrintAndReplaceItselfWithoutDeadlock) {
  std::vector<std::string> got;
  CoutCapture out;
  setDiagnosticSink([&](std::string_view l) {
    got.emplace_back(l);
    printDiagnostic("from inside");
    setDiagnosticSink(nullptr);  // the running call keeps its sink alive
    got.emplace_back("still alive");
  });
  printDiagnostic("first");
  printDiagnostic("second");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "still alive"}));
  EXPECT_EQ(out.str(), "from inside\nsecond\n");
}

constexpr int kThreads = 8;
constexpr int kLines = 2000;

// Many threads print long lines; each must arrive whole, and none lost, both on standard
// output (a plain stream, not thread-safe itself) and through a sink.
TEST_F(DiagnosticsTest, LinesFromSeveralThreadsNeverInterleave) {
  auto lineOf = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(64, static_cast<char>('a' + t));
  };
  auto runAll = [&] {
    // All threads start printing together, so that their lines really compete.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &lineOf, &ready] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) printDiagnostic(lineOf(t, i), i % 2 == 0);
      });
    }
    for (std::thread& th : threads) th.join();
  };
  auto checkLines = [&](const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<std::string, int> seen;
    for (const std::string& l : lines) ++seen[l];
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen[lineOf(t, i)], 1) << lineOf(t, i);
    }
  };

  {
    CoutCapture out;
    runAll();
    checkLines(splitLines(out.str()));
  }

  std::vector<std::string> got;  // no lock of its own: the sink is called under the mutex
  setDiagnosticSink([&](std::string_view l) { got.emplace_back(l); });
  runAll();
  checkLines(got);
}

}  // namespace
