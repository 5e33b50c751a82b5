#pragma once
// The one monotonic time source of the program: every "now" that measures
// intervals (task due times, the swarm clock, timeouts) comes from here.
#include <chrono>
#include <cstdint>

namespace basis {

// Monotonic time in nanoseconds (steady clock; the origin is unspecified).
inline int64_t PerformanceCounterNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace basis
