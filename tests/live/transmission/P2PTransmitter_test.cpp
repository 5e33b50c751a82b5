#include "live/transmission/P2PTransmitter.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SwarmEnds.h"
#include "basis/net/UDPService.h"
#include "p2p/Peer.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"

// The transmitter runs real peer engines on real sockets; each test runs in a
// private network of its own, since the port forwarder looks for a UPnP
// gateway. Nothing listens at the tracker address: these tests are about the
// transmitter's own life, not about the swarm.
namespace live::transmission {
namespace {

using live::test::NotificationLog;
using live::test::WatchedTransmitter;
using Strings = std::vector<std::string>;

const std::array<uint8_t, 32> kTransmitterSeed = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                  23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const boost::asio::ip::udp::endpoint kNoChat(boost::asio::ip::address_v4::any(), 0);

// The transmitter opens the group socket whatever the configuration says.
PeerNetworkConfig TransmitterConfig(uint16_t first = 31400, uint16_t last = 31500) {
  return live::test::TestPeerNetwork(first, last, /*multicast=*/false);
}

// The texts of the transmitter's own records, in order (the port
// forwarder's worker logs too, whenever its thread gets to it).
Strings LogTexts(varno::test::ScopedRecordingLogger& log) {
  Strings texts;
  for (const auto& r : log->records())
    if (std::string(r.file).find("live/src/transmission/P2PTransmitter") != std::string::npos)
      texts.push_back(r.text);
  return texts;
}

TEST(P2PTransmitterTest, StartStopStartPostsStartedEndedStarted) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    EXPECT_FALSE(transmitter.isTransmitting());
    EXPECT_EQ(transmitter.liveViewersCount(), 0);

    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_TRUE(transmitter.isTransmitting());
    transmitter.stop();
    EXPECT_FALSE(transmitter.isTransmitting());
    EXPECT_EQ(transmitter.liveViewersCount(), 0);
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_TRUE(transmitter.isTransmitting());
    EXPECT_EQ(notifications.take(), (Strings{"Started", "Ended", "Started"}));

    // Each start built its own wrapper, with the settings' port range.
    const auto requests = transmitter.wrappers.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].tracker,
              boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9));
    EXPECT_EQ(requests[0].firstPort, 31400);
    EXPECT_EQ(requests[0].lastPort, 31500);
    EXPECT_NE(requests[0].delegate, requests[1].delegate);
  });
}

TEST(P2PTransmitterTest, ASecondStartWhileStartedDoesNothing) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    varno::test::ScopedRecordingLogger log;
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_TRUE(LogTexts(log).empty());
    EXPECT_EQ(transmitter.wrappers.requests().size(), 1u);
    EXPECT_EQ(notifications.take(), (Strings{"Started"}));
    EXPECT_TRUE(transmitter.isTransmitting());
  });
}

TEST(P2PTransmitterTest, StopWithoutStartLogsAndPostsNothing) {
  basis::NotificationCenter center;
  NotificationLog notifications(center);
  WatchedTransmitter transmitter(&center);
  varno::test::ScopedRecordingLogger log;
  transmitter.stop();
  transmitter.stop();
  EXPECT_TRUE(LogTexts(log).empty());
  EXPECT_TRUE(notifications.take().empty());
}

TEST(P2PTransmitterTest, TrackerThatDoesNotResolveIsLoggedAndNothingStarts) {
  // A port of 0 (or none that is a number) resolves to nothing, without
  // asking any name server.
  for (const char* tracker : {"127.0.0.1:0", "127.0.0.1:tracker"}) {
    SCOPED_TRACE(tracker);
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    varno::test::ScopedRecordingLogger log;
    transmitter.start(tracker, kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_EQ(LogTexts(log),
              (Strings{"starting transmission", std::string("connecting to tracker ") + tracker,
                       "unable to resolve tracker"}));
    EXPECT_TRUE(log->contains("unable to resolve tracker", basis::log::kError));
    EXPECT_FALSE(transmitter.isTransmitting());
    EXPECT_TRUE(transmitter.wrappers.requests().empty());
    EXPECT_TRUE(notifications.take().empty());
  }
}

TEST(P2PTransmitterTest, NoFreePortMeansNoPeerAndNothingPosted) {
  varno::test::RunInPrivateNetwork([] {
    boost::asio::io_context context;
    boost::asio::ip::udp::socket taken(context, {boost::asio::ip::udp::v4(), 31450});
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    varno::test::ScopedRecordingLogger log;
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(31450, 31450), kNoChat);
    EXPECT_TRUE(log->contains("unable to create peer", basis::log::kError));
    EXPECT_FALSE(transmitter.isTransmitting());
    EXPECT_TRUE(notifications.take().empty());
    // Calls on a transmitter without a peer.
    EXPECT_EQ(transmitter.liveViewersCount(), 0);
    EXPECT_EQ(transmitter.walletAddress(), "");
    transmitter.setBitrate(1000);
    const std::string frame(100, 'x');
    transmitter.receiveEncodedVideoFrame(reinterpret_cast<const uint8_t*>(frame.data()),
                                         frame.size(), 0, 0);
    EXPECT_EQ(transmitter.statistics().totalBytes, 0u);
  });
}

TEST(P2PTransmitterTest, SwarmAbortPostsEndedRemoteAbortEnded) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    notifications.take();
    auto delegate = transmitter.wrappers.requests().at(0).delegate;
    delegate->swarmAborted();
    EXPECT_EQ(notifications.take(), (Strings{"Ended", "RemoteAbort", "Ended"}));
    EXPECT_FALSE(transmitter.isTransmitting());
    EXPECT_EQ(transmitter.liveViewersCount(), 0);
    transmitter.stop();
    EXPECT_TRUE(notifications.take().empty());
    // A second report of the same abort finds no peer any more.
    delegate->swarmAborted();
    EXPECT_EQ(notifications.take(), (Strings{"RemoteAbort", "Ended"}));
  });
}

// A late abort from the wrapper of an earlier start must not end the
// current one.
TEST(P2PTransmitterTest, AbortOfAReplacedWrapperIsIgnored) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    auto first = transmitter.wrappers.requests().at(0).delegate;
    transmitter.stop();
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    auto second = transmitter.wrappers.requests().at(1).delegate;
    notifications.take();

    first->swarmAborted();
    EXPECT_TRUE(notifications.take().empty());
    EXPECT_TRUE(transmitter.isTransmitting());
    const std::string frame(100, 'x');
    transmitter.receiveEncodedVideoFrame(reinterpret_cast<const uint8_t*>(frame.data()),
                                         frame.size(), 0, 0);
    EXPECT_GT(transmitter.statistics().videoFrameMessages, 0u);

    second->swarmAborted();
    EXPECT_EQ(notifications.take(), (Strings{"Ended", "RemoteAbort", "Ended"}));
    EXPECT_FALSE(transmitter.isTransmitting());
  });
}

// Tipping switched on before going live reaches the swarm.
TEST(P2PTransmitterTest, WalletAddressSetBeforeStartIsAnnounced) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    WatchedTransmitter transmitter(&center);
    const std::string wallet = "1BoatSLRHtKNngkdXEeobR76b53LETtpyTXYZ";  // 37 characters
    transmitter.setWalletAddress(wallet);
    EXPECT_EQ(transmitter.walletAddress(), "");  // no peer yet
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_EQ(transmitter.walletAddress(), wallet.substr(0, 34));
    // A new one while live replaces it, and the next start keeps it.
    transmitter.setWalletAddress("second");
    EXPECT_EQ(transmitter.walletAddress(), "second");
    transmitter.stop();
    EXPECT_EQ(transmitter.walletAddress(), "");
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    EXPECT_EQ(transmitter.walletAddress(), "second");
  });
}

// Media from several threads while others stop, start and report aborts;
// run under ThreadSanitizer. The notifications always come in whole,
// well-formed runs.
TEST(P2PTransmitterTest, ConcurrentMediaStopStartAndAborts) {
  varno::test::RunInPrivateNetwork([] {
    basis::NotificationCenter center;
    NotificationLog notifications(center);
    WatchedTransmitter transmitter(&center);
    transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
    std::atomic<bool> done{false};
    std::vector<std::thread> media;
    for (int t = 0; t < 3; ++t) {
      media.emplace_back([&, t] {
        const std::string frame(200 + t, 'v');
        int64_t time = 0;
        while (!done) {
          transmitter.receiveEncodedVideoFrame(reinterpret_cast<const uint8_t*>(frame.data()),
                                               frame.size(), time, time);
          transmitter.receiveEncodedAudioPacket(reinterpret_cast<const uint8_t*>(frame.data()), 20,
                                                time);
          (void)transmitter.liveViewersCount();
          transmitter.setBitrate(2500000);
          time += 33'000'000;
        }
      });
    }
    std::thread control([&] {
      for (int i = 0; i < 30; ++i) {
        transmitter.stop();
        transmitter.start("127.0.0.1:9", kTransmitterSeed, TransmitterConfig(), kNoChat);
        transmitter.setWalletAddress("w" + std::to_string(i));
      }
    });
    std::thread aborts([&] {
      for (int i = 0; i < 30; ++i) {
        auto requests = transmitter.wrappers.requests();
        if (!requests.empty()) requests.back().delegate->swarmAborted();
        std::this_thread::yield();
      }
    });
    control.join();
    aborts.join();
    done = true;
    for (auto& t : media) t.join();
    transmitter.stop();

    // Every run is Started followed by Ended, or an abort's
    // [Ended,] RemoteAbort, Ended.
    const Strings seen = notifications.take();
    int started = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == "Started") {
        ++started;
        EXPECT_EQ(started, 1) << "two Started without an Ended between, at " << i;
      } else if (seen[i] == "RemoteAbort") {
        ASSERT_LT(i + 1, seen.size());
        EXPECT_EQ(seen[i + 1], "Ended");
      } else if (seen[i] == "Ended") {
        started = 0;
      }
    }
    EXPECT_FALSE(transmitter.isTransmitting());
  });
}

}  // namespace
}  // namespace live::transmission
