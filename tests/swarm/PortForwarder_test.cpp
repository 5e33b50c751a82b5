#include "p2p/PortForwarder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/RecordingLogger.h"
#include "swarm/support/PortForwarderJobs.h"

namespace {

using namespace std::chrono_literals;
using varno::test::AddAndWait;
using varno::test::RemoveAndWait;

// A gateway in memory: it keeps mappings like a real one, records every
// request, and can be told to answer with a fixed error instead.
class ScriptedGateway : public p2p::UpnpClientInterface {
 public:
  struct Mapping {
    std::string client;
    std::string port;
  };

  bool discover(p2p::UpnpGatewayInfo* gateway) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++discoveries;
    if (!present) return false;
    gateway->controlUrl = "http://10.0.0.1:5000/ctl";
    gateway->serviceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
    gateway->lanAddress = "192.0.2.10";
    return true;
  }
  int getSpecificPortMappingEntry(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                                  const std::string&, p2p::UpnpMappingEntry* entry) override {
    std::lock_guard<std::mutex> lock(mutex);
    queried.push_back(std::stoi(externalPort));
    auto it = mappings.find(std::stoi(externalPort));
    if (it == mappings.end()) return 714;
    entry->internalClient = it->second.client;
    entry->internalPort = it->second.port;
    return 0;
  }
  int addPortMapping(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                     const std::string& internalPort, const std::string& internalClient,
                     const std::string& description, const std::string& protocol) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (++adds == 1) firstAddAt = std::chrono::steady_clock::now();
    lastDescription = description;
    lastProtocol = protocol;
    if (addResult != 0) return addResult;
    mappings[std::stoi(externalPort)] = {internalClient, internalPort};
    return 0;
  }
  int deletePortMapping(const p2p::UpnpGatewayInfo&, const std::string& externalPort,
                        const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++deletes;
    if (deleteResult != 0) return deleteResult;
    return mappings.erase(std::stoi(externalPort)) ? 0 : 714;
  }

  std::mutex mutex;
  bool present = true;
  int addResult = 0;
  int deleteResult = 0;
  std::map<int, Mapping> mappings;
  std::vector<int> queried;
  int discoveries = 0, adds = 0, deletes = 0;
  std::chrono::steady_clock::time_point firstAddAt;  // before the first add returned
  std::string lastDescription, lastProtocol;
};

constexpr int64_t kHour = 3'600'000;

TEST(PortForwarder, MapsTheLocalPortsOwnNumberAndRemovesItAtStop) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", kHour, gateway);
  EXPECT_TRUE(AddAndWait(forwarder, 5000, 0));
  EXPECT_EQ(forwarder.externalPortOf(5000), 5000);
  EXPECT_EQ(gateway->mappings.at(5000).client, "192.0.2.10");
  EXPECT_EQ(gateway->mappings.at(5000).port, "5000");
  EXPECT_EQ(gateway->lastDescription, "Korvane Live");
  EXPECT_EQ(gateway->lastProtocol, "UDP");
  EXPECT_TRUE(log->contains("successfully mapped port - local: 5000, external: 5000"));
  EXPECT_TRUE(forwarder.stop());
  EXPECT_TRUE(gateway->mappings.empty());
  // A second stop has nothing left to remove.
  log->clear();
  EXPECT_TRUE(forwarder.stop());
  EXPECT_TRUE(log->contains("no upnp mapping to remove", basis::log::kDebug));
}

TEST(PortForwarder, TakenPortsMoveToTheNextCandidateEvenWhenTheyPointHere) {
  auto gateway = std::make_shared<ScriptedGateway>();
  gateway->mappings[7000] = {"192.0.2.10", "6000"};
  gateway->mappings[7001] = {"192.0.2.99", "7001"};
  PortForwarder forwarder("UDP", kHour, gateway);
  EXPECT_TRUE(AddAndWait(forwarder, 6000, 7000));
  EXPECT_EQ(forwarder.externalPortOf(6000), 7002);
  EXPECT_EQ((std::vector<int>{7000, 7001, 7002}), gateway->queried);
}

TEST(PortForwarder, CandidatesWrapPastTheTopOfThePortRange) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  gateway->addResult = 718;
  PortForwarder forwarder("UDP", kHour, gateway);
  EXPECT_FALSE(AddAndWait(forwarder, 6000, 65530));
  std::vector<int> expected;
  for (int i = 0; i < 30; ++i) expected.push_back((65530 + i) % 65536);
  EXPECT_EQ(expected, gateway->queried);
  EXPECT_EQ(gateway->adds, 30);
  EXPECT_TRUE(log->contains("unable to find valid upnp port for mapping", basis::log::kError));
}

TEST(PortForwarder, OtherErrorsAreRetriedFiveTimesOnOneCandidate) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  gateway->addResult = 501;
  PortForwarder forwarder("TCP", kHour, gateway);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AddAndWait(forwarder, 31600, 0));
  // Five waits of 250 to 500 ms each lie between the six attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1250ms);
  EXPECT_EQ(gateway->adds, 6);
  EXPECT_EQ(gateway->queried.size(), 1u);
  EXPECT_TRUE(
      log->contains("failed adding mapping port 31600 - last error: 501", basis::log::kError));
  EXPECT_TRUE(log->contains("unable to forward port - error 501", basis::log::kError));
}

// The first back-off wait lasts at least 250 ms from the first refused add.
// A stop that starts within that time must end the job without another
// attempt or the completion; one that also returns within it cannot have
// waited the back-off out. A loaded machine can delay this thread past that
// window, so the scenario is tried afresh until one try is timed cleanly.
TEST(PortForwarder, StopDuringABackOffReturnsAtOnceWithoutTheCompletion) {
  constexpr auto kShortestBackOff = 250ms;
  int tries = 0;
  for (bool clean = false; !clean && tries < 20; ++tries) {
    auto gateway = std::make_shared<ScriptedGateway>();
    gateway->addResult = 501;
    std::atomic<bool> called{false};
    auto forwarder = std::make_unique<PortForwarder>("UDP", kHour, gateway);
    forwarder->addPort(6000, 0, [&](bool) { called = true; });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (bool added = false; !added && std::chrono::steady_clock::now() < deadline;) {
      {
        std::lock_guard<std::mutex> lock(gateway->mutex);
        added = gateway->adds >= 1;
      }
      if (!added) std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(forwarder->stop());
    const auto end = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(gateway->mutex);
    ASSERT_GE(gateway->adds, 1);
    const auto backOffEnd = gateway->firstAddAt + kShortestBackOff;
    if (start < backOffEnd) {
      EXPECT_FALSE(called);
      EXPECT_EQ(gateway->adds, 1);
    }
    clean = end < backOffEnd;
  }
  EXPECT_LT(tries, 20) << "stop never returned within the first back-off wait";
}

TEST(PortForwarder, MappingALocalPortTwiceKeepsTheSecondExternalPort) {
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", kHour, gateway);
  EXPECT_TRUE(AddAndWait(forwarder, 6000, 8000));
  EXPECT_TRUE(AddAndWait(forwarder, 6000, 9000));
  EXPECT_EQ(forwarder.externalPortOf(6000), 9000);
  EXPECT_TRUE(forwarder.stop());
  // Only the remembered mapping is removed; the first stays on the gateway.
  EXPECT_EQ(gateway->mappings.size(), 1u);
  EXPECT_EQ(gateway->mappings.count(8000), 1u);
}

TEST(PortForwarder, RemoveCases) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", kHour, gateway);

  // An unmapped port: a warning, false, and no gateway traffic at all.
  EXPECT_FALSE(RemoveAndWait(forwarder, 4000));
  EXPECT_TRUE(log->contains("trying to remove unmapped local port 4000", basis::log::kWarning));
  EXPECT_EQ(gateway->discoveries, 0);

  // The gateway has lost the mapping already (714): still a success.
  EXPECT_TRUE(AddAndWait(forwarder, 4000, 0));
  gateway->mappings.clear();
  EXPECT_TRUE(RemoveAndWait(forwarder, 4000));
  EXPECT_EQ(forwarder.externalPortOf(4000), 0);

  // A refused delete keeps the entry, and stop retries it.
  EXPECT_TRUE(AddAndWait(forwarder, 4001, 0));
  gateway->deleteResult = 501;
  EXPECT_FALSE(RemoveAndWait(forwarder, 4001));
  EXPECT_TRUE(log->contains("error removing mapping for local port 4001 - error 501"));
  EXPECT_EQ(forwarder.externalPortOf(4001), 4001);
  EXPECT_FALSE(forwarder.stop());
  EXPECT_TRUE(
      log->contains("error removing mapping for local port 4001 / external port 4001 - error 501"));
  gateway->deleteResult = 0;
  EXPECT_TRUE(forwarder.stop());
}

TEST(PortForwarder, WithoutAGatewayJobsFailAndStopReportsIt) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", kHour, gateway);
  EXPECT_TRUE(AddAndWait(forwarder, 4000, 0));
  gateway->present = false;
  EXPECT_FALSE(AddAndWait(forwarder, 4001, 0));
  EXPECT_FALSE(RemoveAndWait(forwarder, 4000));
  EXPECT_TRUE(log->contains("no upnp device found", basis::log::kWarning));
  EXPECT_FALSE(forwarder.stop());
}

TEST(PortForwarder, RefreshLeavesLiveMappingsAndRestoresLostOnes) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", 100, gateway);
  EXPECT_TRUE(AddAndWait(forwarder, 4000, 0));
  auto waitFor = [&](const char* text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!log->contains(text) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return log->contains(text);
  };
  // The mapping is still on the gateway: nothing is sent.
  EXPECT_TRUE(waitFor("not refreshing port 4000"));
  // The gateway forgot it: the next refresh maps it again.
  {
    std::lock_guard<std::mutex> lock(gateway->mutex);
    gateway->mappings.clear();
  }
  EXPECT_TRUE(waitFor("succesfully refreshed port 4000"));
  EXPECT_TRUE(log->contains("refreshing port 4000", basis::log::kInfo));
  {
    std::lock_guard<std::mutex> lock(gateway->mutex);
    EXPECT_EQ(gateway->mappings.count(4000), 1u);
  }
}

TEST(PortForwarder, RefreshWithAnEmptyTableStillDiscoversEachPeriod) {
  varno::test::ScopedRecordingLogger log;
  auto gateway = std::make_shared<ScriptedGateway>();
  PortForwarder forwarder("UDP", 50, gateway);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(gateway->mutex);
      if (gateway->discoveries >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(gateway->mutex);
  EXPECT_GE(gateway->discoveries, 3);
  EXPECT_TRUE(log->contains("no upnp mapping", basis::log::kDebug));
}

}  // namespace
