#pragma once
// A scheduler on a virtual clock, for tests and simulations: time moves only
// when the owner advances it, and due calls run on the advancing thread in
// deadline order, ties in the order they were scheduled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "p2p/Scheduler.h"

namespace p2p {

class ManualScheduler : public Scheduler {
 public:
  explicit ManualScheduler(std::chrono::microseconds start = std::chrono::microseconds(0));

  std::chrono::microseconds now() const override;
  // A delay of 0 or less makes the call due now; it runs at the next
  // runDue() or advance(), after the calls already due.
  void schedule(std::function<void()> call, std::chrono::microseconds delay) override;

  // Runs every call due at the current time, including those that the calls
  // schedule for now. Returns the number of calls run.
  size_t runDue();
  // Moves time forward by `step`, stopping at each deadline on the way to run
  // its calls (the clock reads that deadline while they run). Returns the
  // number of calls run.
  size_t advance(std::chrono::microseconds step);
  // Advances to the next deadline and runs its calls; false when none is
  // pending.
  bool runNext();

  size_t pending() const;

 private:
  using Key = std::pair<int64_t, uint64_t>;  // deadline, scheduling order
  bool popDue(int64_t limit, std::function<void()>& call);

  mutable std::mutex mutex_;
  int64_t now_;
  uint64_t order_ = 0;
  std::map<Key, std::function<void()>> calls_;
};

}  // namespace p2p
