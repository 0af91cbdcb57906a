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
double getUniformNoise(NoiseEngine& engine);

/// As above, drawing from this thread's own engine (see `clockSeededEngine`).
double getGaussianNoise(double mean, double stddev);

/// As above, drawing from this thread's own engine (see `clockSeededEngine`).
double getUniformNoise();

/// This thread's engine for the forms without an engine argument: seeded from the clock at its
/// first use and advanced by every draw afterwards.
NoiseEngine& clockSeededEngine();

}  // namespace simulator
