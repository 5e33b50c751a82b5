#include "basis/task/TaskScheduler.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using varno::test::IsBrokenPromise;

using basis::AbstractTaskScheduler;
using Scope = AbstractTaskScheduler::TaskScopeImpl;

// Keeps scheduled tasks so that a test decides when they run.
class RecordingScheduler : public AbstractTaskScheduler {
 public:
  void schedule(std::unique_ptr<Task> task) override { tasks.push_back(std::move(task)); }
  void runAll() {
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& task : now) task->run();
  }
  std::vector<std::unique_ptr<Task>> tasks;
};

}  // namespace

TEST(TaskImpl, RunsOnceAndLeavesTheScope) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  int calls = 0;
  auto future = scheduler.async(scope, 42, [&] { ++calls; });
  ASSERT_EQ(scheduler.tasks.size(), 1u);
  EXPECT_EQ(scheduler.tasks[0]->due, 42);
  EXPECT_EQ(scope->size(), 1u);
  scheduler.tasks[0]->run();
  scheduler.tasks[0]->run();  // a second run invokes nothing
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(scope->size(), 0u);
  future.get();
  scope->cancelAll();  // nothing left: does nothing
  EXPECT_EQ(calls, 1);
}

TEST(TaskImpl, ResultsAndExceptionsReachTheFuture) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  auto value = AbstractTaskScheduler::async(scheduler, scope, 0, [] { return 7; });
  auto thrown = scheduler.async(scope, 0, []() -> int { throw std::runtime_error("boom"); });
  scheduler.runAll();
  EXPECT_EQ(value.get(), 7);
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

TEST(TaskImpl, CancelledOrDroppedTasksBreakTheirPromise) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  int calls = 0;

  auto cancelled = scheduler.async(scope, 0, [&] { ++calls; });
  scope->cancelAll();
  EXPECT_EQ(scope->size(), 0u);
  ASSERT_EQ(scheduler.tasks.size(), 1u);  // still in the scheduler
  scheduler.runAll();                     // runs, invoking nothing
  EXPECT_TRUE(IsBrokenPromise(cancelled));

  auto viaTask = scheduler.async(scope, 0, [&] { ++calls; });
  scheduler.tasks[0]->cancel();
  scheduler.runAll();
  EXPECT_TRUE(IsBrokenPromise(viaTask));

  auto destroyed = scheduler.async(scope, 0, [&] { ++calls; });
  scheduler.tasks.clear();
  EXPECT_TRUE(IsBrokenPromise(destroyed));
  EXPECT_EQ(scope->size(), 0u);

  auto noScope = scheduler.async(nullptr, 0, [&] { ++calls; });
  EXPECT_TRUE(scheduler.tasks.empty());
  EXPECT_TRUE(IsBrokenPromise(noScope));
  EXPECT_EQ(calls, 0);
}

TEST(TaskImpl, DroppingTheScopeCancelsItsTasks) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  auto other = std::make_shared<Scope>();
  int calls = 0;
  auto dropped = scheduler.async(scope, 0, [&] { ++calls; });
  auto kept = scheduler.async(other, 0, [&] { calls += 10; });
  scope.reset();
  scheduler.runAll();
  EXPECT_TRUE(IsBrokenPromise(dropped));
  kept.get();
  EXPECT_EQ(calls, 10);
}

TEST(TaskImpl, CallableMayCancelItsOwnScope) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  int later = 0;
  auto pending = scheduler.async(scope, 5, [&] { ++later; });
  auto self = scheduler.async(scope, 1, [&] { scope->cancelAll(); });
  scheduler.tasks[1]->run();  // must not wait for its own lock
  self.get();
  scheduler.runAll();
  EXPECT_EQ(later, 0);
  EXPECT_TRUE(IsBrokenPromise(pending));
}

TEST(TaskImpl, CallableMaySchedule) {
  RecordingScheduler scheduler;
  auto scope = std::make_shared<Scope>();
  int calls = 0;
  scheduler.async(scope, 0, [&] { scheduler.async(scope, 1, [&] { ++calls; }); });
  scheduler.runAll();
  EXPECT_EQ(scope->size(), 1u);
  scheduler.runAll();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(scope->size(), 0u);
}
