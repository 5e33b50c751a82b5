#pragma once
// A task scheduler with one worker thread and a heap of tasks by due time.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basis/task/TaskScheduler.h"

namespace basis {

// Runs tasks one at a time on its worker thread, in order of due time (equal
// due times in no defined order), never before their due time. The worker
// sleeps until the earliest due time and is woken only by a task that becomes
// the earliest. No lock of the thread is held while a task runs or is
// destroyed, so tasks may schedule more tasks.
//
// Destruction stops the worker after the task it is running, joins it and
// destroys the queued tasks unrun (their futures report a broken promise).
// Must not be destroyed from its own worker thread.
class TaskThread : public AbstractTaskScheduler {
 public:
  // `name` names the worker thread (first 15 characters, as the system allows).
  explicit TaskThread(std::string name);
  ~TaskThread() override;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void schedule(std::unique_ptr<Task> task) override;

 private:
  void loop();

  std::mutex mutex_;
  std::vector<std::unique_ptr<Task>> tasks_;  // min-heap on due
  std::condition_variable condition_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace basis
