// The port forwarder against a real UPnP gateway (miniupnpd) in namespaces.
#include "p2p/PortForwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/UpnpGateway.h"
#include "swarm/support/PortForwarderJobs.h"

namespace {

using namespace std::chrono_literals;
using varno::test::AddAndWait;
using varno::test::UpnpGateway;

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
    VARNO_REQUIRE_NETWORKS();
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
  ASSERT_EQ(gateway.runInClient("upnpc -u " + std::string(UpnpGateway::kDescriptionUrl) +
                                " -e other -a 10.231.0.2 9999 41000 UDP"),
            0);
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
    auto waitFor = [&](const char* text) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!log->contains(text) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      return log->contains(text);
    };
    // Still mapped at the first refresh: left alone.
    EXPECT_TRUE(waitFor("not refreshing port 42000"));
    ASSERT_EQ(gateway.runInClient("upnpc -u " + std::string(UpnpGateway::kDescriptionUrl) +
                                  " -d 42000 TCP"),
              0);
    EXPECT_TRUE(waitFor("succesfully refreshed port 42000"));
    EXPECT_TRUE(Lists(gateway.listMappings(), "TCP", 42000, "10.231.0.2:42000", "Korvane Live"));
  });
}

// The real client, with the time of the first refused add noted.
class TimedClient : public p2p::UpnpClientInterface {
 public:
  bool discover(p2p::UpnpGatewayInfo* gateway) override { return real_->discover(gateway); }
  int getSpecificPortMappingEntry(const p2p::UpnpGatewayInfo& gateway,
                                  const std::string& externalPort, const std::string& protocol,
                                  p2p::UpnpMappingEntry* entry) override {
    return real_->getSpecificPortMappingEntry(gateway, externalPort, protocol, entry);
  }
  int addPortMapping(const p2p::UpnpGatewayInfo& gateway, const std::string& externalPort,
                     const std::string& internalPort, const std::string& internalClient,
                     const std::string& description, const std::string& protocol) override {
    const int result = real_->addPortMapping(gateway, externalPort, internalPort, internalClient,
                                             description, protocol);
    std::lock_guard<std::mutex> lock(mutex_);
    if (result != 0 && refusals_++ == 0) firstRefusalAt_ = std::chrono::steady_clock::now();
    return result;
  }
  int deletePortMapping(const p2p::UpnpGatewayInfo& gateway, const std::string& externalPort,
                        const std::string& protocol) override {
    return real_->deletePortMapping(gateway, externalPort, protocol);
  }
  int refusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusals_;
  }
  std::chrono::steady_clock::time_point firstRefusalAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstRefusalAt_;
  }

 private:
  std::shared_ptr<p2p::UpnpClientInterface> real_ = p2p::MakeMiniUpnpClient();
  std::mutex mutex_;
  int refusals_ = 0;
  std::chrono::steady_clock::time_point firstRefusalAt_;
};

// The back-off after the first refusal lasts at least 250 ms. A stop that
// starts within it must end the job without another attempt or the
// completion; one that also returns within it cannot have waited the back-off
// out. A loaded machine can delay this thread past that window, so the
// scenario is tried afresh until one try is timed cleanly.
TEST_F(PortForwarderGateway, StopDuringABackOffReturnsAtOnceAndASecondStopHasNothingToDo) {
  const UpnpGateway& gateway = *gateway_;
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    constexpr auto kShortestBackOff = 250ms;
    int tries = 0;
    for (bool clean = false; !clean && tries < 10; ++tries) {
      varno::test::ScopedRecordingLogger log;
      auto client = std::make_shared<TimedClient>();
      PortForwarder forwarder("UDP", 600'000, client);
      // The gateway's permission rules refuse external ports below 1024 with
      // an error other than a conflict, so the job backs off and tries again.
      std::atomic<bool> called{false};
      forwarder.addPort(43000, 80, [&](bool) { called = true; });
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (client->refusals() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      ASSERT_GE(client->refusals(), 1) << "the gateway never refused the mapping";
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(forwarder.stop());
      const auto end = std::chrono::steady_clock::now();
      const auto backOffEnd = client->firstRefusalAt() + kShortestBackOff;
      if (start < backOffEnd) {
        EXPECT_FALSE(called);
        EXPECT_EQ(client->refusals(), 1);
      }
      EXPECT_FALSE(log->contains("successfully mapped port"));
      log->clear();
      EXPECT_TRUE(forwarder.stop());
      EXPECT_TRUE(log->contains("no upnp mapping to remove", basis::log::kDebug));
      clean = end < backOffEnd;
    }
    EXPECT_LT(tries, 10) << "stop never returned within the first back-off wait";
  });
}

}  // namespace
