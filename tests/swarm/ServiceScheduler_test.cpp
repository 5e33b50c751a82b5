#include "p2p/ServiceScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "basis/net/UDPService.h"
#include "support/Wait.h"

namespace p2p {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(Clock, NowIsTheSteadyClockInMicroseconds) {
  Clock clock;
  const auto before =
      std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  const auto now = clock.now();
  const auto after =
      std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now().time_since_epoch());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(ServiceScheduler, ZeroDelayRunsOnTheServiceThreadAfterTheCallReturns) {
  auto service = std::make_shared<basis::net::UDPService>();
  auto scheduler = std::make_shared<ServiceScheduler>(service.get());
  std::promise<std::thread::id> ran;
  std::atomic<bool> returned{false};
  std::atomic<bool> ranInside{false};
  std::promise<void> scheduled;
  // Schedule from the service thread itself, so that an inline call would show.
  boost::asio::post(service->ioContext(), [&] {
    scheduler->schedule(
        [&] {
          if (!returned) ranInside = true;
          ran.set_value(std::this_thread::get_id());
        },
        microseconds(0));
    returned = true;
    scheduled.set_value();
  });
  scheduled.get_future().wait();
  auto id = ran.get_future();
  ASSERT_EQ(id.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_FALSE(ranInside);
  service->stop();
}

TEST(ServiceScheduler, PostedCallsKeepTheirOrderAndTimersTheirDeadlines) {
  boost::asio::io_context context;
  auto scheduler = std::make_shared<ServiceScheduler>(context);
  std::vector<int> order;
  scheduler->schedule([&] { order.push_back(100); }, microseconds(20000));
  scheduler->schedule([&] { order.push_back(50); }, microseconds(5000));
  for (int i = 0; i < 1000; ++i)
    scheduler->schedule([&order, i] { order.push_back(i); }, microseconds(i % 2 ? 0 : -3));
  context.run();
  ASSERT_EQ(order.size(), 1002u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(order[1000], 50);
  EXPECT_EQ(order[1001], 100);
}

TEST(ServiceScheduler, HugeDelaysSaturateInsteadOfOverflowing) {
  boost::asio::io_context context;
  ServiceScheduler scheduler(context);
  bool ran = false;
  scheduler.schedule([&] { ran = true; }, microseconds(std::numeric_limits<int64_t>::max()));
  context.run_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ran);
}

// On a ticked service, deadlines at the clock's end are not moved onto a grid
// instant past it.
TEST(ServiceScheduler, DelaysNearTheClocksEndOnATickedServiceNeverRun) {
  auto service = std::make_shared<basis::net::UDPService>(microseconds(25000));
  ServiceScheduler scheduler(service.get());
  const auto left = std::chrono::duration_cast<microseconds>(
      std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now());
  std::atomic<int> ran{0};
  std::promise<void> done;
  // Every phase of the last tick and a half before the end, 1 ms apart.
  for (int64_t ms = 1; ms <= 60; ++ms) scheduler.schedule([&] { ++ran; }, left - milliseconds(ms));
  scheduler.schedule([&] { ++ran; }, microseconds::max());
  scheduler.schedule([&] { done.set_value(); }, microseconds(1000));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
  service->stop();
}

TEST(ServiceScheduler, PendingCallsOfADestroyedServiceNeverRunAndAreReleased) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> ran{false};
  {
    auto service = std::make_shared<basis::net::UDPService>();
    ServiceScheduler scheduler(service.get());
    scheduler.schedule([&ran, held] { ran = true; }, microseconds(60000000));
    held.reset();
    service->stop();
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

// On a service with a tick every call runs once, on the service thread, and
// not before the grid instant nearest its deadline (less a microsecond, by
// which the longer delays go first); a periodic chain whose
// period is a whole number of ticks runs on.
TEST(ServiceScheduler, OnATickedServiceTimersRunOnTheGrid) {
  auto service = std::make_shared<basis::net::UDPService>(microseconds(20000));
  auto scheduler = std::make_shared<ServiceScheduler>(service.get());
  using Clock = std::chrono::steady_clock;
  const std::vector<int64_t> delays{1, 9000, 10000, 11000, 25000, 50000, 133000};
  struct Run {
    Clock::time_point earliest, ranAt;
    std::thread::id thread;
  };
  std::vector<Run> runs(delays.size());
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < delays.size(); ++i) {
    // Up to a microsecond before the grid instant: timers sharing one run
    // longest delay first.
    runs[i].earliest = service->alignToTick(Clock::now() + microseconds(delays[i])) - microseconds(1);
    scheduler->schedule(
        [&, i] {
          runs[i].ranAt = Clock::now();
          runs[i].thread = std::this_thread::get_id();
          ++ran;
        },
        microseconds(delays[i]));
  }
  std::atomic<int> chain{0};
  std::function<void()> link = [&] {
    if (++chain < 5) scheduler->schedule(link, microseconds(40000));
  };
  scheduler->schedule(link, microseconds(40000));
  ASSERT_TRUE(varno::test::WaitFor([&] { return ran.load() == delays.size() && chain == 5; }));
  for (size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(delays[i]);
    EXPECT_GE(runs[i].ranAt, runs[i].earliest);
    EXPECT_NE(runs[i].thread, std::this_thread::get_id());
  }
  service->stop();
}

// Two calls that fall on one grid instant: the one of the longer delay runs
// first (so a flush runs before the send that carries what it made). The
// delays differ by a millisecond, so both nearly always share the instant;
// a round where they do not is not counted.
TEST(ServiceScheduler, CallsSharingAGridInstantRunLongestDelayFirst) {
  auto service = std::make_shared<basis::net::UDPService>(microseconds(100000));
  auto scheduler = std::make_shared<ServiceScheduler>(service.get());
  using Clock = std::chrono::steady_clock;
  int counted = 0;
  for (int round = 0; round < 10 && counted < 3; ++round) {
    std::mutex mutex;
    std::vector<char> order;
    const auto before = Clock::now();
    scheduler->schedule([&] { std::lock_guard<std::mutex> l(mutex); order.push_back('S'); },
                        microseconds(100000));
    scheduler->schedule([&] { std::lock_guard<std::mutex> l(mutex); order.push_back('L'); },
                        microseconds(101000));
    const auto after = Clock::now();
    ASSERT_TRUE(varno::test::WaitFor([&] {
      std::lock_guard<std::mutex> l(mutex);
      return order.size() == 2;
    }));
    const auto instant = service->alignToTick(before + microseconds(100000));
    if (service->alignToTick(after + microseconds(101000)) != instant) continue;
    ++counted;
    std::lock_guard<std::mutex> l(mutex);
    EXPECT_EQ(order, (std::vector<char>{'L', 'S'}));
  }
  EXPECT_GT(counted, 0);
  service->stop();
}

// The owner's threads and the service thread schedule at once; every call
// runs exactly once on the service thread, with and without a tick.
TEST(ServiceScheduler, ConcurrentSchedulingFromManyThreads) {
  for (int tick : {0, 1000}) {
  SCOPED_TRACE(tick);
  auto service = std::make_shared<basis::net::UDPService>(microseconds(tick));
  auto scheduler = std::make_shared<ServiceScheduler>(service.get());
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::atomic<int> ran{0};
  std::promise<void> done;
  std::atomic<bool> signalled{false};
  auto note = [&] {
    if (ran.fetch_add(1) + 1 == 2 * kThreads * kCalls && !signalled.exchange(true))
      done.set_value();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each call schedules a follow-up from the service thread itself.
        scheduler->schedule(
            [&, i] {
              scheduler->schedule(note, microseconds(i % 3));
              note();
            },
            microseconds((i + t) % 4 == 0 ? 0 : 100));
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  service->stop();
  EXPECT_EQ(ran.load(), 2 * kThreads * kCalls);
  }
}

}  // namespace
}  // namespace p2p
