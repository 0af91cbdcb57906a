/*
 * Publishes the simulator's nine plain record types to Python, field by field, with docstrings
 * that give units, frames and ranges. Python code fills some of these records to configure and
 * drive a Simulator and receives others as its results. Fields are bound straight to the C++
 * members, so an assignment is converted to the member's type but not checked for range or
 * meaning. Vectors of records go through defListAttribute instead, which fixes how list reads and
 * writes reach the stored elements. Each class ends with the same pair of registrations, a
 * tuple-based pickle and a __reduce_ex__ override, so that copying and pickling behave alike
 * across the records.
 */
#include "bind_common.h"
#include "errors.h"
#include "list_views.h"
#include "pickling.h"

namespace velora {

using namespace simulator;

namespace {

// Shared by every record: pickle and copy go through these two members.
constexpr const char* kSetStateDoc =
    "Restores the record from the tuple that __getstate__ returns, on an object created "
    "without __init__ (as pickle and copy create them). On an object that already holds a "
    "record it returns None and changes nothing.";
// pybind11's own pickle support works only from protocol 2 on. The promise made here for protocols
// 0 and 1 therefore rests on binding __reduce_ex__ next to py::pickle in each class; dropping that
// line from a class would make this text untrue for it.
constexpr const char* kReduceExDoc =
    "Pickle support: every protocol, 0 and 1 included, rebuilds the record through its class "
    "and __setstate__.";

}  // namespace

// Element types are registered before the types that hold them: Point before Path, Cone before
// Cones, TireForces before VehicleTireForces. pybind11 writes a function's signature text when the
// function is defined and falls back to the C++ name for a class it does not know yet, so keep
// this order when adding records.
void bindRecords(py::module_& m) {
  // The three constructors are told apart by argument count: none, six paths, or one file.
  // PathToJson("paths.json") can therefore only mean the reading form, and a call with two to five
  // arguments raises TypeError. The reading form goes through readPathToJson, which hands over a
  // unique_ptr that the Python object then owns, and which raises ValueError before opening
  // anything if the name holds a NUL byte. The six-path form makes no such check; buildSimulator
  // later does so for the four files it reads.
  py::class_<PathToJson>(m, "PathToJson")
      .def(py::init<>(), "Six empty paths.")
      .def(py::init<std::string, std::string, std::string, std::string, std::string, std::string>(),
           py::arg("simulation_path"), py::arg("model_path"), py::arg("track_path"),
           py::arg("sensor_path"), py::arg("controller_path"), py::arg("slam_path"),
           "Stores the six paths as given; no file is read until a Simulator is built. A "
           "relative path is taken relative to the working directory at that time.")
      .def(py::init(&readPathToJson), py::arg("file"),
           "Reads the six paths from the JSON object in `file`, whose keys are the six "
           "attribute names. Raises RuntimeError when the file is missing, is not JSON or lacks "
           "a key; the paths it names are not opened here.")
      .def_readwrite("simulation_path", &PathToJson::simulation_path,
                     "Simulation settings file: sample time Ts (s), path sample spacing dS (m), "
                     "local path length ExtS (m), max_dist_proj (m) and the other settings.")
      .def_readwrite("model_path", &PathToJson::model_path,
                     "Vehicle model file: ModelType (\"bicycle\" or \"four_wheel\") and the "
                     "car's parameters.")
      .def_readwrite("track_path", &PathToJson::track_path,
                     "Track file: centre, inner and outer lines and the red and blue cones.")
      .def_readwrite("sensor_path", &PathToJson::sensor_path,
                     "Sensor file: standard deviations of the observation noise, cone range (m) "
                     "and probability of a wrong cone colour.")
      .def_readwrite("controller_path", &PathToJson::controller_path,
                     "Controller settings file; kept for the driving stack, the simulator never "
                     "reads it.")
      .def_readwrite("slam_path", &PathToJson::slam_path,
                     "Localisation settings file; kept for the driving stack, the simulator never "
                     "reads it.")
      .def(py::pickle(&pathToJsonToTuple, &pathToJsonFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // The three methods change the object in place. unwrap corrects once and does not loop: phi =
  // 4.0 becomes about -2.283, but phi = 10.0 becomes about 3.717, still above pi, and with
  // track_length 100 an s of 250 becomes 150. Call it often enough that neither value drifts by
  // more than one turn or lap. vxNonZero replaces more than the speed: with vx_zero = 0.3, a state
  // with vx = 0.2 leaves with vx = 0.3 and with its vy and r lost. Since setZero keeps seq, its
  // result can differ from a fresh State().
  py::class_<State>(m, "State")
      .def(py::init<>(), "A state with seq 0 and every float 0.0.")
      .def_readwrite("seq", &State::seq,
                     "Sequence number: the Simulator's step count when getObserver produced "
                     "this state; 0 in states that no observation stamped. An int from 0 to "
                     "2**64 - 1.")
      .def_readwrite("X", &State::X, "World x position of the car's reference point, m.")
      .def_readwrite("Y", &State::Y, "World y position of the car's reference point, m.")
      .def_readwrite("phi", &State::phi,
                     "Heading (yaw angle), rad, counter-clockwise from the world x axis. Each "
                     "observation wraps the Simulator's heading once by 2*pi towards "
                     "[-pi, pi].")
      .def_readwrite("vx", &State::vx,
                     "Longitudinal velocity in the body frame, forward positive, m/s. After "
                     "each step the Simulator sets a value that is not positive (or NaN) to 0.")
      .def_readwrite("vy", &State::vy, "Lateral velocity in the body frame, left positive, m/s.")
      .def_readwrite("r", &State::r, "Yaw rate d(phi)/dt, rad/s, counter-clockwise positive.")
      .def_readwrite("s", &State::s,
                     "Progress: arc length along the track's centre line, m. Integrated at the "
                     "speed hypot(vx, vy) between observations; each observation replaces it by "
                     "the projection of (X, Y) onto the centre line and wraps it once by the "
                     "track length towards [0, length].")
      .def_readwrite("l", &State::l,
                     "Distance from the centre line, m, never negative and without side: "
                     "written by the projection at each observation. Not integrated: a step "
                     "leaves it 0.")
      .def("setZero", &State::setZero, "Sets the eight floats to 0.0; seq is kept.")
      .def("unwrap", &State::unwrap, py::arg("track_length"),
           "Brings phi and s back into range with at most one correction each: phi above pi "
           "loses 2*pi, then phi below -pi gains 2*pi; s above track_length (m) loses it, then "
           "s below 0 gains it.")
      .def("vxNonZero", &State::vxNonZero, py::arg("vx_zero"),
           "If vx is below vx_zero (m/s), sets vx to vx_zero and vy and r to 0; otherwise "
           "changes nothing.")
      .def(py::pickle(&stateToTuple, &stateFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // One record serves both vehicle models, and the model file decides which fields count. The
  // single-track model is driven by D, the four-wheel model by the four wheel forces in newtons,
  // and Delta steers either one. Setting a field that belongs to the other model has no effect on
  // the motion, so a controller written for one model has to fill different fields after a change
  // of ModelType.
  py::class_<Input>(m, "Input")
      .def(py::init<>(), "An input with every field 0.0.")
      .def_readwrite("D", &Input::D,
                     "Drive command of the single-track model (dimensionless): the rear "
                     "longitudinal force is Cm1*D - Cm2*D*vx. The four-wheel model ignores it.")
      .def_readwrite("Delta", &Input::Delta, "Front steering angle, rad, left positive.")
      .def_readwrite("l_f", &Input::l_f,
                     "Longitudinal force of the left-front wheel, N (four-wheel model only).")
      .def_readwrite("r_f", &Input::r_f,
                     "Longitudinal force of the right-front wheel, N (four-wheel model only).")
      .def_readwrite("l_r", &Input::l_r,
                     "Longitudinal force of the left-rear wheel, N (four-wheel model only).")
      .def_readwrite("r_r", &Input::r_r,
                     "Longitudinal force of the right-rear wheel, N (four-wheel model only).")
      .def("setZero", &Input::setZero, "Sets all six fields to 0.0.")
      .def(py::pickle(&inputToTuple, &inputFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // The same type carries world and car coordinates, and no field says which. The caller has to
  // remember the source: getFullPath gives world points, getObserver gives points relative to the
  // car. Only curvature reads the same in both, as it does not depend on the frame: 0.05 is a left
  // turn of 20 m radius, -0.05 a right turn of the same radius.
  py::class_<Point>(m, "Point")
      .def(py::init<>(), "A point with every field 0.0.")
      .def_readwrite("x", &Point::x,
                     "x position, m: world frame in the full path, car frame (forward) in the "
                     "local path.")
      .def_readwrite("y", &Point::y,
                     "y position, m: world frame in the full path, car frame (left) in the local "
                     "path.")
      .def_readwrite("yaw", &Point::yaw,
                     "Heading of the centre line, rad: world heading in the full path, relative "
                     "to the car's heading (within (-pi, pi)) in the local path.")
      .def_readwrite("curvature", &Point::curvature,
                     "Signed curvature of the centre line, 1/m, positive in a left turn.")
      .def_readwrite("velocity", &Point::velocity,
                     "Speed attached to the point, m/s; 0 in every path the Simulator makes.")
      .def(py::pickle(&pointToTuple, &pointFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // Held in a variable because defListAttribute is a free function that takes the class object, so
  // the chain of def calls has to stop for it and resume afterwards.
  py::class_<Path> path(m, "Path");
  path.def(py::init<>(), "An empty path with seq 0.")
      .def_readwrite("seq", &Path::seq,
                     "The Simulator's step count when the local path was made; 0 for the full "
                     "path. An int from 0 to 2**64 - 1.");
  // Because a read builds a new list, path.points.append(p) changes only that temporary list and
  // leaves the record as it was. To add a sample, keep the list in a variable, append to it and
  // assign it back. By contrast, path.points[0].x = 1.0 does reach the stored point.
  defListAttribute(path, "points", &Path::points,
                   "The samples in order of increasing arc length, dS metres apart. Each read "
                   "gives a new list whose elements write through to the stored points; "
                   "assigning a list replaces them with copies.");
  // The two functions given to py::pickle are one contract: the tuple that the first writes is
  // what the second reads. A field added to the record or moved in the tuple has to change in
  // both, and pickles saved with the earlier layout no longer match.
  path.def(py::pickle(&pathToTuple, &pathFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // Assigning color checks nothing beyond the conversion, so a misspelt colour is stored as it is.
  // Code that compares with "red" and "blue" also has to expect the empty string of a cone built
  // in Python.
  py::class_<Cone>(m, "Cone")
      .def(py::init<>(), "A cone at (0.0, 0.0) with an empty colour.")
      .def_readwrite("x", &Cone::x,
                     "x position, m: world frame in the cone map, car frame (forward) in an "
                     "observation.")
      .def_readwrite("y", &Cone::y,
                     "y position, m: world frame in the cone map, car frame (left) in an "
                     "observation.")
      .def_readwrite("color", &Cone::color,
                     "\"red\" or \"blue\" in the Simulator's results; in an observation the "
                     "colour may be wrong (probability wrong_color_probability of the sensor "
                     "file).")
      .def(py::pickle(&coneToTuple, &coneFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // The leading `seq` of Cones has no attribute; pickling carries it.
  py::class_<Cones> cones(m, "Cones");
  // No constructor takes the cones, so Python code fills an object by assigning the two lists
  // after creating it.
  cones.def(py::init<>(), "Two empty lists.");
  // Membership follows the map and color follows the observation. A red-map cone seen with the
  // wrong colour stays in this list with color "blue", so code that imitates perception should
  // read color, while the list a cone sits in gives the true side.
  defListAttribute(cones, "red_cones", &Cones::red_cones,
                   "Cones of the red map, in map order, whatever colour was observed. Each read "
                   "gives a new list whose elements write through to the stored cones; "
                   "assigning a list replaces them with copies.");
  // The append rule of Path.points holds for both cone lists: change a list held in a variable,
  // then assign it back.
  defListAttribute(cones, "blue_cones", &Cones::blue_cones,
                   "Cones of the blue map, in map order, whatever colour was observed. Each read "
                   "gives a new list whose elements write through to the stored cones; "
                   "assigning a list replaces them with copies.");
  cones.def(py::pickle(&conesToTuple, &conesFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // Also the type of the six members of the next class, which makes its twelve forces. There,
  // def_readwrite returns a reference into the owning record and keeps that record alive as long
  // as the view exists: forces.front.F_x = 5.0 changes forces, while forces.front = other copies
  // the values of other. As the forces are in the tyre's frame, those of a steered wheel must be
  // turned by the steering angle before they are added to forces along the body axes.
  py::class_<TireForces>(m, "TireForces")
      .def(py::init<>(), "Both forces 0.0.")
      .def_readwrite("F_y", &TireForces::F_y, "Lateral tyre force, N, in the tyre's frame.")
      .def_readwrite("F_x", &TireForces::F_x, "Longitudinal tyre force, N, in the tyre's frame.")
      .def(py::pickle(&tireForcesToTuple, &tireForcesFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);

  // Reads of the six members give views that write through to this record.
  py::class_<VehicleTireForces>(m, "VehicleTireForces")
      .def(py::init<>(), "All twelve forces 0.0.")
      .def_readwrite("front", &VehicleTireForces::front,
                     "Front axle, single-track model (zero with the four-wheel model). A read "
                     "gives a view that writes through to this record.")
      .def_readwrite("rear", &VehicleTireForces::rear,
                     "Rear axle, single-track model (zero with the four-wheel model). A read "
                     "gives a view that writes through to this record.")
      .def_readwrite("left_front", &VehicleTireForces::left_front,
                     "Left-front wheel, four-wheel model (zero with the single-track model). A "
                     "read gives a view that writes through to this record.")
      .def_readwrite("right_front", &VehicleTireForces::right_front,
                     "Right-front wheel, four-wheel model (zero with the single-track model). A "
                     "read gives a view that writes through to this record.")
      .def_readwrite("left_rear", &VehicleTireForces::left_rear,
                     "Left-rear wheel, four-wheel model (zero with the single-track model). A "
                     "read gives a view that writes through to this record.")
      .def_readwrite("right_rear", &VehicleTireForces::right_rear,
                     "Right-rear wheel, four-wheel model (zero with the single-track model). A "
                     "read gives a view that writes through to this record.")
      .def(py::pickle(&vehicleTireForcesToTuple, &vehicleTireForcesFromTuple), kSetStateDoc)
      .def("__reduce_ex__", &reduceRecord, py::arg("protocol"), kReduceExDoc);
}

}  // namespace velora
