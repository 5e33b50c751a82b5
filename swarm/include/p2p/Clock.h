#pragma once
// The swarm engine's time source: signed microseconds of the monotonic clock
// (arbitrary origin; only differences matter), and the date.
#include <chrono>
#include <cstdint>

namespace p2p {

class Clock {
 public:
  virtual ~Clock() = default;
  // The steady clock's time in whole microseconds (truncated).
  virtual std::chrono::microseconds now() const;
  // The date in 100-nanosecond ticks since 1970-01-01 00:00:00 UTC (the
  // system clock). A source stamps its broadcast's session with it, so that
  // a later broadcast of the same key is the newer one.
  virtual int64_t dateTicks() const;
};

}  // namespace p2p
