#include "simulator/batch_simulator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "simulator/diagnostics.h"
#include "simulator/integrator.h"

namespace simulator {

namespace {

// Local path points a car's simulation file allows, as the simulator reserves them.
std::size_t localPathCapacity(const std::string& simulation_path) {
  const SimulationParam param(simulation_path);
  if (!(param.ExtS > 0.0) || !(param.dS > 0.0)) return 0;
  return static_cast<std::size_t>(param.ExtS / param.dS) + 2;
}

bool finite(const State& x) {
  return std::isfinite(x.X) && std::isfinite(x.Y) && std::isfinite(x.phi) && std::isfinite(x.vx) &&
         std::isfinite(x.vy) && std::isfinite(x.r) && std::isfinite(x.s) && std::isfinite(x.l);
}

void writeState(const State& x, double* row) {
  row[0] = x.X;
  row[1] = x.Y;
  row[2] = x.phi;
  row[3] = x.vx;
  row[4] = x.vy;
  row[5] = x.r;
  row[6] = x.s;
  row[7] = x.l;
}

double* writeCones(const std::vector<Cone>& list, double* row) {
  for (const Cone& cone : list) {
    row[0] = cone.x;
    row[1] = cone.y;
    // The colour as the sensor reported it; the track reports only "red" and "blue".
    row[2] = cone.color == "blue" ? 1.0 : 0.0;
    row += 3;
  }
  return row;
}

// The input car i receives: through its actuators when the layer is on.
Input carInput(const std::vector<std::unique_ptr<CarRealism>>& realism, std::size_t i,
               const double* row) {
  const Input command = arrayToInput(row);
  return realism.empty() ? command : realism[i]->actuate(command);
}

}  // namespace

// Runs work(i, slot) for i in 0 .. n-1 on the caller (slot 0) and the workers (slots 1 ..). Items
// are claimed one at a time with a ticket that carries the call's generation, so a worker that
// wakes late can never claim an item of a later call with the work of an earlier one.
class BatchSimulator::Pool {
 public:
  explicit Pool(unsigned workers) {
    threads.reserve(workers);
    for (unsigned k = 0; k < workers; ++k) threads.emplace_back([this, k] { workerLoop(k + 1); });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }

  unsigned size() const { return static_cast<unsigned>(threads.size()) + 1; }

  void run(std::size_t n, const Work& work) {
    if (threads.empty() || n <= 1) {
      for (std::size_t i = 0; i < n; ++i) work(i, 0);
      return;
    }
    std::uint32_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = &work;
      count = n;
      done = 0;
      error = nullptr;
      generation = ++current;
      ticket.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_relaxed);
      completed.store(0, std::memory_order_relaxed);
      published.store(generation, std::memory_order_release);
    }
    wake.notify_all();
    drain(generation, &work, n, 0);
    spinWhile([&] { return completed.load(std::memory_order_acquire) != n; });
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return done == count; });
    job = nullptr;
    if (error) std::rethrow_exception(error);
  }

 private:
  // Claims and runs items of call `generation` until none is left; counts them as done. `work` is
  // only used after a claim: a worker that wakes after the call has returned claims nothing, and
  // the caller's function it points to may be gone by then.
  void drain(std::uint32_t generation, const Work* work, std::size_t n, unsigned slot) {
    std::size_t ran = 0;
    std::exception_ptr failure;
    for (;;) {
      std::uint64_t t = ticket.load(std::memory_order_relaxed);
      std::size_t i = 0;
      bool claimed = false;
      while (static_cast<std::uint32_t>(t >> 32) == generation) {
        i = static_cast<std::size_t>(t & 0xffffffffu);
        if (i >= n) break;
        if (ticket.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
          claimed = true;
          break;
        }
      }
      if (!claimed) break;
      try {
        (*work)(i, slot);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      ++ran;
    }
    if (ran == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (failure && !error) error = failure;
    done += ran;
    completed.store(done, std::memory_order_release);
    if (done == count) finished.notify_one();
  }

  // Calls come in quick succession (a step, the caller's Python work, the next step), and waking
  // a sleeping thread takes longer than most gaps: a thread watches for up to 0.3 ms before it
  // sleeps (50 us did not cover an environment's step; 0.3 ms made 64 cars' steps 1.3x faster on
  // 2 threads). The bound keeps an idle pool from holding a core.
  template <typename Busy>
  static void spinWhile(const Busy& busy) {
    constexpr auto kSpinFor = std::chrono::microseconds(300);
    const auto until = std::chrono::steady_clock::now() + kSpinFor;
    for (unsigned k = 1; busy(); ++k) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return;
    }
  }

  void workerLoop(unsigned slot) {
    std::uint32_t seen = 0;
    for (;;) {
      const Work* work = nullptr;
      std::size_t n = 0;
      spinWhile([&] { return published.load(std::memory_order_acquire) == seen; });
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || (current != seen && job != nullptr); });
        if (stopping) return;
        seen = current;
        work = job;
        n = count;
      }
      drain(seen, work, n, slot);
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<std::thread> threads;
  bool stopping = false;
  // The current call, guarded by `mutex`.
  const Work* job = nullptr;
  std::size_t count = 0;
  std::size_t done = 0;
  std::exception_ptr error;
  std::uint32_t current = 0;
  // Generation in the high half, next item in the low half.
  std::atomic<std::uint64_t> ticket{0};
  // Mirrors of `current` and `done` for the threads that watch before they sleep; every decision
  // is still taken under the mutex.
  std::atomic<std::uint32_t> published{0};
  std::atomic<std::size_t> completed{0};
};

BatchSimulator::BatchSimulator(const PathToJson& paths, std::size_t n, unsigned threads) {
  if (n == 0) throw std::invalid_argument("a batch needs at least one car, got 0");
  build({paths}, n, threads);
}

BatchSimulator::BatchSimulator(const std::vector<PathToJson>& paths, unsigned threads) {
  if (paths.empty()) throw std::invalid_argument("a batch needs at least one car, got 0");
  build(paths, paths.size(), threads);
}

BatchSimulator::~BatchSimulator() = default;

void BatchSimulator::build(const std::vector<PathToJson>& paths, std::size_t n, unsigned threads) {
  // The item index of the pool's ticket is 32 bits wide.
  if (n > 0xffffffffu) throw std::invalid_argument("too many cars for one batch");
  cars.reserve(n);
  initial.reserve(n);
  std::vector<std::size_t> capacity;
  capacity.reserve(n);
  // Cars with the same files are copies of the first one built: the files are read once.
  std::map<std::array<std::string, 6>, std::size_t> built;
  for (std::size_t i = 0; i < n; ++i) {
    const PathToJson& p = paths.size() == 1 ? paths[0] : paths[i];
    const std::array<std::string, 6> key{p.simulation_path, p.model_path,      p.track_path,
                                         p.sensor_path,     p.controller_path, p.slam_path};
    const auto found = built.find(key);
    if (found != built.end()) {
      Simulator copy = initial[found->second];
      initial.push_back(copy);
      cars.push_back(Car{std::move(copy)});
      capacity.push_back(capacity[found->second]);
      continue;
    }
    try {
      initial.emplace_back(p);
      capacity.push_back(localPathCapacity(p.simulation_path));
    } catch (const std::exception& e) {
      // Keeps the original exception nested for the caller to rethrow as it is.
      throw CarError(i, "car " + std::to_string(i) + ": " + e.what());
    }
    built.emplace(key, i);
    cars.push_back(Car{initial.back()});
  }
  // Cars built from the same files would share one noise sequence: seed each differently.
  const std::uint64_t base = clockSeed();
  for (std::size_t i = 0; i < cars.size(); ++i) cars[i].sim.setNoiseSeed(base + i);
  for (std::size_t i = 0; i < cars.size(); ++i) {
    max_path_points = std::max(max_path_points, capacity[i]);
  }
  finish(threads);
}

BatchSimulator::BatchSimulator(std::vector<Simulator> given, unsigned threads) {
  if (given.empty()) throw std::invalid_argument("a batch needs at least one car, got 0");
  if (given.size() > 0xffffffffu) throw std::invalid_argument("too many cars for one batch");
  cars.reserve(given.size());
  initial.reserve(given.size());
  for (Simulator& sim : given) {
    max_path_points = std::max(max_path_points, sim.localPathCapacity());
    initial.push_back(sim);
    cars.push_back(Car{std::move(sim)});
  }
  finish(threads);
}

void BatchSimulator::finish(unsigned threads) {
  for (std::size_t i = 0; i < cars.size(); ++i) {
    const Cones map = cars[i].sim.getAllCones();
    max_cones = std::max(max_cones, map.red_cones.size() + map.blue_cones.size());
  }

  unsigned wanted = threads;
  if (wanted == 0) wanted = std::max(1u, std::thread::hardware_concurrency());
  const auto usable = static_cast<unsigned>(std::min<std::size_t>(wanted, cars.size()));
  pool = std::make_unique<Pool>(usable - 1);
  scratch.resize(pool->size());
  setSimdForm(dmath::simdForm());
}

void BatchSimulator::setSimdForm(dmath::SimdForm form) {
  vstep::GroupStep chosen = nullptr;
  if (form != dmath::SimdForm::scalar) {
    chosen = vstep::groupStep(form);
    if (chosen == nullptr) {
      throw std::runtime_error(std::string("SIMD form ") + dmath::simdFormName(form) +
                               ": not available here");
    }
  }
  step_form = form;
  group_step = chosen;
  planGroups();
}

void BatchSimulator::planGroups() {
  groups.clear();
  if (group_step == nullptr) return;
  const int width = dmath::simdWidth(step_form);
  // The open group of each (model, sub-steps, sub-step length, warning), filled in car order.
  std::map<std::tuple<VectorModel, std::int32_t, double, bool>, std::size_t> open;
  for (std::size_t i = 0; i < cars.size(); ++i) {
    const Simulator& sim = cars[i].sim;
    const Integrator& integrator = sim.getIntegrator();
    Group car;
    car.kind = integrator.vehicleModel().vectorModel();
    car.steps = integrator.subSteps(sim.timeStep(), car.whole);
    car.h = integrator.integrationStep();
    car.count = 1;
    car.cars[0] = i;
    // No sub-step: the state stays as it is, which the scalar path does.
    if (car.steps < 1) car.kind = VectorModel::none;
    if (car.kind == VectorModel::none) {
      groups.push_back(car);
      continue;
    }
    const auto key = std::make_tuple(car.kind, car.steps, car.h, car.whole);
    const auto found = open.find(key);
    if (found != open.end() && groups[found->second].count < width) {
      Group& g = groups[found->second];
      g.cars[g.count++] = i;
      continue;
    }
    open[key] = groups.size();
    groups.push_back(car);
  }
}

void BatchSimulator::stepGroup(const Group& g, const double* inputs, const std::uint8_t* moving,
                               bool actuate) {
  const auto inputOf = [&](std::size_t i) {
    return actuate ? carInput(realism, i, inputs + 6 * i) : arrayToInput(inputs + 6 * i);
  };
  if (g.kind == VectorModel::none) {
    const std::size_t i = g.cars[0];
    if (moving == nullptr || moving[i] != 0) cars[i].sim.simTimeStep(inputOf(i));
    return;
  }
  vstep::Lane lanes[8];
  Input u[8];
  std::size_t stepped[8];
  int count = 0;
  for (int k = 0; k < g.count; ++k) {
    const std::size_t i = g.cars[k];
    if (moving != nullptr && moving[i] == 0) continue;
    Simulator& sim = cars[i].sim;
    const Integrator& integrator = sim.getIntegrator();
    const ModelBase& model = integrator.vehicleModel();
    // A car put in place through car(i) since the plan may not fit its group: it goes alone.
    bool whole = true;
    if (model.vectorModel() != g.kind || integrator.integrationStep() != g.h ||
        integrator.subSteps(sim.timeStep(), whole) != g.steps || whole != g.whole) {
      sim.simTimeStep(inputOf(i));
      continue;
    }
    const ModelParam& p = model.parameters();
    const State& x = sim.getState();
    const int lane = count++;
    stepped[lane] = i;
    u[lane] = inputOf(i);
    lanes[lane].p = {p.Cm1, p.Cm2, p.Cr0, p.Cr1, p.Cr2, p.Br, p.Cr,    p.Dr,         p.Bf,
                     p.Cf,  p.Df,  p.m,   p.Iz,  p.lf,  p.lr, p.car_w, model.vxEps()};
    lanes[lane].x = {x.X, x.Y, x.phi, x.vx, x.vy, x.r, x.s};
    lanes[lane].u = {u[lane].D, u[lane].Delta, u[lane].l_f, u[lane].r_f, u[lane].l_r, u[lane].r_r};
    // The scalar integrator warns before it integrates, once per car.
    if (!g.whole) printDiagnostic("Warning");
  }
  if (count == 0) return;
  vstep::Lane::StateRow rows[8];
  group_step(g.kind, g.steps, g.h, lanes, count, rows);
  for (int k = 0; k < count; ++k) {
    // The record RK4's stages make: seq and l 0.
    State next;
    next.seq = 0;
    next.X = rows[k].X;
    next.Y = rows[k].Y;
    next.phi = rows[k].phi;
    next.vx = rows[k].vx;
    next.vy = rows[k].vy;
    next.r = rows[k].r;
    next.s = rows[k].s;
    next.l = 0.0;
    cars[stepped[k]].sim.finishTimeStep(u[k], next);
  }
}

unsigned BatchSimulator::threads() const { return pool->size(); }

void BatchSimulator::run(const Work& work) { pool->run(cars.size(), work); }

void BatchSimulator::forEachItem(std::size_t n, const Work& work) {
  if (n > 0xffffffffu) throw std::invalid_argument("too many items for one call");
  pool->run(n, work);
}

void BatchSimulator::replaceCar(std::size_t i, const Simulator& sim) {
  if (i >= cars.size()) throw std::out_of_range("replaceCar: no car " + std::to_string(i));
  const Cones map = sim.getAllCones();
  if (sim.localPathCapacity() > max_path_points ||
      map.red_cones.size() + map.blue_cones.size() > max_cones) {
    throw std::invalid_argument(
        "replaceCar: the simulator's local path or cone map is larger than the batch's");
  }
  initial[i] = sim;
  cars[i].sim = sim;
  planGroups();
}

void BatchSimulator::reset(std::size_t i, const State& state, const std::uint64_t* seed) {
  Simulator& car = cars.at(i).sim;
  const NoiseEngine noise = car.getNoiseEngine();
  car = initial[i];
  car.setNoiseEngine(noise);
  if (seed != nullptr) car.setNoiseSeed(*seed);
  car.setInitState(state);
}

void BatchSimulator::setNoiseSeeds(const std::uint64_t* seeds) {
  for (std::size_t i = 0; i < cars.size(); ++i) cars[i].sim.setNoiseSeed(seeds[i]);
}

namespace {

double detectionCode(ConeColor color) {
  switch (color) {
    case ConeColor::kYellow:
      return 0.0;
    case ConeColor::kBlue:
      return 1.0;
    case ConeColor::kOrange:
      return 3.0;
    case ConeColor::kBigOrange:
      return 4.0;
    case ConeColor::kUnknown:
      break;
  }
  return 2.0;
}

}  // namespace

void BatchSimulator::setRealism(const SensorDescription& sensor, const ActuatorParams& actuators,
                                double dt, const std::uint64_t* seeds) {
  std::vector<std::unique_ptr<CarRealism>> layers;
  layers.reserve(cars.size());
  for (std::size_t i = 0; i < cars.size(); ++i) {
    layers.push_back(
        std::make_unique<CarRealism>(sensor, actuators, trueCones(cars[i].sim.getAllCones()), dt));
    layers.back()->reset(seeds[i]);
  }
  realism = std::move(layers);
}

void BatchSimulator::resetRealism(std::size_t i, std::uint64_t seed) {
  if (realism.empty()) return;
  realism.at(i)->reset(seed);
}

void BatchSimulator::step(const double* inputs, std::uint8_t* nonfinite) {
  if (group_step != nullptr) {
    pool->run(groups.size(), [&](std::size_t gi, unsigned /*slot*/) {
      const Group& g = groups[gi];
      stepGroup(g, inputs, nullptr, true);
      if (nonfinite == nullptr) return;
      for (int k = 0; k < g.count; ++k) {
        const std::size_t i = g.cars[k];
        nonfinite[i] = finite(cars[i].sim.getState()) ? 0 : 1;
      }
    });
    return;
  }
  run([&](std::size_t i, unsigned /*slot*/) {
    cars[i].sim.simTimeStep(carInput(realism, i, inputs + 6 * i));
    if (nonfinite != nullptr) nonfinite[i] = finite(cars[i].sim.getState()) ? 0 : 1;
  });
}

void BatchSimulator::stepCars(const double* inputs, const std::uint8_t* moving,
                              const std::function<void(std::size_t)>& after) {
  const auto stepped = [&](std::size_t i) { return moving == nullptr || moving[i] != 0; };
  if (group_step != nullptr) {
    pool->run(groups.size(), [&](std::size_t gi, unsigned /*slot*/) {
      const Group& g = groups[gi];
      stepGroup(g, inputs, moving, false);
      for (int k = 0; k < g.count; ++k) {
        if (stepped(g.cars[k])) after(g.cars[k]);
      }
    });
    return;
  }
  run([&](std::size_t i, unsigned /*slot*/) {
    if (!stepped(i)) return;
    cars[i].sim.simTimeStep(arrayToInput(inputs + 6 * i));
    after(i);
  });
}

void BatchSimulator::observe(const BatchObservation& out) {
  run([&](std::size_t i, unsigned slot) { observeCar(i, slot, out); });
}

void BatchSimulator::stepObserve(const double* inputs, const BatchObservation& out) {
  if (group_step != nullptr) {
    pool->run(groups.size(), [&](std::size_t gi, unsigned slot) {
      const Group& g = groups[gi];
      stepGroup(g, inputs, nullptr, true);
      for (int k = 0; k < g.count; ++k) observeCar(g.cars[k], slot, out);
    });
    return;
  }
  run([&](std::size_t i, unsigned slot) {
    cars[i].sim.simTimeStep(carInput(realism, i, inputs + 6 * i));
    observeCar(i, slot, out);
  });
}

void BatchSimulator::observeCar(std::size_t i, unsigned slot, const BatchObservation& out) {
  Simulator& car = cars[i].sim;
  Path& path = scratch[slot].path;
  Cones cones;
  State observed;
  const bool far = car.getObserver(path, cones, observed);
  if (out.states != nullptr) writeState(observed, out.states + 8 * i);
  if (out.paths != nullptr) {
    const std::size_t n = std::min(path.points.size(), max_path_points);
    double* rows = out.paths + 5 * max_path_points * i;
    for (std::size_t k = 0; k < n; ++k) {
      const Point& p = path.points[k];
      double* row = rows + 5 * k;
      row[0] = p.x;
      row[1] = p.y;
      row[2] = p.yaw;
      row[3] = p.curvature;
      row[4] = p.velocity;
    }
    std::fill(rows + 5 * n, rows + 5 * max_path_points, 0.0);
    if (out.path_lengths != nullptr) out.path_lengths[i] = static_cast<std::int64_t>(n);
  }
  if (out.cones != nullptr) {
    double* rows = out.cones + 3 * max_cones * i;
    // The map bounds how many cones can be seen; keep within it all the same.
    const std::size_t red = std::min(cones.red_cones.size(), max_cones);
    const std::size_t blue = std::min(cones.blue_cones.size(), max_cones - red);
    cones.red_cones.resize(red);
    cones.blue_cones.resize(blue);
    double* end = writeCones(cones.blue_cones, writeCones(cones.red_cones, rows));
    std::fill(end, rows + 3 * max_cones, 0.0);
    if (out.cone_counts != nullptr) out.cone_counts[i] = static_cast<std::int64_t>(red + blue);
  }
  const State& state = car.getState();
  if (!realism.empty()) {
    // Observed whether or not it is written: the frames and their draws go on alike.
    const SensorObservation& seen = realism[i]->observe(state);
    const std::size_t rows = maxDetections();
    const std::size_t m = std::min(seen.detections.size(), rows);
    if (out.detections != nullptr) {
      double* d = out.detections + 3 * rows * i;
      for (std::size_t r = 0; r < m; ++r) {
        d[3 * r] = seen.detections[r].x;
        d[3 * r + 1] = seen.detections[r].y;
        d[3 * r + 2] = detectionCode(seen.detections[r].color);
      }
      std::fill(d + 3 * m, d + 3 * rows, 0.0);
    }
    if (out.detection_covariance != nullptr) {
      double* c = out.detection_covariance + 3 * rows * i;
      for (std::size_t r = 0; r < m; ++r) {
        c[3 * r] = seen.detections[r].covariance(0, 0);
        c[3 * r + 1] = seen.detections[r].covariance(0, 1);
        c[3 * r + 2] = seen.detections[r].covariance(1, 1);
      }
      std::fill(c + 3 * m, c + 3 * rows, 0.0);
    }
    if (out.detection_counts != nullptr) out.detection_counts[i] = static_cast<std::int64_t>(m);
    if (out.frame_ages != nullptr) {
      out.frame_ages[i] = seen.has_frame ? static_cast<std::int64_t>(seen.age_steps) : -1;
    }
  }
  if (out.far != nullptr) out.far[i] = far ? 1 : 0;
  if (out.s != nullptr) out.s[i] = state.s;
  if (out.l != nullptr) out.l[i] = state.l;
  if (out.nonfinite != nullptr) out.nonfinite[i] = finite(state) ? 0 : 1;
}

void BatchSimulator::states(double* out) const {
  for (std::size_t i = 0; i < cars.size(); ++i) writeState(cars[i].sim.getState(), out + 8 * i);
}

CarContext BatchSimulator::context(std::size_t i) const {
  const Simulator& car = cars.at(i).sim;
  CarContext c;
  std::tie(c.state, c.last_state, c.lap_count, c.lap_time_cost, c.last_lap_time_steps,
           c.time_steps) = car.getSimulationContextWrap();
  c.noise = car.getNoiseEngine();
  return c;
}

void BatchSimulator::setContext(std::size_t i, const CarContext& c) {
  Simulator& car = cars.at(i).sim;
  car.setSimulationContextWrap(c.state, c.last_state, c.lap_count, c.lap_time_cost,
                               c.last_lap_time_steps, c.time_steps);
  car.setNoiseEngine(c.noise);
}

}  // namespace simulator
