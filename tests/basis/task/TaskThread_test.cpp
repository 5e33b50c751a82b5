#include "basis/task/TaskThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "basis/Time.h"
#include "support/PeerProgress.h"
#include "support/Wait.h"

namespace {

using varno::test::IsBrokenPromise;

using basis::AbstractTaskScheduler;
using basis::PerformanceCounterNanos;
using basis::TaskThread;
using Scope = AbstractTaskScheduler::TaskScopeImpl;
using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

// Ends the process when `future` is not ready in time: a deadlock would
// otherwise hang the test until the runner's time-out.
void ExpectReadyOrAbort(std::future<void>& future, std::chrono::seconds limit, const char* what) {
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s: deadlock\n", what,
                 static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
}

}  // namespace

TEST(TaskThread, RunsTasksInDueOrderNeverEarly) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<bool> early;
  // The worker is held until all four tasks are queued: on a loaded machine
  // queueing can take longer than the gaps between the due times, and a task
  // that fell due before an earlier one was even queued would run first.
  std::promise<void> gate;
  auto held = thread.async(scope, 0, [opened = gate.get_future().share()] { opened.wait(); });
  const int64_t start = PerformanceCounterNanos();
  std::vector<std::future<void>> futures;
  for (int k : {3, 1, 2, 0}) {
    const int64_t due = start + k * 10 * kMs;
    futures.push_back(thread.async(scope, due, [&, k, due] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(k);
      early.push_back(PerformanceCounterNanos() < due);
    }));
  }
  gate.set_value();
  held.get();
  for (auto& f : futures) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(early, std::vector<bool>(4, false));
  // A task leaves its scope just after its future is ready; once a later task
  // has run, every earlier one has left.
  thread.async(std::make_shared<Scope>(), 0, [] {}).get();
  EXPECT_EQ(scope->size(), 0u);
}

TEST(TaskThread, PastDueRunsAtOnceAndEqualDueTimesBothRun) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  std::atomic<int> runs{0};
  const int64_t past = PerformanceCounterNanos() - 1000 * kMs;
  auto a = thread.async(scope, past, [&] { ++runs; });
  auto b = thread.async(scope, past, [&] { ++runs; });
  EXPECT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(runs, 2);
}

TEST(TaskThread, EarlierTaskWakesTheWaitingWorker) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  const int64_t now = PerformanceCounterNanos();
  std::atomic<bool> lateRan{false};
  pid_t worker = 0;
  thread.async(scope, 0, [&] { worker = varno::test::CurrentThreadId(); }).get();
  // The late task is due far beyond anything a loaded machine could delay
  // this test by, so only a woken worker can run the soon one in time.
  auto late = thread.async(scope, now + 120'000 * kMs, [&] { lateRan = true; });
  // The worker now waits for the late task.
  ASSERT_TRUE(varno::test::WaitFor([&] { return varno::test::ThreadBlocked(worker); }));
  auto soon = thread.async(scope, now + 30 * kMs, [] {});
  EXPECT_EQ(soon.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(lateRan);
  scope->cancelAll();
}

TEST(TaskThread, ExceptionsGoToTheFutureAndTheWorkerGoesOn) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  auto bad = thread.async(scope, 0, [] { throw std::runtime_error("boom"); });
  auto good = thread.async(scope, 0, [] { return 5; });
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(good.get(), 5);
}

TEST(TaskThread, DestructionDropsQueuedTasksUnrun) {
  std::atomic<int> runs{0};
  auto scope = std::make_shared<Scope>();
  auto probes = std::make_shared<Scope>();
  std::future<void> queued, blocked;
  std::promise<void> started;
  {
    TaskThread thread("TaskThread");
    const int64_t queuedDue = PerformanceCounterNanos() + 10 * kMs;
    // The running task holds the worker until the destructor has begun (a
    // task scheduled then is dropped at once, its promise broken) and the
    // queued task is due, however late the destructor comes.
    blocked = thread.async(scope, 0, [&] {
      started.set_value();
      const int64_t limit = PerformanceCounterNanos() + 60'000 * kMs;
      for (;;) {
        auto probe = thread.async(probes, 0, [] {});
        if (probe.wait_for(0s) == std::future_status::ready &&
            PerformanceCounterNanos() > queuedDue)
          break;
        if (PerformanceCounterNanos() > limit) break;  // the expectations below then fail
        std::this_thread::sleep_for(1ms);
      }
      ++runs;
    });
    queued = thread.async(scope, queuedDue, [&] { runs += 10; });
    started.get_future().wait();
  }  // the running task finishes; the queued one, due by then, is destroyed
  blocked.get();
  EXPECT_TRUE(IsBrokenPromise(queued));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(scope->size(), 0u);
}

TEST(TaskThread, CancelAllBeforeDueRunsNothing) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  std::atomic<int> runs{0};
  // A task of another scope holds the worker until the cancel is done, so
  // that a slow test thread cannot let the task fall due and run first.
  std::promise<void> gate;
  auto gateScope = std::make_shared<Scope>();
  auto held = thread.async(gateScope, 0, [opened = gate.get_future().share()] { opened.wait(); });
  auto f = thread.async(scope, PerformanceCounterNanos() + 20 * kMs, [&] { ++runs; });
  scope->cancelAll();
  EXPECT_EQ(scope->size(), 0u);
  EXPECT_TRUE(IsBrokenPromise(f));
  gate.set_value();
  held.get();
  // A later task of a fresh scope still runs after the cancelled one came due.
  auto fresh = std::make_shared<Scope>();
  thread.async(fresh, PerformanceCounterNanos() + 40 * kMs, [] {}).get();
  EXPECT_EQ(runs, 0);
}

TEST(TaskThread, CancelAllWaitsForARunningCallable) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto f = thread.async(scope, 0, [&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  started.get_future().wait();
  scope->cancelAll();
  EXPECT_TRUE(finished);
  f.get();
}

TEST(TaskThread, TaskSchedulingFromItsCallableDoesNotBlock) {
  TaskThread thread("TaskThread");
  auto scope = std::make_shared<Scope>();
  std::promise<void> inner;
  thread.async(scope, 0, [&] { thread.async(scope, 0, [&] { inner.set_value(); }); });
  auto done = inner.get_future();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A task that reschedules itself into its own scope every millisecond while
// another thread cancels that scope thousands of times. The callable holds
// its task lock while it takes the scope lock to schedule; cancelAll must not
// hold the scope lock while it waits for a task lock, or the two deadlock.
TEST(TaskScopeStress, SelfReschedulingTaskAgainstCancelAll) {
  std::atomic<int> runs{0};
  std::function<void()> tick;
  auto scope = std::make_shared<Scope>();
  TaskThread thread("stress");
  tick = [&] {
    ++runs;
    // A little work under the task lock widens the window for the race.
    const int64_t until = PerformanceCounterNanos() + 50'000;
    while (PerformanceCounterNanos() < until) {
    }
    thread.async(scope, PerformanceCounterNanos() + kMs, tick);
  };
  thread.async(scope, 0, tick);

  constexpr int kCancels = 5000;
  auto canceller = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCancels; ++i) {
      scope->cancelAll();
      // Re-arm so the chain keeps going; every cancelAll meets a live task.
      thread.async(scope, PerformanceCounterNanos(), tick);
      std::this_thread::sleep_for(std::chrono::microseconds(100 + i % 200));
    }
  });
  ExpectReadyOrAbort(canceller, std::chrono::seconds(60), "cancelAll loop");
  canceller.get();
  scope->cancelAll();
  EXPECT_GT(runs, 100);
}

TEST(TaskThreadConcurrency, ManyThreadsScheduleAndCancel) {
  TaskThread thread("TaskThread");
  std::atomic<int> runs{0};
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      for (int round = 0; round < 50; ++round) {
        auto scope = std::make_shared<Scope>();
        std::vector<std::future<void>> futures;
        for (int i = 0; i < 20; ++i)
          futures.push_back(
              thread.async(scope, PerformanceCounterNanos() + (i % 3) * kMs, [&] { ++runs; }));
        if ((round + t) % 2) scope->cancelAll();
        for (auto& f : futures) f.wait();  // ran or broken promise, never stuck
      }
    }));
  }
  for (auto& w : workers) ExpectReadyOrAbort(w, std::chrono::seconds(120), "schedulers");
  EXPECT_GT(runs, 0);
}

TEST(TaskThread, NamesItsWorkerThread) {
  TaskThread thread("a-rather-long-task-thread-name");
  auto scope = std::make_shared<Scope>();
  std::string name = thread
                         .async(scope, 0,
                                [] {
                                  char buffer[32] = "";
                                  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                                  return std::string(buffer);
                                })
                         .get();
  EXPECT_EQ(name, "a-rather-long-t");  // the system keeps 15 characters
}
