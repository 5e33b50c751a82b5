#include "swarm_sim/EventQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace varno::sim {
namespace {

// The queue and lane whose call runs on this thread.
thread_local const EventQueue* tQueue = nullptr;
thread_local int tLane = -1;

int64_t SaturatingAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

}  // namespace

// Threads that run the lanes of a window with the driving thread: each takes
// the next lane not yet taken until none is left, then reports.
struct EventQueue::Workers {
  explicit Workers(EventQueue& queue, size_t count) : queue(queue) {
    for (size_t i = 0; i < count; ++i) threads.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }

  // Runs every lane in `queue.active_` up to `end`, with the workers.
  void run(int64_t windowEnd) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      end = windowEnd;
      next.store(0, std::memory_order_relaxed);
      busy = threads.size();
      ++generation;
    }
    wake.notify_all();
    take();
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return busy == 0; });
  }

  void take() {
    const std::vector<size_t>& active = queue.active_;
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < active.size();
         i = next.fetch_add(1, std::memory_order_relaxed))
      queue.runLane(active[i], end);
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
      }
      take();
      std::lock_guard<std::mutex> lock(mutex);
      if (--busy == 0) done.notify_one();
    }
  }

  EventQueue& queue;
  std::mutex mutex;
  std::condition_variable wake, done;
  uint64_t generation = 0;
  bool stop = false;
  size_t busy = 0;
  int64_t end = 0;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
};

EventQueue::EventQueue(int64_t startUs) : now_(startUs) {}

EventQueue::~EventQueue() = default;

void EventQueue::Calls::push(int64_t time, std::function<void()> call) {
  uint32_t slot;
  if (free.empty()) {
    slot = uint32_t(slots.size());
    slots.push_back(std::move(call));
  } else {
    slot = free.back();
    free.pop_back();
    slots[slot] = std::move(call);
  }
  heap.push_back(Key{time, order++, slot});
  std::push_heap(heap.begin(), heap.end(), Later());
}

int64_t EventQueue::Calls::pop(std::function<void()>& out) {
  std::pop_heap(heap.begin(), heap.end(), Later());
  const Key key = heap.back();
  heap.pop_back();
  out = std::move(slots[key.slot]);
  slots[key.slot] = nullptr;
  free.push_back(key.slot);
  return key.time;
}

int64_t EventQueue::now() const {
  if (tQueue == this && tLane >= 0) return lanes_[size_t(tLane)]->now;
  return now_.load(std::memory_order_acquire);
}

int EventQueue::currentLane() const { return tQueue == this ? tLane : -1; }

void EventQueue::at(int64_t atUs, std::function<void()> call) {
  // From a lane's call, the earliest a control call can run is right after
  // the window.
  if (currentLane() >= 0) atUs = std::max(atUs, windowEnd_.load(std::memory_order_relaxed));
  std::lock_guard<std::mutex> lock(mutex_);
  control_.push(std::max(atUs, now_.load(std::memory_order_relaxed)), std::move(call));
}

int EventQueue::addLane() {
  lanes_.push_back(std::make_unique<Lane>());
  lanes_.back()->now = now_.load(std::memory_order_relaxed);
  return int(lanes_.size() - 1);
}

void EventQueue::atLane(int lane, int64_t atUs, std::function<void()> call) {
  if (lane < 0) {
    at(atUs, std::move(call));
    return;
  }
  const int running = currentLane();
  if (running >= 0 && running != lane) {
    // Another lane may be running on another thread right now.
    std::fprintf(stderr, "EventQueue: a call of lane %d scheduled one on lane %d\n", running, lane);
    std::abort();
  }
  Lane& l = *lanes_[size_t(lane)];
  int64_t floor = l.now;
  if (running < 0) floor = std::max(floor, now_.load(std::memory_order_relaxed));
  l.calls.push(std::max(atUs, floor), std::move(call));
}

void EventQueue::addBarrierHook(std::function<void()> hook) {
  barrierHooks_.push_back(std::move(hook));
}

void EventQueue::setThreads(size_t threads) {
  threadCount_ = std::max<size_t>(threads, 1);
  workers_.reset();
  if (threadCount_ > 1) workers_ = std::make_unique<Workers>(*this, threadCount_ - 1);
}

bool EventQueue::runControl(int64_t limit) {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!control_.due(limit)) return false;
    now_.store(control_.pop(call), std::memory_order_release);
  }
  call();
  call = nullptr;  // its captures go before the count
  std::lock_guard<std::mutex> lock(mutex_);
  ++control_.executed;
  return true;
}

int64_t EventQueue::nextControl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return control_.next();
}

void EventQueue::runBarrierHooks() {
  for (auto& hook : barrierHooks_) hook();
}

void EventQueue::runLane(size_t index, int64_t end, bool once) {
  const EventQueue* outerQueue = tQueue;
  const int outerLane = tLane;
  tQueue = this;
  tLane = int(index);
  Lane& lane = *lanes_[index];
  std::function<void()> call;
  while (lane.calls.due(end - 1)) {
    lane.now = lane.calls.pop(call);
    call();
    call = nullptr;
    ++lane.calls.executed;
    if (once) break;
  }
  tQueue = outerQueue;
  tLane = outerLane;
}

void EventQueue::runWindow(int64_t end) {
  active_.clear();
  for (size_t i = 0; i < lanes_.size(); ++i)
    if (lanes_[i]->calls.due(end - 1)) active_.push_back(i);
  if (workers_ && active_.size() > 1) {
    workers_->run(end);
    return;
  }
  for (size_t i : active_) runLane(i, end);
}

size_t EventQueue::runUntil(int64_t untilUs) {
  const uint64_t before = executed();
  for (;;) {
    runBarrierHooks();
    int64_t laneNext = INT64_MAX;
    for (const auto& lane : lanes_) laneNext = std::min(laneNext, lane->calls.next());
    const int64_t controlNext = nextControl();
    const int64_t next = std::min(laneNext, controlNext);
    if (next > untilUs) break;
    if (controlNext <= laneNext) {
      // Control calls run alone, before the lanes' calls of the same time.
      runControl(untilUs);
      continue;
    }
    now_.store(std::max(now_.load(std::memory_order_relaxed), laneNext), std::memory_order_release);
    const int64_t end = std::min({SaturatingAdd(laneNext, std::max<int64_t>(lookahead_, 1)),
                                  controlNext, SaturatingAdd(untilUs, 1)});
    windowEnd_.store(end, std::memory_order_relaxed);
    runWindow(end);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (untilUs > now_.load(std::memory_order_relaxed))
      now_.store(untilUs, std::memory_order_release);
  }
  return size_t(executed() - before);
}

bool EventQueue::runNext() {
  runBarrierHooks();
  size_t first = 0;
  int64_t laneNext = INT64_MAX;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i]->calls.next() < laneNext) {
      laneNext = lanes_[i]->calls.next();
      first = i;
    }
  }
  const int64_t controlNext = nextControl();
  if (controlNext == INT64_MAX && laneNext == INT64_MAX) return false;
  if (controlNext <= laneNext) return runControl(INT64_MAX);
  now_.store(std::max(now_.load(std::memory_order_relaxed), laneNext), std::memory_order_release);
  windowEnd_.store(SaturatingAdd(laneNext, 1), std::memory_order_relaxed);
  runLane(first, SaturatingAdd(laneNext, 1), true);
  return true;
}

size_t EventQueue::pending() const {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = control_.heap.size();
  }
  for (const auto& lane : lanes_) n += lane->calls.heap.size();
  return n;
}

uint64_t EventQueue::executed() const {
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = control_.executed;
  }
  for (const auto& lane : lanes_) n += lane->calls.executed;
  return n;
}

void EventQueue::clear() {
  // Destroyed outside the lock, and again until nothing is left: releasing a
  // call's captures may release a node whose destructor schedules again.
  for (;;) {
    std::vector<std::function<void()>> dropped;
    bool empty = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!control_.heap.empty()) {
        empty = false;
        dropped.swap(control_.slots);
        control_.heap.clear();
        control_.free.clear();
      }
    }
    for (auto& lane : lanes_) {
      if (lane->calls.heap.empty()) continue;
      empty = false;
      for (auto& call : lane->calls.slots) dropped.push_back(std::move(call));
      lane->calls.slots.clear();
      lane->calls.heap.clear();
      lane->calls.free.clear();
    }
    if (empty) return;
  }
}

void EventQueue::retain(std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  retained_.push_back(std::move(object));
}

}  // namespace varno::sim
