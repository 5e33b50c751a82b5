#include "swarm_sim/EventQueue.h"

#include <gtest/gtest.h>

#include <functional>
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

namespace varno::sim {
namespace {

// Per lane, what its calls saw: "tick@T" for its own timer, "from<L>@T/due"
// for a message from lane L; and per lane, how much of that log the control
// call at time 50 found written.
struct LaneRun {
  std::vector<std::vector<std::string>> logs;
  std::vector<size_t> seenByControl;
};

// Four lanes, each ticking on its own period until time 100 and sending every
// third tick a message to the next lane that takes 10 + its own number us.
// Messages wait in their sender's outbox until the barrier hook hands them
// over, as the network's datagrams do.
LaneRun RunLanes(size_t threads) {
  constexpr int kLanes = 4;
  constexpr int64_t kLookahead = 10;
  LaneRun run;
  run.logs.resize(kLanes);
  struct Message {
    int from, to;
    int64_t due;
  };
  std::vector<std::vector<Message>> outboxes(kLanes);
  EventQueue queue;
  queue.setThreads(threads);
  queue.setLookahead(kLookahead);
  for (int i = 0; i < kLanes; ++i) queue.addLane();
  queue.addBarrierHook([&] {
    for (auto& outbox : outboxes) {
      for (const Message& m : outbox)
        queue.atLane(m.to, m.due, [&run, &queue, m] {
          run.logs[size_t(m.to)].push_back("from" + std::to_string(m.from) + "@" +
                                           std::to_string(queue.now()) + "/" +
                                           std::to_string(m.due));
        });
      outbox.clear();
    }
  });
  std::vector<std::function<void()>> ticks(kLanes);
  std::vector<int> counts(kLanes, 0);
  for (int i = 0; i < kLanes; ++i) {
    ticks[size_t(i)] = [&, i] {
      EXPECT_EQ(queue.currentLane(), i);
      const int64_t now = queue.now();
      run.logs[size_t(i)].push_back("tick@" + std::to_string(now));
      if (++counts[size_t(i)] % 3 == 0)
        outboxes[size_t(i)].push_back({i, (i + 1) % kLanes, now + kLookahead + i});
      if (now + 3 + i <= 100) queue.atLane(i, now + 3 + i, ticks[size_t(i)]);
    };
    queue.atLane(i, i, ticks[size_t(i)]);
  }
  queue.at(50, [&] {
    EXPECT_EQ(queue.currentLane(), -1);
    EXPECT_EQ(queue.now(), 50);
    for (const auto& log : run.logs) run.seenByControl.push_back(log.size());
  });
  queue.runUntil(200);
  EXPECT_EQ(queue.now(), 200);
  EXPECT_EQ(queue.pending(), 0u);
  return run;
}

int64_t TimeOf(const std::string& entry) { return std::stoll(entry.substr(entry.find('@') + 1)); }

TEST(SimEventQueueTest, ConcurrentLanesRunInWindowsAndGiveTheSameRunWithAnyNumberOfThreads) {
  const LaneRun one = RunLanes(1);
  for (size_t lane = 0; lane < one.logs.size(); ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    const auto& log = one.logs[lane];
    size_t messages = 0;
    for (size_t k = 0; k < log.size(); ++k) {
      if (k > 0) {
        EXPECT_LE(TimeOf(log[k - 1]), TimeOf(log[k])) << log[k];
      }
      // A message runs at its own due time, not at a window's edge.
      if (log[k].rfind("from", 0) == 0) {
        ++messages;
        EXPECT_EQ(std::to_string(TimeOf(log[k])), log[k].substr(log[k].find('/') + 1));
      }
      // The control call at 50 ran alone, after every lane call before 50
      // and before every lane call from 50 on.
      if (k < one.seenByControl[lane]) {
        EXPECT_LT(TimeOf(log[k]), 50) << log[k];
      } else {
        EXPECT_GE(TimeOf(log[k]), 50) << log[k];
      }
    }
    EXPECT_GT(messages, 3u);
  }
  const LaneRun four = RunLanes(4);
  EXPECT_EQ(four.logs, one.logs);
  EXPECT_EQ(four.seenByControl, one.seenByControl);
}

TEST(SimEventQueueTest, AControlCallGivenFromALaneRunsOnlyAfterTheWindow) {
  EventQueue queue;
  queue.setLookahead(100);
  const int a = queue.addLane(), b = queue.addLane();
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    return [&log, &queue, what] { log.push_back(what + "@" + std::to_string(queue.now())); };
  };
  queue.atLane(a, 10, [&] { queue.at(10, note("control")); });
  queue.atLane(b, 50, note("b"));
  queue.runUntil(1000);
  // The window from 10 ran lane b's call at 50 before the control call could.
  EXPECT_EQ(log, (std::vector<std::string>{"b@50", "control@110"}));
}

TEST(SimEventQueueTest, RunNextTakesTheEarliestCallOfAnyLaneOrTheControlQueue) {
  EventQueue queue;
  const int a = queue.addLane(), b = queue.addLane();
  std::vector<std::string> log;
  auto note = [&](std::string what) {
    return [&log, &queue, what] { log.push_back(what + "@" + std::to_string(queue.now())); };
  };
  queue.atLane(b, 30, note("b"));
  queue.atLane(a, 20, note("a"));
  queue.at(20, note("control"));
  while (queue.runNext()) {
  }
  EXPECT_EQ(log, (std::vector<std::string>{"control@20", "a@20", "b@30"}));
  EXPECT_EQ(queue.executed(), 3u);
}

}  // namespace
}  // namespace varno::sim
