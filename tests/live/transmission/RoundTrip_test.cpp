#include "live/transmission/MessageTransmitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live/messages.pb.h"
#include "live/transmission/MessageReceiver.h"
#include "support/RecordingLogger.h"
#include "transmission/Recorders.h"

// A transmitter whose transmit hands each framed message straight to a
// receiver: whatever goes in on one side must come out on the other.
namespace live::transmission {
namespace {

using test::bytes;
using test::Event;
using test::ManualClock;
using test::RecordingMedia;
using test::RecordingTransmitter;
using test::u8;

constexpr int64_t kMs = 1'000'000;

struct Script {
  std::vector<Event> expected;

  // Feeds `transmitter` one call of each kind per step, with times that are
  // whole microseconds (negative ones included), advancing `clock` by
  // `stepNanos` between steps so that parameters get repeated.
  void run(RecordingTransmitter& transmitter, ManualClock& clock, int steps, int64_t stepNanos) {
    const std::string sps = bytes({0x67, 0x42, 0xC0, 0x1E, 0x95}),
                      pps = bytes({0x68, 0xCE, 0x38, 0x80});
    transmitter.receiveEncodedVideoParameters(4, u8(sps), sps.size(), u8(pps), pps.size());
    expected.push_back({"videoParameters", sps, pps, 4});
    transmitter.receiveEncodedAudioParameters(media::kCodecAac, 2, 48000);
    expected.push_back({"audioParameters", "", "", media::kCodecAac, 2, 48000});
    for (int i = 0; i < steps; ++i) {
      clock.now += stepNanos;
      const int64_t t = (i - 3) * 33'000'000LL + 7'000;  // starts negative
      std::string frame(40 + i * 13, static_cast<char>(i));
      frame[0] = 0;
      frame[3] = static_cast<char>(frame.size() - 4);
      size_t before = transmitter.messages.size();
      transmitter.receiveEncodedVideoFrame(u8(frame), frame.size(), t, t + 66'000'000);
      if (repeated(transmitter, before, 0)) expected.push_back({"videoParameters", sps, pps, 4});
      expected.push_back({"videoFrame", frame, "", t, t + 66'000'000});

      std::string packet(7 + i, static_cast<char>(0xA0 + i));
      before = transmitter.messages.size();
      transmitter.receiveEncodedAudioPacket(u8(packet), packet.size(), t - 1'000);
      if (repeated(transmitter, before, 3))
        expected.push_back({"audioParameters", "", "", media::kCodecAac, 2, 48000});
      expected.push_back({"audioPacket", packet, "", t - 1'000});

      if (i % 5 == 0) {
        transmitter.receiveEncodedVideoMetadata(
            media::VideoMetadata{int16_t(-i), i % 2 == 1, true});
        expected.push_back({"videoMetadata", "", "", -i, i % 2 == 1, 1});
        std::string text = "caption " + std::to_string(i);
        transmitter.receiveText(u8(text), text.size(),
                                i % 10 == 0 ? std::optional<int64_t>(t) : std::nullopt);
        expected.push_back({"text", text, "", i % 10 == 0, i % 10 == 0 ? t : 0});
        proto::ChatMessage chat;
        chat.set_username("viewer" + std::to_string(i));
        chat.set_message(std::string("h\0i\xFF", 4));  // no UTF-8 check on the way
        chat.set_kind(i % 2);
        transmitter.receiveChatMessage(chat);
        expected.push_back({"chat", chat.SerializeAsString(), ""});
      }
    }
  }

  // True when a message of `type` went out among the messages after `before`
  // other than the last one (i.e. a repeated parameter message).
  static bool repeated(const RecordingTransmitter& t, size_t before, int type) {
    for (size_t k = before; k + 1 < t.messages.size(); ++k)
      if (static_cast<uint8_t>(t.messages[k][0]) == type) return true;
    return false;
  }
};

struct RoundTripTest : ::testing::Test {
  varno::test::ScopedRecordingLogger log{basis::log::kInfo};
  ManualClock clock;
  RecordingMedia media;
  MessageReceiver receiver{&media, &media, &media, &media, &media, clock.function()};
  RecordingTransmitter transmitter{clock.function()};

  void SetUp() override {
    transmitter.forward = [this](const std::string& m) {
      receiver.messageReceived(u8(m), m.size());
    };
  }
  bool noErrors() {
    for (auto& r : log->records())
      if (r.level >= basis::log::kWarning) return false;
    return true;
  }
};

TEST_F(RoundTripTest, InTheClearEverythingArrivesExactly) {
  Script script;
  script.run(transmitter, clock, 80, 40 * kMs);
  EXPECT_EQ(media.events, script.expected);
  const std::vector<int> types = transmitter.types();
  EXPECT_GT(std::count(types.begin(), types.end(), 0), 2);  // the kept parameters were repeated
  EXPECT_TRUE(noErrors());
  auto sent = transmitter.statistics();
  auto received = receiver.statistics();
  EXPECT_EQ(received.videoFrameMessages, sent.videoFrameMessages);
  EXPECT_EQ(received.encryptionParametersMessages, sent.encryptionParametersMessages);
  EXPECT_EQ(received.chatMessages, sent.chatMessages);
}

TEST_F(RoundTripTest, EncryptedWithEitherCipherEverythingArrivesExactly) {
  for (uint8_t type : {MessageCipher::kSalsa20Core, MessageCipher::kChaCha20}) {
    ManualClock clock;
    RecordingMedia media;
    MessageReceiver receiver(&media, &media, &media, &media, &media, clock.function());
    RecordingTransmitter transmitter(clock.function());
    const std::string key(32, static_cast<char>(0x30 + type)), nonce = "8-nonce!";
    receiver.setKeyIdCallback(
        [&](const std::string& keyId) { receiver.setEncryptionKey(keyId, type, key); });
    transmitter.forward = [&](const std::string& m) { receiver.messageReceived(u8(m), m.size()); };

    // The receiver learns the key from the first type 5 and decrypts from
    // the next, so the stream starts once a type 5 has gone out twice.
    ASSERT_TRUE(transmitter.startEncryption("key-1", type, key, nonce));
    transmitter.stopEncryption();
    ASSERT_TRUE(transmitter.startEncryption("key-1", type, key, nonce));
    Script script;
    script.run(transmitter, clock, 60, 45 * kMs);
    EXPECT_EQ(media.events, script.expected) << "cipher " << int(type);
    // The payloads on the wire really were encrypted.
    for (const auto& m : transmitter.messages)
      if (m[0] == 7) {
        EXPECT_EQ(m.find("viewer"), std::string::npos);
      }
    EXPECT_TRUE(noErrors());
  }
}

TEST_F(RoundTripTest, AViewerJoiningAnEncryptedStreamLateCatchesUpAtTheNextAnnouncement) {
  const std::string key(32, 'k'), nonce = "abcdefgh";
  std::vector<std::string> wire;
  transmitter.forward = [&](const std::string& m) { wire.push_back(m); };
  ASSERT_TRUE(transmitter.startEncryption("late", MessageCipher::kSalsa20Core, key, nonce));
  Script script;
  script.run(transmitter, clock, 300, 30 * kMs);

  // Join in the middle: everything up to the first type 5 after message 120 is lost.
  size_t join = 120;
  while (wire[join][0] != 5) ++join;
  receiver.setKeyIdCallback([&](const std::string& id) {
    receiver.setEncryptionKey(id, MessageCipher::kSalsa20Core, key);
  });
  size_t firstHandedOn = 0;
  for (size_t k = join; k < wire.size(); ++k) {
    receiver.messageReceived(u8(wire[k]), wire[k].size());
    if (!firstHandedOn && !media.events.empty()) firstHandedOn = k;
  }
  ASSERT_FALSE(media.events.empty());
  EXPECT_GT(firstHandedOn, join);  // nothing before the key was set up
  // Everything after the second announcement is decrypted correctly: the
  // received events are exactly the tail of what went in.
  ASSERT_LE(media.events.size(), script.expected.size());
  std::vector<Event> tail(script.expected.end() - media.events.size(), script.expected.end());
  EXPECT_EQ(media.events, tail);
  EXPECT_TRUE(noErrors());
}

}  // namespace
}  // namespace live::transmission
