#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"

namespace varno::sim {
namespace {

LinkConfig WanLink(double loss) {
  LinkConfig link;
  link.delayUs = 30'000;
  link.jitterUs = 10'000;
  link.loss = loss;
  return link;
}

// The start-ups of viewers [first, first + count) of `swarm` (start to first
// delivered message), sorted; a viewer that never started counts as the
// longest, and fails the test.
std::vector<int64_t> SortedStartups(SimSwarm& swarm, size_t first, size_t count) {
  std::vector<int64_t> out;
  for (size_t i = first; i < first + count; ++i) {
    EXPECT_TRUE(swarm.recorder(i).started()) << i;
    out.push_back(swarm.recorder(i).started()
                      ? swarm.recorder(i).firstDeliveryTime - swarm.viewerStartTime(i)
                      : INT64_MAX);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SwarmJoinSimTest, SourceAndThirtyViewersJoinThroughTheTrackerAndLearnClubAndViewerCount) {
  for (double loss : {0.0, 0.02}) {
    SCOPED_TRACE(loss);
    p2p::ResetSwarmHealthForTesting();
    SwarmConfig config;
    config.viewers = 30;
    config.seed = 3;
    config.link = WanLink(loss);
    config.feedStream = false;  // joining only
    SimSwarm swarm(config);
    swarm.start();
    swarm.runFor(25'000'000);
    // A viewer asks for the count every 10 s, and at 2% loss both of its
    // first two exchanges after everyone joined may be lost: the counts are
    // waited for (virtual time) up to a minute.
    auto allCounted = [&] {
      for (size_t i = 0; i < swarm.viewerCount(); ++i)
        if (swarm.viewer(i).liveViewersCount() != 30u) return false;
      return true;
    };
    while (!allCounted() && swarm.now() < 60'000'000) swarm.runFor(1'000'000);

    EXPECT_TRUE(swarm.source().isJoined());
    std::array<int, 6> perClub{};
    for (size_t i = 0; i < swarm.viewerCount(); ++i) {
      SCOPED_TRACE(i);
      p2p::Peer& v = swarm.viewer(i);
      ASSERT_TRUE(v.isJoined());
      EXPECT_EQ(v.publicEndpoint(), swarm.network().endpointOf(swarm.viewerNode(i)));
      ASSERT_GE(v.clubOf(), 0);
      ASSERT_LT(v.clubOf(), 6);
      ++perClub[size_t(v.clubOf())];
      EXPECT_EQ(v.liveViewersCount(), 30u);
      EXPECT_EQ(swarm.recorder(i).aborted, 0u);
      // Joined within a few round trips of its start, on its own clock.
      EXPECT_GT(v.joinTime(), 0);
    }
    // The tracker hands clubs out round robin.
    for (int n : perClub) EXPECT_EQ(n, 5);
    EXPECT_EQ(swarm.source().liveViewersCount(), 30u);

    size_t sources = 0, viewers = 0;
    for (const auto& m : swarm.tracker().core().members()) {
      if (m.isSource) {
        ++sources;
        EXPECT_TRUE(m.verifiedSource);
        EXPECT_EQ(m.endpoint, swarm.network().endpointOf(swarm.sourceNode()));
      } else {
        ++viewers;
      }
    }
    EXPECT_EQ(sources, 1u);
    EXPECT_EQ(viewers, 30u);
  }
}

TEST(SwarmJoinSimTest, PeersOnOneSimulatedLocalNetworkHearEachOthersAnnouncements) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config;
  config.viewers = 4;
  config.seed = 4;
  config.link = WanLink(0);
  config.feedStream = false;
  config.localGroup = Endpoint(boost::asio::ip::make_address("239.192.0.1"), 7001);
  SimSwarm swarm(config);
  swarm.start();
  swarm.runFor(25'000'000);
  // Each joined peer announces itself every 10 s; the others hear it.
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    EXPECT_GE(swarm.receivedOfType(swarm.viewerNode(i), p2p::kLocalAnnouncement), 4u) << i;
  EXPECT_GE(swarm.receivedOfType(swarm.sourceNode(), p2p::kLocalAnnouncement), 4u);
  EXPECT_EQ(swarm.network().stats(swarm.sourceNode()).unroutable, 0u);
}

TEST(SwarmJoinSimTest, EveryPeerReadsItsOwnClockOffsetAndRunsAreReproducible) {
  auto run = [] {
    p2p::ResetSwarmHealthForTesting();
    SwarmConfig config;
    config.viewers = 5;
    config.seed = 9;
    config.link = WanLink(0.05);
    SimSwarm swarm(config);
    swarm.start();
    swarm.runFor(5'000'000);
    std::set<int64_t> offsets;
    for (size_t i = 0; i < swarm.viewerCount(); ++i) {
      const int64_t offset = swarm.clockOffsetOf(swarm.viewerNode(i));
      EXPECT_EQ(swarm.viewer(i).now(), swarm.now() + offset);
      EXPECT_GE(offset, config.clockOffsetBaseUs);
      EXPECT_LE(offset, config.clockOffsetBaseUs + config.clockOffsetSpreadUs);
      offsets.insert(offset);
    }
    EXPECT_EQ(offsets.size(), swarm.viewerCount());
    std::vector<uint64_t> trace;
    for (size_t n = 0; n < swarm.network().nodeCount(); ++n) {
      trace.push_back(swarm.network().stats(int(n)).bytesSent);
      trace.push_back(swarm.network().stats(int(n)).lost);
    }
    trace.push_back(swarm.queue().executed());
    for (size_t i = 0; i < swarm.viewerCount(); ++i)
      trace.push_back(uint64_t(swarm.viewer(i).joinTime()));
    return trace;
  };
  EXPECT_EQ(run(), run());
}

// Three viewers join alone, 4 s apart, then 20 together, all on one address
// (ports of their own, as behind one NAT) or each on its own. Clubs whose
// members are all in the wave held nothing until the source's own search
// found them (up to two 800 ms searches later), while the newcomers pulled
// from one another and waited 1.2 s on downloads that had nothing to send:
// the wave's median start-up was about twice a lone viewer's.
TEST(SwarmJoinSimTest, TwentyViewersJoiningTogetherStartAboutAsFastAsALoneViewer) {
  struct Case {
    uint64_t seed;
    bool oneAddress;
  };
  for (const Case& c : {Case{5, true}, Case{8, true}, Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(testing::Message() << "seed " << c.seed << (c.oneAddress ? ", one address" : ""));
    p2p::ResetSwarmHealthForTesting();
    constexpr size_t kLone = 3, kWave = 20;
    constexpr int64_t kWaveStart = 2'000'000 + int64_t(kLone) * 4'000'000;
    SwarmConfig config;
    config.viewers = kLone + kWave;
    config.seed = c.seed;
    config.bitrate = 1'000'000;
    config.link = WanLink(0);
    for (size_t i = 0; i < kLone; ++i) {
      config.viewerStartsUs.push_back(2'000'000 + int64_t(i) * 4'000'000);
      config.viewerAddresses.push_back(100 + i);
    }
    for (size_t i = 0; i < kWave; ++i) {
      config.viewerStartsUs.push_back(kWaveStart);
      config.viewerAddresses.push_back(c.oneAddress ? 0 : 200 + i);
    }
    SimSwarm swarm(config);
    swarm.start();
    swarm.runUntil(kWaveStart + 12'000'000);

    const std::vector<int64_t> lone = SortedStartups(swarm, 0, kLone);
    const std::vector<int64_t> wave = SortedStartups(swarm, kLone, kWave);
    if (c.oneAddress) {
      for (size_t i = kLone + 1; i < kLone + kWave; ++i)
        ASSERT_EQ(swarm.network().endpointOf(swarm.viewerNode(i)).address(),
                  swarm.network().endpointOf(swarm.viewerNode(kLone)).address());
    }
    const int64_t loneMedian = lone[kLone / 2];
    const int64_t waveMedian = wave[kWave / 2];
    EXPECT_LE(double(waveMedian), 1.3 * double(loneMedian))
        << "lone median " << loneMedian << " us, wave median " << waveMedian << " us";
    const SwarmSummary summary = swarm.summarize();
    EXPECT_EQ(summary.started, kLone + kWave);
    EXPECT_EQ(summary.delivered, summary.expected);
  }
}

// The same wave into a swarm of the source alone, against a lone viewer
// joining it in a run of its own: every club's members are newcomers, and
// the source learns of them only through the newcomers that connect to it.
TEST(SwarmJoinSimTest, TwentyViewersJoiningASwarmOfTheSourceAloneStartAboutAsFastAsOne) {
  auto startups = [](uint64_t seed, size_t viewers) {
    p2p::ResetSwarmHealthForTesting();
    SwarmConfig config;
    config.viewers = viewers;
    config.seed = seed;
    config.bitrate = 1'000'000;
    config.link = WanLink(0);
    for (size_t i = 0; i < viewers; ++i) {
      config.viewerStartsUs.push_back(2'000'000);
      config.viewerAddresses.push_back(0);
    }
    SimSwarm swarm(config);
    swarm.start();
    swarm.runUntil(14'000'000);
    std::vector<int64_t> out = SortedStartups(swarm, 0, viewers);
    const SwarmSummary summary = swarm.summarize();
    EXPECT_EQ(summary.delivered, summary.expected);
    return out;
  };
  for (uint64_t seed : {1, 9}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const int64_t lone = startups(seed, 1)[0];
    const int64_t waveMedian = startups(seed, 20)[10];
    EXPECT_LE(double(waveMedian), 1.3 * double(lone))
        << "lone " << lone << " us, wave median " << waveMedian << " us";
  }
}

}  // namespace
}  // namespace varno::sim
