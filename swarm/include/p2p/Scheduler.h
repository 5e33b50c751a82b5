#pragma once
// Timers of the swarm engine. Every timer of a Peer, its packetizer and its
// pacer is a call scheduled here; scheduled calls cannot be cancelled, so
// each one re-checks its owner's state when it runs.
#include <chrono>
#include <functional>

#include "p2p/Clock.h"

namespace p2p {

class Scheduler : public Clock {
 public:
  // Runs `call` once, `delay` after now, on the scheduler's thread, never
  // inside this call. Calls with a delay of 0 or less run first-in first-out
  // in the order they were scheduled; calls with later deadlines run in
  // deadline order. May be called from any thread.
  virtual void schedule(std::function<void()> call, std::chrono::microseconds delay) = 0;
};

}  // namespace p2p
