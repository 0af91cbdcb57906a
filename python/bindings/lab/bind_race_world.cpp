/*
 * Gives Python a RaceWorld: many races of several cars, advanced together by one native object.
 * makeWorld checks the arguments, copies the simulators and builds the world; after that a caller
 * typically gets start poses, calls reset, and alternates step with observe, while other calls
 * report race control, scores, contacts and cones. Bound calls that work on the world first take a
 * Claim, which turns overlapping use from a second thread into an error. reset and step do their
 * native work with the GIL released, so their inputs are copied into C++ storage beforehand.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "gil.h"
#include "simulator/race_world.h"

namespace velora_lab {

namespace {

using simulator::ContactMode;
using simulator::OutReason;
using simulator::Pose;
using simulator::RaceCar;
using simulator::RaceWorld;
using simulator::RaceWorldSettings;
using simulator::Simulator;

/// The world as Python sees it, with a flag that turns a second thread's call into an error.
struct PyRaceWorld {
  // Filled by makeWorld before the object reaches Python and not replaced afterwards, so the bound
  // methods use it without a null test.
  std::unique_ptr<RaceWorld> world;
  // Set while a call works on the world; mutable so that reading calls claim it too.
  mutable std::atomic<bool> busy{false};
  // Holds 6 doubles per car, sized once by makeWorld. step copies its argument here, so a Python
  // thread that writes to the caller's array during the step cannot change what the world reads.
  std::vector<double> inputs;
};

// Marks the world as busy for the life of a local variable, so the flag is cleared on a normal
// return and on an exception alike. It is not recursive: a second Claim on the same world throws
// even on the same thread, so helpers called under a claim must not take one.
class Claim {
 public:
  explicit Claim(const PyRaceWorld& w) : owner(w) {
    // exchange tests and sets in one atomic step, so two threads cannot both find the flag clear.
    // When it throws, the constructor has not completed and the destructor does not run, which
    // leaves the flag set for the call that really holds it.
    if (owner.busy.exchange(true)) {
      throw std::runtime_error(
          "RaceWorld is in use by another thread: call one world from one thread at a time");
    }
  }
  ~Claim() { owner.busy.store(false); }
  // A copy's destructor would clear the flag while the first claim was still at work.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  const PyRaceWorld& owner;
};

// Converts a Python sequence of exactly n numbers. The size is asked only once the object is known
// to be a sequence, so a generator or a single number gets the same message as a list of the wrong
// length.
std::vector<double> realList(const py::object& obj, const std::string& what, std::size_t n) {
  if (!py::isinstance<py::sequence>(obj) || py::reinterpret_borrow<py::sequence>(obj).size() != n) {
    throw py::value_error(what + ": expected " + std::to_string(n) + " numbers, one per car");
  }
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(realNumber(seq[k], what));
  return out;
}

/// Runs `f`, turning the world's std::invalid_argument into a one-line ValueError.
template <typename F>
auto checked(F&& f) -> decltype(f()) {
  // std::invalid_argument derives from std::logic_error, so it must be caught first; in the other
  // order every such error would become a RuntimeError. The pybind11 exceptions thrown by the
  // argument helpers, such as py::value_error, derive from std::runtime_error and pass through
  // unchanged. Neither handler returns a value, so raiseWithMessage has to leave by throwing.
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    raiseWithMessage(PyExc_ValueError, e.what());
  } catch (const std::logic_error& e) {
    raiseWithMessage(PyExc_RuntimeError, e.what());
  }
}

// Works from the outside in: the simulators give the car count n, the per-car lists are checked
// against it, then the settings are filled, and the world is built last from values already
// converted. n counts the cars of all races, so 2 races of 3 cars need 6 simulators and 6 entries
// in each list.
std::unique_ptr<PyRaceWorld> makeWorld(
    const py::object& sims, const py::object& races, const py::object& lengths,
    const py::object& widths, const py::object& masses, const py::object& inertias,
    const std::string& contacts, const py::object& restitution, const py::object& friction,
    const py::object& cone_contact, const py::object& laps, const py::object& time_limit,
    const py::object& half_width, const py::object& off_track_margin, const py::object& opponents,
    const py::object& opponent_range, const py::object& opponent_noise,
    const py::object& cone_penalty, const py::object& threads) {
  // A str is a sequence too, so it is excluded by name to get this message instead of an error
  // about its first character.
  if (!py::isinstance<py::sequence>(sims) || py::isinstance<py::str>(sims)) {
    throw py::type_error("simulators: expected a list of velora.Simulator");
  }
  auto seq = py::reinterpret_borrow<py::sequence>(sims);
  std::vector<Simulator> cars;
  cars.reserve(seq.size());
  for (std::size_t k = 0; k < seq.size(); ++k) {
    // push_back copies the simulator, so the world steps its own cars and not the caller's. The
    // index in the label tells the user which list entry was wrong.
    cars.push_back(requireSimulator(seq[k], "simulators[" + std::to_string(k) + "]"));
  }
  const std::size_t n = cars.size();
  if (n == 0) throw py::value_error("simulators: expected at least one car");
  const std::vector<double> len = realList(lengths, "length", n);
  const std::vector<double> wid = realList(widths, "width", n);
  const std::vector<double> mass = realList(masses, "mass", n);
  const std::vector<double> iz = realList(inertias, "yaw_inertia", n);
  // The four parallel lists become one record per car, in the order of the simulators: entry k of
  // each list describes simulator k.
  std::vector<RaceCar> shapes(n);
  for (std::size_t k = 0; k < n; ++k) {
    shapes[k].footprint.length = len[k];
    shapes[k].footprint.width = wid[k];
    shapes[k].body.mass = mass[k];
    shapes[k].body.yaw_inertia = iz[k];
  }
  RaceWorldSettings s;
  const int m = static_cast<int>(wholeNumber(races, "races", 1, 1 << 20));
  const unsigned t = static_cast<unsigned>(wholeNumber(threads, "threads", 0, 1 << 16));
  auto out = std::make_unique<PyRaceWorld>();
  // The settings are filled inside checked so that an std::invalid_argument, whether thrown below,
  // by the contact mode lookup or by the RaceWorld constructor, reaches Python as a ValueError.
  checked([&] {
    s.contacts.mode = simulator::contactModeFromName(contacts);
    s.contacts.restitution = realNumber(restitution, "restitution");
    s.contacts.friction = realNumber(friction, "friction");
    s.cone_contact = truthValue(cone_contact, "cone_contact");
    s.race.laps = static_cast<int>(wholeNumber(laps, "laps", 1, 1 << 20));
    // None leaves the time limit at the default set by RaceWorldSettings.
    if (!time_limit.is_none()) {
      s.race.time_limit = realNumber(time_limit, "time_limit");
      // Written as a negated comparison so that NaN, which compares false with everything, is
      // refused along with zero and negative values.
      if (!(s.race.time_limit > 0.0)) throw std::invalid_argument("time_limit: expected > 0 s");
    }
    s.off_track.half_width = realNumber(half_width, "half_width");
    s.off_track.margin = realNumber(off_track_margin, "off_track_margin");
    // An infinite half width passes, while the margin must also be finite. NaN fails both negated
    // comparisons.
    if (!(s.off_track.half_width > 0.0) || !(s.off_track.margin >= 0.0) ||
        !std::isfinite(s.off_track.margin)) {
      throw std::invalid_argument("off track: expected a half width > 0 and a margin >= 0 m");
    }
    s.opponents = static_cast<int>(wholeNumber(opponents, "opponents", 0, RaceWorld::kMaxCars));
    s.opponent_range = realNumber(opponent_range, "opponent_range");
    s.opponent_noise = realNumber(opponent_noise, "opponent_noise");
    s.cone_penalty = realNumber(cone_penalty, "cone_penalty");
    // cars and shapes are moved from here and must not be read again; the car count now comes from
    // the world.
    out->world = std::make_unique<RaceWorld>(std::move(cars), m, std::move(shapes), s, t);
    return 0;
  });
  // step copies exactly inputs.size() doubles out of an array of shape (size, kInputFields), so
  // the two sizes must agree. Two races of 3 cars give 36.
  out->inputs.resize(6 * out->world->size());
  return out;
}

// Keeps the pose of each slot alone, as x, y, yaw, which is the column order reset expects. Slot k
// fills elements 3k to 3k + 2.
py::array slotsArray(const std::vector<simulator::StartSlot>& slots) {
  py::array_t<double> a({static_cast<py::ssize_t>(slots.size()), py::ssize_t{3}});
  double* d = a.mutable_data();
  for (std::size_t k = 0; k < slots.size(); ++k) {
    d[3 * k] = slots[k].pose.x;
    d[3 * k + 1] = slots[k].pose.y;
    d[3 * k + 2] = slots[k].pose.phi;
  }
  return std::move(a);
}

// Callers multiply the result by the cars per race to find a row, so it has to lie from 0 to races
// - 1. It reads the world, and is therefore called after the claim is taken.
int raceIndex(const PyRaceWorld& self, const py::object& race) {
  return static_cast<int>(wholeNumber(race, "race", 0, self.world->races() - 1));
}

// The product of shape must equal v.size(), because the copy length comes from the vector and the
// allocation from shape. An empty vector may have a null data pointer, which memcpy does not
// accept even for zero bytes, hence the test.
template <typename T>
py::array copyOf(const std::vector<T>& v, std::vector<py::ssize_t> shape) {
  py::array_t<T> a(shape);
  if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
  return std::move(a);
}

// Converts byte by byte so that any nonzero value becomes a proper true; a raw copy would put a
// byte such as 2 into a bool array. As in copyOf, shape must hold exactly v.size() elements.
py::array boolsOf(const std::vector<std::uint8_t>& v, std::vector<py::ssize_t> shape) {
  py::array_t<bool> a(shape);
  bool* d = a.mutable_data();
  for (std::size_t k = 0; k < v.size(); ++k) d[k] = v[k] != 0;
  return std::move(a);
}

// The switch has no default, so compilers that check enum switches can point out a newly added
// status. Until such a status gets a case, it is reported as "out" by the last return.
const char* statusName(simulator::CarStatus status) {
  switch (status) {
    case simulator::CarStatus::kRunning:
      return "running";
    case simulator::CarStatus::kFinished:
      return "finished";
    case simulator::CarStatus::kOut:
      return "out";
  }
  return "out";
}

// Maps kNone to Python's None, so a caller can test for a missing reason without knowing the name
// of that value.
py::object reasonOf(OutReason reason) {
  if (reason == OutReason::kNone) return py::none();
  return py::str(simulator::outReasonName(reason));
}

// Returns a Python float for every t, whatever its value; it does not produce None.
py::float_ optionalTime(double t) { return py::float_(t); }

}  // namespace

// A new binding that touches the world should follow the pattern used below: take the Claim first,
// convert the Python arguments next, and call the world last, through checked where it may throw a
// std::logic_error.
void bindRaceWorld(py::module_& m) {
  py::class_<PyRaceWorld>(m, "RaceWorld", R"doc(
RaceWorld(simulators, races, length, width, mass, yaw_inertia, contacts="impulse",
          restitution=0.2, friction=0.4, cone_contact=True, laps=1, time_limit=None,
          half_width=1e300, off_track_margin=1.0, opponents=3, opponent_range=50.0,
          opponent_noise=0.0, cone_penalty=2.0, threads=0)

M races of N cars (N <= 64) on one pool of threads: ``simulators`` holds M * N velora.Simulator,
race after race (copied); the per-car lists give each car's rectangle (m) and inertia (kg,
kg m^2). Car i of race m is row m * N + i of every array. velora_lab.Race is the interface to
use; this is its native part.)doc")
      .def(py::init(&makeWorld), py::arg("simulators"), py::arg("races"), py::arg("length"),
           py::arg("width"), py::arg("mass"), py::arg("yaw_inertia"),
           py::arg("contacts") = "impulse", py::arg("restitution") = 0.2, py::arg("friction") = 0.4,
           py::arg("cone_contact") = true, py::arg("laps") = 1, py::arg("time_limit") = py::none(),
           py::arg("half_width") = 1e300, py::arg("off_track_margin") = 1.0,
           py::arg("opponents") = 3, py::arg("opponent_range") = 50.0,
           py::arg("opponent_noise") = 0.0, py::arg("cone_penalty") = 2.0, py::arg("threads") = 0)
      .def_property_readonly("size",
                             [](const PyRaceWorld& s) {
                               // Even this short read takes the claim, so asking for size while
                               // another thread is inside step raises RuntimeError instead of
                               // waiting. The value counts the cars of all races, not of one.
                               Claim claim(s);
                               return s.world->size();
                             })
      .def_property_readonly("races",
                             [](const PyRaceWorld& s) {
                               Claim claim(s);
                               return s.world->races();
                             })
      .def_property_readonly("cars_per_race",
                             [](const PyRaceWorld& s) {
                               Claim claim(s);
                               return s.world->carsPerRace();
                             })
      .def_property_readonly("threads",
                             [](const PyRaceWorld& s) {
                               Claim claim(s);
                               return s.world->threads();
                             })
      .def_property_readonly("opponents",
                             [](const PyRaceWorld& s) {
                               Claim claim(s);
                               return s.world->settings().opponents;
                             })
      .def_property_readonly(
          "time_step",
          [](const PyRaceWorld& s) {
            // Read from car 0 and reported as the one time step of the whole world.
            Claim claim(s);
            return s.world->batch().car(0).timeStep();
          },
          "Time step Ts of a step, s.")
      .def_property_readonly("over",
                             [](const PyRaceWorld& s) {
                               Claim claim(s);
                               return s.world->over();
                             })
      .def(
          "grid_slots",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            // The result covers one race, whereas reset takes the poses of all races, so a caller
            // stacks the slots of race 0, race 1 and so on in that order.
            return checked([&] { return slotsArray(s.world->gridSlots(r)); });
          },
          py::arg("race"), "Poses (N, 3) x, y, yaw of a grid start for race m.")
      .def(
          "random_slots",
          [](const PyRaceWorld& s, const py::object& race, const py::object& seed) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            // The largest accepted seed is that of a signed 64-bit integer, so the cast to
            // unsigned keeps every accepted value as it is.
            const auto sd = static_cast<std::uint64_t>(
                wholeNumber(seed, "seed", 0, std::numeric_limits<long long>::max()));
            return checked([&] { return slotsArray(s.world->randomSlots(r, sd)); });
          },
          py::arg("race"), py::arg("seed"), "Poses (N, 3) of a random start for race m.")
      .def(
          "reset",
          [](PyRaceWorld& s, const py::object& poses, const py::object& rolling_speed,
             const py::object& seeds) {
            // Everything that touches Python objects, including the number conversions, is done
            // before the world is called, because that call runs without the GIL. A bad pose, seed
            // or speed also throws before any race has been restarted.
            Claim claim(s);
            const auto n = static_cast<py::ssize_t>(s.world->size());
            auto p = requireFloat64(poses, "poses", {n, 3});
            std::vector<Pose> list(static_cast<std::size_t>(n));
            for (py::ssize_t k = 0; k < n; ++k) {
              // Row k is car k of the whole world: with 4 cars a race, row 6 is car 2 of race 1.
              list[k] = Pose{p.data()[3 * k], p.data()[3 * k + 1], p.data()[3 * k + 2]};
            }
            // Stays empty when seeds is None. The world holds at least one car, so seeds that were
            // given leave at least one entry, and an empty vector can stand for "no seeds" in the
            // call below.
            std::vector<std::uint64_t> sd;
            if (!seeds.is_none()) {
              auto a = requireIntegers(seeds, "seeds", n);
              for (py::ssize_t k = 0; k < n; ++k) {
                // Tested before the cast, which would turn -1 into 2^64 - 1 without complaint.
                if (a.data()[k] < 0) throw py::value_error("seeds: expected values >= 0");
                sd.push_back(static_cast<std::uint64_t>(a.data()[k]));
              }
            }
            const double v = realNumber(rolling_speed, "rolling_speed");
            checked([&] {
              // Declared inside the lambda so that it is destroyed before control gets back to the
              // handlers in checked, which create Python exceptions and need the GIL.
              GilRelease release;
              s.world->reset(list, v, sd.empty() ? nullptr : sd.data());
              return 0;
            });
          },
          py::arg("poses"), py::arg("rolling_speed") = 0.0, py::arg("seeds") = py::none(),
          "Starts every race again from poses (M*N, 3), reseeding each car with seeds[k].")
      .def(
          "step",
          [](PyRaceWorld& s, const py::object& inputs) {
            // The claim matters most here and in reset: with the GIL released, other Python
            // threads can run and might call the same world in the middle of a step.
            Claim claim(s);
            const auto n = static_cast<py::ssize_t>(s.world->size());
            auto a = requireFloat64(inputs, "inputs", {n, kInputFields});
            // The shape check above guarantees that the source holds as many doubles as s.inputs.
            std::memcpy(s.inputs.data(), a.data(), s.inputs.size() * sizeof(double));
            checked([&] {
              GilRelease release;
              s.world->step(s.inputs.data());
              return 0;
            });
          },
          py::arg("inputs"), "One step of every race; inputs float64 (M*N, 6) in Input order.")
      .def(
          "observe",
          [](const PyRaceWorld& s) {
            // Does not advance anything: it copies arrays the world already holds, so two calls
            // with no step or reset between them return equal values. Later steps leave the
            // returned arrays alone.
            Claim claim(s);
            const RaceWorld& w = *s.world;
            const auto n = static_cast<py::ssize_t>(w.size());
            const auto p = static_cast<py::ssize_t>(w.batch().maxPathPoints());
            const auto c = static_cast<py::ssize_t>(w.batch().maxCones());
            // The number of opponent slots per car comes from the settings, not from the cars per
            // race. With opponents=0 the opponent arrays have shapes such as (n, 0), and copyOf
            // skips its memcpy for an empty vector.
            const auto k = static_cast<py::ssize_t>(w.settings().opponents);
            py::dict d;
            // The entries states, paths, path_lengths, cones and cone_counts have the layout that
            // RaceEnvCore.observations takes, with rows padded to common sizes and the counts
            // telling how many are valid.
            d["states"] = copyOf(w.states(), {n, kStateFields});
            d["paths"] = copyOf(w.paths(), {n, p, kPointFields});
            d["path_lengths"] = copyOf(w.pathLengths(), {n});
            d["cones"] = copyOf(w.cones(), {n, c, kConeFields});
            d["cone_counts"] = copyOf(w.coneCounts(), {n});
            d["far"] = boolsOf(w.far(), {n});
            d["s"] = copyOf(w.progress(), {n});
            d["l"] = copyOf(w.lateral(), {n});
            d["opponents"] = copyOf(w.opponents(), {n, k, simulator::kOpponentFields});
            d["opponents_mask"] = boolsOf(w.opponentMask(), {n, k});
            d["opponents_index"] = copyOf(w.opponentIndex(), {n, k});
            return d;
          },
          "The latest observation as a dict of new arrays (rows m * N + i).")
      .def(
          "states",
          [](const PyRaceWorld& s) {
            Claim claim(s);
            const auto n = static_cast<py::ssize_t>(s.world->size());
            // The batch writes its states straight into the new array, one row per car. These are
            // the true states; the "states" entry of observe holds the observed ones.
            py::array_t<double> a({n, kStateFields});
            s.world->batch().states(a.mutable_data());
            return a;
          },
          "The true states (M*N, 8).")
      .def(
          "start_states",
          [](const PyRaceWorld& s) {
            Claim claim(s);
            const std::vector<simulator::State>& list = s.world->startStates();
            py::array_t<double> a({static_cast<py::ssize_t>(list.size()), kStateFields});
            for (std::size_t k = 0; k < list.size(); ++k) {
              // Uses the same writeState as RaceEnvCore.observe, so the columns have the same
              // order in both.
              writeState(list[k], a.mutable_data() + kStateFields * k);
            }
            return a;
          },
          "The states (M*N, 8) the cars were reset to: a lone velora.Simulator set to one "
          "(setInitState) is that car at the start.")
      .def(
          "time",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            return checked([&] { return s.world->time(r); });
          },
          py::arg("race"))
      .def(
          "cars",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            const RaceWorld& w = *s.world;
            // The explicit return type keeps the result a reference into the world; with a deduced
            // type the lambda would copy the whole RaceControl. The claim lasts until the function
            // returns, so the record cannot change while the list is built.
            const simulator::RaceControl& rc =
                checked([&]() -> const simulator::RaceControl& { return w.control(r); });
            py::list out;
            for (int i = 0; i < w.carsPerRace(); ++i) {
              // Two indices are in use: race control counts cars within the race, while contacts
              // and conesDown take the row in the whole world. With 4 cars a race, car 1 of race 2
              // is row 2 * 4 + 1 = 9.
              const std::size_t k = static_cast<std::size_t>(r) * w.carsPerRace() + i;
              const simulator::CarRecord& c = rc.car(i);
              py::dict d;
              d["car"] = i;
              d["status"] = statusName(c.status);
              d["reason"] = reasonOf(c.reason);
              d["out_time"] = optionalTime(c.out_time);
              d["distance"] = c.distance;
              d["laps"] = c.laps;
              d["lap_times"] = py::cast(c.lap_times);
              d["finish_time"] = optionalTime(c.finish_time);
              d["overtakes"] = c.overtakes;
              d["overtaken"] = c.overtaken;
              d["contacts"] = w.contacts(k);
              d["cones_down"] = w.conesDown(k);
              out.append(d);
            }
            return out;
          },
          py::arg("race"), "Race control's record of every car of race m, in car order.")
      .def(
          "standings",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            const simulator::RaceControl& rc =
                checked([&]() -> const simulator::RaceControl& { return s.world->control(r); });
            py::list out;
            // The list keeps the order standings() gives, so the entries come in race order,
            // unlike those of cars, which follow the car number.
            for (const simulator::Standing& st : rc.standings()) {
              py::dict d;
              d["position"] = st.position;
              d["car"] = st.car;
              d["gap_ahead"] = st.gap_ahead;
              d["gap_leader"] = st.gap_leader;
              d["time_gap"] = st.time_gap;
              out.append(d);
            }
            return out;
          },
          py::arg("race"), "Race order of race m: position, car, gaps (m) and time gap (s).")
      .def(
          "scores",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            // Held by value, unlike the RaceControl reference in the calls above, so the table is
            // independent of the world once this line is done.
            const auto rows = checked([&] { return s.world->scores(r); });
            py::list out;
            for (const simulator::ScoreRow& row : rows) {
              py::dict d;
              d["place"] = row.place;
              d["car"] = row.car;
              d["finished"] = row.finished;
              d["reason"] = reasonOf(row.reason);
              d["laps"] = row.laps;
              d["time"] = row.time;
              d["cones"] = row.cones;
              d["penalty"] = row.penalty;
              d["total"] = row.total;
              out.append(d);
            }
            return out;
          },
          py::arg("race"), "The scoring table of race m.")
      .def(
          "last_contacts",
          [](const PyRaceWorld& s) {
            Claim claim(s);
            py::list out;
            // One flat list covers all races, which is why each tuple starts with its race number.
            for (const simulator::ContactEvent& e : s.world->lastContacts()) {
              out.append(py::make_tuple(e.race, e.a, e.b, e.time, e.x, e.y));
            }
            return out;
          },
          "Contacts of the latest step: (race, a, b, time, x, y), by race then pair.")
      .def(
          "cones_standing",
          [](const PyRaceWorld& s, const py::object& race) {
            Claim claim(s);
            const int r = raceIndex(s, race);
            // The cone count is taken from the race's first car, at row r * cars per race, and
            // adds both maps. The index k then runs through red before blue: with 30 red and 28
            // blue cones, k = 30 is the first blue one and 57 the last.
            const int c =
                static_cast<int>(s.world->batch()
                                     .car(static_cast<std::size_t>(r) * s.world->carsPerRace())
                                     .getAllCones()
                                     .red_cones.size() +
                                 s.world->batch()
                                     .car(static_cast<std::size_t>(r) * s.world->carsPerRace())
                                     .getAllCones()
                                     .blue_cones.size());
            py::array_t<bool> a(c);
            for (int k = 0; k < c; ++k) a.mutable_data()[k] = s.world->coneStanding(r, k);
            return a;
          },
          py::arg("race"), "Per cone of race m (red map first, then blue): still standing.")
      .def(
          "simulator",
          [](const PyRaceWorld& s, const py::object& index) {
            Claim claim(s);
            // The index runs over the whole world, not one race: car i of race m is m * N + i. The
            // world has at least one car, so the accepted range is never empty.
            const auto k = static_cast<std::size_t>(
                wholeNumber(index, "index", 0, static_cast<long long>(s.world->size()) - 1));
            // A copy, its knocked-down cones a snapshot: the world goes on changing its own.
            Simulator copy = s.world->batch().car(k);
            // Copying a simulator copies the shared pointer, not the vector behind it, so the copy
            // gets a vector of its own. A simulator without such a vector has a null pointer,
            // which must not be dereferenced and is left as it is.
            if (copy.getStandingCones()) {
              copy.setStandingCones(
                  std::make_shared<const std::vector<std::uint8_t>>(*copy.getStandingCones()));
            }
            return copy;
          },
          py::arg("index"), "A copy of car k as a velora.Simulator.")
      .def("__reduce_ex__", [](const py::object& self, int) -> py::object {
        // Python's pickle module calls this method, and so do copy.copy and copy.deepcopy, so
        // these fail with the same TypeError. The name is read from the object's actual type, so a
        // Python subclass appears under its own name. No claim is needed, as the world is not
        // touched.
        throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                             "' object");
      });
}

}  // namespace velora_lab
