// The reply budget in a whole swarm whose peers each have an address of
// their own (on loopback every peer shares 127.0.0.1, and so does the
// credit of every peer that ever talked to another).
#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"

namespace varno::sim {
namespace {

constexpr int64_t kSettled = 30'000'000;  // virtual microseconds
constexpr int64_t kRun = 150'000'000;

// Members search for peers of their clubs again and again while the stream
// runs (a connection lost at 2% loss, an upload evicted for a newcomer),
// pinging members they never connect to and asking for peer lists. Every
// Ping, peer list request and relayed Ping of those searches is answered,
// minutes on: no peer holds back an answer to an honest one, nor a Relay its
// requester asked for, so the searches go on finding the peers they look
// for.
TEST(SwarmReplyBudgetSimTest, SearchesBetweenMembersOnTheirOwnAddressesAreAnsweredForMinutes) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config;
  config.viewers = 20;
  config.seed = 3;
  config.bitrate = 500'000;
  // 30 +- 10 ms a link, 2% of the datagrams lost.
  config.link = LinkConfig{30'000, 10'000, false, 0.02, {}};
  config.threads = 4;
  SimSwarm swarm(config);
  swarm.start();
  auto pongs = [&] {
    uint64_t n = 0;
    for (size_t i = 0; i < swarm.viewerCount(); ++i)
      n += swarm.receivedOfType(swarm.viewerNode(i), p2p::kPong);
    return n;
  };
  swarm.runUntil(kSettled);
  const uint64_t settledPongs = pongs();
  swarm.runUntil(kRun);
  // The searches went on long after the joins.
  EXPECT_GT(pongs() - settledPongs, 100u);
  EXPECT_EQ(swarm.source().answersWithheld(), 0u);
  EXPECT_EQ(swarm.source().relaysUnpaid(), 0u);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    EXPECT_EQ(swarm.viewer(i).answersWithheld(), 0u);
    EXPECT_EQ(swarm.viewer(i).relaysUnpaid(), 0u);
    EXPECT_TRUE(swarm.recorder(i).started());
  }
}

}  // namespace
}  // namespace varno::sim
