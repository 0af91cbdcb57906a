#include "simulator/noise.h"

#include <chrono>
#include <cmath>

#include "simulator/det_math.h"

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

void skipNoise(NoiseEngine& engine, std::uint64_t outputs) {
  if (outputs == 0) return;
  // The engine's state is its latest output: take one, then jump the rest.
  std::uint64_t x = engine();
  std::uint64_t rest = outputs - 1;
  if (rest == 0) return;
  constexpr std::uint64_t m = NoiseEngine::modulus;
  std::uint64_t power = NoiseEngine::multiplier;  // a^(2^k) mod m; products stay below 2^62
  while (rest != 0) {
    if ((rest & 1u) != 0) x = x * power % m;
    power = power * power % m;
    rest >>= 1;
  }
  // x lies in [1, m - 1], so seeding sets the state to it unchanged.
  engine.seed(static_cast<NoiseEngine::result_type>(x));
}

double getGaussianNoise(double mean, double stddev, NoiseEngine& engine) {
  // Marsaglia's polar method with our own log, so the bits are the same on every system. Each
  // attempt draws x then y (two uniforms, four engine outputs); attempts outside the unit disc
  // or at its centre are drawn again. The result is y * sqrt(-2 ln r2 / r2); its companion
  // x * sqrt(...) is dropped, so every call starts from fresh draws. Scaling afterwards lets a
  // zero deviation give the mean exactly and a negative one mirror the distribution.
  double x, y, r2;
  do {
    x = 2.0 * getUniformNoise(engine) - 1.0;
    y = 2.0 * getUniformNoise(engine) - 1.0;
    r2 = x * x + y * y;
  } while (r2 > 1.0 || r2 == 0.0);
  const double mult = std::sqrt(-2.0 * dmath::log(r2) / r2);
  return y * mult * stddev + mean;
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
