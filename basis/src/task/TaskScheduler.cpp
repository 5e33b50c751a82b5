#include "basis/task/TaskScheduler.h"

#include <vector>

namespace basis {

void AbstractTaskScheduler::TaskScopeImpl::cancelAll() {
  std::unordered_set<std::shared_ptr<detail::TaskState>> tasks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.swap(tasks_);
  }
  // Outside the scope lock: cancel waits for the task's lock, which a running
  // callable holds while it may be taking the scope lock to schedule.
  for (const auto& task : tasks) task->cancel();
}

size_t AbstractTaskScheduler::TaskScopeImpl::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

void AbstractTaskScheduler::TaskScopeImpl::add(const std::shared_ptr<detail::TaskState>& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.insert(state);
}

void AbstractTaskScheduler::TaskScopeImpl::remove(const std::shared_ptr<detail::TaskState>& state) {
  std::shared_ptr<detail::TaskState> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(state);
  if (it == tasks_.end()) return;
  removed = *it;
  tasks_.erase(it);
}

}  // namespace basis
