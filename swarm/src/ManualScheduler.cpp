#include "p2p/ManualScheduler.h"

#include <limits>

namespace p2p {

ManualScheduler::ManualScheduler(std::chrono::microseconds start) : now_(start.count()) {}

std::chrono::microseconds ManualScheduler::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::microseconds(now_);
}

void ManualScheduler::schedule(std::function<void()> call, std::chrono::microseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t deadline = now_;
  if (delay.count() > 0) {
    deadline = delay.count() > std::numeric_limits<int64_t>::max() - now_
                   ? std::numeric_limits<int64_t>::max()
                   : now_ + delay.count();
  }
  calls_.emplace(Key{deadline, order_++}, std::move(call));
}

bool ManualScheduler::popDue(int64_t limit, std::function<void()>& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.empty() || calls_.begin()->first.first > limit) return false;
  auto first = calls_.begin();
  if (first->first.first > now_) now_ = first->first.first;
  call = std::move(first->second);
  calls_.erase(first);
  return true;
}

size_t ManualScheduler::runDue() {
  int64_t limit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limit = now_;
  }
  size_t ran = 0;
  std::function<void()> call;
  while (popDue(limit, call)) {
    call();
    call = nullptr;
    ++ran;
  }
  return ran;
}

size_t ManualScheduler::advance(std::chrono::microseconds step) {
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = step.count() > std::numeric_limits<int64_t>::max() - now_
                 ? std::numeric_limits<int64_t>::max()
                 : now_ + (step.count() > 0 ? step.count() : 0);
  }
  size_t ran = 0;
  std::function<void()> call;
  while (popDue(target, call)) {
    call();
    call = nullptr;
    ++ran;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (now_ < target) now_ = target;
  return ran;
}

bool ManualScheduler::runNext() {
  int64_t deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.empty()) return false;
    deadline = calls_.begin()->first.first;
  }
  std::function<void()> call;
  while (popDue(deadline, call)) {
    call();
    call = nullptr;
  }
  return true;
}

size_t ManualScheduler::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.size();
}

}  // namespace p2p
