#pragma once

#include <cstdint>
#include <random>

namespace simulator {

/// The minimal-standard Lehmer generator, x <- 16807 x mod 2147483647.
using NoiseEngine = std::minstd_rand0;

/// Reduces any value to a valid engine seed: `value` mod 2147483647, with 0 replaced by 1.
std::uint_fast32_t toNoiseSeed(std::uint64_t value);

/// A seed from the system clock: nanoseconds since the Unix epoch, reduced by `toNoiseSeed`.
std::uint_fast32_t clockSeed();

/// One sample of the normal distribution with the given mean and standard deviation, by the
/// polar method on `engine` with our own log (four engine outputs per attempt, x before y; the
/// companion value is dropped), so its bits do not depend on the system's libraries.
/// A standard deviation of 0 gives the mean exactly; a negative one mirrors the distribution.
double getGaussianNoise(double mean, double stddev, NoiseEngine& engine);

/// One number uniformly from [0, 1), made of two outputs of `engine` (the first the low part).
/// Inline: the cone sensor draws one for every cone of the map at every observation.
inline double getUniformNoise(NoiseEngine& engine) {
  // Two outputs make 62 bits, more than a double holds: u = (a + b * range) / range^2 with
  // a, b the outputs less one, drawn in this order. Our own arithmetic, so the bits do not depend
  // on the standard library's implementation; rounding can reach 1.0, which is taken down to the
  // largest double below 1 to keep the interval half-open.
  constexpr double kEngineRange = 2147483646.0;  // outputs lie in [1, 2147483646]
  const double a = static_cast<double>(engine() - NoiseEngine::min());
  const double b = static_cast<double>(engine() - NoiseEngine::min());
  const double u = (a + b * kEngineRange) / (kEngineRange * kEngineRange);
  return u < 1.0 ? u : 0x1.fffffffffffffp-1;
}

/// Advances `engine` by `outputs` outputs, exactly as that many calls would, in O(log outputs):
/// the generator is x <- a x mod m, so n outputs on is a^n x mod m. For draws whose values are
/// not needed (two outputs per `getUniformNoise`).
void skipNoise(NoiseEngine& engine, std::uint64_t outputs);

/// As above, drawing from this thread's own engine (see `clockSeededEngine`).
double getGaussianNoise(double mean, double stddev);

/// As above, drawing from this thread's own engine (see `clockSeededEngine`).
double getUniformNoise();

/// This thread's engine for the forms without an engine argument: seeded from the clock at its
/// first use and advanced by every draw afterwards.
NoiseEngine& clockSeededEngine();

}  // namespace simulator
