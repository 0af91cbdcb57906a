// Centre-line spline: construction from a ~300 m track, projection of the car, and the point
// queries a local path makes.
//
//   cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCH=ON
//   cmake --build build/bench --target spline_bench && build/bench/spline_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "simulator/arc_length_spline.h"
#include "tests/cpp/fixture_files.h"

namespace {

using simulator::ArcLengthSpline;
using simulator::State;

constexpr double kPi = 3.141592653589793;

// A stadium with 80 m straights and 22.3 m bends (about 300 m), one point per metre.
void stadium(Eigen::VectorXd& X, Eigen::VectorXd& Y) {
  constexpr double kStraight = 80.0;
  constexpr double kRadius = 22.3;
  const int bend_points = static_cast<int>(kPi * kRadius);
  std::vector<double> x;
  std::vector<double> y;
  for (int i = 0; i < static_cast<int>(kStraight); ++i) {
    x.push_back(i);
    y.push_back(-kRadius);
  }
  for (int i = 0; i < bend_points; ++i) {
    const double a = -kPi / 2 + kPi * i / bend_points;
    x.push_back(kStraight + kRadius * std::cos(a));
    y.push_back(kRadius * std::sin(a));
  }
  for (int i = 0; i < static_cast<int>(kStraight); ++i) {
    x.push_back(kStraight - i);
    y.push_back(kRadius);
  }
  for (int i = 0; i < bend_points; ++i) {
    const double a = kPi / 2 + kPi * i / bend_points;
    x.push_back(kRadius * std::cos(a));
    y.push_back(kRadius * std::sin(a));
  }
  X = Eigen::Map<Eigen::VectorXd>(x.data(), static_cast<Eigen::Index>(x.size()));
  Y = Eigen::Map<Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(y.size()));
}

// The projection switches to the global search at 3 m, as a typical simulation file says.
const ArcLengthSpline& track() {
  static const ArcLengthSpline* spline = [] {
    const velora_test::TempDir dir;
    const std::string sim =
        dir.write("simulation.json",
                  R"({"Ts": 0.04, "dS": 0.08, "ExtS": 90.0, "g": 9.81, "R_in": 3.0, "R_out": 4.0,
            "max_dist_proj": 3.0, "E_long": 0.0, "E_eps": 0.0, "maxAlpha": 0.5,
            "initial_velocity": 1.0, "s_trust_region": 1.0, "vx_zero": 0.3})");
    auto* made = new ArcLengthSpline(simulator::PathToJson(sim, "", "", "", "", ""));
    Eigen::VectorXd X;
    Eigen::VectorXd Y;
    stadium(X, Y);
    made->gen2DSpline(X, Y);
    return made;
  }();
  return *spline;
}

void BM_Construction(benchmark::State& st) {
  Eigen::VectorXd X;
  Eigen::VectorXd Y;
  stadium(X, Y);
  const ArcLengthSpline& base = track();
  for (auto _ : st) {
    ArcLengthSpline spline = base;  // copies the parameters without reading the file
    spline.gen2DSpline(X, Y);
    benchmark::DoNotOptimize(spline.getLength());
  }
  st.counters["points"] = static_cast<double>(X.size());
  st.counters["length_m"] = base.getLength();
}
BENCHMARK(BM_Construction)->Unit(benchmark::kMillisecond);

// Cars 0.3 m beside the centre line with a progress 0.1 m off: about two Newton iterations.
std::vector<State> nearStates(const ArcLengthSpline& spline, bool near) {
  std::vector<State> states;
  const double length = spline.getLength();
  for (int i = 0; i < 64; ++i) {
    const double s = (i + 0.37) * length / 64;
    const Eigen::Vector2d p = spline.getPosition(s);
    const double yaw = spline.getYaw(s);
    State state;
    state.X = p.x() - 0.3 * std::sin(yaw);
    state.Y = p.y() + 0.3 * std::cos(yaw);
    state.s = s + (near ? 0.1 : 0.5 * length);
    states.push_back(state);
  }
  return states;
}

// Projects 64 prepared states in turn. Every far one prints its line, which goes into a string
// emptied as the run goes; near states must print nothing.
void projectStates(benchmark::State& st, bool near) {
  const ArcLengthSpline& spline = track();
  const std::vector<State> states = nearStates(spline, near);
  std::ostringstream sink;
  std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
  std::size_t i = 0;
  bool far = false;
  for (auto _ : st) {
    State state = states[i++ & 63];
    benchmark::DoNotOptimize(spline.projectOnSpline(state, far));
    benchmark::DoNotOptimize(state.l);
    if (!near) sink.str("");
  }
  std::cout.rdbuf(old);
  if (near && !sink.str().empty()) st.SkipWithError("unexpected global search");
}

void BM_ProjectionNear(benchmark::State& st) { projectStates(st, true); }
BENCHMARK(BM_ProjectionNear);

// Half a lap off: every projection searches globally.
void BM_ProjectionGlobalSearch(benchmark::State& st) { projectStates(st, false); }
BENCHMARK(BM_ProjectionGlobalSearch)->Unit(benchmark::kMicrosecond);

// 1,000 points every 0.08 m: position, yaw and curvature.
void BM_Queries1000Separate(benchmark::State& st) {
  const ArcLengthSpline& spline = track();
  const double start = 0.8 * spline.getLength();  // the run crosses the seam
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) {
      const double s = start + 0.08 * k;
      benchmark::DoNotOptimize(spline.getPosition(s));
      benchmark::DoNotOptimize(spline.getYaw(s));
      benchmark::DoNotOptimize(spline.getCurvature(s));
    }
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_Queries1000Separate)->Unit(benchmark::kMicrosecond);

void BM_Queries1000PathPoint(benchmark::State& st) {
  const ArcLengthSpline& spline = track();
  const double start = 0.8 * spline.getLength();
  for (auto _ : st) {
    for (int k = 0; k < 1000; ++k) {
      benchmark::DoNotOptimize(spline.getPathPoint(start + 0.08 * k));
    }
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_Queries1000PathPoint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
