#include "swarm_sim/SimTracker.h"

#include <gtest/gtest.h>

#include "p2p/SwarmHealth.h"
#include "swarm_sim/SimSwarm.h"

namespace varno::sim {
namespace {

TEST(SimTrackerTest, ForgetsACutOffViewerAndItsHooksReachPeersThroughTheNetwork) {
  p2p::ResetSwarmHealthForTesting();
  SwarmConfig config;
  config.viewers = 3;
  config.seed = 5;
  config.link.delayUs = 20'000;
  config.feedStream = false;
  SimSwarm swarm(config);
  bool cut = false;
  const int cutNode = swarm.viewerNode(0);
  swarm.network().setFilter([&](int from, int to, const uint8_t*, size_t) {
    return !cut || (from != cutNode && to != cutNode);
  });
  swarm.start();
  swarm.runFor(5'000'000);
  ASSERT_EQ(swarm.tracker().core().viewerCount(), 3u);

  // Silent for longer than the member timeout: the expiry tick drops it.
  cut = true;
  swarm.runFor(40'000'000);
  EXPECT_EQ(swarm.tracker().core().viewerCount(), 2u);
  for (const auto& m : swarm.tracker().core().members())
    EXPECT_NE(m.endpoint, swarm.network().endpointOf(cutNode));

  // A FOAD made by the core travels as the tracker's datagram.
  auto foad = swarm.tracker().core().makeFoad(swarm.network().endpointOf(swarm.viewerNode(1)));
  ASSERT_TRUE(foad);
  swarm.tracker().sendAll({*foad});
  swarm.runFor(1'000'000);
  EXPECT_TRUE(swarm.viewer(1).hasLeft());
  EXPECT_TRUE(swarm.viewer(1).peerAbort());
  swarm.runFor(2'000'000);
  EXPECT_EQ(swarm.recorder(1).aborted, 1u);
  EXPECT_FALSE(swarm.viewer(2).hasLeft());
}

}  // namespace
}  // namespace varno::sim
