#include "p2p/ServiceScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "basis/net/UDPService.h"

namespace p2p {
namespace {

using std::chrono::microseconds;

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

// The owner's threads and the service thread schedule at once; every call
// runs exactly once on the service thread.
TEST(ServiceScheduler, ConcurrentSchedulingFromManyThreads) {
  auto service = std::make_shared<basis::net::UDPService>();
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

}  // namespace
}  // namespace p2p
