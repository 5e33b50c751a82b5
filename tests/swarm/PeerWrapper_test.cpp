#include "p2p/PeerWrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "basis/net/UDPService.h"
#include "basis/net/UDPSocket.h"
#include "p2p/Peer.h"
#include "p2p/PortForwarder.h"
#include "p2p/SwarmHealth.h"
#include "support/Nat64Network.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/TempDir.h"
#include "support/UpnpGateway.h"
#include "swarm/support/PeerTestSupport.h"
#include "tracker/TrackerServer.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// True when a plain socket can bind `port` on every IPv4 address.
bool PortIsFree(uint16_t port) {
  boost::asio::io_context context;
  udp::socket socket(context, udp::v4());
  boost::system::error_code error;
  socket.bind(udp::endpoint(udp::v4(), port), error);
  return !error;
}

const udp::endpoint kTracker(make_address("127.0.0.1"), 9);

std::shared_ptr<p2p::PeerDelegate> Delegate() {
  return std::make_shared<p2p::peer_test::RecordingDelegate>();
}

TEST(PeerWrapper, BindsTheNextFreePortOfTheRange) {
  varno::test::RunInPrivateNetwork([] {
    basis::net::UDPService service;
    boost::asio::io_context context;
    udp::socket taken(context, udp::endpoint(udp::v4(), 31400));
    PeerWrapper wrapper(&service, Delegate(), kTracker, 31400, 31402, false);
    ASSERT_TRUE(wrapper.peer);
    EXPECT_EQ(wrapper.port(), 31401);
    EXPECT_FALSE(PortIsFree(31401));
  });
}

TEST(PeerWrapper, RangesThatGiveNoSocketLeaveNoPeer) {
  varno::test::RunInPrivateNetwork([] {
    varno::test::ScopedRecordingLogger log;
    basis::net::UDPService service;
    boost::asio::io_context context;
    udp::socket taken(context, udp::endpoint(udp::v4(), 31500));
    {
      // One port, taken.
      PeerWrapper wrapper(&service, Delegate(), kTracker, 31500, 31500, false);
      EXPECT_FALSE(wrapper.peer);
      EXPECT_EQ(wrapper.port(), 0);
      EXPECT_TRUE(log->contains("unable to open peer socket", basis::log::kError));
    }
    log->clear();
    {
      // First above last: nothing is tried.
      PeerWrapper wrapper(&service, Delegate(), kTracker, 31502, 31501, false);
      EXPECT_FALSE(wrapper.peer);
      EXPECT_TRUE(log->contains("unable to open peer socket", basis::log::kError));
      EXPECT_TRUE(PortIsFree(31501));
      EXPECT_TRUE(PortIsFree(31502));
    }
    {
      // The range may end at the top port: the loop still ends.
      udp::socket top(context, udp::endpoint(udp::v4(), 65535));
      PeerWrapper wrapper(&service, Delegate(), kTracker, 65535, 65535, false);
      EXPECT_FALSE(wrapper.peer);
    }
  });
}

TEST(PeerWrapper, ExtraSocketsAndByteTotals) {
  varno::test::RunInPrivateNetwork([] {
    basis::net::UDPService service;
    PeerWrapper wrapper(&service, Delegate(), kTracker, 31600, 31610, false);
    ASSERT_TRUE(wrapper.peer);
    const udp::endpoint group(make_address("239.255.123.100"), 61616);
    wrapper.addSocket(group);
    EXPECT_EQ(wrapper.totalBytesReceived(), 0u);
    // Datagrams to the peer port and to the group are both counted.
    boost::asio::io_context context;
    udp::socket sender(context, udp::endpoint(udp::v4(), 0));
    const std::string payload(100, 'x');
    sender.send_to(boost::asio::buffer(payload),
                   udp::endpoint(make_address("127.0.0.1"), wrapper.port()));
    sender.send_to(boost::asio::buffer(payload), group);
    EXPECT_TRUE(WaitFor([&] { return wrapper.totalBytesReceived() == 200; }, 30s))
        << wrapper.totalBytesReceived();
  });
}

TEST(PeerWrapper, Nat64WithoutAPrefixClosesTheSocket) {
  // A private network whose hosts file has no IPv6 address for the
  // well-known name: there is no NAT64 prefix.
  varno::test::TempDir dir("varno-hosts");
  ASSERT_TRUE(dir.ok());
  const std::string hosts = dir.file("hosts");
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  VARNO_REQUIRE_NETWORKS();
  const std::string name = "nonat64-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("ip netns add " + name + " && ip -n " + name + " link set lo up").c_str()),
            0);
  varno::test::RunInNamedNetwork(
      name,
      [] {
        varno::test::ScopedRecordingLogger log;
        basis::net::UDPService service;
        {
          PeerWrapper wrapper(&service, Delegate(), kTracker, 31700, 31705, true);
          EXPECT_FALSE(wrapper.peer);
          EXPECT_EQ(wrapper.port(), 0);
        }
        EXPECT_TRUE(log->contains("unable to get nat64 prefix", basis::log::kError));
        EXPECT_FALSE(log->contains("unable to open peer socket"));
        // The socket bound for the attempt is closed again, not held until the
        // service goes.
        EXPECT_TRUE(WaitFor(
            [] {
              boost::asio::io_context context;
              udp::socket socket(context, udp::v6());
              boost::system::error_code error;
              socket.bind(udp::endpoint(udp::v6(), 31700), error);
              return !error;
            },
            30s));
      },
      120, hosts);
  std::system(("ip netns del " + name).c_str());
}

// Through a real NAT64 translator: the wrapper finds the prefix, and a viewer
// on an IPv6-only socket joins a tracker that has only an IPv4 address. The
// join reaches the tracker translated, and the tracker's reply comes back
// mapped to the tracker's IPv4 endpoint, which the Peer checks.
TEST(PeerWrapper, JoinsAnIPv4TrackerThroughNat64) {
  VARNO_REQUIRE_NETWORKS();
  varno::test::Nat64Network network;
  ASSERT_TRUE(network.ok()) << "tayga did not start";
  varno::test::RunInNamedNetwork(
      network.name(),
      [] {
        p2p::ResetSwarmHealthForTesting();
        std::string error;
        auto tracker = varno::tracker::TrackerServer::open(
            udp::endpoint(make_address(varno::test::Nat64Network::kIPv4Host), 0), {}, &error);
        ASSERT_TRUE(tracker) << error;
        tracker->start();
        basis::net::UDPService service;
        auto wrapper = std::make_unique<PeerWrapper>(&service, Delegate(), tracker->localEndpoint(),
                                                     31800, 31810, true);
        ASSERT_TRUE(wrapper->peer);
        std::array<uint8_t, 32> key{};
        key[0] = 7;
        wrapper->peer->initAsViewer(key.data());
        EXPECT_TRUE(WaitFor([&] { return wrapper->peer->isJoined(); }, 30s));
        auto members = tracker->members();
        ASSERT_EQ(members.size(), 1u);
        // The tracker saw the translator's IPv4 pool address, not IPv6.
        std::ostringstream seen;
        seen << members[0].endpoint;
        EXPECT_EQ(seen.str().rfind("192.168.255.", 0), 0u) << seen.str();
        wrapper.reset();
        tracker->stop();
      },
      120, network.hostsFile());
}

// Forwarding through a real UPnP gateway: the wrapper maps its port with the
// program's description and removes the mapping when it goes.
TEST(PeerWrapper, ForwardsItsPortOnTheGatewayAndRemovesItWhenDestroyed) {
  VARNO_REQUIRE_NETWORKS();
  varno::test::UpnpGateway gateway;
  ASSERT_TRUE(gateway.ok());
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&gateway] {
    basis::net::UDPService service;
    PortForwarder forwarder("UDP", 600'000);
    auto wrapper =
        std::make_unique<PeerWrapper>(&service, Delegate(), kTracker, 31900, 31910, false);
    ASSERT_TRUE(wrapper->peer);
    const uint16_t port = wrapper->port();
    wrapper->forwardPort(&forwarder);
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(port) == port; }, 30s));
    const std::string mapping = std::to_string(port) + "->10.231.0.2:" + std::to_string(port);
    std::string listed = gateway.listMappings();
    EXPECT_NE(listed.find(mapping), std::string::npos) << listed;
    EXPECT_NE(listed.find("'Korvane Live'"), std::string::npos) << listed;
    wrapper.reset();
    EXPECT_TRUE(WaitFor([&] { return forwarder.externalPortOf(port) == 0; }, 30s));
    listed = gateway.listMappings();
    EXPECT_EQ(listed.find(mapping), std::string::npos) << listed;
    EXPECT_TRUE(forwarder.stop());
  });
}

TEST(PeerWrapper, AFailedWrapperAsksForNoMapping) {
  varno::test::RunInPrivateNetwork([] {
    varno::test::ScopedRecordingLogger log;
    basis::net::UDPService service;
    PortForwarder forwarder("UDP", 600'000);
    {
      PeerWrapper wrapper(&service, Delegate(), kTracker, 2, 1, false);
      wrapper.forwardPort(&forwarder);
    }
    // No job was posted: stop finds nothing to remove and no gateway was asked.
    EXPECT_TRUE(forwarder.stop());
    EXPECT_FALSE(log->contains("upnp device"));
  });
}

}  // namespace
