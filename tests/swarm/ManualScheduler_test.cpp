#include "p2p/ManualScheduler.h"

#include <gtest/gtest.h>

#include <string>

namespace p2p {
namespace {

using std::chrono::microseconds;

TEST(ManualScheduler, RunsCallsInDeadlineOrderTiesInSchedulingOrder) {
  ManualScheduler scheduler(microseconds(1000));
  std::string order;
  auto note = [&](char c) { return [&order, c] { order.push_back(c); }; };
  scheduler.schedule(note('c'), microseconds(300));
  scheduler.schedule(note('a'), microseconds(100));
  scheduler.schedule(note('b'), microseconds(100));
  scheduler.schedule(note('d'), microseconds(301));
  EXPECT_EQ(scheduler.advance(microseconds(299)), 2u);
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(scheduler.now(), microseconds(1299));
  EXPECT_EQ(scheduler.advance(microseconds(1)), 1u);
  EXPECT_EQ(order, "abc");
  EXPECT_TRUE(scheduler.runNext());
  EXPECT_EQ(scheduler.now(), microseconds(1301));
  EXPECT_FALSE(scheduler.runNext());
}

TEST(ManualScheduler, ZeroAndNegativeDelaysRunFirstInFirstOutAndNeverInline) {
  ManualScheduler scheduler;
  std::string order;
  scheduler.schedule([&] { order.push_back('1'); }, microseconds(0));
  scheduler.schedule([&] { order.push_back('2'); }, microseconds(-50));
  scheduler.schedule(
      [&] {
        order.push_back('3');
        scheduler.schedule([&] { order.push_back('5'); }, microseconds(0));
      },
      microseconds(0));
  scheduler.schedule([&] { order.push_back('4'); }, microseconds(-1));
  EXPECT_EQ(order, "");
  EXPECT_EQ(scheduler.runDue(), 5u);
  EXPECT_EQ(order, "12345");
  EXPECT_EQ(scheduler.now(), microseconds(0));
}

TEST(ManualScheduler, ClockReadsEachDeadlineWhileItsCallsRun) {
  ManualScheduler scheduler;
  std::vector<int64_t> seen;
  for (int delay : {250, 50, 100})
    scheduler.schedule([&] { seen.push_back(scheduler.now().count()); }, microseconds(delay));
  scheduler.advance(microseconds(1000));
  EXPECT_EQ(seen, (std::vector<int64_t>{50, 100, 250}));
  EXPECT_EQ(scheduler.now(), microseconds(1000));
  EXPECT_EQ(scheduler.pending(), 0u);
}

TEST(ManualScheduler, PeriodicTimerReschedulesItself) {
  ManualScheduler scheduler;
  int runs = 0;
  std::function<void()> tick = [&] {
    ++runs;
    scheduler.schedule(tick, microseconds(50000));
  };
  scheduler.schedule(tick, microseconds(50000));
  scheduler.advance(microseconds(1000000));
  EXPECT_EQ(runs, 20);
  EXPECT_EQ(scheduler.pending(), 1u);
}

}  // namespace
}  // namespace p2p
