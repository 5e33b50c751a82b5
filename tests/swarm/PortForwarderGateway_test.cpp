// The port forwarder against a real UPnP gateway (miniupnpd) in namespaces.
#include "p2p/PortForwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/UpnpGateway.h"

namespace {

using namespace std::chrono_literals;
using varno::test::UpnpGateway;

bool AddAndWait(PortForwarder& forwarder, uint16_t local, uint16_t external) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  forwarder.addPort(local, external, [done](bool ok) { done->set_value(ok); });
  EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
  return result.get();
}

// True when `upnpc -l` output lists the mapping (columns are space-aligned).
bool Lists(const std::string& listed, const std::string& protocol, int external,
           const std::string& internal, const std::string& description) {
  std::istringstream lines(listed);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string index, proto, mapping, desc;
    words >> index >> proto >> mapping;
    std::getline(words, desc);
    if (proto == protocol && mapping == std::to_string(external) + "->" + internal &&
        desc.find("'" + description + "'") != std::string::npos)
      return true;
  }
  return false;
}

class PortForwarderGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!varno::test::CanMakeNetworks()) GTEST_SKIP() << "needs root and iproute2";
    gateway_ = std::make_unique<UpnpGateway>();
    ASSERT_TRUE(gateway_->ok()) << "the miniupnpd gateway did not start";
  }
  std::unique_ptr<UpnpGateway> gateway_;
};

TEST_F(PortForwarderGateway, MapsListsAndRemovesOnStop) {
  const UpnpGateway& gateway = *gateway_;
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    PortForwarder forwarder("UDP", 600'000);
    ASSERT_TRUE(AddAndWait(forwarder, 40000, 0));
    EXPECT_EQ(forwarder.externalPortOf(40000), 40000);
    const std::string listed = gateway.listMappings();
    EXPECT_TRUE(Lists(listed, "UDP", 40000, "10.231.0.2:40000", "Korvane Live")) << listed;
    EXPECT_TRUE(forwarder.stop());
    EXPECT_EQ(gateway.listMappings().find("40000->"), std::string::npos);
  });
}

TEST_F(PortForwarderGateway, AnExistingMappingMovesToTheNextCandidate) {
  const UpnpGateway& gateway = *gateway_;
  ASSERT_EQ(gateway.runInClient("upnpc -e other -a 10.231.0.2 9999 41000 UDP"), 0);
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    PortForwarder forwarder("UDP", 600'000);
    ASSERT_TRUE(AddAndWait(forwarder, 41000, 0));
    EXPECT_EQ(forwarder.externalPortOf(41000), 41001);
    const std::string listed = gateway.listMappings();
    EXPECT_TRUE(Lists(listed, "UDP", 41001, "10.231.0.2:41000", "Korvane Live")) << listed;
    EXPECT_TRUE(Lists(listed, "UDP", 41000, "10.231.0.2:9999", "other")) << listed;
  });
}

TEST_F(PortForwarderGateway, RefreshRestoresAMappingTheGatewayLost) {
  const UpnpGateway& gateway = *gateway_;
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    varno::test::ScopedRecordingLogger log;
    PortForwarder forwarder("TCP", 2000);
    ASSERT_TRUE(AddAndWait(forwarder, 42000, 0));
    // Still mapped at the first refresh: left alone.
    for (int i = 0; i < 100 && !log->contains("not refreshing port 42000"); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log->contains("not refreshing port 42000"));
    ASSERT_EQ(gateway.runInClient("upnpc -d 42000 TCP"), 0);
    for (int i = 0; i < 100 && !log->contains("succesfully refreshed port 42000"); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log->contains("succesfully refreshed port 42000"));
    EXPECT_TRUE(Lists(gateway.listMappings(), "TCP", 42000, "10.231.0.2:42000", "Korvane Live"));
  });
}

TEST_F(PortForwarderGateway, StopDuringABackOffReturnsAtOnceAndASecondStopHasNothingToDo) {
  const UpnpGateway& gateway = *gateway_;
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    varno::test::ScopedRecordingLogger log;
    PortForwarder forwarder("UDP", 600'000);
    // The gateway's permission rules refuse external ports below 1024 with an
    // error other than a conflict, so the job backs off and tries again.
    std::atomic<bool> called{false};
    forwarder.addPort(43000, 80, [&](bool) { called = true; });
    for (int i = 0; i < 200 && !log->contains("Found UPNP gateway URL"); ++i)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // the first refusal, then the wait
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(forwarder.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(called);
    EXPECT_FALSE(log->contains("successfully mapped port"));
    log->clear();
    EXPECT_TRUE(forwarder.stop());
    EXPECT_TRUE(log->contains("no upnp mapping to remove", basis::log::kDebug));
  });
}

}  // namespace
