#pragma once
// The swarm engine's time source: signed microseconds of the monotonic clock
// (arbitrary origin; only differences matter).
#include <chrono>

namespace p2p {

class Clock {
 public:
  virtual ~Clock() = default;
  // The steady clock's time in whole microseconds (truncated).
  virtual std::chrono::microseconds now() const;
};

}  // namespace p2p
