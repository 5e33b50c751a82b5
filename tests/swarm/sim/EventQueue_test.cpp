#include "swarm/sim/EventQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varno::sim {
namespace {

using std::chrono::microseconds;

TEST(SimEventQueueTest, RunsInDeadlineOrderAndFirstInFirstOutAtEqualDeadlines) {
  EventQueue queue;
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    return [&log, &queue, what] { log.push_back(what + "@" + std::to_string(queue.now())); };
  };
  queue.at(300, note("c"));
  queue.at(100, note("a1"));
  queue.at(200, note("b"));
  queue.at(100, note("a2"));
  queue.at(100, note("a3"));
  EXPECT_EQ(queue.pending(), 5u);
  EXPECT_EQ(queue.runUntil(250), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"a1@100", "a2@100", "a3@100", "b@200"}));
  EXPECT_EQ(queue.now(), 250);  // the clock stops at the limit, not at the last call
  EXPECT_EQ(queue.runUntil(299), 0u);
  EXPECT_EQ(queue.runUntil(300), 1u);
  EXPECT_EQ(log.back(), "c@300");
}

TEST(SimEventQueueTest, CallsScheduledForNowRunAfterThoseAlreadyDueAndPastDeadlinesRunNow) {
  EventQueue queue(1000);
  std::vector<std::string> log;
  queue.at(1000, [&] {
    log.push_back("first");
    queue.after(0, [&] { log.push_back("nested@" + std::to_string(queue.now())); });
    queue.at(5, [&] { log.push_back("past@" + std::to_string(queue.now())); });
  });
  queue.at(1000, [&] { log.push_back("second"); });
  queue.runUntil(1000);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "nested@1000", "past@1000"}));
}

TEST(SimEventQueueTest, RunNextJumpsToTheNextDeadlineAndClearDropsEverything) {
  EventQueue queue;
  int runs = 0;
  queue.at(7'000'000, [&] { ++runs; });
  queue.at(9'000'000, [&] { ++runs; });
  ASSERT_TRUE(queue.runNext());
  EXPECT_EQ(queue.now(), 7'000'000);
  queue.clear();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_FALSE(queue.runNext());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(queue.executed(), 1u);
}

TEST(SimEventQueueTest, NodeSchedulersShareOneTimelineWithTheirOwnClockOffsets) {
  auto queue = std::make_shared<EventQueue>(500);
  NodeScheduler a(queue, 0), b(queue, 4'000'000'000), c(queue, -250);
  EXPECT_EQ(a.now(), microseconds(500));
  EXPECT_EQ(b.now(), microseconds(4'000'000'500));
  EXPECT_EQ(c.now(), microseconds(250));

  // Equal delays from different nodes are one deadline on the shared
  // timeline: they run in the order scheduled; a negative delay means now.
  std::vector<std::string> log;
  b.schedule([&] { log.push_back("b:" + std::to_string(b.now().count())); }, microseconds(100));
  a.schedule([&] { log.push_back("a:" + std::to_string(a.now().count())); }, microseconds(100));
  c.schedule([&] { log.push_back("c:" + std::to_string(c.now().count())); }, microseconds(-40));
  queue->runFor(1000);
  EXPECT_EQ(log, (std::vector<std::string>{"c:250", "b:4000000600", "a:600"}));
  EXPECT_EQ(queue->now(), 1500);
  EXPECT_EQ(b.now().count() - a.now().count(), 4'000'000'000);
}

}  // namespace
}  // namespace varno::sim
