#pragma once

namespace simulator {

/// The vehicle models whose evaluation also exists for a pack of cars (vector_step.h).
enum class VectorModel { none, bicycle, four_wheel };

}  // namespace simulator
