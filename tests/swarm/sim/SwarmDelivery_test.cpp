#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "p2p/SwarmHealth.h"
#include "support/RecordingLogger.h"

namespace varno::sim {
namespace {

constexpr int64_t kSecond = 1'000'000;

SwarmConfig DeliveryConfig(uint64_t seed) {
  SwarmConfig config;
  config.viewers = 30;
  config.seed = seed;
  config.bitrate = 2'500'000;
  config.messageBytes = 1000;
  config.link.delayUs = 30'000;
  config.link.jitterUs = 10'000;
  config.link.loss = 0.02;
  // The nodes run on several threads; the result is the same with any number.
  config.threads = 4;
  return config;
}

// Runs the first 10 virtual seconds; true when some viewer delivered a
// message by then (the delivery tests need a Peer that delivers payloads).
bool DeliversWithinTenSeconds(SimSwarm& swarm) {
  swarm.runUntil(10 * kSecond);
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    if (swarm.recorder(i).started()) return true;
  return false;
}

constexpr const char* kNoDelivery = "no viewer delivered any message within 10 virtual seconds";

TEST(SwarmDeliverySimTest, ThirtyViewersDeliverEveryMessageAfterTheirStartInOrderAtTwoPercentLoss) {
  p2p::ResetSwarmHealthForTesting();
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  SimSwarm swarm(DeliveryConfig(21));
  swarm.start();
  ASSERT_TRUE(DeliversWithinTenSeconds(swarm)) << kNoDelivery;
  swarm.runUntil(60 * kSecond);

  // Everything sent up to 2 s before the end must have arrived everywhere.
  const int64_t lastExpected = swarm.lastSentAtOrBefore(swarm.now() - 2 * kSecond);
  ASSERT_GT(lastExpected, 10'000);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const ViewerRecorder& r = swarm.recorder(i);
    ASSERT_TRUE(r.started());
    EXPECT_LT(r.firstDeliveryTime - swarm.viewerStartTime(i), 10 * kSecond);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.malformed, 0u);
    EXPECT_TRUE(r.gaps.empty()) << r.gaps.size() << " gaps, first after " << r.gaps[0].after
                                << " resumed at " << r.gaps[0].resumed;
    EXPECT_EQ(r.skips, 0u);
    EXPECT_GE(int64_t(r.lastK), lastExpected);
    EXPECT_EQ(r.deliveredBetween(r.firstK, r.lastK), r.lastK - r.firstK + 1);
    EXPECT_EQ(r.sessions, 1u);
  }
  // Every node's clock has its own offset, so the uploaders' 32-bit send
  // times wrap differently on every link; none may look like it comes from
  // the future.
  EXPECT_FALSE(log->contains("greater than now"));
}

TEST(SwarmDeliverySimTest, ChunksLostBeyondEveryHistoryAreSkippedThroughDesperateMode) {
  p2p::ResetSwarmHealthForTesting();
  std::map<uint32_t, int64_t> firstSeen;  // sequence number -> first time on the wire
  SwarmConfig config = DeliveryConfig(22);
  config.viewers = 12;  // a smaller swarm: this is about one viewer's catch-up
  config.threads = 1;   // the filter below keeps one map for every node
  SimSwarm swarm(config);
  // Every copy of every chunk the swarm first carries between 15.0 and 15.3
  // virtual seconds (at least one of the source's 250 ms flushes) is lost, on
  // every link and every re-send: no uploader will ever hold it, so each
  // viewer must give it up and catch up.
  const int64_t cutFrom = 15 * kSecond, cutTo = cutFrom + 300'000;
  swarm.network().setFilter([&](int, int, const uint8_t* data, size_t length) {
    const std::optional<uint32_t> sequence = ChunkSequenceOf(data, length);
    if (!sequence) return true;
    const int64_t first = firstSeen.emplace(*sequence, swarm.now()).first->second;
    return first < cutFrom || first >= cutTo;
  });
  swarm.start();
  ASSERT_TRUE(DeliversWithinTenSeconds(swarm)) << kNoDelivery;
  swarm.runUntil(35 * kSecond);

  const int64_t lastExpected = swarm.lastSentAtOrBefore(swarm.now() - 2 * kSecond);
  // Messages older than a flush period (and some pacing) were carried before the cut.
  const int64_t firstCut = swarm.lastSentAtOrBefore(cutFrom - 600'000);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const ViewerRecorder& r = swarm.recorder(i);
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_EQ(r.outOfOrder, 0u);
    EXPECT_EQ(r.malformed, 0u);
    // One skip over the lost stretch, then the stream again up to the end.
    ASSERT_EQ(r.gaps.size(), 1u) << "delivered " << r.firstK << ".." << r.lastK << " of "
                                 << lastExpected << " (last at " << r.lastDeliveryTime
                                 << " us), skips " << r.skips << ", cut from k " << firstCut;
    EXPECT_GE(int64_t(r.gaps[0].after), firstCut);
    EXPECT_LT(r.gaps[0].time, cutTo + 10 * kSecond);
    EXPECT_GE(r.skips, 1u);
    EXPECT_GE(int64_t(r.lastK), lastExpected);
    EXPECT_EQ(r.deliveredBetween(r.gaps[0].resumed, r.lastK), r.lastK - r.gaps[0].resumed + 1);
  }
}

// Everything a run shows of each viewer and node, for comparing runs.
std::vector<uint64_t> Trace(SimSwarm& swarm) {
  std::vector<uint64_t> trace;
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    const ViewerRecorder& r = swarm.recorder(i);
    trace.insert(trace.end(),
                 {r.deliveries, r.firstK, r.lastK, uint64_t(r.firstDeliveryTime),
                  uint64_t(r.lastDeliveryTime), r.skips, uint64_t(swarm.viewer(i).joinTime())});
    trace.insert(trace.end(), r.latencies().begin(), r.latencies().end());
  }
  for (size_t n = 0; n < swarm.network().nodeCount(); ++n) {
    const NodeStats& stats = swarm.network().stats(int(n));
    trace.insert(trace.end(),
                 {stats.datagramsSent, stats.bytesSent, stats.datagramsReceived, stats.lost});
  }
  trace.push_back(swarm.queue().executed());
  return trace;
}

TEST(SwarmDeliverySimTest, ConcurrentRunsGiveTheSameResultWithAnyNumberOfThreads) {
  auto run = [](size_t threads) {
    p2p::ResetSwarmHealthForTesting();
    SwarmConfig config = DeliveryConfig(23);
    config.viewers = 8;
    config.threads = threads;
    SimSwarm swarm(config);
    swarm.start();
    swarm.runUntil(6 * kSecond);
    EXPECT_GT(swarm.summarize().delivered, 0u);
    return Trace(swarm);
  };
  const std::vector<uint64_t> one = run(1);
  EXPECT_EQ(run(3), one);
  EXPECT_EQ(run(8), one);
}

}  // namespace
}  // namespace varno::sim
