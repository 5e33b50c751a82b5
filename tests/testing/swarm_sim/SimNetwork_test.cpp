#include "swarm_sim/SimNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace varno::sim {
namespace {

// Records every datagram a node receives, with the virtual arrival time.
struct Inbox : basis::net::UDPReceiver {
  explicit Inbox(EventQueue& queue) : queue(queue) {}
  void onReceive(const Endpoint& from, const uint8_t* data, size_t length) override {
    uint32_t id = 0;
    if (length >= 4) std::memcpy(&id, data, 4);
    arrivals.push_back({queue.now(), from, id, length});
  }
  struct Arrival {
    int64_t time;
    Endpoint from;
    uint32_t id;  // the first four bytes
    size_t length;
  };
  EventQueue& queue;
  std::vector<Arrival> arrivals;
};

// Two nodes, A sending to B.
struct Pair {
  explicit Pair(uint64_t seed = 7) : network(queue, seed) {
    a = network.addNode(SimEndpoint(0));
    b = network.addNode(SimEndpoint(1));
    inbox = std::make_shared<Inbox>(*queue);
    network.setReceiver(b, inbox);
    sender = network.sender(a);
  }
  // Sends datagram `id` of `length` bytes from A to B now.
  void send(uint32_t id, size_t length = 1000) {
    std::vector<uint8_t> bytes(length, 0);
    std::memcpy(bytes.data(), &id, 4);
    ASSERT_TRUE(sender->send(SimEndpoint(1), bytes.data(), bytes.size()));
  }
  // Sends `count` datagrams, one every `spacingUs`, then runs until all arrived.
  void sendSpaced(uint32_t count, int64_t spacingUs, size_t length = 1000) {
    for (uint32_t i = 0; i < count; ++i) {
      send(i, length);
      queue->runFor(spacingUs);
    }
    queue->runFor(10'000'000);
  }
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>();
  Network network;
  int a = -1, b = -1;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<basis::net::UDPSender> sender;
};

TEST(SimNetworkTest, DeliversAfterTheLinkDelayFromTheSendersEndpointAndCounts) {
  Pair p;
  LinkConfig link;
  link.delayUs = 30'000;
  p.network.setDefaultLink(link);
  p.queue->runUntil(1000);
  p.send(42, 500);
  p.queue->runUntil(30'999);
  EXPECT_TRUE(p.inbox->arrivals.empty());
  p.queue->runUntil(31'000);
  ASSERT_EQ(p.inbox->arrivals.size(), 1u);
  EXPECT_EQ(p.inbox->arrivals[0].time, 31'000);
  EXPECT_EQ(p.inbox->arrivals[0].from, SimEndpoint(0));
  EXPECT_EQ(p.inbox->arrivals[0].id, 42u);
  EXPECT_EQ(p.network.stats(p.a).bytesSent, 500u);
  EXPECT_EQ(p.network.stats(p.b).bytesReceived, 500u);

  // A destination no node has is counted and dropped, and still "sent".
  uint8_t byte = 0;
  EXPECT_TRUE(p.sender->send(SimEndpoint(77), &byte, 1));
  EXPECT_EQ(p.network.stats(p.a).unroutable, 1u);
  EXPECT_EQ(p.network.nodeOf(SimEndpoint(77)), -1);
  EXPECT_EQ(p.network.nodeOf(SimEndpoint(1)), p.b);
}

TEST(SimNetworkTest, JitterStaysWithinItsRangeAndKeepOrderPreventsOvertaking) {
  for (bool keepOrder : {false, true}) {
    SCOPED_TRACE(keepOrder);
    Pair p;
    LinkConfig link;
    link.delayUs = 30'000;
    link.jitterUs = 10'000;
    link.keepOrder = keepOrder;
    p.network.setDefaultLink(link);
    const int64_t spacing = 1000;
    p.sendSpaced(4000, spacing, 100);
    ASSERT_EQ(p.inbox->arrivals.size(), 4000u);
    int64_t lo = INT64_MAX, hi = INT64_MIN, sum = 0;
    size_t overtaken = 0;
    for (size_t i = 0; i < p.inbox->arrivals.size(); ++i) {
      const auto& arrival = p.inbox->arrivals[i];
      int64_t delay = arrival.time - int64_t(arrival.id) * spacing;
      lo = std::min(lo, delay);
      hi = std::max(hi, delay);
      sum += delay;
      if (i > 0 && arrival.id < p.inbox->arrivals[i - 1].id) ++overtaken;
    }
    if (keepOrder) {
      EXPECT_EQ(overtaken, 0u);
      EXPECT_GE(lo, 20'000);
      EXPECT_LE(hi, 40'000);
    } else {
      EXPECT_GT(overtaken, 100u);  // 1 ms apart with 20 ms of spread
      EXPECT_GE(lo, 20'000);
      EXPECT_LE(hi, 40'000);
      EXPECT_LT(lo, 20'500);  // the whole range is used
      EXPECT_GT(hi, 39'500);
      EXPECT_NEAR(double(sum) / 4000.0, 30'000.0, 500.0);
    }
  }
}

// Lengths of the runs of consecutive lost datagrams among ids 0..count-1.
std::vector<size_t> LossRuns(const std::vector<Inbox::Arrival>& arrivals, uint32_t count) {
  std::vector<bool> got(count, false);
  for (const auto& a : arrivals) got[a.id] = true;
  std::vector<size_t> runs;
  size_t run = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!got[i]) {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (run) runs.push_back(run);
  return runs;
}

TEST(SimNetworkTest, RandomAndBurstLossMatchTheirConfiguredRatesAndBurstLengths) {
  struct Case {
    const char* name;
    double loss;
    BurstLoss burst;
    double expectedRate;
    double minMeanRun, maxMeanRun;
  };
  // Burst: stationary bad share 0.01 / (0.01 + 0.25) = 3.85 %, mean bad run 4.
  const Case cases[] = {
      {"random 2%", 0.02, BurstLoss{}, 0.02, 1.0, 1.1},
      {"burst", 0.0, BurstLoss{0.01, 0.25, 0.0, 1.0}, 0.0385, 3.3, 4.8},
      {"none", 0.0, BurstLoss{}, 0.0, 0.0, 0.0},
  };
  const uint32_t count = 40'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(11);
    LinkConfig link;
    link.delayUs = 1000;
    link.loss = c.loss;
    link.burst = c.burst;
    p.network.setDefaultLink(link);
    for (uint32_t i = 0; i < count; ++i) p.send(i, 8);
    p.queue->runFor(10'000);
    const uint64_t lost = count - p.inbox->arrivals.size();
    EXPECT_EQ(p.network.stats(p.a).lost, lost);
    EXPECT_NEAR(double(lost) / count, c.expectedRate, c.expectedRate * 0.15 + 1e-9);
    auto runs = LossRuns(p.inbox->arrivals, count);
    if (c.expectedRate == 0) {
      EXPECT_TRUE(runs.empty());
      continue;
    }
    double mean = 0;
    for (size_t r : runs) mean += double(r);
    mean /= double(runs.size());
    EXPECT_GE(mean, c.minMeanRun);
    EXPECT_LE(mean, c.maxMeanRun);
  }
}

TEST(SimNetworkTest, TokenBucketPassesABurstThenPacesAtTheRateAndDropsBeyondTheQueue) {
  Pair p;
  LinkConfig link;
  link.delayUs = 10'000;
  link.rateBitsPerSecond = 1'000'000;  // 125 bytes per ms
  link.bucketBytes = 10'000;
  link.maxQueueUs = 100'000;
  p.network.setDefaultLink(link);
  // 40 datagrams of 972 + 28 = 1000 bytes at once: 10 leave at once, then one
  // every 8 ms while the wait stays within 100 ms (12 more), the rest drop.
  for (uint32_t i = 0; i < 40; ++i) p.send(i, 972);
  p.queue->runFor(1'000'000);
  const auto& got = p.inbox->arrivals;
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(p.network.stats(p.a).queueDrops, 18u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, i);
    EXPECT_EQ(got[i].time, 10'000 + (i < 10 ? 0 : int64_t(i - 9) * 8'000)) << i;
  }

  // A steady offer of twice the rate for 4 s delivers the rate (plus the bucket).
  Pair q;
  q.network.setDefaultLink(link);
  q.sendSpaced(1000, 4000, 972);  // 2 Mbit/s offered
  const double bytes = double(q.inbox->arrivals.size()) * 1000.0;
  EXPECT_NEAR(bytes, 4.0 * 125'000 + 10'000 + 12'500, 2'000);
}

TEST(SimNetworkTest, AnUplinkBucketIsSharedByEveryLinkOfItsNode) {
  Pair p;
  const int c = p.network.addNode(SimEndpoint(2));
  auto inboxC = std::make_shared<Inbox>(*p.queue);
  p.network.setReceiver(c, inboxC);
  UplinkConfig uplink;
  uplink.rateBitsPerSecond = 1'000'000;
  uplink.bucketBytes = 2'000;
  p.network.setUplink(p.a, uplink);
  // Ten 1000-byte datagrams at once, alternately to B and C: two leave at
  // once, the others one every 8 ms whichever link they take.
  for (uint32_t i = 0; i < 10; ++i) {
    std::vector<uint8_t> bytes(972, 0);
    std::memcpy(bytes.data(), &i, 4);
    p.sender->send(SimEndpoint(i % 2 ? 2 : 1), bytes.data(), bytes.size());
  }
  p.queue->runFor(1'000'000);
  std::vector<std::pair<int64_t, uint32_t>> got;
  for (const auto& a : p.inbox->arrivals) got.emplace_back(a.time, a.id);
  for (const auto& a : inboxC->arrivals) got.emplace_back(a.time, a.id);
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].second, i);
    EXPECT_EQ(got[i].first, i < 2 ? 0 : int64_t(i - 1) * 8'000) << i;
  }
  // Other nodes are not limited.
  EXPECT_EQ(p.network.stats(c).queueDrops, 0u);
}

TEST(SimNetworkTest, PerLinkSettingsFilterAndObserverApplyToTheirOwnLinks) {
  Pair p;
  const int c = p.network.addNode(SimEndpoint(2));
  auto inboxC = std::make_shared<Inbox>(*p.queue);
  p.network.setReceiver(c, inboxC);
  LinkConfig slow;
  slow.delayUs = 50'000;
  LinkConfig fast;
  fast.delayUs = 1'000;
  p.network.setDefaultLink(fast);
  p.network.setLink(p.a, c, slow);
  std::vector<int> observed;
  p.network.setObserver([&](int, int to, const uint8_t*, size_t) { observed.push_back(to); });
  p.network.setFilter([](int, int, const uint8_t* data, size_t) { return data[0] != 0xEE; });

  uint8_t ok[4] = {1, 0, 0, 0}, blocked[4] = {0xEE, 0, 0, 0};
  p.sender->send(SimEndpoint(1), ok, 4);
  p.sender->send(SimEndpoint(2), ok, 4);
  p.sender->send(SimEndpoint(2), blocked, 4);
  p.network.sender(c)->send(SimEndpoint(0), ok, 4);  // default link back: no receiver at A
  p.queue->runFor(100'000);
  ASSERT_EQ(p.inbox->arrivals.size(), 1u);
  EXPECT_EQ(p.inbox->arrivals[0].time, 1'000);
  ASSERT_EQ(inboxC->arrivals.size(), 1u);
  EXPECT_EQ(inboxC->arrivals[0].time, 50'000);
  EXPECT_EQ(p.network.stats(p.a).filtered, 1u);
  EXPECT_EQ(p.network.stats(p.a).datagramsReceived, 1u);
  EXPECT_EQ(observed, (std::vector<int>{p.b, p.a, c}));  // equal arrival times: in send order
}

TEST(SimNetworkTest, AGroupDatagramReachesEveryOtherMemberOverItsOwnLink) {
  Pair p;
  const int c = p.network.addNode(SimEndpoint(2));
  auto inboxA = std::make_shared<Inbox>(*p.queue), inboxC = std::make_shared<Inbox>(*p.queue);
  p.network.setReceiver(p.a, inboxA);
  p.network.setReceiver(c, inboxC);
  const Endpoint group(boost::asio::ip::make_address("239.192.0.1"), 7001);
  for (int node : {p.a, p.b, c}) p.network.joinGroup(node, group);
  LinkConfig lossy;
  lossy.loss = 1.0;
  p.network.setLink(p.a, c, lossy);
  uint8_t bytes[4] = {9, 0, 0, 0};
  p.sender->send(group, bytes, 4);
  p.queue->runFor(1000);
  EXPECT_TRUE(inboxA->arrivals.empty());  // not back to the sender
  ASSERT_EQ(p.inbox->arrivals.size(), 1u);
  EXPECT_EQ(p.inbox->arrivals[0].from, SimEndpoint(0));
  EXPECT_TRUE(inboxC->arrivals.empty());  // its own link lost it
  EXPECT_EQ(p.network.stats(p.a).lost, 1u);
  EXPECT_EQ(p.network.stats(p.a).datagramsSent, 1u);
  EXPECT_EQ(p.network.stats(p.a).unroutable, 0u);
}

TEST(SimNetworkTest, TheSameSeedGivesTheSameRun) {
  auto run = [](uint64_t seed) {
    Pair p(seed);
    LinkConfig link;
    link.delayUs = 30'000;
    link.jitterUs = 10'000;
    link.loss = 0.1;
    p.network.setDefaultLink(link);
    p.sendSpaced(500, 500, 16);
    std::vector<std::pair<int64_t, uint32_t>> out;
    for (const auto& a : p.inbox->arrivals) out.emplace_back(a.time, a.id);
    return out;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
}

TEST(SimNetworkTest, SendersOutliveTheNetworkHarmlessly) {
  std::shared_ptr<basis::net::UDPSender> sender;
  {
    Pair p;
    sender = p.sender;
  }
  uint8_t byte = 0;
  EXPECT_FALSE(sender->send(SimEndpoint(1), &byte, 1));
}

}  // namespace
}  // namespace varno::sim

namespace varno::sim {
namespace {

// Four nodes in a ring, each sending to the next every 700 us from a timer
// of its own, over jittery, lossy, rate-limited links, for 0.2 virtual s.
// Returns each node's arrivals (time, sender, id) and the queue's lookahead.
std::pair<std::vector<std::vector<std::tuple<int64_t, int, uint32_t>>>, int64_t> RingTraffic(
    Network::Lanes lanes, size_t threads) {
  constexpr int kNodes = 4;
  std::vector<std::function<void()>> ticks(kNodes);  // outlives the queue's copies
  auto queue = std::make_shared<EventQueue>();
  queue->setThreads(threads);
  Network network(queue, 3, lanes);
  LinkConfig link;
  link.delayUs = 5'000;
  link.jitterUs = 2'000;
  link.loss = 0.1;
  link.rateBitsPerSecond = 8'000'000;
  link.bucketBytes = 2'000;
  network.setDefaultLink(link);
  std::vector<std::shared_ptr<Inbox>> inboxes;
  for (int i = 0; i < kNodes; ++i) {
    network.addNode(SimEndpoint(size_t(i)));
    inboxes.push_back(std::make_shared<Inbox>(*queue));
    network.setReceiver(i, inboxes.back());
  }
  for (int i = 0; i < kNodes; ++i) {
    auto scheduler = std::make_shared<NodeScheduler>(queue, 0, network.laneOf(i));
    auto sender = network.sender(i);
    auto count = std::make_shared<uint32_t>(0);
    ticks[size_t(i)] = [i, scheduler, sender, count, &ticks] {
      std::vector<uint8_t> bytes(600 + 100 * size_t(i), uint8_t(i));
      const uint32_t id = (*count)++;
      std::memcpy(bytes.data(), &id, 4);
      sender->send(SimEndpoint(size_t((i + 1) % kNodes)), bytes.data(), bytes.size());
      scheduler->schedule(ticks[size_t(i)], std::chrono::microseconds(700));
    };
    scheduler->schedule(ticks[size_t(i)], std::chrono::microseconds(100 * i));
  }
  queue->runUntil(200'000);
  std::vector<std::vector<std::tuple<int64_t, int, uint32_t>>> out(kNodes);
  for (int i = 0; i < kNodes; ++i)
    for (const auto& a : inboxes[size_t(i)]->arrivals)
      out[size_t(i)].emplace_back(a.time, network.nodeOf(a.from), a.id);
  const int64_t lookahead = queue->lookahead();
  queue->clear();
  return {out, lookahead};
}

TEST(SimNetworkTest, ConcurrentPerNodeLanesGiveTheArrivalsOfOneQueueWithAnyNumberOfThreads) {
  const auto single = RingTraffic(Network::Lanes::kNone, 1);
  const auto lanes = RingTraffic(Network::Lanes::kPerNode, 1);
  ASSERT_GT(single.first[0].size(), 150u);
  EXPECT_EQ(lanes.first, single.first);
  // The windows are as wide as the shortest delay a link can give.
  EXPECT_EQ(lanes.second, 3'000);
  EXPECT_EQ(RingTraffic(Network::Lanes::kPerNode, 3).first, single.first);
}

TEST(SimNetworkTest, TheLookaheadFollowsTheShortestDelayOfAnyLink) {
  auto queue = std::make_shared<EventQueue>();
  Network network(queue, 1, Network::Lanes::kPerNode);
  const int a = network.addNode(SimEndpoint(0)), b = network.addNode(SimEndpoint(1));
  EXPECT_EQ(network.laneOf(a), 0);
  EXPECT_EQ(network.laneOf(b), 1);
  LinkConfig link;
  link.delayUs = 30'000;
  link.jitterUs = 10'000;
  network.setDefaultLink(link);
  EXPECT_EQ(queue->lookahead(), 20'000);
  link.jitterUs = 40'000;  // may come to 0
  network.setLink(a, b, link);
  EXPECT_EQ(queue->lookahead(), 0);
}

// A node taken down neither sends nor receives; the send observer sees what
// it tried to send all the same, and every send of the others, before any
// loss.
TEST(SimNetworkTest, ANodeTakenDownIsCutOffAndTheSendObserverSeesEverySend) {
  Pair p;
  LinkConfig lossy;
  lossy.loss = 1.0;
  p.network.setDefaultLink(lossy);
  std::vector<std::pair<int, int>> sends;
  p.network.setSendObserver(
      [&](int from, int to, const uint8_t*, size_t) { sends.emplace_back(from, to); });
  p.send(1);
  p.queue->runFor(1'000);
  EXPECT_TRUE(p.inbox->arrivals.empty());  // lost on the way, but observed
  EXPECT_EQ(p.network.stats(p.a).lost, 1u);

  p.network.setDefaultLink(LinkConfig{});
  p.network.takeDown(p.a);
  p.send(2);
  auto fromB = p.network.sender(p.b);
  const uint8_t bytes[8] = {3};
  ASSERT_TRUE(fromB->send(SimEndpoint(0), bytes, sizeof bytes));
  ASSERT_TRUE(fromB->send(SimEndpoint(9), bytes, sizeof bytes));  // nobody there
  p.queue->runFor(1'000);
  EXPECT_TRUE(p.inbox->arrivals.empty());
  EXPECT_EQ(p.network.stats(p.a).filtered, 1u);
  EXPECT_EQ(p.network.stats(p.a).datagramsReceived, 1u);  // it reached no receiver
  EXPECT_EQ(sends,
            (std::vector<std::pair<int, int>>{{p.a, p.b}, {p.a, p.b}, {p.b, p.a}, {p.b, -1}}));
}

}  // namespace
}  // namespace varno::sim
