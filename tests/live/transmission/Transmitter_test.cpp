#include "live/transmission/Transmitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace live::transmission {
namespace {

TEST(TransmitterNotificationsTest, ObserversSeeExactlyTheirOwnType) {
  basis::NotificationCenter center;
  std::vector<std::string> seen;
  auto started =
      center.addObserver<Transmitter::StartedNotification>([&] { seen.push_back("started"); });
  auto ended = center.addObserver<Transmitter::EndedNotification>([&] { seen.push_back("ended"); });
  auto aborted =
      center.addObserver<Transmitter::RemoteAbortNotification>([&] { seen.push_back("abort"); });
  // The order an observer sees on a swarm abort of a started transmitter.
  center.post(std::make_shared<Transmitter::EndedNotification>());
  center.post(std::make_shared<Transmitter::RemoteAbortNotification>());
  center.post(std::make_shared<Transmitter::EndedNotification>());
  center.post(std::make_shared<Transmitter::StartedNotification>());
  EXPECT_EQ(seen, (std::vector<std::string>{"ended", "abort", "ended", "started"}));
}

struct Minimal : Transmitter {
  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override {}
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {}
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {}
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t, int64_t) override {}
  void receiveText(const uint8_t*, size_t, std::optional<int64_t>) override {}
  void receiveChatMessage(const proto::ChatMessage&) override {}
  bool isTransmitting() override { return false; }
};

TEST(TransmitterBaseTest, EncryptionIsRefusedByDefault) {
  Minimal t;
  EXPECT_FALSE(t.startEncryption("id", 2, std::string(32, 'k'), std::string(8, 'n')));
  t.stopEncryption();
}

}  // namespace
}  // namespace live::transmission
