// The reply budget in a whole swarm whose peers each have an address of
// their own (on loopback every peer shares 127.0.0.1, and so does the
// credit of every peer that ever talked to another).
#include "swarm_sim/SimSwarm.h"

#include <gtest/gtest.h>

#include "p2p/SwarmHealth.h"
#include "p2p/WireFormat.h"

namespace varno::sim {
namespace {

constexpr int64_t kRun = 150'000'000;  // virtual microseconds

// Members keep searching for peers of their clubs for as long as the stream
// runs (a club with one or two members cannot give each two uploads and two
// downloads among them, so its searches never stop), pinging members they
// never connect to and asking for peer lists. Every Ping, peer list request
// and relayed Ping of those searches is answered, minutes on: no peer holds
// back an answer to an honest one, so the searches go on finding the peers
// they look for.
TEST(SwarmReplyBudgetSimTest, SearchesBetweenMembersOnTheirOwnAddressesAreAnsweredForMinutes) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config;
  config.viewers = 8;  // one or two members a club: clubs that never have all they want
  config.seed = 9;
  config.bitrate = 500'000;
  config.link.delayUs = 30'000;
  config.link.jitterUs = 10'000;
  config.threads = 4;
  SimSwarm swarm(config);
  swarm.start();
  swarm.runUntil(kRun);

  uint64_t pongs = 0;
  for (size_t i = 0; i < swarm.viewerCount(); ++i)
    pongs += swarm.receivedOfType(swarm.viewerNode(i), p2p::kPong);
  // The searches did go on for the whole run: many more Pongs than the
  // first searches of the 8 viewers bring (6 clubs, a few members each).
  EXPECT_GT(pongs, 8u * 6u * 20u);
  EXPECT_EQ(swarm.source().answersWithheld(), 0u);
  for (size_t i = 0; i < swarm.viewerCount(); ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    EXPECT_EQ(swarm.viewer(i).answersWithheld(), 0u);
    EXPECT_TRUE(swarm.recorder(i).started());
    EXPECT_TRUE(swarm.recorder(i).gaps.empty());
  }
}

}  // namespace
}  // namespace varno::sim
