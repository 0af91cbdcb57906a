#include "simulator/noise.h"

#include <chrono>

namespace simulator {

std::uint_fast32_t toNoiseSeed(std::uint64_t value) {
  const std::uint64_t seed = value % 2147483647u;
  return static_cast<std::uint_fast32_t>(seed == 0 ? 1 : seed);
}

std::uint_fast32_t clockSeed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return toNoiseSeed(static_cast<std::uint64_t>(ns));
}

double getGaussianNoise(double mean, double stddev, NoiseEngine& engine) {
  // The library's polar method with mean -0.0 and deviation 1 returns y * mult unchanged (adding
  // -0.0 and multiplying by 1 are exact, signed zeros included), so scaling here gives the same
  // bits as y * mult * stddev + mean while keeping the library's stddev > 0 precondition, and
  // lets 0 and negative deviations through. A fresh distribution drops the companion value.
  std::normal_distribution<double> standard(-0.0, 1.0);
  return standard(engine) * stddev + mean;
}

double getUniformNoise(NoiseEngine& engine) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  return uniform(engine);
}

double getGaussianNoise(double mean, double stddev) {
  return getGaussianNoise(mean, stddev, clockSeededEngine());
}

double getUniformNoise() { return getUniformNoise(clockSeededEngine()); }

NoiseEngine& clockSeededEngine() {
  // One engine per thread, seeded once: reseeding at every draw would make draws that read the
  // same clock value equal and close ones correlated.
  thread_local NoiseEngine engine(clockSeed());
  return engine;
}

}  // namespace simulator
