#include "EventQueue.h"

#include <algorithm>

namespace varno::sim {

void EventQueue::at(int64_t atUs, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t slot;
  if (free_.empty()) {
    slot = uint32_t(calls_.size());
    calls_.push_back(std::move(call));
  } else {
    slot = free_.back();
    free_.pop_back();
    calls_[slot] = std::move(call);
  }
  heap_.push_back(Key{std::max(atUs, now_.load(std::memory_order_relaxed)), order_++, slot});
  std::push_heap(heap_.begin(), heap_.end(), Later());
}

bool EventQueue::popDue(int64_t limit, std::function<void()>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (heap_.empty() || heap_.front().time > limit) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later());
  const Key key = heap_.back();
  heap_.pop_back();
  out = std::move(calls_[key.slot]);
  calls_[key.slot] = nullptr;
  free_.push_back(key.slot);
  now_.store(key.time, std::memory_order_release);
  return true;
}

size_t EventQueue::runUntil(int64_t untilUs) {
  size_t run = 0;
  std::function<void()> call;
  while (popDue(untilUs, call)) {
    call();
    call = nullptr;
    ++run;
    ++executed_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (untilUs > now_.load(std::memory_order_relaxed)) now_.store(untilUs, std::memory_order_release);
  return run;
}

bool EventQueue::runNext() {
  std::function<void()> call;
  if (!popDue(INT64_MAX, call)) return false;
  call();
  ++executed_;
  return true;
}

size_t EventQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heap_.size();
}

void EventQueue::clear() {
  // Destroyed outside the lock, and again until nothing is left: releasing a
  // call's captures may release a node whose destructor schedules again.
  for (;;) {
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heap_.empty()) return;
      dropped.swap(calls_);
      heap_.clear();
      free_.clear();
    }
  }
}

void EventQueue::retain(std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  retained_.push_back(std::move(object));
}

}  // namespace varno::sim
