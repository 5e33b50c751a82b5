// A P2P transmitter and a peer source meet through a real tracker (run
// in-process) on the loopback interface of a private network: the media the
// streamer hands in come out of the viewer's receivers, the wallet address
// set before going live reaches the viewer, and a second source of the same
// key aborts the first one remotely.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SwarmEnds.h"
#include "basis/task/TaskThread.h"
#include "live/transmission/P2PTransmitter.h"
#include "live/viewer/PeerSource.h"
#include "p2p/crypto/Keys.h"
#include "support/PrivateNetwork.h"
#include "support/Wait.h"
#include "tracker/TrackerServer.h"

namespace live::viewer {
namespace {

using Strings = std::vector<std::string>;

const std::array<uint8_t, 32> kRoundTripSeed = {9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  1,
                                                2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

PeerNetworkConfig RoundTripConfig() { return live::test::TestPeerNetwork(); }

// Media receivers that count what the viewer's engine thread hands them.
class CountingMedia : public media::EncodedAudioReceiverInterface,
                      public media::EncodedVideoReceiverInterface,
                      public ChatReceiverInterface {
 public:
  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    audioParameters = {codec, channels, samplerate};
  }
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++audioPackets;
  }
  void receiveEncodedVideoParameters(uint8_t, const uint8_t* sps, size_t spsSize,
                                     const uint8_t* pps, size_t ppsSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    this->sps.assign(reinterpret_cast<const char*>(sps), spsSize);
    this->pps.assign(reinterpret_cast<const char*>(pps), ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames come in stream order, each one whole.
    if (size != 1000 || data[0] != uint8_t(dts / 1'000'000)) ++damagedFrames;
    if (dts <= lastDts) ++outOfOrderFrames;
    lastDts = dts;
    ++videoFrames;
  }
  void receiveChatMessage(const proto::ChatMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    chats.push_back(message.message());
  }
  template <typename F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(*this);
  }

  std::array<uint32_t, 3> audioParameters{};
  std::string sps, pps;
  int videoFrames = 0, audioPackets = 0, damagedFrames = 0, outOfOrderFrames = 0;
  int64_t lastDts = -1;
  Strings chats;

 private:
  std::mutex mutex_;
};

std::unique_ptr<varno::tracker::TrackerServer> StartTracker() {
  varno::tracker::TrackerConfig config;
  std::string error;
  auto tracker = varno::tracker::TrackerServer::open(
      varno::tracker::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), config, &error);
  EXPECT_TRUE(tracker) << error;
  if (tracker) tracker->start();
  return tracker;
}

std::string TrackerText(varno::tracker::TrackerServer& tracker) {
  return "127.0.0.1:" + std::to_string(tracker.localEndpoint().port());
}

TEST(SwarmRoundTripTest, MediaChatAndWalletReachTheViewer) {
  varno::test::RunInPrivateNetwork([] {
    auto tracker = StartTracker();
    ASSERT_TRUE(tracker);
    basis::NotificationCenter center;
    live::test::NotificationLog notifications(center);
    transmission::P2PTransmitter transmitter(&center);
    transmitter.setWalletAddress("wallet-before-live");
    const boost::asio::ip::udp::endpoint chat(boost::asio::ip::address_v4::any(), 31600);
    transmitter.start(TrackerText(*tracker), kRoundTripSeed, RoundTripConfig(), chat);
    ASSERT_TRUE(transmitter.isTransmitting());

    basis::TaskThread tasks("viewer tasks");
    live::test::RecordingListener listener;
    CountingMedia media;
    struct ChatServerRecorder : ChatServerInfoInterface {
      void receiveChatServerAddress(const boost::asio::ip::udp::endpoint& e) override {
        port = e.port();
      }
      std::atomic<int> port{0};
    } chatServer;
    PeerSource source(&tasks, &chatServer, &listener, &media, &media, nullptr, &media);
    const p2p::crypto::SecretKey secret(kRoundTripSeed.data());
    std::array<uint8_t, 32> publicKey{};
    std::copy(secret.publicKeyData(), secret.publicKeyData() + 32, publicKey.begin());
    source.start(TrackerText(*tracker), publicKey, RoundTripConfig());

    // The streamer sends at about 30 frames a second until the viewer has
    // 60 frames (joining takes a moment; parameters repeat every second).
    const std::string sps = "\x67\x42\x00\x1e", pps = "\x68\xce";
    transmitter.receiveEncodedVideoParameters(
        4, reinterpret_cast<const uint8_t*>(sps.data()), sps.size(),
        reinterpret_cast<const uint8_t*>(pps.data()), pps.size());
    transmitter.receiveEncodedAudioParameters(0x61616320, 2, 48000);  // "aac "
    std::string frame(1000, '\0');
    int64_t dts = 0;
    bool chatSent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (media.read([](CountingMedia& m) { return m.videoFrames; }) < 60 &&
           std::chrono::steady_clock::now() < deadline) {
      dts += 1'000'000;
      frame[0] = char(uint8_t(dts / 1'000'000));
      transmitter.receiveEncodedVideoFrame(reinterpret_cast<const uint8_t*>(frame.data()),
                                           frame.size(), dts, dts);
      transmitter.receiveEncodedAudioPacket(reinterpret_cast<const uint8_t*>(frame.data()), 200,
                                            dts);
      if (!chatSent && media.read([](CountingMedia& m) { return m.videoFrames; }) > 0) {
        proto::ChatMessage message;
        message.set_message("hello viewers");
        transmitter.receiveChatMessage(message);
        chatSent = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    EXPECT_TRUE(varno::test::WaitFor([&] {
      return media.read([](CountingMedia& m) { return m.chats.size(); }) == 1 &&
             listener.firstFrames() == 1 && source.walletAddress() == "wallet-before-live" &&
             chatServer.port == 31600;
    }));
    media.read([&](CountingMedia& m) {
      EXPECT_GE(m.videoFrames, 60);
      EXPECT_GT(m.audioPackets, 0);
      EXPECT_EQ(m.damagedFrames, 0);
      EXPECT_EQ(m.outOfOrderFrames, 0);
      EXPECT_EQ(m.sps, sps);
      EXPECT_EQ(m.pps, pps);
      EXPECT_EQ(m.audioParameters, (std::array<uint32_t, 3>{0x61616320, 2, 48000}));
      EXPECT_EQ(m.chats, (Strings{"hello viewers"}));
      return 0;
    });
    EXPECT_EQ(listener.firstFrames(), 1u);
    const auto s = source.statistics();
    EXPECT_GT(s.downloadedBytes, 60'000u);
    EXPECT_GT(s.totalReceivedBytes, s.downloadedBytes);
    EXPECT_GT(s.totalSentBytes, 0u);
    EXPECT_GE(s.connectedPeerCount, 1u);
    EXPECT_EQ(s.currentStatus, 0u);
    EXPECT_EQ(
        source.messageStatistics().videoFrameMessages,
        uint64_t(s.downloadedBytes > 0 ? media.read([](CountingMedia& m) { return m.videoFrames; })
                                       : 0));
    EXPECT_TRUE(varno::test::WaitFor([&] { return transmitter.liveViewersCount() == 1; }));

    source.stop();
    transmitter.stop();
    EXPECT_EQ(notifications.take(), (Strings{"Started", "Ended"}));
  });
}

// A newer source of the same key takes the swarm over: a viewer that gets
// chunks of the newer session tells the old source, whose transmitter then
// reports the remote abort.
TEST(SwarmRoundTripTest, ANewerSourceOfTheSameKeyAbortsTheOldOne) {
  varno::test::RunInPrivateNetwork([] {
    auto tracker = StartTracker();
    ASSERT_TRUE(tracker);
    const boost::asio::ip::udp::endpoint chat(boost::asio::ip::address_v4::any(), 0);
    basis::NotificationCenter oldCenter, newCenter;
    live::test::NotificationLog oldNotifications(oldCenter), newNotifications(newCenter);
    transmission::P2PTransmitter oldSource(&oldCenter);
    oldSource.start(TrackerText(*tracker), kRoundTripSeed, RoundTripConfig(), chat);
    ASSERT_TRUE(oldSource.isTransmitting());

    basis::TaskThread tasks("viewer tasks");
    CountingMedia media;
    PeerSource viewer(&tasks, nullptr, nullptr, &media, &media, nullptr, &media);
    const p2p::crypto::SecretKey secret(kRoundTripSeed.data());
    std::array<uint8_t, 32> publicKey{};
    std::copy(secret.publicKeyData(), secret.publicKeyData() + 32, publicKey.begin());
    viewer.start(TrackerText(*tracker), publicKey, RoundTripConfig());

    std::unique_ptr<transmission::P2PTransmitter> newSource;
    std::string frame(1000, '\0');
    int64_t dts = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (oldSource.isTransmitting() && std::chrono::steady_clock::now() < deadline) {
      dts += 1'000'000;
      frame[0] = char(uint8_t(dts / 1'000'000));
      for (auto* source : {&oldSource, newSource.get()}) {
        if (source)
          source->receiveEncodedVideoFrame(reinterpret_cast<const uint8_t*>(frame.data()),
                                           frame.size(), dts, dts);
      }
      if (!newSource && media.read([](CountingMedia& m) { return m.videoFrames; }) > 10) {
        newSource = std::make_unique<transmission::P2PTransmitter>(&newCenter);
        newSource->start(TrackerText(*tracker), kRoundTripSeed, RoundTripConfig(), chat);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    EXPECT_FALSE(oldSource.isTransmitting());
    EXPECT_EQ(oldNotifications.take(), (Strings{"Started", "Ended", "RemoteAbort", "Ended"}));
    ASSERT_TRUE(newSource);
    EXPECT_TRUE(newSource->isTransmitting());
    EXPECT_EQ(newNotifications.take(), (Strings{"Started"}));
    viewer.stop();
  });
}

}  // namespace
}  // namespace live::viewer
