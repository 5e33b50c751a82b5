#pragma once
// The virtual time of a simulation: calls ordered by deadline (microseconds
// of virtual time), first-in first-out among equal deadlines. Each node sees
// it through a NodeScheduler, which adds the node's own clock offset to the
// time it reads.
//
// Calls live in one of two places:
// - the control queue (at/after): calls that may touch anything, run one at
//   a time on the thread that drives the queue;
// - lanes (atLane): one per simulated node, holding the calls that touch
//   only that node. Lanes advance together in windows of `lookahead`
//   microseconds, the shortest time a message between lanes takes: within a
//   window no lane can affect another, so their calls may run on several
//   threads. Messages between lanes are handed over between windows, by the
//   barrier hooks (the network's outboxes), in a fixed order.
// The result does not depend on the number of threads: every lane sees the
// same calls in the same order.
//
// While a lane's call runs, now() on its thread reads the lane's time; on any
// other thread (the one driving the queue, between windows) it reads the
// queue's time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/Scheduler.h"

namespace varno::sim {

class EventQueue {
 public:
  explicit EventQueue(int64_t startUs = 0);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The virtual time in microseconds: the running lane's on its thread, the
  // queue's otherwise.
  int64_t now() const;
  // Runs `call` at virtual time `atUs` (now when it is in the past), after
  // every call already queued for the same time, as a control call. Given
  // from a lane's call, it runs no earlier than the end of the window.
  void at(int64_t atUs, std::function<void()> call);
  void after(int64_t delayUs, std::function<void()> call) { at(now() + delayUs, std::move(call)); }

  // Adds a lane; returns its number.
  int addLane();
  size_t laneCount() const { return lanes_.size(); }
  // Runs `call` on `lane` at `atUs` (its time, when that is in the past);
  // lane -1 is the control queue. From a lane's call only its own lane may
  // be given: other lanes are reached through barrier hooks.
  void atLane(int lane, int64_t atUs, std::function<void()> call);
  // The lane whose call is running on this thread, -1 when none.
  int currentLane() const;

  // The shortest delay, in microseconds, of anything one lane's call causes
  // in another lane: the width of the windows (0 runs one instant at a time).
  void setLookahead(int64_t us) { lookahead_ = us < 0 ? 0 : us; }
  int64_t lookahead() const { return lookahead_; }
  // Runs before every window and every control call, on the driving thread:
  // where messages between lanes are handed to their lanes.
  void addBarrierHook(std::function<void()> hook);
  // Threads that run lanes' calls (the driving thread is one of them); 1 by
  // default.
  void setThreads(size_t threads);
  size_t threads() const { return threadCount_; }

  // Runs every call due up to and including `untilUs` in deadline order, the
  // clock reading each call's deadline while it runs, and leaves the clock at
  // `untilUs`. Returns the number of calls run.
  size_t runUntil(int64_t untilUs);
  size_t runFor(int64_t durationUs) { return runUntil(now() + durationUs); }
  // Runs the next call (advancing the clock to its deadline); false when
  // nothing is queued.
  bool runNext();

  size_t pending() const;
  uint64_t executed() const;
  // Drops every queued call without running it (they may hold the last
  // references to nodes, which form cycles through their schedulers).
  void clear();

  // Keeps `object` alive as long as the queue: what queued calls point at
  // without owning it (a network's liveness cell) stays valid for them.
  void retain(std::shared_ptr<void> object);

 private:
  // A heap holds small keys; the calls stay put in `calls` (a slot per
  // queued call, reused through `free`), so reordering moves 24 bytes.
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
  struct Calls {
    uint64_t order = 0;
    uint64_t executed = 0;
    std::vector<Key> heap;
    std::vector<std::function<void()>> slots;
    std::vector<uint32_t> free;

    void push(int64_t time, std::function<void()> call);
    bool due(int64_t limit) const { return !heap.empty() && heap.front().time <= limit; }
    int64_t next() const { return heap.empty() ? INT64_MAX : heap.front().time; }
    // Takes the first call; returns its time.
    int64_t pop(std::function<void()>& out);
  };
  struct Lane {
    int64_t now = 0;
    Calls calls;
  };
  // A pool of threads that run the lanes of one window.
  struct Workers;

  // Runs the first control call if it is due by `limit`; false when none is.
  bool runControl(int64_t limit);
  int64_t nextControl() const;
  void runBarrierHooks();
  // Runs lane `index`'s calls due before `end` (only the first with `once`).
  void runLane(size_t index, int64_t end, bool once = false);
  // Runs the window [start, end) of every lane with calls in it.
  void runWindow(int64_t end);

  mutable std::mutex mutex_;  // guards control_
  std::atomic<int64_t> now_;  // written under mutex_ or between windows
  Calls control_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  int64_t lookahead_ = 0;
  std::atomic<int64_t> windowEnd_{0};  // of the window being run
  std::vector<std::function<void()>> barrierHooks_;
  size_t threadCount_ = 1;
  std::unique_ptr<Workers> workers_;
  std::vector<size_t> active_;  // lanes with calls in the current window
  std::vector<std::shared_ptr<void>> retained_;
};

// The date of a node's clock at 0, in microseconds since 1970-01-01
// 00:00:00 UTC (2025-01-01 00:00:00 UTC).
constexpr int64_t kSimDateOriginUs = 1'735'689'600'000'000;

// One node's scheduler: its now() is the queue's time plus the node's clock
// offset; delays are measured on the shared timeline. Its date is
// `dateOriginUs` plus its now(): nothing a node does depends on the system
// clock, so every run of a simulation is the same. Its calls go to the
// node's lane (-1: the control queue).
class NodeScheduler : public p2p::Scheduler {
 public:
  NodeScheduler(std::shared_ptr<EventQueue> queue, int64_t clockOffsetUs, int lane = -1,
                int64_t dateOriginUs = kSimDateOriginUs)
      : queue_(std::move(queue)), offset_(clockOffsetUs), lane_(lane), dateOrigin_(dateOriginUs) {}

  std::chrono::microseconds now() const override {
    return std::chrono::microseconds(queue_->now() + offset_);
  }
  int64_t dateTicks() const override { return (dateOrigin_ + now().count()) * 10; }
  void schedule(std::function<void()> call, std::chrono::microseconds delay) override {
    queue_->atLane(lane_, queue_->now() + (delay.count() > 0 ? delay.count() : 0), std::move(call));
  }
  int64_t clockOffset() const { return offset_; }
  int lane() const { return lane_; }

 private:
  std::shared_ptr<EventQueue> queue_;
  int64_t offset_;
  int lane_;
  int64_t dateOrigin_;
};

}  // namespace varno::sim
