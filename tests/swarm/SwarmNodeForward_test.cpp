// varno-swarmnode with --forward maps its peer port on a real UPnP gateway
// while it runs and removes the mapping when it exits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/PrivateNetwork.h"
#include "support/UpnpGateway.h"

#ifdef VARNO_SWARMNODE_BIN
namespace {

using namespace std::chrono_literals;

TEST(SwarmNodeForward, MapsThePeerPortWhileRunningAndRemovesItAtExit) {
  if (!varno::test::CanMakeNetworks()) GTEST_SKIP() << "needs root";
  varno::test::UpnpGateway gateway;
  ASSERT_TRUE(gateway.ok());
  const std::string command = "ip netns exec " + gateway.clientNamespace() + " " +
                              VARNO_SWARMNODE_BIN +
                              " source --tracker 127.0.0.1:9 --seed " + std::string(64, '1') +
                              " --seconds 8 --ports 32000-32010 --forward >/dev/null 2>&1";
  int status = -1;
  std::thread node([&] { status = std::system(command.c_str()); });
  const std::string mapping = "32000->10.231.0.2:32000";
  bool listed = false;
  for (int i = 0; i < 6 && !listed; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::string list = gateway.listMappings();
    listed = list.find(mapping) != std::string::npos && list.find("'Korvane Live'") != std::string::npos;
  }
  node.join();
  EXPECT_TRUE(listed);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(gateway.listMappings().find(mapping), std::string::npos);
}

}  // namespace
#endif
