// varno-swarmnode with --forward maps its peer port on a real UPnP gateway
// while it runs and removes the mapping when it exits.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/PrivateNetwork.h"
#include "support/UpnpGateway.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;

TEST(SwarmNodeForward, MapsThePeerPortWhileRunningAndRemovesItAtExit) {
  VARNO_REQUIRE_NETWORKS();
  varno::test::UpnpGateway gateway;
  ASSERT_TRUE(gateway.ok());
  // `ip netns exec` runs the node in place of itself, so the signal below
  // reaches the node. It runs until then (a loaded machine may take a while
  // to start it and to get the mapping made), at most two minutes.
  varno::test::ChildProcess node(
      {"/bin/ip", "netns", "exec", gateway.clientNamespace(), VARNO_SWARMNODE_BIN, "source",
       "--tracker", "127.0.0.1:9", "--seed", std::string(64, '1'), "--seconds", "120", "--ports",
       "32000-32010", "--forward"},
      "");
  ASSERT_TRUE(node.started());
  const std::string mapping = "32000->10.231.0.2:32000";
  bool listed = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    const std::string list = gateway.listMappings();
    listed =
        list.find(mapping) != std::string::npos && list.find("'Korvane Live'") != std::string::npos;
  }
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(30s), 0);
  EXPECT_TRUE(listed);
  EXPECT_EQ(gateway.listMappings().find(mapping), std::string::npos);
}

}  // namespace
