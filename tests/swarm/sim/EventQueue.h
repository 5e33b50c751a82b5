#pragma once
// The virtual time of a simulation: one queue of calls ordered by deadline
// (microseconds of virtual time), first-in first-out among equal deadlines,
// shared by every node of a simulated network. Each node sees it through a
// NodeScheduler, which adds the node's own clock offset to the time it reads.
//
// Single-threaded: calls run on the thread that drives the queue; scheduling
// from other threads is safe (a mutex guards the queue), but time only moves
// in runUntil()/runNext().
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/Scheduler.h"

namespace varno::sim {

class EventQueue {
 public:
  explicit EventQueue(int64_t startUs = 0) : now_(startUs) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The global virtual time in microseconds.
  int64_t now() const { return now_.load(std::memory_order_acquire); }
  // Runs `call` at virtual time `atUs` (now when it is in the past), after
  // every call already queued for the same time.
  void at(int64_t atUs, std::function<void()> call);
  void after(int64_t delayUs, std::function<void()> call) { at(now() + delayUs, std::move(call)); }

  // Runs every call due up to and including `untilUs` in deadline order, the
  // clock reading each call's deadline while it runs, and leaves the clock at
  // `untilUs`. Returns the number of calls run.
  size_t runUntil(int64_t untilUs);
  size_t runFor(int64_t durationUs) { return runUntil(now() + durationUs); }
  // Runs the next call (advancing the clock to its deadline); false when the
  // queue is empty.
  bool runNext();

  size_t pending() const;
  uint64_t executed() const { return executed_; }
  // Drops every queued call without running it (they may hold the last
  // references to nodes, which form cycles through their schedulers).
  void clear();

  // Keeps `object` alive as long as the queue: what queued calls point at
  // without owning it (a network's liveness cell) stays valid for them.
  void retain(std::shared_ptr<void> object);

 private:
  // The heap holds small keys; the calls stay put in `calls_` (a slot per
  // queued call, reused through `free_`), so reordering moves 24 bytes.
  struct Key {
    int64_t time;
    uint64_t order;
    uint32_t slot;
  };
  // Min-heap on (time, order).
  struct Later {
    bool operator()(const Key& a, const Key& b) const {
      return a.time != b.time ? a.time > b.time : a.order > b.order;
    }
  };
  bool popDue(int64_t limit, std::function<void()>& out);

  mutable std::mutex mutex_;
  std::atomic<int64_t> now_;  // written under mutex_, read without it
  uint64_t order_ = 0;
  uint64_t executed_ = 0;
  std::vector<Key> heap_;
  std::vector<std::function<void()>> calls_;
  std::vector<uint32_t> free_;
  std::vector<std::shared_ptr<void>> retained_;
};

// One node's scheduler over the shared queue: its now() is the queue's time
// plus the node's clock offset; delays are measured on the shared timeline.
class NodeScheduler : public p2p::Scheduler {
 public:
  NodeScheduler(std::shared_ptr<EventQueue> queue, int64_t clockOffsetUs)
      : queue_(std::move(queue)), offset_(clockOffsetUs) {}

  std::chrono::microseconds now() const override {
    return std::chrono::microseconds(queue_->now() + offset_);
  }
  void schedule(std::function<void()> call, std::chrono::microseconds delay) override {
    queue_->after(delay.count() > 0 ? delay.count() : 0, std::move(call));
  }
  int64_t clockOffset() const { return offset_; }

 private:
  std::shared_ptr<EventQueue> queue_;
  int64_t offset_;
};

}  // namespace varno::sim
