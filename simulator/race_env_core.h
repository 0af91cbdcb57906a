#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simulator/off_track.h"

namespace simulator {

/// The arithmetic of the race environment for N cars at once: actions to inputs, the vector
/// observation, reward and termination. The single and the vector environment both call these
/// batched functions (the single one with N = 1), so both give the same bits.
///
/// Immutable after construction; every function may be called from several threads at once.
class RaceEnvCore {
 public:
  /// Fields of an input row, in `Input` order: D, Delta, l_f, r_f, l_r, r_r.
  static constexpr std::size_t kInputFields = 6;
  /// Columns of a path row: x, y, yaw, curvature, velocity.
  static constexpr std::size_t kPointFields = 5;
  /// Columns of a cone row: x, y, colour (0 red, 1 blue).
  static constexpr std::size_t kConeFields = 3;
  /// Fields of an observed state row: X, Y, phi, vx, vy, r, s, l.
  static constexpr std::size_t kStateFields = 8;

  /// `sample_rows`: the rows of the local path that give the K path points (ascending, >= 0);
  /// `cones_per_side` C >= 1; `lower`, `upper`: the bounds of the 3 + 2K + 6C observation
  /// values; `action_fields`: for each action component the distinct Input field it drives,
  /// scaled by `action_scale`; `rule` and `off_track_penalty` (>= 0) give the reward.
  /// std::invalid_argument for anything else.
  RaceEnvCore(std::vector<std::int64_t> sample_rows, std::int64_t cones_per_side,
              std::vector<double> lower, std::vector<double> upper,
              std::vector<std::int64_t> action_fields, std::vector<double> action_scale,
              OffTrackRule rule, double off_track_penalty);

  std::size_t observationSize() const { return lower_.size(); }
  std::size_t actionSize() const { return action_field_.size(); }
  const OffTrackRule& rule() const { return rule_; }

  /// n x 6 inputs from n x `actionSize()` actions: clipped to [-1, 1] and scaled, the other
  /// fields 0. An action holding NaN is std::invalid_argument, before anything is written.
  void inputs(const double* actions, std::size_t n, double* out) const;

  /// Where `observations` reads car i's arrays: its path rows (`path_length` of them, each
  /// `kPointFields` doubles), its cone rows (`cone_count`) and its observed state.
  struct CarView {
    const double* path = nullptr;
    std::size_t path_length = 0;
    const double* cones = nullptr;
    std::size_t cone_count = 0;
    const double* state = nullptr;
  };

  /// n vector observations (n x `observationSize()` floats): the observed vx, vy, r; K path
  /// points (x, y), the last row standing in for rows past a short path and zeros for an
  /// empty one; then per side (red, blue) the nearest C cones (x, y), nearest first (equal
  /// distances keep list order, NaN last), zero-padded, and C mask entries. NaN becomes 0 and
  /// every value is clipped to its bounds (a tie gives the bound).
  void observations(const CarView* cars, std::size_t n, float* out) const;

  /// Reward, termination and "outside the edges" of n cars after a step: the progress s -
  /// s_prev along the centre line (unwrapped over a lap of `track_length`) minus the penalty
  /// while outside; a car that is not finite gets -penalty and is terminated, as is one that
  /// has left the track.
  void outcomes(const double* s_prev, const double* s, const double* lateral,
                const std::uint8_t* finite, double track_length, std::size_t n, double* reward,
                std::uint8_t* terminated, std::uint8_t* outside) const;

 private:
  struct Ranked {
    double d2;
    std::size_t row;
  };

  void observeCar(const CarView& car, std::vector<double>& values, std::vector<Ranked>& ranked,
                  float* out) const;

  std::vector<std::size_t> sample_;
  std::size_t per_side_ = 1;
  std::vector<double> lower_;
  std::vector<double> upper_;
  std::vector<std::size_t> action_field_;
  std::vector<double> action_gain_;
  OffTrackRule rule_;
  double penalty_ = 0.0;
};

}  // namespace simulator
