/*
 * Exposes the simulation loop to Python: build a Simulator from a PathToJson, then alternate
 * getObserver, which yields a noisy view of the car, with simTimeStep, which moves the true state.
 * The step count ties the results together, as it stamps observations and measures laps. Observing
 * is not a pure read: it rewrites progress and wraps angles in the true state and advances the
 * noise engine, so the number and order of calls affect a run. Contexts save and restore the state
 * and counters, while the noise engine is controlled separately through setNoiseSeed.
 */
#include "bind_common.h"
#include "errors.h"
#include "pickling.h"

namespace velora {

using simulator::Simulator;

namespace {

// Shared by the constructor and simTimeStep: the one rule a user of odd sample times must know.
constexpr const char* kSubStepRule =
    "Each step integrates the simulation file's sample time Ts in fixed 0.001 s Runge-Kutta "
    "sub-steps with the input held constant. Their count is the quotient Ts / 0.001 computed "
    "in double precision and truncated, so a Ts that is not a whole number of milliseconds in "
    "double precision loses time: 0.051 / 0.001 gives 50.99999999999999, so 50 sub-steps "
    "(0.050 s) are integrated and \"Warning\" is printed at every step, while lap times still "
    "count the full Ts per step. A Ts below 0.001 s integrates nothing.";

// Joins the parts in order, with nothing between them, so each part brings its own spaces and
// blank lines. It is needed because the compiler merges only adjacent string literals, and
// kSubStepRule is a pointer variable. Every part must be a non-null, NUL-terminated string; an
// empty list gives an empty string.
std::string joined(std::initializer_list<const char*> parts) {
  std::string text;
  for (const char* part : parts) {
    text += part;
  }
  return text;
}

}  // namespace

// Signatures here name PathToJson, State, Input and other records. Calling bindRecords on the
// module first lets pybind11 print their Python names in the help text instead of C++ ones.
void bindSimulator(py::module_& m) {
  // A local string is enough, because pybind11 copies the docstring when the constructor is
  // defined. The two error types follow from pythonType in errors.cpp: std::invalid_argument and
  // its like become ValueError, and standard exceptions without a mapping of their own become
  // RuntimeError. When the failing file is known, the exception also carries velora_file and
  // velora_key.
  const std::string init_doc = joined(
      {"Builds the simulator from the files that `path` names (a copy of `path` is kept). It "
       "reads the simulation, sensor, model and track files and fits a spline through the "
       "centre line. The car starts in the zero state at step 0, the start line runs from "
       "(0, 2) to (0, -2) and the noise engine is seeded from the clock (see setNoiseSeed).\n\n",
       kSubStepRule,
       "\n\nRaises RuntimeError when a file is missing, is not JSON or lacks a key, and "
       "ValueError for an unknown model type, an unusable centre line or path settings dS and "
       "ExtS that give no path or too many samples. Diagnostic lines (\"Warning\", "
       "\"model type: ...\", \"dist too large: ...\") go to the process's standard output, not "
       "through sys.stdout."});
  // Lap times count whole steps. With Ts = 0.02 and crossings at steps 100, 900 and 1650, the lap
  // count is 3 and the lap times are 16.0 s and 15.0 s. Reversing over the line counts as well, so
  // a car that rolls back and forth across it records short laps. The clamp of vx comes before the
  // tyre forces, so getTireForces describes the clamped state.
  const std::string step_doc = joined(
      {"Advances the simulation by one sample time Ts under the input `u`.\n\n", kSubStepRule,
       "\n\nAfter the integration a vx that is not positive (or NaN) is set to 0, the tyre "
       "forces are computed, the step count grows by one, and a straight move from the previous "
       "to the new position across the start line counts a crossing (in either direction): the "
       "first one starts the timing, every later one records a lap time."});

  // buildSimulator returns a unique_ptr, so the Python object becomes the sole owner of the
  // simulator. The tuple from getSimulationContext has the same six items, in the same order, as
  // the parameters of setSimulationContextWrap; keep the two aligned, or unpacking with * would
  // restore values into the wrong places. To replay a run with identical noise, call setNoiseSeed
  // with the same seed at the start of both runs and make the same observations in between, since
  // two getObserver calls at one step share seq but draw different noise. A seed of 2147483648
  // reduces to 1, so it repeats the noise of seeds 0 and 1.
  py::class_<Simulator>(m, "Simulator")
      .def(py::init(&buildSimulator), py::arg("path"), init_doc.c_str())
      .def("setInitState", &Simulator::setInitState, py::arg("state"),
           "Replaces the car's true state by `state`, every field included. The lap bookkeeping "
           "is kept: the last state, lap count, lap times and step count stay, and the next step "
           "moves on from the new state, so the jump itself never counts as a crossing. A full "
           "reset goes through the context: setSimulationContextWrap(state, state, 0, [], 0, 0).")
      .def("setStartLine", &Simulator::setStartLine, py::arg("left_x"), py::arg("left_y"),
           py::arg("right_x"), py::arg("right_y"),
           "Moves the start line to the segment from (right_x, right_y) to (left_x, left_y), "
           "world frame, m. The default runs from (0, 2) to (0, -2).")
      .def("getFullPath", &Simulator::getFullPath,
           "The whole centre line in the world frame: a point every dS metres of arc length from "
           "0 up to the track length, with world headings; seq 0. Changes nothing.")
      .def("getObserver", &Simulator::getObserverWrap,
           "Observes the car; returns (path, cones, observed, far):\n\n"
           "path: the centre line ahead, ExtS metres from the car's projection in samples dS "
           "metres apart, in the frame of the true car (x forward, y left, yaw relative to its "
           "heading); seq is the step count.\n"
           "cones: the cones less than cone_range metres away and ahead of the noisy pose, in "
           "its frame; each colour is wrong with probability wrong_color_probability; red_cones "
           "and blue_cones hold the cones of the red and the blue map.\n"
           "observed: a copy of the true state stamped with seq = step count, with Gaussian "
           "noise (standard deviations noise_x, noise_y, noise_phi, noise_vx, noise_vy, noise_r "
           "of the sensor file) on X, Y, phi, vx, vy and r; s and l carry none.\n"
           "far: True when the car was at least max_dist_proj metres from the centre line point "
           "at its previous progress, so the projection searched the whole centre line.\n\n"
           "The simulator changes: the projection writes s and l of the true state, phi and s "
           "are wrapped once into one turn and one lap, and the noise engine advances.")
      .def("getAllCones", &Simulator::getAllCones,
           "The cone map: every cone of the track file in the world frame with its true colour; "
           "seq 0. Changes nothing.")
      .def("getLapInfo", &Simulator::getLapInfoWrap,
           "(lap_count, lap_times): the number of start-line crossings so far and the lap times "
           "in seconds, oldest first. The first crossing starts the first lap, so n crossings "
           "give n - 1 lap times; each is the number of steps between two crossings times Ts.")
      .def("getTireForces", &Simulator::getTireForcesWrap,
           "A copy of the tyre forces of the latest step (N), at the state after it; all zero "
           "before the first step. The single-track model fills front and rear, the four-wheel "
           "model the four wheels.")
      .def("simTimeStep", &Simulator::simTimeStep, py::arg("u"), step_doc.c_str())
      .def("getSimulationContext", &Simulator::getSimulationContextWrap,
           "The context of the run, to rewind or replay it: a tuple (state, last_state, "
           "lap_count, lap_time_cost, last_lap_time_steps, time_steps) of copies:\n\n"
           "state: the car's true state;\n"
           "last_state: the true state before the latest step;\n"
           "lap_count: start-line crossings so far;\n"
           "lap_time_cost: the lap times in seconds, oldest first;\n"
           "last_lap_time_steps: the step count at the latest crossing;\n"
           "time_steps: the number of steps taken.\n\n"
           "setSimulationContextWrap(*context) restores it. The noise engine is not part of the "
           "context, so observations after a restore differ from the first run's (and so does "
           "a closed-loop run from its next noisy reading); neither are the tyre forces of the "
           "latest step, the start line or the configuration.")
      .def("setSimulationContextWrap", &Simulator::setSimulationContextWrap, py::arg("state"),
           py::arg("last_state"), py::arg("lap_count"), py::arg("lap_time_cost"),
           py::arg("last_lap_time_steps"), py::arg("time_steps"),
           "Restores a context as getSimulationContext returns it, without any check; stepping "
           "goes on from the restored state and counters. The counts are 32-bit ints. The noise "
           "engine is not part of the context and keeps its state; the tyre forces of the latest "
           "step and the start line stay too. With (state, state, 0, [], 0, 0) the run starts "
           "again from `state` at step 0.")
      .def("setNoiseSeed", &Simulator::setNoiseSeed, py::arg("seed"),
           "Reseeds the noise engine of the observations (state noise and wrong cone colours) "
           "so that they repeat: the engine takes seed mod 2147483647, with 0 taken as 1, so 0 "
           "and 1 (and seeds 2147483647 apart) give the same noise. `seed` is an int from 0 to "
           "2**64 - 1.")
      .def("__reduce_ex__", &refusePickling, py::arg("protocol"),
           "A Simulator cannot be pickled or copied: every protocol raises TypeError.");
}

}  // namespace velora
