#include "EventQueue.h"

#include <algorithm>

namespace varno::sim {

void EventQueue::at(int64_t atUs, std::function<void()> call) {
  std::lock_guard<std::mutex> lock(mutex_);
  heap_.push_back(Event{std::max(atUs, now_.load(std::memory_order_relaxed)), order_++, std::move(call)});
  std::push_heap(heap_.begin(), heap_.end(), Later());
}

bool EventQueue::popDue(int64_t limit, Event& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (heap_.empty() || heap_.front().time > limit) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later());
  out = std::move(heap_.back());
  heap_.pop_back();
  now_.store(out.time, std::memory_order_release);
  return true;
}

size_t EventQueue::runUntil(int64_t untilUs) {
  size_t run = 0;
  Event e;
  while (popDue(untilUs, e)) {
    std::function<void()> call = std::move(e.call);
    call();
    ++run;
    ++executed_;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (untilUs > now_.load(std::memory_order_relaxed)) now_.store(untilUs, std::memory_order_release);
  return run;
}

bool EventQueue::runNext() {
  Event e;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heap_.empty()) return false;
  }
  if (!popDue(INT64_MAX, e)) return false;
  std::function<void()> call = std::move(e.call);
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
    std::vector<Event> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heap_.empty()) return;
      dropped.swap(heap_);
    }
  }
}

}  // namespace varno::sim
