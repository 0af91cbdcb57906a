/*
 * Builds a simulator from four JSON texts written to a temporary directory, drives it with inputs
 * and checks the results. Expected values mostly come from the library's own parts, an integrator,
 * a spline, a track or a noise engine set up from the same files, so many comparisons are exact
 * instead of within a tolerance. State passes through the simulation context: a test sets it,
 * steps or observes, and reads it back as a tuple. An observation is not a pure read, because it
 * stores the wrapped heading and the projected progress and draws from the noise engine. Tests
 * that compare two observations therefore restore the state, the seed or both first.
 */
#include "simulator/simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "simulator/arc_length_spline.h"
#include "simulator/integrator.h"
#include "simulator/noise.h"
#include "simulator/track.h"
#include "test_helpers.h"

namespace {

using nlohmann::json;
using simulator::ArcLengthSpline;
using simulator::Cone;
using simulator::Cones;
using simulator::Input;
using simulator::Integrator;
using simulator::Path;
using simulator::PathToJson;
using simulator::Point;
using simulator::Simulator;
using simulator::State;
using simulator::Track;
using simulator::VehicleTireForces;
using velora_test::CoutCapture;
using velora_test::TempDir;

using velora_test::kInf;
using velora_test::kNaN;
using velora_test::kPi;
using velora_test::kTwoPi;
using velora_test::SameState;

// Ts of 0.04 s and dS of 0.08 m are repeated as literals in the tests below, for example in the
// integrator calls and the running sums of s, so a change here has to be made there too. ExtS / dS
// = 90 / 0.08 = 1125 sets the size of the local path.
json simulationJson() {
  return {{"Ts", 0.04},    {"dS", 0.08},      {"ExtS", 90.0},          {"g", 9.81},
          {"R_in", 0.0},   {"R_out", 0.0},    {"max_dist_proj", 5.0},  {"E_long", 0.0},
          {"E_eps", 0.0},  {"maxAlpha", 0.0}, {"initial_velocity", 0}, {"s_trust_region", 0.0},
          {"vx_zero", 0.1}};
}

// With every noise and the colour probability at zero an observation equals the stored state apart
// from its seq. Tests that need noise overwrite single keys. The cone_range of 20 is repeated in
// the getCones calls that build the expected cones.
json sensorJson() {
  return {{"noise_x", 0.0},      {"noise_y", 0.0},
          {"noise_phi", 0.0},    {"noise_vx", 0.0},
          {"noise_vy", 0.0},     {"noise_r", 0.0},
          {"cone_range", 20},    {"noise_cone_x", 0.0},
          {"noise_cone_y", 0.0}, {"wrong_color_probability", 0.0}};
}

// Without drive input and resistance the car keeps its speed and, heading straight, its line:
// positions after a step are exactly reproducible.
json freeRollingModelJson(const std::string& type = "bicycle") {
  // Cr0 and Cr2 are zero here and are the two entries that resistiveModelJson sets. Cm1 of 1000
  // and m of 200 make hand checks easy: D = 0.1 gives 100 N, or 0.5 m/s^2.
  return {{"ModelType", type}, {"Cm1", 1000.0}, {"Cm2", 50.0}, {"Cr0", 0.0},  {"Cr1", 0.1},
          {"Cr2", 0.0},        {"Br", 10.0},    {"Cr", 1.3},   {"Dr", -1.0},  {"Bf", 10.0},
          {"Cf", 1.3},         {"Df", -1.0},    {"m", 200.0},  {"Iz", 120.0}, {"lf", 0.8},
          {"lr", 0.75},        {"car_l", 2.8},  {"car_w", 1.3}};
}

// Starts from the free-rolling parameters, so a test using this model differs from the others in
// these two terms alone. Speed now changes from step to step, so errors in the order or number of
// steps show up in the state.
json resistiveModelJson(const std::string& type = "bicycle") {
  json model = freeRollingModelJson(type);
  model["Cr0"] = 20.0;
  model["Cr2"] = 0.8;
  return model;
}

// A counter-clockwise circle through the origin, heading along +x there (so it crosses the
// default start line), with red cones outside and blue cones inside.
json circleTrackJson(double radius, int n_points = 200, int n_cones = 40) {
  // The centre of the circle is (0, radius). At a = 0 the point is (0, 0) and the tangent points
  // along +x; as a grows y rises, which makes the curve turn left.
  std::vector<double> X, Y, X_i, Y_i, X_o, Y_o, X_Red, Y_Red, X_Blue, Y_Blue;
  // The loop includes k = n_points, so the last point falls on the first again up to rounding and
  // the line is closed. The default arguments give 201 points for 200 segments and, with radius
  // 50, a lap of about 314 m.
  for (int k = 0; k <= n_points; ++k) {
    const double a = kTwoPi * k / n_points;
    X.push_back(radius * std::sin(a));
    Y.push_back(radius - radius * std::cos(a));
    X_i.push_back((radius - 3.0) * std::sin(a));
    Y_i.push_back(radius - (radius - 3.0) * std::cos(a));
    X_o.push_back((radius + 3.0) * std::sin(a));
    Y_o.push_back(radius - (radius + 3.0) * std::cos(a));
  }
  for (int k = 0; k < n_cones; ++k) {
    // The half step keeps cones off the start point: with 40 cones the first sits at 2 pi * 0.5 /
    // 40 = 0.0785 rad, or 4.5 degrees, and the last as far before the start.
    const double a = kTwoPi * (k + 0.5) / n_cones;
    X_Red.push_back((radius + 3.0) * std::sin(a));
    Y_Red.push_back(radius - (radius + 3.0) * std::cos(a));
    X_Blue.push_back((radius - 3.0) * std::sin(a));
    Y_Blue.push_back(radius - (radius - 3.0) * std::cos(a));
  }
  return {{"X", X},     {"Y", Y},         {"X_i", X_i},     {"Y_i", Y_i},       {"X_o", X_o},
          {"Y_o", Y_o}, {"X_Red", X_Red}, {"Y_Red", Y_Red}, {"X_Blue", X_Blue}, {"Y_Blue", Y_Blue}};
}

// The four configuration files as text, written into a temporary directory on demand.
struct Files {
  // The members hold text and not json objects, so a test can also supply content that does not
  // parse. Every default is valid, which lets a test change one file and know that the others are
  // not the cause of an error.
  std::string simulation = simulationJson().dump();
  std::string sensor = sensorJson().dump();
  std::string model = freeRollingModelJson().dump();
  std::string track = circleTrackJson(50.0).dump();

  // PathToJson takes the paths in the order simulation, model, track, sensor, which is not the
  // order in which the simulator reads them. There is no text here for controller.json and
  // slam.json, so just their paths are passed. The file names are fixed, so writing twice into one
  // directory replaces the earlier texts.
  PathToJson write(const TempDir& dir) const {
    return PathToJson(dir.write("simulation.json", simulation), dir.write("model.json", model),
                      dir.write("track.json", track), dir.write("sensor.json", sensor),
                      dir.path("controller.json"), dir.path("slam.json"));
  }
};

// The remaining fields, among them s, l, vy, r and seq, keep the defaults of State. A test that
// depends on the progress has to set s itself, as onCentreLine does.
State stateAt(double X, double Y, double phi, double vx) {
  State x;
  x.X = X;
  x.Y = Y;
  x.phi = phi;
  x.vx = vx;
  return x;
}

// The centre line the simulator fits, rebuilt from the same files.
ArcLengthSpline referenceSpline(const PathToJson& paths) {
  // Uses the same points and the same fitting call for each test, so its positions, yaws and
  // curvatures can be compared with the simulator's by exact equality. Fitting other points, or
  // the same ones in another order, would break those comparisons in the last bits.
  ArcLengthSpline spline(paths);
  const Track track(paths.track_path);
  spline.gen2DSpline(track.getTrack().X, track.getTrack().Y);
  return spline;
}

// A state on the centre line at progress s, heading along it.
State onCentreLine(const ArcLengthSpline& spline, double s) {
  // The yaw comes from the spline, so the car's relative heading at s is zero. Setting s as well
  // matters: the projection starts from the stored progress, and a wrong one can send it into the
  // global search. The speed is zero until the test sets it.
  const Point p = spline.getPathPoint(s);
  State x = stateAt(p.x, p.y, p.yaw, 0.0);
  x.s = s;
  return x;
}

// The context tuple holds the state, a second State, the lap count, the lap times, the step number
// of the last counted crossing and the number of steps done. setSimulationContextWrap takes its
// arguments in the same order, so the indices in these helpers and that call have to change
// together.
State contextState(const Simulator& sim) { return std::get<0>(sim.getSimulationContextWrap()); }
int lapCount(const Simulator& sim) { return std::get<2>(sim.getSimulationContextWrap()); }
std::vector<double> lapTimes(const Simulator& sim) {
  return std::get<3>(sim.getSimulationContextWrap());
}
// This is the step number at which the line was last crossed, not the length of a lap. After
// crossings at steps 1, 501 and 503 it returns 503, while the last lap took 2 steps.
int lastLapSteps(const Simulator& sim) { return std::get<4>(sim.getSimulationContextWrap()); }
int timeSteps(const Simulator& sim) { return std::get<5>(sim.getSimulationContextWrap()); }

// Turns the twelve forces into an array, so one comparison covers them all and a failure prints
// every value. The comparison uses ==, so a NaN force would not equal itself.
std::array<double, 12> flat(const VehicleTireForces& f) {
  return {f.front.F_y,      f.front.F_x,      f.rear.F_y,        f.rear.F_x,
          f.left_front.F_y, f.left_front.F_x, f.right_front.F_y, f.right_front.F_x,
          f.left_rear.F_y,  f.left_rear.F_x,  f.right_rear.F_y,  f.right_rear.F_x};
}

// The plain subtraction loops that bring a relative heading into one turn: the reference for
// headings within a few dozen turns.
double loopWrap(double dpsi) {
  while (dpsi >= kPi) dpsi -= kTwoPi;
  while (dpsi <= -kPi) dpsi += kTwoPi;
  // An input of exactly kPi becomes -kPi in the first loop and kPi again in the second, so results
  // lie in (-kPi, kPi]. Callers pass finite headings of moderate size: subtracting a turn from
  // infinity changes nothing, and the loop would not end.
  return dpsi;
}

// Works for any case struct with a name member. GoogleTest uses the result as part of the test's
// name, so the names within one suite must be unique and consist of letters, digits and
// underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

// The size check uses ASSERT because the loop indexes b with a's size. It leaves this helper
// alone, and the calling test carries on. The order of the cones counts too, since they are
// compared index by index.
void expectSameCones(const std::vector<Cone>& a, const std::vector<Cone>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].x, b[k].x) << k;
    EXPECT_EQ(a[k].y, b[k].y) << k;
    EXPECT_EQ(a[k].color, b[k].color) << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

enum class Failure { Json, InvalidArgument };

// breakFiles is a plain function pointer, so the lambdas in the table cannot capture anything;
// each gets a fresh Files and changes one text. The fragment is looked for anywhere in the
// message, so wording around it may change without failing the case.
struct BrokenFileCase {
  const char* name;
  void (*breakFiles)(Files&);
  Failure failure;
  const char* fragment;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages. Without it the parameter would be shown as raw bytes, including pointer values. The
// other case structs below have the same overload for the same reason.
void PrintTo(const BrokenFileCase& c, std::ostream* os) { *os << c.name; }

class BrokenFileTest : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(BrokenFileTest, PropagatesTheErrorUnchanged) {
  const BrokenFileCase& c = GetParam();
  TempDir dir;
  Files files;
  c.breakFiles(files);
  const PathToJson paths = files.write(dir);
  CoutCapture capture;
  // EXPECT_THROW would check the type but not the message, hence the explicit handlers. The two
  // types are unrelated, so their order does not matter. FAIL returns from the test and throws
  // nothing, and an exception of a third type leaves the test body and fails it.
  try {
    Simulator sim(paths);
    FAIL() << "constructed a simulator from broken files";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(c.failure, Failure::Json) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(c.failure, Failure::InvalidArgument) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
  }
}

// The table goes through the files in the order in which they are read. Model names are case
// sensitive: "Bicycle" is refused as an invalid argument, with the name in the message, while a
// number in its place fails earlier as a JSON type error.
INSTANTIATE_TEST_SUITE_P(
    Simulator, BrokenFileTest,
    ::testing::Values(
        BrokenFileCase{"simulation_missing_key",
                       [](Files& f) {
                         // A missing key is not reported by its name: the lookup yields null, and
                         // the conversion to a number then fails with a type error that mentions
                         // null.
                         json j = simulationJson();
                         j.erase("vx_zero");
                         f.simulation = j.dump();
                       },
                       Failure::Json, "null"},
        BrokenFileCase{"simulation_not_json", [](Files& f) { f.simulation = "{\"Ts\": }"; },
                       Failure::Json, "parse error"},
        BrokenFileCase{"sensor_empty", [](Files& f) { f.sensor = ""; }, Failure::Json,
                       "unexpected end of input"},
        BrokenFileCase{"sensor_wrong_type",
                       [](Files& f) {
                         // The JSON library does not convert a boolean to a double, so true is a
                         // type error and is not read as 1.
                         json j = sensorJson();
                         j["noise_x"] = true;
                         f.sensor = j.dump();
                       },
                       Failure::Json, "boolean"},
        BrokenFileCase{"model_type_not_a_string",
                       [](Files& f) {
                         json j = freeRollingModelJson();
                         j["ModelType"] = 3;
                         f.model = j.dump();
                       },
                       Failure::Json, "type must be string"},
        BrokenFileCase{"model_type_unknown",
                       [](Files& f) { f.model = freeRollingModelJson("Bicycle").dump(); },
                       Failure::InvalidArgument, "Bicycle"},
        BrokenFileCase{"track_top_level_array", [](Files& f) { f.track = "[1, 2]"; }, Failure::Json,
                       "array"},
        BrokenFileCase{"track_missing_member",
                       [](Files& f) {
                         json j = circleTrackJson(50.0);
                         j.erase("Y_o");
                         f.track = j.dump();
                       },
                       Failure::Json, "type must be array, but is null"},
        BrokenFileCase{"centre_line_of_one_point",
                       [](Files& f) {
                         // Both coordinates are cut to one entry, so their lengths still agree and
                         // it is the number of points that gets refused. The JSON itself is valid,
                         // which is why the error is an invalid argument.
                         json j = circleTrackJson(50.0);
                         j["X"] = {1.0};
                         j["Y"] = {2.0};
                         f.track = j.dump();
                       },
                       Failure::InvalidArgument, ""}),
    caseName<BrokenFileCase>);

// Every file broken at once, then mended one by one in reading order: each time the error of
// the first broken file in that order comes out.
TEST(SimulatorConstruction, ReadsTheFilesInOrder) {
  TempDir dir;
  Files files;
  files.simulation = "[1]";  // operator[] on an array
  files.sensor = "";         // unexpected end of input
  json model = freeRollingModelJson();
  model["ModelType"] = 3;  // string expected
  files.model = model.dump();
  json track = circleTrackJson(50.0);
  track.erase("Y_o");  // array expected, null found
  files.track = track.dump();

  // The lambda captures by reference, so each call writes the current texts over the earlier ones
  // in the same directory and tries again. It returns the message of the exception, or
  // "constructed", which turns each stage below into one string comparison.
  auto message = [&] {
    try {
      Simulator sim(files.write(dir));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("constructed");
  };
  CoutCapture capture;
  // The four defects give four different messages, so the text alone tells which file stopped the
  // construction. The order found is simulation, sensor, model, track. Mending a file must move
  // the error to the next one; if the reading order changed, one of these checks would see another
  // file's message.
  EXPECT_NE(message().find("cannot use operator[] with a string argument with array"),
            std::string::npos);
  files.simulation = simulationJson().dump();
  EXPECT_NE(message().find("unexpected end of input"), std::string::npos);
  files.sensor = sensorJson().dump();
  EXPECT_NE(message().find("type must be string, but is number"), std::string::npos);
  files.model = freeRollingModelJson().dump();
  EXPECT_NE(message().find("type must be array, but is null"), std::string::npos);
  files.track = circleTrackJson(50.0).dump();
  EXPECT_EQ(message(), "constructed");
}

TEST(SimulatorConstruction, PrintsOnlyWhatItsPartsPrint) {
  TempDir dir;
  Files files;
  {
    // The inner block ends this capture before the next one begins, so the outputs of the two
    // constructions are kept apart. The default bicycle model prints nothing, while the four_wheel
    // model announces itself in one line.
    CoutCapture capture;
    Simulator sim(files.write(dir));
    EXPECT_EQ(capture.str(), "");
  }
  files.model = freeRollingModelJson("four_wheel").dump();
  CoutCapture capture;
  Simulator sim(files.write(dir));
  EXPECT_EQ(capture.str(), "model type: four_wheel\n");
}

TEST(SimulatorConstruction, FreshSimulator) {
  TempDir dir;
  Files files;
  files.model = resistiveModelJson().dump();
  const PathToJson paths = files.write(dir);
  Simulator sim(paths);

  const auto context = sim.getSimulationContextWrap();
  // Checks the whole context before any step: both states are default ones and all counters are
  // zero. The tire forces are checked too, since they can be read before a step has computed any.
  EXPECT_TRUE(SameState(std::get<0>(context), State{}));
  EXPECT_TRUE(SameState(std::get<1>(context), State{}));
  EXPECT_EQ(std::get<2>(context), 0);
  EXPECT_TRUE(std::get<3>(context).empty());
  EXPECT_EQ(std::get<4>(context), 0);
  EXPECT_EQ(std::get<5>(context), 0);
  EXPECT_EQ(flat(sim.getTireForcesWrap()), flat(VehicleTireForces{}));
  EXPECT_EQ(sim.getLapInfoWrap(), std::make_tuple(0, std::vector<double>{}));

  // The first step integrates from the zero state.
  Input u;
  u.D = 0.5;
  const Integrator integrator(0.04, paths);
  const State expected = integrator.simTimeStep(State{}, u, 0.04);
  // Guards the comparison below. A speed under zero would be clamped by the simulator and would no
  // longer match the bare integrator, so the drive input has to win against the resistance in this
  // step.
  ASSERT_GT(expected.vx, 0.0);
  sim.simTimeStep(u);
  EXPECT_TRUE(SameState(contextState(sim), expected));
  EXPECT_EQ(timeSteps(sim), 1);
}

// A case may give fewer than three fragments. Aggregate initialisation sets the remaining pointers
// to null, and the test skips those.
struct SamplingCase {
  const char* name;
  double dS;
  double ExtS;
  const char* fragments[3];
};

void PrintTo(const SamplingCase& c, std::ostream* os) { *os << c.name; }

class SamplingConfigTest : public ::testing::TestWithParam<SamplingCase> {};

TEST_P(SamplingConfigTest, RefusesPathsThatNeverEndOrExhaustMemory) {
  const SamplingCase& c = GetParam();
  TempDir dir;
  Files files;
  json sim = simulationJson();
  sim["dS"] = c.dS;
  sim["ExtS"] = c.ExtS;
  files.simulation = sim.dump();
  // Only an invalid argument is accepted as a refusal. If the constructor tried to allocate the
  // path and failed, that exception would not be caught here and the test would fail, so the size
  // has to be checked before any memory is requested.
  try {
    Simulator simulator(files.write(dir));
    FAIL() << "accepted dS " << c.dS << " and ExtS " << c.ExtS;
  } catch (const std::invalid_argument& e) {
    for (const char* fragment : c.fragments) {
      if (fragment == nullptr) continue;
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
    }
  }
}

// The limit is 10000000 samples for each path. 1e9 / 0.08 = 1.25e10 local samples exceed it, and
// so do 90 / 1e-300 = 9e301, far more than an integer could count. With dS = 1e-5 the track needs
// 314 / 1e-5 = 3.1e7 samples. A negative dS is refused even when ExtS is 0, because the full path
// is sampled with dS as well.
INSTANTIATE_TEST_SUITE_P(
    Simulator, SamplingConfigTest,
    ::testing::Values(
        SamplingCase{"zero_dS", 0.0, 90.0, {"dS", "got 0"}},
        SamplingCase{"negative_dS", -0.08, 90.0, {"dS", "got -0.08"}},
        SamplingCase{"negative_dS_empty_local_path", -0.08, 0.0, {"dS", "-0.08"}},
        SamplingCase{"local_path_too_long",
                     0.08,
                     1e9,
                     {"ExtS 1000000000", "0.08", "local path of more than 10000000 samples"}},
        SamplingCase{"local_path_spacing_too_fine",
                     1e-300,
                     90.0,
                     {"ExtS 90", "1e-300", "local path of more than 10000000 samples"}},
        // 90 / 1e-5 = 9e6 local samples is fine; the ~314 m track is not.
        SamplingCase{"full_path_too_long",
                     1e-5,
                     90.0,
                     {"dS 1e-05", "full path of more than 10000000 samples"}}),
    caseName<SamplingCase>);

// ---------------------------------------------------------------------------------------------
// Stepping and lap counting

enum class Line { Default, ThroughFirstEnd };

// The two lap counts are those after the first and after the second step. Two steps are needed to
// tell a crossing that is counted late, when the car leaves the line, from one that is not
// counted.
struct CrossingCase {
  const char* name;
  double X, Y, phi, vx;
  Line line;
  int laps_after_first;
  int laps_after_second;
};

void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class CrossingTest : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(CrossingTest, CountsSegmentsThatCrossTheStartLine) {
  const CrossingCase& c = GetParam();
  TempDir dir;
  const PathToJson paths = Files().write(dir);
  Simulator sim(paths);
  const State start = stateAt(c.X, c.Y, c.phi, c.vx);
  if (c.line == Line::ThroughFirstEnd) {
    // A vertical line (oriented as the default one) through the exact end of the first step.
    Simulator probe(paths);
    // A second simulator makes the trial step, so the steps and laps of sim stay at zero. Both are
    // built from the same files and start from the same state, so x_end is exactly the X that sim
    // will reach. A line position worked out by hand could miss it by a rounding error.
    probe.setInitState(start);
    probe.simTimeStep(Input{});
    const double x_end = contextState(probe).X;
    sim.setStartLine(x_end, -2.0, x_end, 2.0);
  }
  sim.setInitState(start);
  sim.simTimeStep(Input{});
  EXPECT_EQ(lapCount(sim), c.laps_after_first);
  sim.simTimeStep(Input{});
  EXPECT_EQ(lapCount(sim), c.laps_after_second);
  // A single crossing starts the first lap and records no time.
  EXPECT_TRUE(lapTimes(sim).empty());
  if (c.laps_after_second == 1) {
    // A crossing in the first step leaves 1 and one in the second leaves 2. The step counter is
    // therefore advanced before the crossing is recorded.
    EXPECT_EQ(lastLapSteps(sim), c.laps_after_first == 1 ? 1 : 2);
  } else {
    EXPECT_EQ(lastLapSteps(sim), 0);
  }
}

// A point on the line belongs to the side behind it, and a step counts when its ends lie on
// different sides. At 25 m/s a step covers 1 m: from X = 0 to 1 counts and from 0 to -1 does not.
// Coming from behind, -1 to 0 does not count but the following 0 to 1 does. Coming from ahead, 1
// to 0 counts and 0 to -1 adds nothing, so touching the line gives one lap and not two.
INSTANTIATE_TEST_SUITE_P(
    Simulator, CrossingTest,
    ::testing::Values(
        // 50 m/s for 0.04 s: 2 m per step.
        CrossingCase{"forward_across", -1.0, 0.0, 0.0, 50.0, Line::Default, 1, 1},
        CrossingCase{"backward_across", 1.0, 0.0, kPi, 50.0, Line::Default, 1, 1},
        CrossingCase{"from_the_line_forward", 0.0, 0.0, 0.0, 25.0, Line::Default, 1, 1},
        CrossingCase{"from_the_line_backward", 0.0, 0.0, kPi, 25.0, Line::Default, 0, 0},
        CrossingCase{"onto_the_line_from_behind", -1.0, 0.0, 0.0, 25.0, Line::ThroughFirstEnd, 0,
                     1},
        CrossingCase{"onto_the_line_from_ahead", 1.0, 0.0, kPi, 25.0, Line::ThroughFirstEnd, 1, 1},
        CrossingCase{"standing_on_the_line", 0.0, 0.0, 0.0, 0.0, Line::Default, 0, 0},
        CrossingCase{"beside_the_line", -1.0, 3.0, 0.0, 50.0, Line::Default, 0, 0},
        CrossingCase{"approaching", -5.0, 0.0, 0.0, 25.0, Line::Default, 0, 0}),
    caseName<CrossingCase>);

TEST(SimulatorStep, LapTimesAreWholeStepsTimesTs) {
  TempDir dir;
  Simulator sim(Files().write(dir));
  sim.setInitState(stateAt(-1.0, 0.0, 0.0, 50.0));
  sim.simTimeStep(Input{});  // first crossing at step 1
  ASSERT_EQ(lapCount(sim), 1);
  // Puts the car from X = 1 back behind the line without a step. Only the segment driven in a step
  // is tested for a crossing, so this jump adds no lap. The counters keep their values as well,
  // which the lap times below depend on.
  sim.setInitState(stateAt(-1.0, 0.0, 0.0, 0.0));
  // The car stands still during steps 2 to 500, so the crossing in step 501 comes 500 steps after
  // the first one.
  for (int k = 0; k < 499; ++k) sim.simTimeStep(Input{});
  EXPECT_EQ(lapCount(sim), 1);
  sim.setInitState(stateAt(-1.0, 0.0, 0.0, 50.0));
  sim.simTimeStep(Input{});  // step 501
  // Driving back across the line is another lap.
  sim.simTimeStep(Input{});
  sim.setInitState(stateAt(1.0, 0.0, kPi, 50.0));
  sim.simTimeStep(Input{});  // step 503

  int count = -1;
  // The output arguments start with wrong contents, which shows that getLapInfo replaces the
  // vector and does not append to it.
  std::vector<double> times = {1.0, 2.0, 3.0, 4.0};
  sim.getLapInfo(count, times);
  EXPECT_EQ(count, 3);
  // The times are a whole number of steps times Ts: 501 - 1 = 500 steps give 20 s and 503 - 501 =
  // 2 steps give 0.08 s. Adding up 0.04 step by step would gather rounding errors and fail the
  // exact comparison. The first crossing has no lap before it, so three crossings give two times.
  EXPECT_EQ(times, (std::vector<double>{500.0 * 0.04, 2.0 * 0.04}));
  EXPECT_EQ(times[0], 20.0);
  EXPECT_EQ(lastLapSteps(sim), 503);
  EXPECT_EQ(sim.getLapInfoWrap(), std::make_tuple(count, times));
}

TEST(SimulatorStep, CustomStartLine) {
  TempDir dir;
  Simulator sim(Files().write(dir));
  sim.setStartLine(1.0, 2.0, 3.0, 4.0);
  // The default line no longer counts.
  sim.setInitState(stateAt(-1.0, 0.0, 0.0, 50.0));
  sim.simTimeStep(Input{});
  EXPECT_EQ(lapCount(sim), 0);
  // The segment from (3, 4) to (1, 2) does.
  sim.setInitState(stateAt(2.0, 2.0, kPi / 2.0, 50.0));
  // The car drives 2 m along +y from (2, 2) to (2, 4) and meets the line y = x + 1 at (2, 3). The
  // step without a crossing before it was counted as well, so the lap starts at step 2.
  sim.simTimeStep(Input{});
  EXPECT_EQ(lapCount(sim), 1);
  EXPECT_EQ(lastLapSteps(sim), 2);
}

TEST(SimulatorStep, NegativeSpeedIsClampedBeforeTheForces) {
  TempDir dir;
  Files files;
  json model = resistiveModelJson();
  model["Cr0"] = 1500.0;  // rolls backwards at about 7 m/s^2 from rest
  model["Cm2"] = 100.0;   // rear force depends on vx
  files.model = model.dump();
  const PathToJson paths = files.write(dir);
  Simulator sim(paths);
  const Integrator integrator(0.04, paths);
  Input u;
  u.D = 0.1;
  u.Delta = 0.05;

  // The drive gives 0.1 * 1000 = 100 N against a resistance of 1500 N, so 200 kg accelerate at -7
  // m/s^2 and reach -0.28 m/s after 0.04 s. The assertion below checks that the step really ends
  // under zero, without which nothing would be clamped.
  const State raw = integrator.simTimeStep(State{}, u, 0.04);
  ASSERT_LT(raw.vx, -0.2);
  State clamped = raw;
  clamped.vx = 0.0;

  sim.simTimeStep(u);
  EXPECT_TRUE(SameState(contextState(sim), clamped));
  VehicleTireForces forces;
  sim.getTireForces(forces);
  // The forces belong to the state after the step, with its speed already clamped, and to the
  // input of that step. The next check makes sure that the unclamped state would give other
  // forces; otherwise this one could not tell the two orders apart.
  EXPECT_EQ(flat(forces), flat(integrator.getTireForces(clamped, u)));
  EXPECT_NE(flat(forces), flat(integrator.getTireForces(raw, u)));
  EXPECT_EQ(flat(sim.getTireForcesWrap()), flat(forces));
}

struct CounterCase {
  const char* name;
  int time_steps;
  int last_lap_time_steps;
  int lap_count;
  std::vector<double> lap_time_cost;
  bool crossing;
  int expected_time_steps;
  int expected_lap_count;
  int expected_last_lap_time_steps;
  std::vector<double> expected_lap_time_cost;
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class CounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(CounterTest, RestoredCountersCarryOn) {
  const CounterCase& c = GetParam();
  TempDir dir;
  Simulator sim(Files().write(dir));
  // At 50 m/s a step covers 2 m. From -1 the car crosses the line at 0, and from -9 it ends at -7
  // and stays clear of it.
  const State start = c.crossing ? stateAt(-1.0, 0.0, 0.0, 50.0) : stateAt(-9.0, 0.0, 0.0, 50.0);
  sim.setSimulationContextWrap(start, State{}, c.lap_count, c.lap_time_cost, c.last_lap_time_steps,
                               c.time_steps);
  sim.simTimeStep(Input{});
  EXPECT_EQ(timeSteps(sim), c.expected_time_steps);
  EXPECT_EQ(lapCount(sim), c.expected_lap_count);
  EXPECT_EQ(lastLapSteps(sim), c.expected_last_lap_time_steps);
  EXPECT_EQ(lapTimes(sim), c.expected_lap_time_cost);
}

// In the first case the step count goes from 10 to 11 and the last crossing was at 4, which makes
// a lap of 7 steps. In the widest case INT_MAX - INT_MIN = 4294967295 does not fit in an int, so
// the difference has to be taken in 64 bits. A lap count that has reached INT_MAX stays there, but
// the lap time is still recorded.
INSTANTIATE_TEST_SUITE_P(
    Simulator, CounterTest,
    ::testing::Values(
        CounterCase{"restore_then_cross", 10, 4, 1, {}, true, 11, 2, 11, {7 * 0.04}},
        // Inconsistent but accepted: with lap_count 0 the crossing is the first one.
        CounterCase{"zero_laps_with_times", 10, 4, 0, {5.0}, true, 11, 1, 11, {5.0}},
        CounterCase{"no_crossing", 10, 4, 1, {}, false, 11, 1, 4, {}},
        // The counters saturate at INT_MAX; lap times come from 64-bit differences.
        CounterCase{"steps_reach_the_bound", INT_MAX - 1, 0, 1, {}, false, INT_MAX, 1, 0, {}},
        CounterCase{"steps_at_the_bound",
                    INT_MAX,
                    0,
                    1,
                    {},
                    true,
                    INT_MAX,
                    2,
                    INT_MAX,
                    {static_cast<double>(INT_MAX) * 0.04}},
        CounterCase{"widest_lap",
                    INT_MAX,
                    INT_MIN,
                    1,
                    {},
                    true,
                    INT_MAX,
                    2,
                    INT_MAX,
                    {4294967295.0 * 0.04}},
        CounterCase{"laps_at_the_bound", 7, 0, INT_MAX, {}, true, 8, INT_MAX, 8, {8 * 0.04}}),
    caseName<CounterCase>);

// ---------------------------------------------------------------------------------------------
// Simulation context

class ContextTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ContextTest, RestoreReplaysTheSameRun) {
  TempDir dir;
  Files files;
  files.model = resistiveModelJson(GetParam()).dump();
  CoutCapture capture;
  Simulator sim(files.write(dir));
  Input u;
  u.D = 0.4;
  u.Delta = 0.01;
  u.l_f = u.r_f = 40.0;
  u.l_r = u.r_r = 90.0;
  // Crosses the line within the run, with a lap already on the books.
  sim.setSimulationContextWrap(stateAt(-10.0, 0.0, 0.0, 10.0), State{}, 1, {12.5}, 0, 0);

  const auto saved = sim.getSimulationContextWrap();
  for (int k = 0; k < 100; ++k) sim.simTimeStep(u);
  const auto first = sim.getSimulationContextWrap();
  const auto forces = sim.getTireForcesWrap();
  // The run has to include a crossing, or the lap count and the lap times would be restored and
  // compared without having changed.
  ASSERT_EQ(std::get<2>(first), 2);

  // std::apply passes the tuple's elements as separate arguments, which works because the getter
  // and the setter use the same order. The elements are copied, so saved stays intact for the
  // checks below.
  std::apply([&](auto... field) { sim.setSimulationContextWrap(field...); }, saved);
  // The forces of the last step before the restore remain until the next step.
  EXPECT_EQ(flat(sim.getTireForcesWrap()), flat(forces));
  const auto restored = sim.getSimulationContextWrap();
  EXPECT_TRUE(SameState(std::get<0>(restored), std::get<0>(saved)));
  EXPECT_TRUE(SameState(std::get<1>(restored), std::get<1>(saved)));
  EXPECT_EQ(std::get<3>(restored), std::get<3>(saved));

  // Repeats the run with the same input. Equal results show that the context holds everything a
  // step depends on; a new member that affects stepping but is left out of the context would make
  // the second run differ.
  for (int k = 0; k < 100; ++k) sim.simTimeStep(u);
  const auto second = sim.getSimulationContextWrap();
  EXPECT_TRUE(SameState(std::get<0>(second), std::get<0>(first)));
  EXPECT_TRUE(SameState(std::get<1>(second), std::get<1>(first)));
  EXPECT_EQ(std::get<2>(second), std::get<2>(first));
  EXPECT_EQ(std::get<3>(second), std::get<3>(first));
  EXPECT_EQ(std::get<4>(second), std::get<4>(first));
  EXPECT_EQ(std::get<5>(second), std::get<5>(first));
  EXPECT_EQ(flat(sim.getTireForcesWrap()), flat(forces));
}

INSTANTIATE_TEST_SUITE_P(Simulator, ContextTest, ::testing::Values("bicycle", "four_wheel"));

// ---------------------------------------------------------------------------------------------
// Observer and paths

struct ObserverFixture : ::testing::Test {
  // A test edits the texts first, then calls writeFiles and builds its simulator from paths. Until
  // that call paths is default constructed and names none of the files, and edits made afterwards
  // do not reach the disk.
  TempDir dir;
  Files files;
  PathToJson paths;

  void writeFiles() { paths = files.write(dir); }
};

TEST_F(ObserverFixture, LocalPathEqualsTheLiteralAlgorithm) {
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  // Off the line and turned against it, near the end of the lap so the path runs into the next.
  State start = onCentreLine(spline, spline.getLength() - 30.0);
  start.X += 0.7;
  start.Y -= 0.4;
  start.phi += 0.3;
  sim.setInitState(start);

  Path path;
  // Starts with the opposite of the expected result, so the check fails if genLocalPath does not
  // write the flag.
  bool far = true;
  sim.genLocalPath(path, far);
  EXPECT_FALSE(far);

  // The projection writes s and l into the state it is given, so it works on a copy. The pose in
  // start remains as set and serves for the transformation into the car's frame below.
  State projected = start;
  bool expected_far = true;
  const double s0 = spline.projectOnSpline(projected, expected_far);
  EXPECT_EQ(contextState(sim).s, projected.s);
  EXPECT_EQ(contextState(sim).l, projected.l);
  std::vector<Point> expected;
  double s = s0;
  const double c = std::cos(start.phi);
  const double n = std::sin(start.phi);
  // The condition is tested after each point, so a positive ExtS gives at least one. Progress is a
  // running sum and is not taken back at the end of the lap: from 30 m before the end the path
  // goes on for about 60 m into the next lap with s above the length.
  do {
    const Eigen::Vector2d p = spline.getPosition(s);
    const double dx = p.x() - start.X;
    const double dy = p.y() - start.Y;
    const double dpsi = loopWrap(spline.getYaw(s) - start.phi);
    Point point;
    // These two lines rotate the offset by -phi, so x points ahead of the car and y to its left.
    // With phi = 0 they reduce to dx and dy.
    point.x = c * dx + n * dy;
    point.y = c * dy - n * dx;
    point.yaw = dpsi;
    point.curvature = spline.getCurvature(s);
    expected.push_back(point);
    s += 0.08;
  } while (s0 + 90.0 > s);

  ASSERT_EQ(path.points.size(), expected.size());
  // The values are compared for exact equality, so the simulator has to do the same operations in
  // the same order as the loop above. Computing s as s0 + k * 0.08, for instance, would change the
  // last bits and fail here.
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(path.points[k].x, expected[k].x) << k;
    EXPECT_EQ(path.points[k].y, expected[k].y) << k;
    EXPECT_EQ(path.points[k].yaw, expected[k].yaw) << k;
    EXPECT_EQ(path.points[k].curvature, expected[k].curvature) << k;
    EXPECT_EQ(path.points[k].velocity, 0.0) << k;
  }
}

struct PointCountCase {
  double s0;
  std::size_t points;
};

class PointCountTest : public ::testing::TestWithParam<PointCountCase> {};

TEST_P(PointCountTest, RunningSumDecidesTheCount) {
  TempDir dir;
  const PathToJson paths = Files().write(dir);
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  sim.setInitState(onCentreLine(spline, GetParam().s0));
  Path path;
  bool far = true;
  sim.genLocalPath(path, far);
  // The count depends on the last bits of the starting progress, so the projection must have left
  // s exactly as set before the count means anything.
  ASSERT_EQ(contextState(sim).s, GetParam().s0);
  EXPECT_EQ(path.points.size(), GetParam().points);
  // On the centre line, heading along it: the path starts at the car.
  EXPECT_NEAR(path.points.front().x, 0.0, 1e-12);
  EXPECT_NEAR(path.points.front().y, 0.0, 1e-12);
  EXPECT_NEAR(path.points.front().yaw, 0.0, 1e-12);
  EXPECT_EQ(contextState(sim).l, 0.0);
}

// 90 / 0.08 is 1125, but the count follows the rounded running sum. From s = 0 the sum after 1125
// additions is still just below 90, so one more point is added, giving 1126. From 123.456 it has
// reached the limit by then and the path ends with 1125.
INSTANTIATE_TEST_SUITE_P(Simulator, PointCountTest,
                         ::testing::Values(PointCountCase{0.0, 1126},
                                           PointCountCase{123.456, 1125}));

// The local path is reserved once: a caller that keeps its Path sees no reallocation.
TEST_F(ObserverFixture, LocalPathReusesTheCallersStorage) {
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  Path path;
  Cones cones;
  State observed;
  sim.setInitState(onCentreLine(spline, 0.0));
  sim.getObserver(path, cones, observed);
  ASSERT_EQ(path.points.size(), 1126u);
  // The first observation starts at s = 0 and has 1126 points, at least as many as the later ones
  // need, so keeping its storage is enough for all of them. Starting with a shorter path would
  // make the test depend on how much is reserved.
  const Point* storage = path.points.data();
  for (double s : {123.456, 250.0, 0.0, 77.7}) {
    sim.setInitState(onCentreLine(spline, s));
    sim.getObserver(path, cones, observed);
    EXPECT_EQ(path.points.data(), storage) << s;
  }
}

class EmptyLocalPathTest : public ::testing::TestWithParam<double> {};

TEST_P(EmptyLocalPathTest, NonPositiveExtSStillProjects) {
  TempDir dir;
  Files files;
  json sim_json = simulationJson();
  sim_json["ExtS"] = GetParam();
  files.simulation = sim_json.dump();
  const PathToJson paths = files.write(dir);
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);

  // 0.5 m to the left of the centre line point at s = 20 (the circle turns left: towards the
  // centre), with a slightly wrong progress.
  const Point p = spline.getPathPoint(20.0);
  State start = stateAt(p.x - 0.5 * std::sin(p.yaw), p.y + 0.5 * std::cos(p.yaw), p.yaw, 0.0);
  start.s = 19.9;
  // The time step count of 3 is there for the path's seq, which is checked below: an empty path is
  // stamped as well.
  sim.setSimulationContextWrap(start, State{}, 0, {}, 0, 3);

  Path path;
  // Stale points in the caller's path must be removed even though there is nothing to write in
  // their place.
  path.points.resize(5);
  Cones cones;
  State observed;
  EXPECT_FALSE(sim.getObserver(path, cones, observed));
  EXPECT_TRUE(path.points.empty());
  EXPECT_EQ(path.seq, 3u);
  EXPECT_NEAR(contextState(sim).s, 20.0, 1e-6);
  EXPECT_NEAR(contextState(sim).l, 0.5, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Simulator, EmptyLocalPathTest, ::testing::Values(0.0, -5.0));

struct WrapCase {
  const char* name;
  double phi_offset;  // added to the centre line's heading at s = 3
  double s_in;        // progress given, in laps beyond 3 m
  double phi_change;  // expected change of phi by the wrap
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class StateWrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(StateWrapTest, ObservationWrapsPhiAndSOnce) {
  const WrapCase& c = GetParam();
  TempDir dir;
  const PathToJson paths = Files().write(dir);
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  State start = onCentreLine(spline, 3.0);
  // The given value replaces the heading and is not added to it, so phi is known exactly and the
  // wrapped result can be compared by equality. The position and the centre line stay those of s =
  // 3.
  start.phi = c.phi_offset;
  start.s = 3.0 + c.s_in * spline.getLength();
  sim.setInitState(start);
  Path path;
  Cones cones;
  State observed;
  sim.getObserver(path, cones, observed);
  const State wrapped = contextState(sim);
  EXPECT_EQ(wrapped.phi, c.phi_offset + c.phi_change);
  EXPECT_NEAR(wrapped.s, 3.0, 1e-6);
}

// One turn is added or removed at most once: 7 becomes 0.717, but 10 becomes 3.717 and stays above
// pi. A heading of exactly pi is already in range and does not change. Progress one lap ahead
// returns to 3 m, where the car is.
INSTANTIATE_TEST_SUITE_P(Simulator, StateWrapTest,
                         ::testing::Values(WrapCase{"phi_7", 7.0, 0.0, -kTwoPi},
                                           // one correction only
                                           WrapCase{"phi_10", 10.0, 0.0, -kTwoPi},
                                           WrapCase{"phi_minus_7", -7.0, 0.0, kTwoPi},
                                           WrapCase{"phi_pi_unchanged", kPi, 0.0, 0.0},
                                           WrapCase{"s_one_lap_ahead", 0.0, 1.0, 0.0}),
                         caseName<WrapCase>);

TEST_F(ObserverFixture, ZeroNoiseObservesTheWrappedState) {
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  State start = onCentreLine(spline, 10.0);
  start.vx = 8.0;
  // A whole extra turn leaves the direction as it was but puts the heading outside the range, so
  // the observation has to wrap it. The check on phi below shows that the stored state is wrapped,
  // and not just the returned copy.
  start.phi += kTwoPi;
  sim.setInitState(start);
  for (int k = 0; k < 5; ++k) sim.simTimeStep(Input{});

  Path path;
  Cones cones;
  State observed;
  sim.getObserver(path, cones, observed);
  State expected = contextState(sim);
  EXPECT_LE(std::fabs(expected.phi), kPi);
  EXPECT_EQ(path.seq, 5u);
  EXPECT_EQ(cones.seq, 5u);
  // The number of steps done is written into the observed copy, while the stored state keeps seq
  // 0. The expected state therefore gets it by hand before the comparison.
  expected.seq = 5;
  EXPECT_TRUE(SameState(observed, expected));
  EXPECT_EQ(contextState(sim).seq, 0u);  // only the copy is stamped

  const Cones seen = Track(paths.track_path).getCones(observed, 20.0, 0.0);
  EXPECT_FALSE(seen.red_cones.empty());
  expectSameCones(cones.red_cones, seen.red_cones);
  expectSameCones(cones.blue_cones, seen.blue_cones);

  // A second observation without a step: same seq; the projection starts from the stored
  // progress and ends within the Newton tolerance of it.
  Path again;
  State observed_again;
  sim.getObserver(again, cones, observed_again);
  EXPECT_EQ(again.seq, 5u);
  EXPECT_EQ(observed_again.seq, 5u);
  EXPECT_EQ(observed_again.X, observed.X);
  EXPECT_EQ(observed_again.phi, observed.phi);
  EXPECT_NEAR(observed_again.s, observed.s, 1e-5);
  EXPECT_NEAR(observed_again.l, observed.l, 1e-9);
}

TEST_F(ObserverFixture, NoiseIsDrawnInOrderFromTheSeededEngine) {
  json sensor = sensorJson();
  // The standard deviations all differ, so exchanging two of the draws would change the observed
  // values.
  sensor["noise_x"] = 0.1;
  sensor["noise_y"] = 0.2;
  sensor["noise_phi"] = 0.03;
  sensor["noise_vx"] = 0.4;
  sensor["noise_vy"] = 0.05;
  sensor["noise_r"] = 0.06;
  sensor["wrong_color_probability"] = 0.3;
  files.sensor = sensor.dump();
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  State start = onCentreLine(spline, 40.0);
  start.vx = 5.0;
  sim.setInitState(start);
  sim.setNoiseSeed(12345);

  Path path;
  Cones cones;
  State observed;
  sim.getObserver(path, cones, observed);

  // A separate engine with the same seed repeats the draws: X, Y, phi, vx, vy, r and then the
  // cones. Each draw moves the engine on, so adding, dropping or reordering one in the simulator
  // changes everything that follows it.
  simulator::NoiseEngine engine(simulator::toNoiseSeed(12345));
  State expected = contextState(sim);
  expected.seq = 0;
  expected.X += simulator::getGaussianNoise(0.0, 0.1, engine);
  expected.Y += simulator::getGaussianNoise(0.0, 0.2, engine);
  expected.phi += simulator::getGaussianNoise(0.0, 0.03, engine);
  expected.vx += simulator::getGaussianNoise(0.0, 0.4, engine);
  expected.vy += simulator::getGaussianNoise(0.0, 0.05, engine);
  expected.r += simulator::getGaussianNoise(0.0, 0.06, engine);
  EXPECT_TRUE(SameState(observed, expected));
  // The cones are taken from the noisy state and with the same engine, after its six draws. Using
  // the true state would shift the cones relative to the car, and a fresh engine would change
  // which colours are swapped.
  const Cones seen = Track(paths.track_path).getCones(expected, 20.0, 0.3, engine);
  expectSameCones(cones.red_cones, seen.red_cones);
  expectSameCones(cones.blue_cones, seen.blue_cones);

  // The engine moves on: the next observation differs; reseeding repeats the first.
  State second;
  sim.getObserver(path, cones, second);
  EXPECT_NE(second.X, observed.X);
  sim.setNoiseSeed(12345);
  sim.getObserver(path, cones, second);
  EXPECT_TRUE(SameState(second, observed));
}

TEST_F(ObserverFixture, SeedZeroActsAsOne) {
  json sensor = sensorJson();
  sensor["noise_x"] = 1.0;
  files.sensor = sensor.dump();
  writeFiles();
  Simulator sim(paths);
  std::vector<double> xs;
  for (std::uint64_t seed :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2147483647}, std::uint64_t{2147483648}}) {
    // The state is reset before each observation because the previous one may have stored a
    // changed heading or progress. The seed is then the one thing that differs between the runs.
    sim.setInitState(State{});
    sim.setNoiseSeed(seed);
    xs.push_back(std::get<2>(sim.getObserverWrap()).X);
  }
  // The results agree with a reduction modulo 2147483647 in which 0 is replaced by 1: 2147483647
  // reduces to 0 and so acts as 1, and 2147483648 reduces to 1 directly.
  EXPECT_EQ(xs[0], xs[1]);
  EXPECT_EQ(xs[0], xs[2]);
  EXPECT_EQ(xs[0], xs[3]);
}

TEST_F(ObserverFixture, WrapperReturnsPathConesStateFar) {
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  sim.setInitState(onCentreLine(spline, 5.0));
  Path path;
  Cones cones;
  State observed;
  const bool far = sim.getObserver(path, cones, observed);
  // The first observation stored its projected progress, so the state is set again to give the
  // wrapper the same starting point.
  sim.setInitState(onCentreLine(spline, 5.0));
  const auto [wrapped_path, wrapped_cones, wrapped_state, wrapped_far] = sim.getObserverWrap();
  EXPECT_EQ(wrapped_far, far);
  EXPECT_EQ(wrapped_path.points.size(), path.points.size());
  EXPECT_TRUE(SameState(wrapped_state, observed));
  expectSameCones(wrapped_cones.red_cones, cones.red_cones);

  // A car far from its progress makes the projection search globally.
  State lost = onCentreLine(spline, 5.0);
  // The stored progress is 115 m along the circle from the car, which is 2.3 rad, or a chord of
  // about 91 m against a max_dist_proj of 5. The projection reports this on standard output, sets
  // the flag and still brings s back to 5.
  lost.s = 120.0;
  sim.setInitState(lost);
  CoutCapture capture;
  EXPECT_TRUE(std::get<3>(sim.getObserverWrap()));
  EXPECT_NE(capture.str().find("dist too large: "), std::string::npos);
  EXPECT_NEAR(contextState(sim).s, 5.0, 1e-6);
}

TEST_F(ObserverFixture, FullPathOfATenMetreTrack) {
  // The radius 10 / (2 pi) is about 1.59 m and gives a circumference of 10 m, which is 125
  // intervals of 0.08 m.
  files.track = circleTrackJson(10.0 / kTwoPi, 100, 4).dump();
  writeFiles();
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  ASSERT_NEAR(spline.getLength(), 10.0, 1e-3);
  const Path path = sim.getFullPath();
  EXPECT_EQ(path.seq, 0u);
  ASSERT_EQ(path.points.size(), 125u);
  // The full path samples at 0, 0.08 and so on up to 9.92, the last value below the length. A
  // sample at 10 would repeat the start, so the closed line has 125 points and not 126.
  double s = 0.0;
  for (const Point& point : path.points) {
    const Eigen::Vector2d p = spline.getPosition(s);
    EXPECT_EQ(point.x, p.x());
    EXPECT_EQ(point.y, p.y());
    EXPECT_EQ(point.yaw, spline.getYaw(s));
    EXPECT_EQ(point.curvature, spline.getCurvature(s));
    EXPECT_EQ(point.velocity, 0.0);
    s += 0.08;
  }
  EXPECT_NEAR(s - 0.08, 9.92, 1e-9);
}

TEST_F(ObserverFixture, ConeMapDoesNotChangeWithSteps) {
  writeFiles();
  Simulator sim(paths);
  const Cones before = sim.getAllCones();
  EXPECT_EQ(before.red_cones.size(), 40u);
  EXPECT_EQ(before.blue_cones.size(), 40u);
  sim.setInitState(stateAt(-3.0, 0.0, 0.0, 10.0));
  for (int k = 0; k < 50; ++k) {
    sim.simTimeStep(Input{});
    // Each observation selects cones in range and may swap colours in what it returns. This has to
    // happen on copies, or the map would shrink or change from step to step.
    sim.getObserverWrap();
  }
  const Cones after = sim.getAllCones();
  EXPECT_EQ(after.seq, 0u);
  expectSameCones(after.red_cones, before.red_cones);
  expectSameCones(after.blue_cones, before.blue_cones);
  expectSameCones(after.red_cones, Track(paths.track_path).getAllCones().red_cones);
}

// ---------------------------------------------------------------------------------------------
// Headings and states far out of range

struct HeadingCase {
  const char* name;
  double phi;  // added to the centre line's heading
};

void PrintTo(const HeadingCase& c, std::ostream* os) { *os << c.name; }

class HeadingWrapTest : public ::testing::TestWithParam<HeadingCase> {};

TEST_P(HeadingWrapTest, RelativeYawEndsQuickly) {
  const HeadingCase& c = GetParam();
  TempDir dir;
  const PathToJson paths = Files().write(dir);
  Simulator sim(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  State start = onCentreLine(spline, 40.0);
  start.phi += c.phi;
  sim.setInitState(start);
  Path path;
  bool far = false;
  sim.genLocalPath(path, far);
  ASSERT_FALSE(path.points.empty());

  // With an infinite or NaN heading no yaw relative to the car exists. The path must still have
  // its points, with a yaw that shows it is not a number to steer by, and the call has to return.
  if (!std::isfinite(start.phi)) {
    for (const Point& point : path.points) EXPECT_FALSE(std::isfinite(point.yaw));
    return;
  }
  for (const Point& point : path.points) {
    // Both ends are allowed: for very large headings the result has to be reduced in some other
    // way than by repeated subtraction, and the bounds are all that is asked of it.
    EXPECT_GE(point.yaw, -kPi);
    EXPECT_LE(point.yaw, kPi);
  }
  if (std::fabs(c.phi) < 200.0) {
    // Within a few dozen turns the subtraction loops decide, bit for bit; the path starts straight
    // ahead of the car.
    const double dpsi = loopWrap(spline.getYaw(contextState(sim).s) - start.phi);
    EXPECT_EQ(path.points.front().yaw, dpsi);
    // An independent check of the loop's result. For two turns plus 0.1 the remainder is 0.1, so
    // the path starts at a yaw of -0.1 as seen from the car. The tolerance covers the rounding
    // gathered over up to thirty turns.
    EXPECT_NEAR(path.points.front().yaw, -std::remainder(c.phi, kTwoPi), 1e-9);
  }
}

// Thirty turns are about 188.8 rad, under the limit of 200 for the exact comparison. Near 1e16
// neighbouring doubles are 2 apart, and at 1e300 subtracting a turn changes nothing, so a plain
// loop would run very long or without end.
INSTANTIATE_TEST_SUITE_P(
    Simulator, HeadingWrapTest,
    ::testing::Values(HeadingCase{"two_turns", 2.0 * kTwoPi + 0.1},
                      HeadingCase{"ten_turns_back", -10.0 * kTwoPi - 0.2},
                      HeadingCase{"thirty_turns", 30.0 * kTwoPi + 0.3},
                      HeadingCase{"far_1e16", 1e16}, HeadingCase{"far_minus_1e300", -1e300},
                      HeadingCase{"max_double", std::numeric_limits<double>::max()},
                      HeadingCase{"plus_infinity", kInf}, HeadingCase{"minus_infinity", -kInf},
                      HeadingCase{"nan", kNaN}),
    caseName<HeadingCase>);

struct NonFiniteCase {
  const char* name;
  State state;
};

void PrintTo(const NonFiniteCase& c, std::ostream* os) { *os << c.name; }

// Takes the field as a pointer to member, so one helper serves every case. Apart from the changed
// field the car drives at 10 m/s from X = -3 and covers about 2 m in the five steps, so it does
// not reach the start line.
State withField(double State::*field, double value) {
  State x = stateAt(-3.0, 0.0, 0.0, 10.0);
  x.*field = value;
  return x;
}

class NonFiniteStateTest : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteStateTest, StepsAndObservationsComplete) {
  TempDir dir;
  Files files;
  files.model = resistiveModelJson().dump();
  Simulator sim(files.write(dir));
  sim.setInitState(GetParam().state);
  Input u;
  u.D = 0.2;
  CoutCapture capture;
  for (int k = 0; k < 5; ++k) {
    sim.simTimeStep(u);
    const State x = contextState(sim);
    // A comparison with NaN is false, so this line checks both that the speed is not negative and
    // that it is a number.
    EXPECT_TRUE(x.vx >= 0.0) << x.vx;  // NaN is clamped to 0
    const auto [path, cones, observed, far] = sim.getObserverWrap();
    EXPECT_EQ(path.seq, static_cast<std::uint64_t>(k + 1));
    EXPECT_EQ(observed.seq, static_cast<std::uint64_t>(k + 1));
    // The longest path seen with ordinary progress has 1126 points. The bound leaves one more for
    // rounding at other starting values, and a path that grew further would mean that the sampling
    // missed its end.
    EXPECT_LE(path.points.size(), 1127u);
  }
  EXPECT_EQ(timeSteps(sim), 5);
  EXPECT_EQ(lapCount(sim), 0);
}

INSTANTIATE_TEST_SUITE_P(Simulator, NonFiniteStateTest,
                         ::testing::Values(NonFiniteCase{"nan_X", withField(&State::X, kNaN)},
                                           NonFiniteCase{"inf_Y", withField(&State::Y, kInf)},
                                           NonFiniteCase{"nan_phi", withField(&State::phi, kNaN)},
                                           NonFiniteCase{"inf_phi", withField(&State::phi, -kInf)},
                                           NonFiniteCase{"nan_vx", withField(&State::vx, kNaN)},
                                           NonFiniteCase{"inf_vx", withField(&State::vx, kInf)},
                                           NonFiniteCase{"nan_r", withField(&State::r, kNaN)},
                                           NonFiniteCase{"nan_s", withField(&State::s, kNaN)},
                                           NonFiniteCase{"inf_s", withField(&State::s, kInf)},
                                           NonFiniteCase{"huge_s", withField(&State::s, 1e300)},
                                           NonFiniteCase{"huge_X", withField(&State::X, 1e300)}),
                         caseName<NonFiniteCase>);

// Far out on the real line a step of dS vanishes in rounding; the sampling must still stop.
TEST(SimulatorObserver, LocalPathEndsWhereProgressStallsInRounding) {
  TempDir dir;
  Simulator sim(Files().write(dir));
  // A projection that cannot converge keeps the progress it was given.
  State lost = stateAt(kNaN, 0.0, 0.0, 0.0);
  lost.s = 1e15;  // steps of 0.08 round to 0.125 here
  sim.setInitState(lost);
  Path path;
  bool far = false;
  sim.genLocalPath(path, far);
  EXPECT_EQ(contextState(sim).s, 1e15);
  // Neighbouring doubles near 1e15 are 0.125 apart, so each addition of 0.08 moves s by 0.125 and
  // the 90 m are used up after 90 / 0.125 = 720 points.
  EXPECT_EQ(path.points.size(), 720u);
  lost.s = 1e16;  // here s + 0.08 == s, yet s + 90 > s
  sim.setInitState(lost);
  sim.genLocalPath(path, far);
  // At 1e16 the spacing is 2, so adding 0.08 leaves s unchanged and the usual end condition would
  // hold for ever. The sampling has to notice that s no longer grows and stop after the first
  // point.
  EXPECT_EQ(path.points.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Observation of chosen rows of the local path

// Rows every `stride` up to `last` (exclusive, clamped to n); `extra` appended when not already
// chosen and below n.
simulator::Simulator::RowChooser everyRow(std::size_t stride, std::size_t last,
                                          std::vector<std::size_t> extra = {}) {
  // The lambda captures by copy, because the returned chooser is used after this function has
  // ended.
  return [=](const std::vector<Point>&, std::size_t n, std::vector<std::size_t>& rows) {
    // Taking the smaller of n and last lets a caller pass SIZE_MAX for no limit. With a stride of
    // 6 and a limit of 751 the rows are 0, 6 and so on up to 750, 126 in all, if the path is long
    // enough.
    for (std::size_t i = 0; i < std::min(n, last); i += stride) rows.push_back(i);
    for (std::size_t i : extra) {
      // Keeps the rows strictly increasing and below n, as getObserver demands. An extra row that
      // a shorter path does not have is dropped and causes no refusal.
      if (i < n && (rows.empty() || i > rows.back())) rows.push_back(i);
    }
  };
}

// Compares bits because some cases put NaN into the position. A NaN is not equal to itself under
// ==, so EXPECT_EQ would fail there even when both paths agree.
void expectSamePoint(const Point& a, const Point& b, std::size_t row) {
  EXPECT_TRUE(velora_test::sameBits(a.x, b.x)) << row;
  EXPECT_TRUE(velora_test::sameBits(a.y, b.y)) << row;
  EXPECT_TRUE(velora_test::sameBits(a.yaw, b.yaw)) << row;
  EXPECT_TRUE(velora_test::sameBits(a.curvature, b.curvature)) << row;
  EXPECT_TRUE(velora_test::sameBits(a.velocity, b.velocity)) << row;
}

::testing::AssertionResult SameBitsState(const State& a, const State& b) {
  // A new field of State has to be added to this list, or differences in it go unnoticed. seq is
  // an integer and is therefore compared separately.
  const double State::*fields[] = {&State::X,  &State::Y, &State::phi, &State::vx,
                                   &State::vy, &State::r, &State::s,   &State::l};
  if (a.seq != b.seq) return ::testing::AssertionFailure() << "seq differs";
  for (const auto field : fields) {
    if (!velora_test::sameBits(a.*field, b.*field)) {
      return ::testing::AssertionFailure()
             << velora_test::hex(a.*field) << " vs " << velora_test::hex(b.*field);
    }
  }
  return ::testing::AssertionSuccess();
}

// Everything the two simulators would carry into their next step, and their next noise draw.
void expectSameSimulators(Simulator& a, Simulator& b) {
  const auto ca = a.getSimulationContextWrap();
  const auto cb = b.getSimulationContextWrap();
  EXPECT_TRUE(SameBitsState(std::get<0>(ca), std::get<0>(cb)));
  EXPECT_TRUE(SameBitsState(std::get<1>(ca), std::get<1>(cb)));
  EXPECT_EQ(std::get<2>(ca), std::get<2>(cb));
  EXPECT_EQ(std::get<3>(ca), std::get<3>(cb));
  EXPECT_EQ(std::get<4>(ca), std::get<4>(cb));
  EXPECT_EQ(std::get<5>(ca), std::get<5>(cb));
  // Comparing the engines shows that both have made the same number of draws, without drawing from
  // either. Both simulators can therefore go on being used as twins.
  EXPECT_TRUE(a.getNoiseEngine() == b.getNoiseEngine());
}

// A full observation of `full` and a chosen-rows one of `sparse`, twins until now: the chosen
// rows are the full path's rows at those indices, and everything else is the same.
void expectChosenRowsObservation(Simulator& full, Simulator& sparse,
                                 const Simulator::RowChooser& choose) {
  Path path;
  Cones cones;
  State observed;
  const bool far = full.getObserver(path, cones, observed);

  Path rows_path;
  Cones rows_cones;
  State rows_observed;
  std::vector<std::size_t> rows;
  // An arbitrary value that differs from the real length, so the check below fails if getObserver
  // does not set n.
  std::size_t n = 12345;
  std::vector<Point> seen_head;
  std::size_t seen_n = 0;
  const bool rows_far = sparse.getObserver(
      rows_path, rows_cones, rows_observed,
      [&](const std::vector<Point>& head, std::size_t length, std::vector<std::size_t>& out) {
        // The wrapper records what the chooser is given before passing it on. The chooser sees the
        // path's full length but just its first two points, or fewer when the path is shorter.
        seen_head = head;
        seen_n = length;
        choose(head, length, out);
      },
      rows, n);

  EXPECT_EQ(n, path.points.size());
  EXPECT_EQ(seen_n, path.points.size());
  ASSERT_EQ(seen_head.size(), std::min<std::size_t>(2, path.points.size()));
  for (std::size_t k = 0; k < seen_head.size(); ++k)
    expectSamePoint(seen_head[k], path.points[k], k);
  // The path holds the chosen rows alone, packed together: point k belongs to row rows[k]. The
  // size is asserted first because the loop uses k for both.
  ASSERT_EQ(rows_path.points.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_LT(rows[k], path.points.size());
    expectSamePoint(rows_path.points[k], path.points[rows[k]], rows[k]);
  }
  EXPECT_EQ(rows_path.seq, path.seq);
  EXPECT_EQ(rows_far, far);
  EXPECT_TRUE(SameBitsState(rows_observed, observed));
  expectSameCones(rows_cones.red_cones, cones.red_cones);
  expectSameCones(rows_cones.blue_cones, cones.blue_cones);
  // Both calls must also leave the same state and engine behind. The test relies on this when it
  // calls the helper again after another step.
  expectSameSimulators(full, sparse);
}

json noisySensorJson() {
  // With all these noises above zero, a chosen-rows observation that made one draw more or fewer
  // would show up in the state, in the cone colours or in the engine comparison.
  json sensor = sensorJson();
  sensor["noise_x"] = 0.1;
  sensor["noise_y"] = 0.1;
  sensor["noise_phi"] = 0.02;
  sensor["noise_vx"] = 0.3;
  sensor["noise_vy"] = 0.05;
  sensor["noise_r"] = 0.05;
  sensor["wrong_color_probability"] = 0.2;
  return sensor;
}

struct ChosenRowsCase {
  const char* name;
  // Moves a state on the centre line at progress 40 somewhere else.
  void (*place)(State&, double track_length);
  // Replaces ExtS in the simulation file. The three members after it go to everyRow unchanged.
  double ext_s;
  std::size_t stride;
  std::size_t last;
  std::vector<std::size_t> extra;
};

void PrintTo(const ChosenRowsCase& c, std::ostream* os) { *os << c.name; }

class ChosenRowsTest : public ::testing::TestWithParam<std::tuple<ChosenRowsCase, const char*>> {};

// Two simulators from the same files with the same seed: one observed in full, the other on
// chosen rows, stepped alike from just before the start line.
TEST_P(ChosenRowsTest, RowsStateNoiseAndConesEqualAFullObservation) {
  const ChosenRowsCase& c = std::get<0>(GetParam());
  TempDir dir;
  Files files;
  files.model = resistiveModelJson(std::get<1>(GetParam())).dump();
  files.sensor = noisySensorJson().dump();
  json simulation = simulationJson();
  simulation["ExtS"] = c.ext_s;
  files.simulation = simulation.dump();
  const PathToJson paths = files.write(dir);
  CoutCapture capture;  // the lost cases print the projection's diagnostic
  Simulator full(paths);
  Simulator sparse(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  // The car starts 3 m before the end of the lap at 8 m/s, or 0.32 m per step. Twelve steps cover
  // more than 3 m, so in the undisturbed cases the progress runs over the end of the lap during
  // the test.
  State start = onCentreLine(spline, spline.getLength() - 3.0);
  start.vx = 8.0;
  c.place(start, spline.getLength());
  for (Simulator* sim : {&full, &sparse}) {
    sim->setInitState(start);
    sim->setNoiseSeed(99);
  }
  Input u;
  u.D = 0.3;
  u.Delta = 0.05;
  u.l_f = u.r_f = u.l_r = u.r_r = 60.0;
  const Simulator::RowChooser choose = everyRow(c.stride, c.last, c.extra);
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    // Each round observes first and steps afterwards. An error in the state left by one
    // observation is carried through the step and shows again in the next round.
    expectChosenRowsObservation(full, sparse, choose);
    full.simTimeStep(u);
    sparse.simTimeStep(u);
  }
}

std::string chosenRowsName(
    const ::testing::TestParamInfo<std::tuple<ChosenRowsCase, const char*>>& param_info) {
  // The parameter here is a tuple without a name member, so caseName does not fit. The model type
  // is appended to keep the names unique, as in driver_rows_bicycle.
  return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param);
}

// Each case runs with both models. An ExtS of 0.1 gives points at 0 and 0.08, so that path is no
// longer than what the chooser sees, and 0 gives no point at all. Row 1125 is the last one of a
// path with 1126 points and is dropped when there are 1125. Rows 5 and 700 alone test a choice
// that uses neither of the first two points.
INSTANTIATE_TEST_SUITE_P(Simulator, ChosenRowsTest,
                         ::testing::Combine(::testing::Values(
                                                ChosenRowsCase{"driver_rows",
                                                               [](State&, double) {},
                                                               90.0,
                                                               6,
                                                               751,
                                                               {}},
                                                ChosenRowsCase{"every_row",
                                                               [](State&, double) {},
                                                               90.0,
                                                               1,
                                                               SIZE_MAX,
                                                               {}},
                                                ChosenRowsCase{"no_rows",
                                                               [](State&, double) {},
                                                               90.0,
                                                               1,
                                                               0,
                                                               {}},
                                                ChosenRowsCase{"first_two_and_the_last",
                                                               [](State&, double) {},
                                                               90.0,
                                                               1,
                                                               2,
                                                               {1125}},
                                                ChosenRowsCase{"beyond_row_one_only",
                                                               [](State&, double) {},
                                                               90.0,
                                                               1,
                                                               0,
                                                               {5, 700}},
                                                ChosenRowsCase{"off_the_line_turned",
                                                               [](State& x, double) {
                                                                 x.X += 0.9;
                                                                 x.Y -= 0.6;
                                                                 x.phi += 2.9;
                                                               },
                                                               90.0,
                                                               7,
                                                               900,
                                                               {}},
                                                ChosenRowsCase{"lost_progress",
                                                               [](State& x, double length) {
                                                                 // Moves the progress 80 m on while the car stays
                                                                 // where it is, about 72 m away in a straight line,
                                                                 // so the projection has to search the whole track.
                                                                 // fmod keeps the value within one lap.
                                                                 x.s =
                                                                     std::fmod(x.s + 80.0, length);
                                                               },
                                                               90.0,
                                                               6,
                                                               751,
                                                               {}},
                                                ChosenRowsCase{"progress_beyond_the_lap",
                                                               [](State& x, double length) {
                                                                 x.s += 3.0 * length;
                                                               },
                                                               90.0,
                                                               6,
                                                               751,
                                                               {}},
                                                ChosenRowsCase{"nan_progress",
                                                               [](State& x, double) { x.s = kNaN; },
                                                               90.0,
                                                               6,
                                                               751,
                                                               {}},
                                                ChosenRowsCase{"stalled_progress",
                                                               [](State& x, double) {
                                                                 // A NaN position keeps the projection from
                                                                 // converging, so s stays at 1e15 and the path has
                                                                 // 720 points. Row 719 is its last one, and the
                                                                 // stride of 5 alone would end at 715.
                                                                 x.X = kNaN;
                                                                 x.s = 1e15;
                                                               },
                                                               90.0,
                                                               5,
                                                               SIZE_MAX,
                                                               {719}},
                                                ChosenRowsCase{"short_path",
                                                               [](State&, double) {},
                                                               0.1,
                                                               1,
                                                               SIZE_MAX,
                                                               {}},
                                                ChosenRowsCase{"empty_path",
                                                               [](State&, double) {},
                                                               0.0,
                                                               1,
                                                               SIZE_MAX,
                                                               {}}),
                                            ::testing::Values("bicycle", "four_wheel")),
                         chosenRowsName);

// The flag tells two failures apart: rows that getObserver refuses with an invalid argument, and
// an exception thrown inside the chooser, which has to reach the caller with its own type.
struct RefusedRowsCase {
  const char* name;
  Simulator::RowChooser choose;
  bool invalid_argument;  // else the chooser's own exception
};

void PrintTo(const RefusedRowsCase& c, std::ostream* os) { *os << c.name; }

class RefusedRowsTest : public ::testing::TestWithParam<RefusedRowsCase> {};

// Refused rows, or a chooser that throws, leave the simulator as it was: its next full
// observation is that of a twin that never made the call.
TEST_P(RefusedRowsTest, LeaveTheSimulatorAsItWas) {
  TempDir dir;
  Files files;
  files.sensor = noisySensorJson().dump();
  const PathToJson paths = files.write(dir);
  Simulator sim(paths);
  Simulator twin(paths);
  const ArcLengthSpline spline = referenceSpline(paths);
  State start = onCentreLine(spline, 40.0);
  start.X += 0.5;  // the projection changes s and l
  start.s += 0.3;
  for (Simulator* s : {&sim, &twin}) {
    s->setInitState(start);
    s->setNoiseSeed(5);
  }
  Path path;
  Cones cones;
  State observed;
  std::vector<std::size_t> rows;
  std::size_t n = 0;
  if (GetParam().invalid_argument) {
    EXPECT_THROW(sim.getObserver(path, cones, observed, GetParam().choose, rows, n),
                 std::invalid_argument);
  } else {
    EXPECT_THROW(sim.getObserver(path, cones, observed, GetParam().choose, rows, n),
                 std::runtime_error);
  }
  // The car stands off the centre line with a wrong progress, so the projection has new values for
  // s and l. They must not be stored, nor any noise drawn, before the rows have been accepted.
  expectSameSimulators(sim, twin);
  // The twin now makes the full observation and sim another chosen-rows one, with valid rows this
  // time. Their agreement shows that sim can be used normally after the failed call.
  expectChosenRowsObservation(twin, sim, everyRow(3, 500));
}

// Rows have to be strictly increasing and below n, and each of the first four cases breaks one
// part of this. {0, n} is the nearest miss, since n - 1 would still be accepted. The last case
// fills in usable rows before it throws, so the exception has to count and not the rows.
INSTANTIATE_TEST_SUITE_P(
    Simulator, RefusedRowsTest,
    ::testing::Values(
        RefusedRowsCase{"decreasing",
                        [](const std::vector<Point>&, std::size_t, std::vector<std::size_t>& rows) {
                          rows = {0, 9, 4};
                        },
                        true},
        RefusedRowsCase{"repeated",
                        [](const std::vector<Point>&, std::size_t, std::vector<std::size_t>& rows) {
                          rows = {0, 6, 6};
                        },
                        true},
        RefusedRowsCase{
            "at_the_length",
            [](const std::vector<Point>&, std::size_t n, std::vector<std::size_t>& rows) {
              rows = {0, n};
            },
            true},
        RefusedRowsCase{"far_beyond",
                        [](const std::vector<Point>&, std::size_t, std::vector<std::size_t>& rows) {
                          rows = {SIZE_MAX};
                        },
                        true},
        RefusedRowsCase{"chooser_throws",
                        [](const std::vector<Point>&, std::size_t, std::vector<std::size_t>& rows) {
                          rows = {0, 1};
                          throw std::runtime_error("no rows today");
                        },
                        false}),
    caseName<RefusedRowsCase>);

}  // namespace
