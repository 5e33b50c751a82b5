#pragma once
// Tasks that run at a due time on a scheduler's thread, and task scopes that
// cancel all outstanding tasks of one owner at once.
//
//   auto scope = std::make_shared<basis::AbstractTaskScheduler::TaskScopeImpl>();
//   scheduler.async(scope, basis::PerformanceCounterNanos() + 300'000'000, [] { ... });
//   ...
//   scope->cancelAll();  // on stop: nothing of this scope runs afterwards
//
// Due times are steady-clock nanoseconds (basis::PerformanceCounterNanos).
//
// Locking. Each task has a lock held while its callable runs; the scope has a
// lock that guards only its set of tasks. The scope lock is never held while
// a task lock is taken: cancelAll takes the set out under the scope lock and
// cancels the tasks after releasing it. So a callable that schedules into its
// own scope (task lock, then scope lock) cannot deadlock against a concurrent
// cancelAll. Cancelling still waits for a callable that has already started,
// except when cancelAll runs inside that very callable.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace basis {

class AbstractTaskScheduler {
 public:
  class Task {
   public:
    explicit Task(int64_t dueNanos) : due(dueNanos) {}
    virtual ~Task() = default;
    // Called once, on the scheduler's thread, at or after `due`. Must not throw.
    virtual void run() = 0;
    // Makes a later `run` do nothing. Any thread.
    virtual void cancel() = 0;

    const int64_t due;
  };

  class TaskScopeImpl;
  template <typename Signature>
  class TaskImpl;

  virtual ~AbstractTaskScheduler() = default;

  // Takes ownership of `task` and runs it at or after its due time, tasks in
  // order of due time. A scheduler that has stopped destroys the task unrun.
  virtual void schedule(std::unique_ptr<Task> task) = 0;

  // Schedules `f` at `dueNanos` as a task of `scope` and returns the future of
  // its result. With an empty scope nothing is scheduled and the future reports
  // a broken promise, as it does for a task that is cancelled or destroyed
  // unrun. An exception thrown by `f` goes to the future.
  template <typename F>
  auto async(const std::shared_ptr<TaskScopeImpl>& scope, int64_t dueNanos, F&& f)
      -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // The same, naming the scheduler as the first argument.
  template <typename F>
  static auto async(AbstractTaskScheduler& scheduler, const std::shared_ptr<TaskScopeImpl>& scope,
                    int64_t dueNanos, F&& f)
      -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    return scheduler.async(scope, dueNanos, std::forward<F>(f));
  }
};

namespace detail {

// The cancellable part of a task, shared by the task and its scope so that
// the scope can cancel it without the task object staying alive.
class TaskState {
 public:
  virtual ~TaskState() = default;
  virtual void cancel() = 0;
};

template <typename R>
class PackagedTaskState final : public TaskState {
 public:
  explicit PackagedTaskState(std::packaged_task<R()> task) : task_(std::move(task)) {}

  void run() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!task_.valid()) return;
    // Moved out first, so the task is spent even while it runs.
    std::packaged_task<R()> task = std::move(task_);
    runner_.store(std::this_thread::get_id());
    task();
    runner_.store(std::thread::id());
  }

  void cancel() override {
    // Called from inside this task's own callable: it is running already and
    // its lock is ours; there is nothing left to cancel.
    if (runner_.load() == std::this_thread::get_id()) return;
    std::packaged_task<R()> abandoned;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned = std::move(task_);
    }
    // `abandoned` is destroyed here: its future reports a broken promise.
  }

 private:
  std::mutex mutex_;
  std::packaged_task<R()> task_;
  std::atomic<std::thread::id> runner_{};
};

}  // namespace detail

// The live tasks of one owner. Hold it in a std::shared_ptr; tasks refer to
// it weakly. Destroying it cancels every task still registered.
class AbstractTaskScheduler::TaskScopeImpl {
 public:
  TaskScopeImpl() = default;
  ~TaskScopeImpl() { cancelAll(); }
  TaskScopeImpl(const TaskScopeImpl&) = delete;
  TaskScopeImpl& operator=(const TaskScopeImpl&) = delete;

  // Cancels every registered task and forgets them. Waits for a callable of
  // this scope that is running on another thread. The cancelled tasks stay in
  // their scheduler and do nothing when they come due.
  void cancelAll();

  // Number of tasks registered and not yet run.
  size_t size() const;

  void add(const std::shared_ptr<detail::TaskState>& state);
  void remove(const std::shared_ptr<detail::TaskState>& state);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::shared_ptr<detail::TaskState>> tasks_;
};

// A task that runs one packaged callable and belongs to a scope.
template <typename R>
class AbstractTaskScheduler::TaskImpl<R()> final : public AbstractTaskScheduler::Task {
 public:
  // Registers in `scope` when the scope is alive.
  TaskImpl(int64_t dueNanos, std::packaged_task<R()> task,
           const std::shared_ptr<TaskScopeImpl>& scope)
      : Task(dueNanos),
        state_(std::make_shared<detail::PackagedTaskState<R>>(std::move(task))),
        scope_(scope) {
    if (scope) {
      scope->add(state_);
      registered_ = true;
    }
  }
  ~TaskImpl() override { unregister(); }

  void run() override {
    state_->run();
    unregister();
  }
  void cancel() override { state_->cancel(); }

 private:
  void unregister() {
    if (!registered_) return;
    registered_ = false;
    if (auto scope = scope_.lock()) scope->remove(state_);
  }

  std::shared_ptr<detail::PackagedTaskState<R>> state_;
  std::weak_ptr<TaskScopeImpl> scope_;
  bool registered_ = false;  // touched only by the thread that owns the task
};

template <typename F>
auto AbstractTaskScheduler::async(const std::shared_ptr<TaskScopeImpl>& scope, int64_t dueNanos,
                                  F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  std::packaged_task<R()> task(std::forward<F>(f));
  auto future = task.get_future();
  if (scope) schedule(std::make_unique<TaskImpl<R()>>(dueNanos, std::move(task), scope));
  return future;
}

}  // namespace basis
