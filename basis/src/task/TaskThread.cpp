#include "basis/task/TaskThread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "basis/Time.h"

namespace basis {

namespace {

bool LaterDue(const std::unique_ptr<AbstractTaskScheduler::Task>& a,
              const std::unique_ptr<AbstractTaskScheduler::Task>& b) {
  return a->due > b->due;
}

std::chrono::steady_clock::time_point SteadyTime(int64_t nanos) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(nanos)));
}

}  // namespace

TaskThread::TaskThread(std::string name) {
  thread_ = std::thread([this, name = std::move(name)] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    loop();
  });
}

TaskThread::~TaskThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  condition_.notify_one();
  thread_.join();
  std::vector<std::unique_ptr<Task>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(tasks_);
  }
  left.clear();  // destroyed unrun, outside the lock
}

void TaskThread::schedule(std::unique_ptr<Task> task) {
  const int64_t due = task->due;
  bool wake;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) {
      lock.unlock();
      task.reset();  // destroyed unrun, outside the lock
      return;
    }
    tasks_.push_back(std::move(task));
    std::push_heap(tasks_.begin(), tasks_.end(), LaterDue);
    wake = tasks_.front()->due == due;
  }
  // Only a new earliest task changes what the worker waits for.
  if (wake) condition_.notify_one();
}

void TaskThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (tasks_.empty()) {
      condition_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    } else {
      const int64_t due = tasks_.front()->due;
      condition_.wait_until(lock, SteadyTime(due), [this, due] {
        return stop_ || tasks_.empty() || tasks_.front()->due != due ||
               PerformanceCounterNanos() >= due;
      });
    }
    if (stop_) break;
    while (!tasks_.empty() && PerformanceCounterNanos() >= tasks_.front()->due) {
      std::pop_heap(tasks_.begin(), tasks_.end(), LaterDue);
      std::unique_ptr<Task> task = std::move(tasks_.back());
      tasks_.pop_back();
      lock.unlock();
      task->run();
      task.reset();
      lock.lock();
      if (stop_) break;
    }
  }
}

}  // namespace basis
