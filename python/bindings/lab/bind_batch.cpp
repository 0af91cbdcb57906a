/*
 * Runs many cars as one Python object: a call checks its arguments, lets the C++ batch do the work
 * and returns newly made arrays. Calls that work on the cars first claim the batch, so two threads
 * cannot use it together. The interpreter lock is released only around stepping and observing, and
 * raw pointers into the result arrays are collected before that. Operations on chosen cars share
 * one index check, and their values are converted and counted before the first car is changed.
 * Contexts leave and return as tuples with one fixed order of items.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bind_world.h"
#include "diagnostics.h"
#include "gil.h"
#include "simulator/batch_simulator.h"

namespace velora_lab {

namespace {

using simulator::BatchSimulator;
using simulator::CarContext;
using simulator::NoiseEngine;
using simulator::PathToJson;
using simulator::State;

// The first value past the legal noise states: contextFrom accepts 1 to 2147483646.
constexpr long long kNoiseModulus = 2147483647;

// The namedtuple class of observe(); made once at import and kept for the process's lifetime.
PyObject* observation_type = nullptr;

/// The batch as Python sees it: the C++ batch, its options, and a flag that turns a second
/// thread's call into a clear error instead of a data race.
struct PyBatch {
  // Set by makeBatch before Python gets the object, so the methods use it without a null test.
  std::unique_ptr<BatchSimulator> batch;
  // Both options are set once, in makeBatch. They decide the shapes observation returns, so a
  // caller gets the same shapes from call to call.
  bool local_path = true;
  bool cones = true;
  // True while a Claim on this batch exists; only Claim writes it.
  std::atomic<bool> busy{false};
  // Inputs are copied here before the lock is released: another thread may write the caller's
  // array meanwhile.
  std::vector<double> inputs;
  // With the realism layer on: the detections of the latest observe (see `detections`).
  py::object detections = py::none();
};

/// Holds the batch for one call.
class Claim {
 public:
  explicit Claim(PyBatch& b) : owner(b) {
    // exchange tests and sets the flag in one step. When the constructor throws, the destructor
    // does not run, so the flag of the call already at work stays set. The second caller fails at
    // once instead of waiting: if it waited with the interpreter lock held, the first could not
    // take the lock back to finish.
    if (owner.busy.exchange(true)) {
      throw std::runtime_error(
          "BatchSimulator is in use by another thread: call one batch from one thread at a "
          "time");
    }
  }
  ~Claim() { owner.busy.store(false); }
  // A copy would clear the flag when destroyed, while the first Claim still counts on it.
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

 private:
  PyBatch& owner;
};

// An array passes as it is; anything else goes through numpy.asarray, so a list such as [0, 2]
// gets the dtype NumPy picks for it.
py::array asArray(const py::handle& obj) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
  return py::module_::import("numpy").attr("asarray")(obj);
}

/// Non-negative integers from an integer array or a list of ints (any width); `what` names the
/// argument. Negative values raise `negative` (a Python exception class).
std::vector<std::uint64_t> unsignedValues(const py::handle& obj, const std::string& what,
                                          PyObject* negative) {
  py::array a = asArray(obj);
  if (a.ndim() != 1) {
    throw py::value_error(what + ": expected a 1-d array, got shape " + shapeText(a));
  }
  std::vector<std::uint64_t> out(static_cast<std::size_t>(a.shape(0)));
  // numpy.asarray turns an empty list into a float64 array, so it has to leave before the dtype
  // test. An empty selection is legal.
  if (out.empty()) return out;
  const char kind = a.dtype().kind();
  // Unsigned values take their own path: read as int64, a seed of 2**63 or more would turn
  // negative and be refused.
  if (kind == 'u') {
    // The memcpy needs the contiguous memory that c_style asks for. Widening from a smaller
    // unsigned type loses nothing.
    auto u = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!u) throw py::error_already_set();
    std::memcpy(out.data(), u.data(), out.size() * sizeof(std::uint64_t));
    return out;
  }
  if (kind != 'i') {
    throw py::type_error(what + ": expected integers, got dtype " +
                         py::str(a.dtype()).cast<std::string>());
  }
  // Signed types of up to 64 bits fit in int64, so a negative value is still negative when the
  // loop tests it.
  auto s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!s) throw py::error_already_set();
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t v = s.data()[k];
    if (v < 0) {
      // The caller picks the exception: a negative car number is an IndexError, a negative seed a
      // ValueError.
      raiseWithMessage(negative, what + ": expected values >= 0, got " + std::to_string(v));
    }
    out[k] = static_cast<std::uint64_t>(v);
  }
  return out;
}

/// The cars an operation covers: every car for None, else the given indices, checked.
std::vector<std::size_t> selectedCars(const py::object& index, std::size_t n) {
  std::vector<std::size_t> cars;
  // None and an empty index differ: None selects cars 0 to n - 1, an empty index selects no car.
  if (index.is_none()) {
    cars.resize(n);
    for (std::size_t i = 0; i < n; ++i) cars[i] = i;
    return cars;
  }
  // Order and repeats are kept, because position k of the result belongs to row k of the states,
  // seeds or contexts given with it.
  for (std::uint64_t i : unsignedValues(index, "index", PyExc_IndexError)) {
    // Compared at the full 64 bits, before the cast to size_t. In a batch of 4 cars, 3 passes and
    // 4 raises.
    if (i >= n) {
      raiseWithMessage(PyExc_IndexError, "index: car " + std::to_string(i) +
                                             " is out of range for a batch of " +
                                             std::to_string(n) + " cars");
    }
    cars.push_back(static_cast<std::size_t>(i));
  }
  return cars;
}

/// The number of cars asked for: 0 for None.
long long carCount(const py::object& n_arg) {
  // 0 can stand for "not given" because a number that is given must be at least 1.
  if (n_arg.is_none()) return 0;
  return wholeNumber(n_arg, "n", 1, std::numeric_limits<std::int32_t>::max());
}

std::vector<PathToJson> pathList(const py::object& paths, long long n) {
  if (py::isinstance<PathToJson>(paths)) {
    // A single PathToJson does not say how many cars to build, so n is required here; with a list,
    // its length says it.
    if (n == 0) throw py::value_error("n: give the number of cars to build from one PathToJson");
    // One entry stands for all: the batch reads the files once and copies the car.
    return {paths.cast<PathToJson>()};
  }
  // A str is a sequence too. Refusing it here gives a message about paths as a whole and not about
  // its first character.
  if (!py::isinstance<py::sequence>(paths) || py::isinstance<py::str>(paths)) {
    throw py::type_error(
        std::string("paths: expected a velora.PathToJson or a list of them, got ") +
        Py_TYPE(paths.ptr())->tp_name);
  }
  auto seq = py::reinterpret_borrow<py::sequence>(paths);
  std::vector<PathToJson> out;
  out.reserve(seq.size());
  for (std::size_t i = 0; i < seq.size(); ++i) {
    py::object item = seq[i];
    if (!py::isinstance<PathToJson>(item)) {
      throw py::type_error("paths[" + std::to_string(i) + "]: expected a velora.PathToJson, got " +
                           Py_TYPE(item.ptr())->tp_name);
    }
    // The cast copies the C++ object, so later changes to the Python list have no effect on the
    // batch.
    out.push_back(item.cast<PathToJson>());
  }
  if (out.empty()) throw py::value_error("paths: expected at least one PathToJson, got none");
  // With a list, n is only a check: for three paths, n = 4 raises, while n = 3 and None both build
  // three cars.
  if (n != 0 && n != static_cast<long long>(out.size())) {
    throw py::value_error("n: " + std::to_string(n) + " cars asked for, but paths holds " +
                          std::to_string(out.size()));
  }
  return out;
}

std::unique_ptr<PyBatch> makeBatch(const py::object& paths, const py::object& n_arg,
                                   const py::object& threads_arg, const py::object& local_path,
                                   const py::object& cones) {
  // All arguments are checked before the BatchSimulator is built, so a wrong option fails without
  // building any car.
  const long long threads =
      wholeNumber(threads_arg, "threads", 0, std::numeric_limits<long long>::max());
  const long long n = carCount(n_arg);
  const std::vector<PathToJson> list = pathList(paths, n);
  // The cap of 65536 keeps the cast from wrapping: 2**32 would become 0 in a 32-bit unsigned, and
  // 0 asks for every core.
  const unsigned t = static_cast<unsigned>(std::min<long long>(threads, 1 << 16));
  auto out = std::make_unique<PyBatch>();
  out->local_path = truthValue(local_path, "local_path");
  out->cones = truthValue(cones, "cones");
  try {
    // The same test as in pathList, which has made sure that n is at least 1 in this branch and
    // that list holds one entry.
    if (py::isinstance<PathToJson>(paths)) {
      out->batch = std::make_unique<BatchSimulator>(list[0], static_cast<std::size_t>(n), t);
    } else {
      out->batch = std::make_unique<BatchSimulator>(list, t);
    }
  } catch (const simulator::CarError& e) {
    // The exception type a Simulator raises for the same files, the car named in the message.
    // Straight from the nested pointer: rethrow_nested() would terminate on an empty one.
    try {
      // The inner exception is thrown again only to find its type. An empty pointer skips the
      // throw, and control leaves the try block for the RuntimeError after it.
      if (const std::exception_ptr inner = e.nested_ptr()) std::rethrow_exception(inner);
    } catch (const std::invalid_argument&) {
      // The message is that of the outer error e, which names the car. The error raised here is
      // not caught by the catch (...) below, since handlers of one try block do not cover each
      // other.
      raiseWithMessage(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
      // Running out of memory keeps its own type, which pybind11 turns into MemoryError.
      throw;
    } catch (...) {
      raiseWithMessage(PyExc_RuntimeError, e.what());
    }
    raiseWithMessage(PyExc_RuntimeError, e.what());
  }
  // Six values per car, sized once: 3 cars give 18 doubles. takeInputs takes its byte count from
  // this size.
  out->inputs.resize(6 * out->batch->size());
  return out;
}

// NumPy does not initialise this memory, so the elements have to be written or zeroed before the
// array goes back to Python.
py::array newArray(const char* dtype, std::vector<py::ssize_t> shape) {
  return py::array(py::dtype(dtype), std::move(shape));
}

template <typename T>
T* dataOf(py::array& a) {
  // Nothing checks T against the dtype, so the two must be kept in step by hand: double for
  // float64, std::int64_t for int64 and std::uint8_t for bool, which takes one byte per flag.
  return static_cast<T*>(a.mutable_data());
}

/// Copies the (N, 6) inputs into the batch's own buffer.
void takeInputs(PyBatch& self, const py::object& inputs) {
  const auto n = static_cast<py::ssize_t>(self.batch->size());
  // The shape must be exactly (N, 6), so the byte count below fits both buffers, and contiguous
  // data lets one memcpy take all rows.
  auto a = requireFloat64(inputs, "inputs", {n, kInputFields});
  std::memcpy(self.inputs.data(), a.data(), self.inputs.size() * sizeof(double));
}

py::object observation(PyBatch& self, const py::object* inputs,
                       const py::object& index = py::none()) {
  // Claimed before the inputs are copied, because all calls on a batch share its one input buffer.
  Claim claim(self);
  BatchSimulator& b = *self.batch;
  if (inputs != nullptr) takeInputs(self, *inputs);
  std::vector<std::size_t> cars;
  // Remembers that an index was given even if it is empty: then no car is observed and all rows
  // are zero, whereas None observes every car.
  const bool some = !index.is_none();
  if (some) cars = selectedCars(index, b.size());
  const auto n = static_cast<py::ssize_t>(b.size());
  // A skipped output gets no points: with local_path off, paths has shape (n, 0, 5) and
  // path_lengths has shape (0,).
  const auto p = self.local_path ? static_cast<py::ssize_t>(b.maxPathPoints()) : 0;
  const auto c = self.cones ? static_cast<py::ssize_t>(b.maxCones()) : 0;
  py::array states = newArray("float64", {n, kStateFields});
  py::array paths = newArray("float64", {n, p, kPointFields});
  py::array lengths = newArray("int64", {self.local_path ? n : 0});
  py::array cones = newArray("float64", {n, c, kConeFields});
  py::array counts = newArray("int64", {self.cones ? n : 0});
  py::array far = newArray("bool", {n});
  py::array s = newArray("float64", {n});
  py::array l = newArray("float64", {n});
  py::array nonfinite = newArray("bool", {n});
  simulator::BatchObservation out;
  // out only borrows these pointers. The arrays above own the memory and stay alive in this
  // function until the work is done; for a skipped output no pointer is set.
  out.states = dataOf<double>(states);
  if (self.local_path) {
    out.paths = dataOf<double>(paths);
    out.path_lengths = dataOf<std::int64_t>(lengths);
  }
  if (self.cones) {
    out.cones = dataOf<double>(cones);
    out.cone_counts = dataOf<std::int64_t>(counts);
  }
  out.far = dataOf<std::uint8_t>(far);
  out.s = dataOf<double>(s);
  out.l = dataOf<double>(l);
  out.nonfinite = dataOf<std::uint8_t>(nonfinite);
  // Without the realism layer the four arrays below have no elements, are not passed to the batch
  // and are not stored.
  const auto r = b.hasRealism() ? static_cast<py::ssize_t>(b.maxDetections()) : 0;
  py::array seen = newArray("float64", {n, r, kConeFields});
  py::array covariance = newArray("float64", {n, r, kConeFields});
  py::array seen_counts = newArray("int64", {b.hasRealism() ? n : 0});
  py::array ages = newArray("int64", {b.hasRealism() ? n : 0});
  if (b.hasRealism()) {
    out.detections = dataOf<double>(seen);
    out.detection_covariance = dataOf<double>(covariance);
    out.detection_counts = dataOf<std::int64_t>(seen_counts);
    out.frame_ages = dataOf<std::int64_t>(ages);
  }
  if (some) {
    // Rows of the cars not observed stay zero, never uninitialised memory.
    for (py::array* a : {&states, &paths, &lengths, &cones, &counts, &far, &s, &l, &nonfinite,
                         &seen, &covariance, &seen_counts, &ages}) {
      // Zero bytes read as 0.0, 0 and false, so one memset suits all three dtypes. For an array
      // without elements nbytes is 0 and nothing is written.
      std::memset(a->mutable_data(), 0, static_cast<std::size_t>(a->nbytes()));
    }
  }
  {
    // The new arrays are not yet visible to Python, so nothing else can touch them meanwhile.
    GilRelease release;
    // With inputs, one call steps and observes the cars. An index matters only without inputs, and
    // then just the chosen cars are observed, one after another; a repeated index observes its car
    // again.
    if (inputs != nullptr) {
      b.stepObserve(self.inputs.data(), out);
    } else if (some) {
      for (std::size_t i : cars) b.observeOne(i, 0, out);
    } else {
      b.observe(out);
    }
  }
  // Replaced only when the work has succeeded, so an exception leaves the detections of the
  // earlier observe in place.
  if (b.hasRealism()) self.detections = py::make_tuple(seen, covariance, seen_counts, ages);
  // Comes after the release block, when the interpreter lock is held again.
  scheduleDiagnosticDelivery();
  // The arguments are positional, so they must keep the order of the field names given to
  // namedtuple in bindBatch. Swapping two would mislabel the arrays without an error.
  return py::reinterpret_borrow<py::object>(observation_type)(states, paths, lengths, cones, counts,
                                                              far, s, l, nonfinite);
}

py::array step(PyBatch& self, const py::object& inputs) {
  Claim claim(self);
  // Wrong inputs raise here, before any car has moved.
  takeInputs(self, inputs);
  py::array nonfinite = newArray("bool", {static_cast<py::ssize_t>(self.batch->size())});
  // Taken while the interpreter lock is held, because it asks a Python object for its memory; the
  // worker code then sees only the plain pointer.
  std::uint8_t* flags = dataOf<std::uint8_t>(nonfinite);
  {
    GilRelease release;
    self.batch->step(self.inputs.data(), flags);
  }
  scheduleDiagnosticDelivery();
  return nonfinite;
}

void reset(PyBatch& self, const py::object& states, const py::object& index,
           const py::object& seeds) {
  Claim claim(self);
  BatchSimulator& b = *self.batch;
  // The selection fixes how many rows the other arguments need: index [5, 2] asks for states of
  // shape (2, 8), with row 0 for car 5 and row 1 for car 2.
  const std::vector<std::size_t> cars = selectedCars(index, b.size());
  const auto rows = static_cast<py::ssize_t>(cars.size());
  auto a = requireFloat64(states, "states", {rows, kStateFields});
  std::vector<std::uint64_t> seed_values;
  if (!seeds.is_none()) {
    seed_values = unsignedValues(seeds, "seeds", PyExc_ValueError);
    // Seeds follow the selection as well, one per selected car and not one per car of the batch.
    if (seed_values.size() != cars.size()) {
      throw py::value_error("seeds: expected shape (" + std::to_string(cars.size()) +
                            ",), one seed per car reset, got " +
                            std::to_string(seed_values.size()));
    }
  }
  // Everything is checked: now nothing can fail halfway.
  for (std::size_t k = 0; k < cars.size(); ++k) {
    // Rows are eight doubles apart, so for k = 2 the state starts at element 16. A null seed
    // pointer means that no seeds were given, and the car's noise engine goes on.
    b.reset(cars[k], readState(a.data() + kStateFields * static_cast<py::ssize_t>(k)),
            seed_values.empty() ? nullptr : &seed_values[k]);
  }
}

void setNoiseSeeds(PyBatch& self, const py::object& seeds) {
  Claim claim(self);
  const std::vector<std::uint64_t> values = unsignedValues(seeds, "seeds", PyExc_ValueError);
  if (values.size() != self.batch->size()) {
    throw py::value_error("seeds: expected shape (" + std::to_string(self.batch->size()) +
                          ",), got (" + std::to_string(values.size()) + ",)");
  }
  // The batch gets a bare pointer and cannot see the length, so the size test above is what keeps
  // it from reading past the end.
  self.batch->setNoiseSeeds(values.data());
}

py::array states(PyBatch& self) {
  // Readers claim the batch too, so they cannot see cars in the middle of a step that another
  // thread is running without the interpreter lock.
  Claim claim(self);
  py::array out = newArray("float64", {static_cast<py::ssize_t>(self.batch->size()), kStateFields});
  self.batch->states(dataOf<double>(out));
  return out;
}

py::array lapCounts(PyBatch& self) {
  Claim claim(self);
  const std::size_t n = self.batch->size();
  py::array out = newArray("int64", {static_cast<py::ssize_t>(n)});
  auto* counts = dataOf<std::int64_t>(out);
  // The counts come from the same contexts that getContexts returns, so the two agree; here they
  // are stored as int64.
  for (std::size_t i = 0; i < n; ++i) counts[i] = self.batch->context(i).lap_count;
  return out;
}

std::vector<double> lapTimes(PyBatch& self, const py::object& i) {
  Claim claim(self);
  // The range is left wide open so that a car number such as -1 gets the IndexError below instead
  // of a ValueError. Negative numbers do not count from the end as in a Python list.
  const long long car = wholeNumber(i, "i", std::numeric_limits<long long>::min(),
                                    std::numeric_limits<long long>::max());
  const std::size_t n = self.batch->size();
  if (car < 0 || static_cast<unsigned long long>(car) >= n) {
    raiseWithMessage(PyExc_IndexError, "i: car " + std::to_string(car) +
                                           " is out of range for a batch of " + std::to_string(n) +
                                           " cars");
  }
  return self.batch->context(static_cast<std::size_t>(car)).lap_time_cost;
}

long long engineState(const NoiseEngine& engine) {
  // The engine's text form is one number, which is read back as an integer. This is the value
  // contextFrom expects as the last item of a context.
  std::ostringstream out;
  out << engine;
  return std::stoll(out.str());
}

py::list getContexts(PyBatch& self, const py::object& index) {
  Claim claim(self);
  py::list out;
  for (std::size_t i : selectedCars(index, self.batch->size())) {
    const CarContext c = self.batch->context(i);
    // The order of these seven items is the format setContexts reads back, so a change here needs
    // the same change in contextFrom.
    out.append(py::make_tuple(c.state, c.last_state, c.lap_count, c.lap_time_cost,
                              c.last_lap_time_steps, c.time_steps, engineState(c.noise)));
  }
  return out;
}

CarContext contextFrom(const py::handle& obj, std::size_t k) {
  const std::string what = "contexts[" + std::to_string(k) + "]";
  // Only a tuple or a list will do, so a str of seven characters is refused by its type and not
  // item by item.
  if (!py::isinstance<py::tuple>(obj) && !py::isinstance<py::list>(obj)) {
    throw py::type_error(what + ": expected a tuple of 7 items, got " +
                         Py_TYPE(obj.ptr())->tp_name);
  }
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  // Checked before any item is read, because the code below uses the positions 0 to 6 without
  // testing them.
  if (seq.size() != 7) {
    throw py::value_error(what +
                          ": expected 7 items (the six of getSimulationContext and the "
                          "noise state), got " +
                          std::to_string(seq.size()));
  }
  CarContext c;
  // Builds names such as contexts[2][4] (last_lap_time_steps), so that an error in a long list
  // points at the one wrong item.
  const auto label = [&](std::size_t item, const char* name) {
    return what + "[" + std::to_string(item) + "] (" + name + ")";
  };
  const auto state = [&](std::size_t item, const char* name) {
    py::object value = seq[item];
    if (!py::isinstance<State>(value)) {
      throw py::type_error(label(item, name) + ": expected a velora.State, got " +
                           Py_TYPE(value.ptr())->tp_name);
    }
    // The State is copied out, so the context no longer depends on the Python object.
    return value.cast<State>();
  };
  // The counters are those of the simulator: from 0 up to the int32 they saturate at.
  const auto counter = [&](std::size_t item, const char* name) {
    // The upper limit is 2147483647, so the cast to int loses nothing.
    return static_cast<int>(
        wholeNumber(seq[item], label(item, name), 0, std::numeric_limits<std::int32_t>::max()));
  };
  // Items are read in the order of the tuple, so when several are wrong the first one is reported.
  c.state = state(0, "state");
  c.last_state = state(1, "last_state");
  c.lap_count = counter(2, "lap_count");
  py::object times = seq[3];
  const std::string times_what = label(3, "lap_times");
  // A str is a sequence as well, and is refused as a whole here instead of failing on its first
  // character.
  if (!py::isinstance<py::sequence>(times) || py::isinstance<py::str>(times)) {
    throw py::type_error(times_what + ": expected a list of numbers, got " +
                         Py_TYPE(times.ptr())->tp_name);
  }
  for (const py::handle t : py::reinterpret_borrow<py::sequence>(times)) {
    // The times share one label, so an error names the list and not the position inside it.
    c.lap_time_cost.push_back(realNumber(t, times_what));
  }
  c.last_lap_time_steps = counter(4, "last_lap_time_steps");
  c.time_steps = counter(5, "time_steps");
  // The same limits as in set_noise_state: 0 and 2147483647 are refused.
  const auto noise = wholeNumber(seq[6], label(6, "noise state"), 1, kNoiseModulus - 1);
  c.noise = NoiseEngine(static_cast<NoiseEngine::result_type>(noise));
  return c;
}

void setContexts(PyBatch& self, const py::object& contexts, const py::object& index) {
  Claim claim(self);
  const std::vector<std::size_t> cars = selectedCars(index, self.batch->size());
  if (!py::isinstance<py::sequence>(contexts)) {
    throw py::type_error("contexts: expected a list of contexts");
  }
  auto seq = py::reinterpret_borrow<py::sequence>(contexts);
  // Context k goes to cars[k], so the counts must match. With an index of two cars, a list of
  // contexts for the whole batch is refused unless it also holds two.
  if (seq.size() != cars.size()) {
    throw py::value_error("contexts: expected " + std::to_string(cars.size()) +
                          " contexts, one per car, got " + std::to_string(seq.size()));
  }
  // All converted before any is applied: a bad one changes nothing.
  std::vector<CarContext> converted;
  converted.reserve(cars.size());
  for (std::size_t k = 0; k < cars.size(); ++k) converted.push_back(contextFrom(seq[k], k));
  for (std::size_t k = 0; k < cars.size(); ++k) self.batch->setContext(cars[k], converted[k]);
}

void setRealism(PyBatch& self, const py::object& sensor, const py::object& car,
                const py::object& dt, const py::object& seeds) {
  // The sensor, the car and dt are converted before the batch is claimed, so an error in them
  // never reaches it.
  const simulator::SensorDescription description = sensorOf(sensor);
  const simulator::ActuatorParams actuators = actuatorsOf(car);
  const double step = realNumber(dt, "dt");
  Claim claim(self);
  const std::vector<std::uint64_t> values = unsignedValues(seeds, "seeds", PyExc_ValueError);
  // The layer is put on the whole batch, so one seed per car is needed; there is no index here as
  // there is in resetRealism.
  if (values.size() != self.batch->size()) {
    throw py::value_error("seeds: expected one seed per car (" +
                          std::to_string(self.batch->size()) + "), got " +
                          std::to_string(values.size()));
  }
  try {
    self.batch->setRealism(description, actuators, step, values.data());
  } catch (const std::invalid_argument& e) {
    // The type would be ValueError without this as well. Going through raiseWithMessage decodes
    // the text with replacement characters, so odd bytes in it cannot hide the error.
    raiseWithMessage(PyExc_ValueError, e.what());
  }
  // Detections kept from an earlier layer do not belong to the new one, so detections() gives None
  // until the next observe.
  self.detections = py::none();
}

void resetRealism(PyBatch& self, const py::object& index, const py::object& seeds) {
  Claim claim(self);
  if (!self.batch->hasRealism()) throw py::value_error("reset_realism: call set_realism first");
  const std::vector<std::size_t> cars = selectedCars(index, self.batch->size());
  const std::vector<std::uint64_t> values = unsignedValues(seeds, "seeds", PyExc_ValueError);
  if (values.size() != cars.size()) {
    throw py::value_error("seeds: expected one seed per car reset (" + std::to_string(cars.size()) +
                          "), got " + std::to_string(values.size()));
  }
  // values[k] is the seed of cars[k], not of car k: index [4, 1] with seeds [7, 9] gives car 4 the
  // seed 7 and car 1 the seed 9. The stored detections stay those of the latest observe.
  for (std::size_t k = 0; k < cars.size(); ++k) self.batch->resetRealism(cars[k], values[k]);
}

void setCar(PyBatch& self, const py::object& index, const py::object& sim) {
  const simulator::Simulator& car = requireSimulator(sim, "simulator");
  Claim claim(self);
  // A batch has at least one car, since makeBatch refuses an n of 0 and an empty list, so last is
  // never below 0 and the range is never empty.
  const auto last = static_cast<long long>(self.batch->size()) - 1;
  const auto i = static_cast<std::size_t>(wholeNumber(index, "index", 0, last));
  try {
    self.batch->replaceCar(i, car);
  } catch (const std::invalid_argument& e) {
    raiseWithMessage(PyExc_ValueError, e.what());
  }
}

py::object refusePickling(const py::object& self, int /*protocol*/) {
  // Python's pickle and copy modules both ask an object for __reduce_ex__, so raising here stops
  // copies as well as pickles.
  throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
}

}  // namespace

void bindBatch(py::module_& m) {
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::object type =
      namedtuple("BatchObservation", py::make_tuple("states", "paths", "path_lengths", "cones",
                                                    "cone_counts", "far", "s", "l", "nonfinite"));
  // Sets the module shown in the class's repr, in place of the one namedtuple works out for
  // itself.
  type.attr("__module__") = "velora_lab";
  type.attr("__doc__") =
      "What BatchSimulator.observe gives, per car i: observed states (N, 8); local paths "
      "(N, P, 5) with path_lengths (N,), rows past a car's length zero; observed cones (N, C, 3) "
      "with cone_counts (N,), rows past the count zero; far (N,) bool; the true progress s and "
      "distance l after the projection (N,); nonfinite (N,) bool, a true state holding NaN or "
      "infinity. Skipped outputs (local_path=False, cones=False) are empty.";
  // release() gives up the handle without dropping the reference, so the class stays alive behind
  // the raw pointer. A static py::object would drop it at process exit, when the interpreter may
  // already be gone.
  observation_type = type.release().ptr();
  // Borrowing adds a second reference for the module attribute, so deleting that attribute in
  // Python does not free the class observation() calls.
  m.attr("BatchObservation") = py::reinterpret_borrow<py::object>(observation_type);

  // The properties, len() and detections() read without a Claim, so they answer even while another
  // thread's call runs. The methods that take part in the cars' work claim the batch themselves,
  // and a new one has to do the same.
  py::class_<PyBatch>(m, "BatchSimulator", R"doc(
BatchSimulator(paths, n=None, threads=0, local_path=True, cones=True)

N cars stepped and observed in one call on a pool of threads. ``paths`` is one
velora.PathToJson (then ``n`` cars alike, files read once) or a list of N of them. ``threads``
0 uses every core, 1 only the calling thread. Each car is bit for bit the velora.Simulator it
would be alone with the same files, noise seed and inputs, for any thread count. Without
seeds each car's noise is seeded from the clock, differently per car.

``local_path=False`` / ``cones=False`` leave those outputs empty; the cars still draw the same
noise, so the option never changes a trajectory.

Arrays: every array returned is new and belongs to the caller; the batch never writes to it
again. Inputs are copied before the work starts. Array arguments must be float64 (states,
inputs: other dtypes are refused, not converted) and indices and seeds integers.

Threads: the interpreter lock is released only while the cars run in step, observe and
step_observe. One batch serves one thread at a time: a call while another thread's call on
the same batch runs raises RuntimeError.)doc")
      .def(py::init(&makeBatch), py::arg("paths"), py::arg("n") = py::none(),
           py::arg("threads") = 0, py::arg("local_path") = true, py::arg("cones") = true)
      .def("__len__", [](const PyBatch& self) { return self.batch->size(); })
      .def_property_readonly(
          "n", [](const PyBatch& self) { return self.batch->size(); }, "Number of cars, N.")
      .def_property_readonly(
          "threads", [](const PyBatch& self) { return self.batch->threads(); },
          "Threads working on a call, the caller's included.")
      .def_property_readonly(
          "max_path_points", [](const PyBatch& self) { return self.batch->maxPathPoints(); },
          "P: the largest local path any car's files allow.")
      .def_property_readonly(
          "max_cones", [](const PyBatch& self) { return self.batch->maxCones(); },
          "C: the largest cone map of the cars.")
      .def_property_readonly(
          "local_path", [](const PyBatch& self) { return self.local_path; },
          "Whether observe returns the local paths.")
      .def_property_readonly(
          "cones", [](const PyBatch& self) { return self.cones; },
          "Whether observe returns the cones.")
      .def("reset", &reset, py::arg("states"), py::arg("index") = py::none(),
           py::arg("seeds") = py::none(),
           R"doc(Full reset of every car, or of the cars in ``index``, to ``states``.

``states`` is float64 (N, 8) or (len(index), 8): X, Y, phi, vx, vy, r, s, l. State, last
state, lap count, lap times, counters and tyre forces return to their values after
construction; the noise engine goes on, or is reseeded with ``seeds`` (one per car reset).)doc")
      .def("setNoiseSeeds", &setNoiseSeeds, py::arg("seeds"),
           "Reseeds every car's noise engine: seeds (N,) non-negative integers, as "
           "Simulator.setNoiseSeed.")
      .def("step", &step, py::arg("inputs"),
           R"doc(One simTimeStep per car; ``inputs`` float64 (N, 6): D, Delta, l_f, r_f, l_r, r_r.

Returns nonfinite (N,) bool: the cars whose true state now holds NaN or infinity. Such a car
goes on exactly as a lone Simulator would; the flag is there to stop it.)doc")
      .def(
          "observe",
          [](PyBatch& self, const py::object& index) { return observation(self, nullptr, index); },
          py::arg("index") = py::none(),
          "One getObserver per car (or per car in ``index``, the other rows zero), as a "
          "BatchObservation of new arrays.")
      .def(
          "step_observe",
          [](PyBatch& self, const py::object& inputs) { return observation(self, &inputs); },
          py::arg("inputs"), "step(inputs) then observe() in one call; a BatchObservation.")
      .def("set_realism", &setRealism, py::arg("sensor"), py::arg("car"), py::arg("dt"),
           py::arg("seeds"),
           R"doc(Puts the realism layer on every car: ``sensor`` a sensor file or dict, ``car`` a
car description's content with actuator keys (or None), ``dt`` the step (s), ``seeds`` (N,)
each layer's seed. Every step then passes the inputs through the actuators and every observe
draws the sensor's frames; ``detections()`` gives them.)doc")
      .def("set_car", &setCar, py::arg("index"), py::arg("simulator"),
           "Makes a copy of ``simulator`` (a velora.Simulator on the batch's track and "
           "simulation) car ``index`` from now on, its resets returning to it: a car whose "
           "parameters change between episodes. Reset it before stepping.")
      .def("reset_realism", &resetRealism, py::arg("index"), py::arg("seeds"),
           "Restarts the layers of the cars in ``index`` (None: all) at step 0 with ``seeds``.")
      .def(
          "detections", [](const PyBatch& self) { return self.detections; },
          "With the realism layer: the detections of the latest observe, (cones (N, R, 3): x, y "
          "in the car frame, colour code; covariance (N, R, 3): var x, cov xy, var y; counts "
          "(N,); frame ages (N,), -1 before the first frame); else None.")
      .def("states", &states, "The true states (N, 8): X, Y, phi, vx, vy, r, s, l.")
      .def("lap_counts", &lapCounts, "Start-line crossings per car (N,) int64.")
      .def("lap_times", &lapTimes, py::arg("i"), "Lap times of car i in seconds, oldest first.")
      .def("get_contexts", &getContexts, py::arg("index") = py::none(),
           R"doc(Contexts of every car, or of the cars in ``index``: a list of tuples
(state, last_state, lap_count, lap_times, last_lap_time_steps, time_steps, noise_state), the
six items of Simulator.getSimulationContext and the noise engine's state.)doc")
      .def("set_contexts", &setContexts, py::arg("contexts"), py::arg("index") = py::none(),
           "Restores contexts from get_contexts, to every car or to the cars in index; all are "
           "checked before any is applied. Lap counts and step counters are whole numbers from "
           "0 to 2**31 - 1, the noise state one from 1 to 2147483646; a wrong type is a "
           "TypeError, a wrong value a ValueError, each naming the item.")
      .def("__reduce_ex__", &refusePickling, py::arg("protocol"));
}

}  // namespace velora_lab
