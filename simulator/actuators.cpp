/*
 * Turns a commanded input into the one that takes effect, through a delay queue, first-order lags
 * and a steering rate limit. The constructor checks the settings and converts the time constants
 * into gains per step, so these hold only for the dt it was given. Each call of step() then
 * advances the shared state, output_ and delay_, by one dt, which makes the result depend on the
 * order and number of calls. Steering bypasses the queue and reads the current command.
 */
#include "simulator/actuators.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "simulator/det_math.h"

namespace simulator {

namespace {

constexpr std::int64_t kMaxDelaySteps = 10000;

void requireNonNegative(const char* key, double value) {
  // The finiteness test is needed for NaN, which compares false with `< 0.0` and would otherwise
  // pass.
  if (!std::isfinite(value) || value < 0.0) {
    std::ostringstream message;
    message << "actuators: " << key << " must be a finite number >= 0, got " << value;
    throw std::invalid_argument(message.str());
  }
}

// y moved towards u by the lag; a gain of exactly 1 (no lag) gives u itself, bit for bit.
double lag(double y, double u, double gain, bool on) { return on ? y + gain * (u - y) : u; }

}  // namespace

void ActuatorParams::validate() const {
  requireNonNegative("steering_rate_limit", steering_rate_limit);
  requireNonNegative("steering_time_constant", steering_time_constant);
  requireNonNegative("drive_time_constant", drive_time_constant);
  if (drive_delay_steps < 0 || drive_delay_steps > kMaxDelaySteps) {
    std::ostringstream message;
    message << "actuators: drive_delay_steps must be a whole number in [0, " << kMaxDelaySteps
            << "], got " << drive_delay_steps;
    throw std::invalid_argument(message.str());
  }
}

bool ActuatorParams::off() const {
  return steering_rate_limit == 0.0 && steering_time_constant == 0.0 &&
         drive_time_constant == 0.0 && drive_delay_steps == 0;
}

Actuators::Actuators(const ActuatorParams& params, double dt, const Input& initial)
    : params_(params), dt_(dt) {
  if (!(std::isfinite(dt) && dt > 0.0)) {
    std::ostringstream message;
    message << "actuators: dt must be a finite number > 0, got " << dt;
    throw std::invalid_argument(message.str());
  }
  // Must precede reset(), which casts the delay to an unsigned size: a negative count would become
  // a huge allocation.
  params_.validate();
  if (params_.steering_time_constant > 0.0) {
    // expm1 keeps the digits that 1 - exp(-x) loses for small x. With dt 0.01 s and a time
    // constant of 0.1 s the gain is about 0.095.
    steering_gain_ = -dmath::expm1(-dt_ / params_.steering_time_constant);
  }
  if (params_.drive_time_constant > 0.0) {
    drive_gain_ = -dmath::expm1(-dt_ / params_.drive_time_constant);
  }
  reset(initial);
}

void Actuators::reset(const Input& initial) {
  output_ = initial;
  delay_.assign(static_cast<std::size_t>(params_.drive_delay_steps), initial);
}

Input Actuators::step(const Input& command) {
  // Drive: the command of drive_delay_steps ago, then the lag.
  Input drive = command;
  // Between calls the queue holds exactly drive_delay_steps commands. With a delay of 2 and
  // initial input I, the commands A, B, C come out as I, I, A.
  if (!delay_.empty()) {
    delay_.push_back(command);
    drive = delay_.front();
    delay_.pop_front();
  }
  const bool drive_lag = params_.drive_time_constant > 0.0;
  output_.D = lag(output_.D, drive.D, drive_gain_, drive_lag);
  output_.l_f = lag(output_.l_f, drive.l_f, drive_gain_, drive_lag);
  output_.r_f = lag(output_.r_f, drive.r_f, drive_gain_, drive_lag);
  output_.l_r = lag(output_.l_r, drive.l_r, drive_gain_, drive_lag);
  output_.r_r = lag(output_.r_r, drive.r_r, drive_gain_, drive_lag);

  // Steering: the lag, then at most steering_rate_limit dt of change.
  const double target =
      lag(output_.Delta, command.Delta, steering_gain_, params_.steering_time_constant > 0.0);
  if (params_.steering_rate_limit > 0.0) {
    // At 1 rad/s and dt 0.01 s, a target 0.05 rad away moves the angle by 0.01 rad; the next lag
    // starts from that limited angle.
    const double max_change = params_.steering_rate_limit * dt_;
    const double change = target - output_.Delta;
    if (change > max_change) {
      output_.Delta += max_change;
    } else if (change < -max_change) {
      output_.Delta -= max_change;
    } else {
      // Assigned rather than added as a change, so that rounding cannot make the angle differ from
      // the target.
      output_.Delta = target;
    }
  } else {
    output_.Delta = target;
  }
  return output_;
}

}  // namespace simulator
