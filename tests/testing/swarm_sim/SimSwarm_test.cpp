#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"
#include "p2p/Messages.h"
#include "p2p/crypto/Chunk.h"

namespace varno::sim {
namespace {

// Hands message k, sent at `sentUs`, to the recorder at the queue's time.
void Deliver(ViewerRecorder& r, uint64_t k, int64_t sentUs, size_t size = 40) {
  std::vector<uint8_t> m(size);
  MakeStreamMessage(k, sentUs, m);
  r.messageReceived(m.data(), m.size());
}

// A small swarm on short links.
SwarmConfig SmallSwarm(size_t viewers, uint64_t seed) {
  SwarmConfig config;
  config.viewers = viewers;
  config.seed = seed;
  config.link.delayUs = 10'000;
  return config;
}

TEST(SimRecorderTest, MessagesFollowTheSwarmnodeFormat) {
  std::vector<uint8_t> m(20);
  MakeStreamMessage(0x0102030405060708ull, 3, m);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 8),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The send time in nanoseconds, big-endian.
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8, m.begin() + 16),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x0B, 0xB8}));
  EXPECT_EQ(m[16], uint8_t(0x08 + 16));
  EXPECT_EQ(m[19], uint8_t(0x08 + 19));
}

TEST(SimRecorderTest, TheChunkSequenceComesFromTheChunkHeaderNotThePayloadCounter) {
  uint8_t chunk[14 + 64 + 5] = {};
  p2p::SessionTag tag{};
  const size_t header = p2p::crypto::writeChunkHeader(chunk, tag, 1000, 20, 7);
  p2p::Payload payload;
  payload.sequenceNumber = 3;  // the connection's send counter
  payload.chunk = p2p::ByteView{chunk, header + 64 + 5};
  std::vector<uint8_t> datagram;
  ASSERT_TRUE(p2p::Encode(payload, p2p::AddressFamily::kV4, datagram));
  EXPECT_EQ(ChunkSequenceOf(datagram.data(), datagram.size()), std::optional<uint32_t>(1007));
  datagram[0] = p2p::kAck;
  EXPECT_EQ(ChunkSequenceOf(datagram.data(), datagram.size()), std::nullopt);
  EXPECT_EQ(ChunkSequenceOf(datagram.data(), 0), std::nullopt);
}

TEST(SimRecorderTest, CountsOrderGapsDuplicatesPaddingAndLatency) {
  auto queue = std::make_shared<EventQueue>();
  ViewerRecorder r(queue);
  queue->runUntil(5'000);
  Deliver(r, 7, 1'000);  // the start: earlier messages are not missing
  queue->runUntil(6'000);
  Deliver(r, 8, 2'000);
  Deliver(r, 8, 2'000);   // duplicate
  Deliver(r, 11, 3'000);  // gap of 9 and 10
  Deliver(r, 9, 2'500);   // late: out of order
  std::vector<uint8_t> bad(40);
  MakeStreamMessage(12, 3'000, bad);
  bad[30] ^= 1;
  r.messageReceived(bad.data(), bad.size());
  uint8_t shortOne[5] = {};
  r.messageReceived(shortOne, sizeof shortOne);

  EXPECT_EQ(r.deliveries, 7u);
  EXPECT_EQ(r.firstK, 7u);
  EXPECT_EQ(r.lastK, 12u);
  EXPECT_EQ(r.firstDeliveryTime, 5'000);
  EXPECT_EQ(r.duplicates, 1u);
  EXPECT_EQ(r.outOfOrder, 1u);
  EXPECT_EQ(r.malformed, 2u);
  EXPECT_EQ(r.missing, 2u);
  ASSERT_EQ(r.gaps.size(), 1u);
  EXPECT_EQ(r.gaps[0].after, 8u);
  EXPECT_EQ(r.gaps[0].resumed, 11u);
  EXPECT_EQ(r.gaps[0].time, 6'000);
  EXPECT_EQ(r.deliveredBetween(7, 12), 5u);  // 10 never came
  EXPECT_FALSE(r.delivered(10));
  EXPECT_EQ(r.latencies(), (std::vector<int32_t>{4'000, 4'000, 3'000, 3'500, 3'000}));
}

TEST(SimRecorderTest, SummaryFiguresFollowTheRecordsAndStayEmptyWithoutDeliveries) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(SmallSwarm(2, 12));
  // No payload reaches a viewer: every delivery below is made by the test.
  swarm.network().setFilter(
      [](int, int, const uint8_t* data, size_t) { return data[0] != p2p::kPayload; });
  swarm.start();
  swarm.runUntil(4'000'000);
  ASSERT_GT(swarm.messagesSent(), 500u);  // 312.5 a second from 0.5 s, once joined

  SwarmSummary before = swarm.summarize(1'000'000);
  EXPECT_EQ(before.started, 0u);
  EXPECT_EQ(before.joined, 2u);
  EXPECT_EQ(before.delivered, 0u);
  EXPECT_GT(before.expected, 0u);  // what was sent after each viewer's start
  EXPECT_EQ(before.deliveryRatio, 0);
  EXPECT_EQ(before.latencyP50, -1);
  EXPECT_EQ(before.startupMax, -1);
  EXPECT_EQ(before.duplicateRatio, 0);

  // Viewer 0 gets every message from 100 on, stamped 50 ms ago; viewer 1
  // every other one from 200 on, stamped 150 ms ago.
  const int64_t lastExpected = swarm.lastSentAtOrBefore(swarm.now() - 1'000'000);
  for (uint64_t k = 100; k <= uint64_t(lastExpected); ++k) {
    Deliver(swarm.recorder(0), k, swarm.now() - 50'000);
    if (k >= 200 && k % 2 == 0) Deliver(swarm.recorder(1), k, swarm.now() - 150'000);
  }
  SwarmSummary s = swarm.summarize(1'000'000);
  EXPECT_EQ(s.started, 2u);
  const uint64_t n0 = uint64_t(lastExpected) - 100 + 1, n1 = uint64_t(lastExpected) - 200 + 1;
  EXPECT_EQ(s.expected, n0 + n1);
  EXPECT_EQ(s.delivered, n0 + (n1 + 1) / 2);
  EXPECT_EQ(s.gaps, (n1 - 1) / 2);
  EXPECT_EQ(s.startupP50, 4'000'000 - swarm.viewerStartTime(0));
  EXPECT_EQ(s.startupMax, 4'000'000 - swarm.viewerStartTime(0));  // both started "now"
  EXPECT_EQ(s.latencyP50, 50'000);
  EXPECT_EQ(s.latencyP99, 150'000);
  EXPECT_EQ(s.sourceBytesSent, swarm.network().stats(swarm.sourceNode()).bytesSent);
}

// A viewer that leaves is replaced by a new one at an address no node had:
// the graceful one tells the tracker, the abrupt one says nothing (its last
// words are lost). The leavers' figures stay in the summary, up to their
// leaving.
TEST(SimChurnTest, ALeavingViewerIsReplacedByANewOneAtANewAddress) {
  p2p::ResetSwarmHealthForTesting();
  SimSwarm swarm(SmallSwarm(4, 13));
  swarm.start();
  swarm.runUntil(6'000'000);
  const int graceful = swarm.viewerNode(0), abrupt = swarm.viewerNode(1);
  const uint64_t abruptFiltered = swarm.network().stats(abrupt).filtered;
  swarm.replaceViewer(0, false);
  swarm.replaceViewer(1, true);
  EXPECT_EQ(swarm.departedCount(), 2u);
  EXPECT_EQ(swarm.viewerStartTime(0), 6'000'000);
  for (size_t i : {0, 1}) {
    EXPECT_NE(swarm.viewerNode(i), graceful);
    EXPECT_NE(swarm.viewerNode(i), abrupt);
  }
  EXPECT_EQ(swarm.network().nodeCount(), 1u + 1u + 4u + 2u);  // tracker, source, viewers
  swarm.runUntil(12'000'000);

  EXPECT_GT(swarm.network().stats(abrupt).filtered, abruptFiltered);  // its goodbyes
  std::vector<Endpoint> members;
  for (const auto& m : swarm.tracker().core().members()) members.push_back(m.endpoint);
  auto listed = [&](int node) {
    return std::count(members.begin(), members.end(), swarm.network().endpointOf(node)) > 0;
  };
  EXPECT_FALSE(listed(graceful));
  EXPECT_TRUE(listed(abrupt));  // until the tracker expires it
  EXPECT_TRUE(listed(swarm.viewerNode(0)));
  EXPECT_TRUE(listed(swarm.viewerNode(1)));

  const SwarmSummary s = swarm.summarize();
  EXPECT_EQ(s.viewers, 4u);
  EXPECT_EQ(s.departed, 2u);
  EXPECT_EQ(s.joined, 6u);
  EXPECT_EQ(s.started, 6u);
  EXPECT_EQ(s.delivered, s.expected);
  EXPECT_GT(s.searches, 0u);
  EXPECT_GT(s.searchesAnswered, 0u);
  EXPECT_LE(s.searchesAnswered, s.searches);
}

// Viewers 1 to 3 share one address (ports of their own, as behind one NAT)
// and start together; viewer 0 starts alone, on an address of its own, and
// viewer 4, beyond both lists, keeps the spacing.
TEST(SimSwarmTest, ViewersStartWhenGivenAndShareTheAddressGiven) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config = SmallSwarm(5, 17);
  config.viewerStartsUs = {1'000'000, 3'000'000, 3'000'000, 3'000'000};
  config.viewerAddresses = {7, 2, 2, 2};
  SimSwarm swarm(config);
  swarm.start();
  swarm.runUntil(10'000'000);
  const Endpoint shared = swarm.network().endpointOf(swarm.viewerNode(1));
  std::set<Endpoint> endpoints;
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Endpoint e = swarm.network().endpointOf(swarm.viewerNode(i));
    endpoints.insert(e);
    EXPECT_EQ(e.address() == shared.address(), i >= 1 && i <= 3);
    EXPECT_TRUE(swarm.recorder(i).started());
    EXPECT_GE(swarm.recorder(i).firstDeliveryTime, swarm.viewerStartTime(i));
    // The tracker sees each at its own endpoint.
    EXPECT_EQ(swarm.viewer(i).publicEndpoint(), e);
  }
  EXPECT_EQ(endpoints.size(), 5u);
  EXPECT_EQ(swarm.viewerStartTime(0), 1'000'000);
  for (size_t i : {1, 2, 3}) EXPECT_EQ(swarm.viewerStartTime(i), 3'000'000);
  EXPECT_EQ(swarm.viewerStartTime(4), config.viewerStartUs + 4 * config.viewerSpacingUs);
  EXPECT_NE(swarm.network().endpointOf(swarm.viewerNode(0)).address(),
            swarm.network().endpointOf(swarm.viewerNode(4)).address());
  const SwarmSummary s = swarm.summarize();
  EXPECT_EQ(s.started, 5u);
  EXPECT_EQ(s.delivered, s.expected);
}

// A digest of every datagram that reached each node (its arrival time, its
// sender and its bytes) in a run of the first 5 virtual seconds of a small
// swarm with loss, jitter and churn, on `threads` threads.
std::vector<uint64_t> RunDigest(size_t threads) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config = SmallSwarm(6, 29);
  config.link.jitterUs = 4'000;
  config.link.loss = 0.02;
  config.churn.periodUs = 1'000'000;
  config.churn.startUs = 2'500'000;
  config.threads = threads;
  SimSwarm swarm(config);
  // The nodes added by the churn reach at most this index.
  std::vector<uint64_t> digests(64, 14695981039346656037ull);
  // Called on the receiving node's lane: each digest has one writer.
  swarm.network().setObserver([&](int from, int to, const uint8_t* data, size_t length) {
    uint64_t& d = digests[size_t(to)];
    auto mix = [&d](uint64_t v) { d = (d ^ v) * 1099511628211ull; };
    mix(uint64_t(swarm.now()));
    mix(uint64_t(from));
    for (size_t i = 0; i < length; ++i) mix(data[i]);
  });
  swarm.start();
  swarm.runUntil(5'000'000);
  EXPECT_GT(swarm.summarize().delivered, 0u);
  EXPECT_LE(swarm.network().nodeCount(), digests.size());
  digests.resize(swarm.network().nodeCount());
  digests.push_back(swarm.queue().executed());
  return digests;
}

// A run follows from its configuration alone: nothing in it comes from
// outside its virtual time. The same swarm runs again after something outside
// it changed: the system and monotonic clocks moved on (a source stamps its
// session with the date), the lanes run on several threads, and another
// swarm ran in this process first (heap addresses, process-wide counters).
// Every datagram must arrive at the same virtual time with the same bytes.
TEST(SimSwarmTest, ARunDependsOnNothingOutsideItsVirtualTime) {
  const std::vector<uint64_t> first = RunDigest(1);
  struct Row {
    const char* what;
    std::function<void()> before;
    size_t threads;
  } rows[] = {
      {"the clocks moved on by 1.1 s",
       [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }, 1},
      {"four threads", [] {}, 4},
      {"another swarm ran in this process",
       [] {
         SimSwarm other(SmallSwarm(4, 30));
         other.start();
         other.runUntil(3'000'000);
       },
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.before();
    EXPECT_EQ(RunDigest(row.threads), first);
  }
}

TEST(SimChurnTest, ChurnReplacesOneViewerEveryPeriodWithinItsWindow) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config = SmallSwarm(3, 14);
  config.feedStream = false;
  config.churn.periodUs = 1'000'000;
  config.churn.startUs = 3'000'000;
  config.churn.endUs = 8'000'000;
  SimSwarm swarm(config);
  swarm.start();
  swarm.runUntil(2'999'999);
  EXPECT_EQ(swarm.departedCount(), 0u);
  swarm.runUntil(3'000'000);
  EXPECT_EQ(swarm.departedCount(), 1u);
  swarm.runUntil(20'000'000);
  EXPECT_EQ(swarm.departedCount(), 5u);  // at 3, 4, 5, 6 and 7 s
  EXPECT_EQ(swarm.viewerCount(), 3u);
}

}  // namespace
}  // namespace varno::sim
