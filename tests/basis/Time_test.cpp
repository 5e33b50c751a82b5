#include "basis/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(PerformanceCounter, IsSteadyNanoseconds) {
  const int64_t a = basis::PerformanceCounterNanos();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t b = basis::PerformanceCounterNanos();
  EXPECT_GE(b - a, 5'000'000);  // at least the sleep, in nanoseconds
  const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  EXPECT_GE(steady, b);  // the same clock as the task thread's waits
  // Within a minute: room for a loaded machine, far less than any other
  // clock's distance from the steady one.
  EXPECT_LE(basis::PerformanceCounterNanos() - steady, 60'000'000'000);
}
