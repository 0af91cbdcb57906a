/*
 * Runs the actuator model step by step and checks each returned command against a value worked out
 * independently: the command itself, an earlier one, or an exponential. An Actuators object
 * carries state from one step to the next, so every configuration gets a fresh object and its
 * steps must run in order. Pass-through and pure delay are compared bit for bit, lag responses
 * within a small tolerance. Seeded engines make the random commands repeatable. The last test
 * builds objects from bad settings and inspects the exception.
 */
#include "simulator/actuators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/noise.h"
#include "test_helpers.h"

namespace {

using simulator::ActuatorParams;
using simulator::Actuators;
using simulator::Input;
using simulator::NoiseEngine;
using velora_test::bits;

// Each draw advances the caller's engine, so reordering these statements changes which value lands
// in which field, and successive calls give different commands.
Input randomInput(NoiseEngine& engine) {
  Input u;
  u.D = simulator::getGaussianNoise(0.0, 1.0, engine);
  u.Delta = simulator::getGaussianNoise(0.0, 0.3, engine);
  u.l_f = simulator::getGaussianNoise(0.0, 800.0, engine);
  u.r_f = simulator::getGaussianNoise(0.0, 800.0, engine);
  u.l_r = simulator::getGaussianNoise(0.0, 800.0, engine);
  u.r_r = simulator::getGaussianNoise(0.0, 800.0, engine);
  return u;
}

// Comparing bit patterns tells -0.0 from 0.0, which == would treat as equal.
void expectSameBits(const Input& a, const Input& b, int step) {
  EXPECT_EQ(bits(a.D), bits(b.D)) << step;
  EXPECT_EQ(bits(a.Delta), bits(b.Delta)) << step;
  EXPECT_EQ(bits(a.l_f), bits(b.l_f)) << step;
  EXPECT_EQ(bits(a.r_f), bits(b.r_f)) << step;
  EXPECT_EQ(bits(a.l_r), bits(b.l_r)) << step;
  EXPECT_EQ(bits(a.r_r), bits(b.r_r)) << step;
}

// Off, the actuators hand every command through bit for bit, extremes and signed zeros too;
// so does a rate limit the commands never reach.
TEST(Actuators, OffIsTheIdentity) {
  ActuatorParams wide;
  // Allows 1e6 * 0.01 = 1e4 of steering movement per step, far beyond commands with a spread of
  // 0.3.
  wide.steering_rate_limit = 1e6;
  for (const ActuatorParams& params : {ActuatorParams{}, wide}) {
    Actuators actuators(params, 0.01);
    NoiseEngine engine(37);
    for (int k = 0; k < 2000; ++k) {
      const Input u = randomInput(engine);
      expectSameBits(actuators.step(u), u, k);
    }
    // These values expose stray arithmetic: adding 0.0 turns -0.0 into 0.0, and 5e-324, the
    // smallest subnormal, vanishes when summed with an ordinary steering angle.
    Input odd;
    odd.D = -0.0;
    odd.Delta = 5e-324;
    odd.l_f = 1e300;
    odd.r_r = -1e-300;
    expectSameBits(actuators.step(odd), odd, -1);
  }
  EXPECT_TRUE(ActuatorParams{}.off());
  // off() reflects the settings, not the effect: this limit changes no command above, yet counts
  // as on.
  EXPECT_FALSE(wide.off());
}

// The steering never moves by more than rate dt per step, and reaches a held command exactly.
TEST(Actuators, SteeringRateLimitIsRespected) {
  for (double tau : {0.0, 0.05}) {
    ActuatorParams params;
    params.steering_rate_limit = 1.5;
    params.steering_time_constant = tau;
    const double dt = 0.01;
    Actuators actuators(params, dt);
    NoiseEngine engine(41);
    double previous = 0.0;
    int limited = 0;
    for (int k = 0; k < 3000; ++k) {
      Input u;
      u.Delta = simulator::getGaussianNoise(0.0, 0.3, engine);
      const double now = actuators.step(u).Delta;
      // The bound is 1.5 * 0.01 = 0.015 per step; the relative slack absorbs rounding in the
      // subtraction.
      ASSERT_LE(std::fabs(now - previous), 1.5 * dt * (1 + 1e-12)) << k;
      // Counts steps that move by the full limit, since steering that barely moved would also pass
      // the bound above.
      limited += std::fabs(now - previous) >= 1.5 * dt * (1 - 1e-12);
      previous = now;
    }
    EXPECT_GT(limited, 100) << "the limit never acted";
    // Exact arrival is checked only without lag, because a lag closes in on the command
    // exponentially. The 100 steps allow 1.5 of travel, ample to reach 0.37 from the last random
    // angle.
    if (tau == 0.0) {
      Input hold;
      hold.Delta = 0.37;
      double last = 0.0;
      for (int k = 0; k < 100; ++k) last = actuators.step(hold).Delta;
      EXPECT_EQ(bits(last), bits(0.37));
    }
  }
}

// A unit step through a lag of time constant tau is 1 - exp(-t / tau) at the end of each step.
TEST(Actuators, LagStepResponseMatchesTheClosedForm) {
  const double dt = 0.01;
  ActuatorParams params;
  params.steering_time_constant = 0.12;
  params.drive_time_constant = 0.3;
  Actuators actuators(params, dt);
  Input step_input;
  step_input.D = 1.0;
  step_input.Delta = 0.2;
  step_input.l_r = 600.0;
  for (int k = 0; k < 400; ++k) {
    const Input y = actuators.step(step_input);
    // Output k belongs to the end of its step, so k = 0 is compared at t = 0.01, where steering is
    // 0.2 * (1 - exp(-0.01 / 0.12)), about 0.01599. A forward Euler update would give about
    // 0.01667 and fail.
    const double t = (k + 1) * dt;
    EXPECT_NEAR(y.Delta, 0.2 * (1 - std::exp(-t / 0.12)), 1e-13) << k;
    EXPECT_NEAR(y.D, 1.0 - std::exp(-t / 0.3), 1e-13) << k;
    // The tolerance is wider because rounding error grows with the 600 magnitude.
    EXPECT_NEAR(y.l_r, 600.0 * (1 - std::exp(-t / 0.3)), 1e-10) << k;
    EXPECT_EQ(y.l_f, 0.0);
  }
}

// The drive commands arrive exactly d steps late (the rest value before), steering is not
// delayed; with a lag as well, the lag starts d steps late.
TEST(Actuators, DriveDelayShiftsByExactlyTheSetSteps) {
  for (std::int64_t delay : {1, 3, 17}) {
    ActuatorParams params;
    params.drive_delay_steps = delay;
    Input rest;
    // A nonzero rest value distinguishes the configured rest from a delay line filled with zeros.
    rest.D = 0.25;
    Actuators actuators(params, 0.01, rest);
    NoiseEngine engine(43);
    std::vector<Input> sent;
    for (int k = 0; k < 200; ++k) {
      sent.push_back(randomInput(engine));
      const Input y = actuators.step(sent.back());
      // With a delay of 3, steps 0 to 2 return rest and step 3 returns sent[0]; the k >= delay
      // test also keeps the index from going negative.
      const Input expected = k >= delay ? sent[static_cast<std::size_t>(k - delay)] : rest;
      EXPECT_EQ(bits(y.D), bits(expected.D)) << k;
      EXPECT_EQ(bits(y.r_f), bits(expected.r_f)) << k;
      EXPECT_EQ(bits(y.Delta), bits(sent.back().Delta)) << k;
    }
  }
  ActuatorParams both;
  both.drive_delay_steps = 4;
  both.drive_time_constant = 0.2;
  Actuators actuators(both, 0.01);
  Input one;
  one.D = 1.0;
  for (int k = 0; k < 50; ++k) {
    // Step 4 is the first to see the command and ends one dt later, hence k - 3: 1 - exp(-0.05),
    // about 0.0488.
    const double expected = k < 4 ? 0.0 : 1.0 - std::exp(-(k - 3) * 0.01 / 0.2);
    EXPECT_NEAR(actuators.step(one).D, expected, 1e-13) << k;
  }
}

TEST(Actuators, HostileSettingsAreRefusedNamingTheKey) {
  using Mutation = std::function<void(ActuatorParams&)>;
  // Each case spoils one field of otherwise default settings, so the message can be matched to
  // that key.
  const std::vector<std::pair<std::string, Mutation>> cases = {
      {"steering_rate_limit", [](ActuatorParams& p) { p.steering_rate_limit = -1.0; }},
      {"steering_rate_limit", [](ActuatorParams& p) { p.steering_rate_limit = velora_test::kNaN; }},
      {"steering_time_constant", [](ActuatorParams& p) { p.steering_time_constant = -0.1; }},
      {"drive_time_constant", [](ActuatorParams& p) { p.drive_time_constant = velora_test::kInf; }},
      {"drive_delay_steps", [](ActuatorParams& p) { p.drive_delay_steps = -1; }},
      {"drive_delay_steps", [](ActuatorParams& p) { p.drive_delay_steps = 1000000; }},
  };
  for (const auto& [key, mutate] : cases) {
    ActuatorParams params;
    mutate(params);
    try {
      Actuators(params, 0.01);
      ADD_FAILURE() << key << ": accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      // rfind with position 0 matches only at the start, making this a prefix test.
      EXPECT_EQ(message.rfind("actuators: " + key + " must be", 0), 0u) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  // The step length is checked even with every actuator effect off. NaN needs its own case because
  // it compares false with everything, so a plain dt <= 0 test would let it through.
  for (double dt : {0.0, -1.0, velora_test::kNaN}) {
    EXPECT_THROW(Actuators(ActuatorParams{}, dt), std::invalid_argument) << dt;
  }
}

}  // namespace
