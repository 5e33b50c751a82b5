#include "p2p/Peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "basis/net/UDPService.h"
#include "p2p/ServiceScheduler.h"
#include "p2p/SwarmHealth.h"
#include "p2p/crypto/Keys.h"
#include "swarm/support/PeerTestSupport.h"
#include "tracker/TrackerServer.h"

namespace p2p::peer_test {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// One Peer on its own UDP service and socket on 127.0.0.1.
struct Node {
  explicit Node(const Endpoint& tracker) {
    socket = service->createSocket(false, 0, {}, "127.0.0.1");
    peer = std::make_shared<Peer>(socket, std::make_shared<ServiceScheduler>(service.get()),
                                  delegate, tracker);
    socket->setReceiver(peer);
  }
  ~Node() {
    peer->stop();
    service->stop();
  }
  std::shared_ptr<basis::net::UDPService> service = std::make_shared<basis::net::UDPService>();
  std::shared_ptr<basis::net::UDPSocket> socket;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Peer> peer;
};

class PeerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSwarmHealthForTesting();
    std::string error;
    server = varno::tracker::TrackerServer::open(
        Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), {}, &error);
    ASSERT_TRUE(server) << error;
    server->withCore([this](varno::tracker::TrackerCore& core) {
      core.setMessageLog([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(nlohmann::json::parse(line));
      });
      return std::vector<varno::tracker::Datagram>{};
    });
    server->start();
  }
  void TearDown() override { server->stop(); }

  // The tracker's log lines of `type` from `from`.
  std::vector<nlohmann::json> received(const std::string& type, const Endpoint& from) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<nlohmann::json> out;
    std::string text = from.address().to_string() + ":" + std::to_string(from.port());
    for (const auto& j : lines)
      if (j["type"] == type && j["from"] == text) out.push_back(j);
    return out;
  }

  std::unique_ptr<varno::tracker::TrackerServer> server;
  std::mutex mutex;
  std::vector<nlohmann::json> lines;
};

TEST_F(PeerLoopbackTest, SourceAndTwoViewersJoinAndFoadMakesAViewerLeave) {
  const Endpoint tracker = server->localEndpoint();
  crypto::SecretKey key(crypto::Seed{0x11, 0x22, 0x33});

  Node source(tracker);
  source.peer->setBitrate(2'500'000);
  source.peer->setWalletAddress("WALLET-LOOPBACK");
  source.peer->initAsSource(key, Endpoint(boost::asio::ip::address_v4::any(), 31600));
  ASSERT_TRUE(WaitFor([&] { return source.peer->isJoined(); }, 30s));

  Node viewer1(tracker), viewer2(tracker);
  viewer1.peer->initAsViewer(key.publicKeyData());
  viewer2.peer->initAsViewer(key.publicKeyData());
  const Endpoint chat(boost::asio::ip::make_address("127.0.0.1"), 31600);
  for (Node* v : {&viewer1, &viewer2}) {
    ASSERT_TRUE(WaitFor([&] { return v->peer->isJoined(); }, 30s));
    EXPECT_EQ(v->peer->publicEndpoint(), v->socket->localEndpoint());
    EXPECT_TRUE(
        WaitFor([&] { return v->delegate->chatServers() == std::vector<Endpoint>{chat}; }, 30s));
    EXPECT_TRUE(WaitFor([&] { return v->peer->walletAddress() == "WALLET-LOOPBACK"; }, 30s));
    EXPECT_TRUE(WaitFor([&] { return v->peer->liveViewersCount() == 2; }, 30s))
        << v->peer->liveViewersCount();
  }
  EXPECT_TRUE(WaitFor([&] { return source.peer->liveViewersCount() == 2; }, 30s));
  // The source proved its key: its answer to the tracker's cookie is signed.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& m : server->members())
          if (m.isSource && m.verifiedSource) return true;
        return false;
      },
      30s));

  const Endpoint viewer1Endpoint = viewer1.peer->publicEndpoint();
  // Taken before the tracker tells the viewer to go: the viewer cannot have
  // left earlier, however late this thread sees that it has.
  const auto leftAt = std::chrono::steady_clock::now();
  server->withCore([&](varno::tracker::TrackerCore& core) {
    auto foad = core.makeFoad(viewer1Endpoint);
    return foad ? std::vector<varno::tracker::Datagram>{*foad}
                : std::vector<varno::tracker::Datagram>{};
  });
  ASSERT_TRUE(WaitFor([&] { return viewer1.peer->hasLeft(); }, 30s));
  EXPECT_TRUE(viewer1.peer->peerAbort());
  // It stays until 1.5 s after leaving: alive still, unless this thread was
  // held up for that long.
  const bool deadAlready = viewer1.peer->isDead();
  if (std::chrono::steady_clock::now() - leftAt < 1500ms) {
    EXPECT_FALSE(deadAlready);
  }
  ASSERT_TRUE(WaitFor([&] { return !received("LeaveSwarm", viewer1Endpoint).empty(); }, 30s));
  EXPECT_EQ(received("LeaveSwarm", viewer1Endpoint)[0]["dictionary"]["pabrt"], 1);
  EXPECT_TRUE(WaitFor([&] { return viewer1.delegate->count("swarmAborted") == 1; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return viewer1.peer->isDead(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - leftAt, 1500ms);
  // The other viewer stays.
  EXPECT_FALSE(viewer2.peer->hasLeft());
}

// The owner's threads call into a Peer while its service thread runs the
// tracker exchange, its timers and the packetizer flush.
TEST_F(PeerLoopbackTest, ConcurrentOwnerCallsWhileThePeerRuns) {
  const Endpoint tracker = server->localEndpoint();
  crypto::SecretKey key(crypto::Seed{0x44});
  Node source(tracker);
  Node viewer(tracker);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::vector<uint8_t> message(1000, 0x42);
    while (!done) {
      source.peer->send(message.data(), message.size());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread reader([&] {
    uint64_t sink = 0;
    while (!done) {
      for (Node* n : {&source, &viewer}) {
        sink += n->peer->liveViewersCount() + n->peer->estimatedMemoryUsage() +
                n->peer->connectedPeerCount() + n->peer->walletAddress().size() +
                n->peer->skipCount() + uint64_t(n->peer->pacerRate());
        n->peer->setDesperate();
      }
      source.peer->setBitrate(int(sink & 0xFFFF));
      std::this_thread::sleep_for(1ms);
    }
  });
  source.peer->initAsSource(key, Endpoint(boost::asio::ip::address_v4::any(), 31600));
  viewer.peer->initAsViewer(key.publicKeyData());
  EXPECT_TRUE(WaitFor([&] { return source.peer->isJoined() && viewer.peer->isJoined(); }, 30s));
  EXPECT_TRUE(WaitFor([&] { return source.peer->pacerRate() > 0; }, 30s));
  viewer.peer->stop();
  done = true;
  sender.join();
  reader.join();
  EXPECT_TRUE(viewer.peer->isDead());
}

}  // namespace
}  // namespace p2p::peer_test
