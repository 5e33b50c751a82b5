#include "live/transmission/MessageTransmitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/messages.pb.h"
#include "live/transmission/StreamMessage.h"
#include "support/RecordingLogger.h"
#include "transmission/Recorders.h"

namespace live::transmission {
namespace {

using test::bytes;
using test::ManualClock;
using test::RecordingTransmitter;
using test::u8;

constexpr int64_t kSecond = 1'000'000'000;

std::string sps25() {
  std::string s;
  for (int i = 0; i < 25; ++i) s.push_back(static_cast<char>(0x60 + i));
  return s;
}
const std::string kPps = bytes({0xE1, 0xE2, 0xE3, 0xE4});

struct TransmitterTest : ::testing::Test {
  ManualClock clock;
  RecordingTransmitter transmitter{clock.function()};

  void sendVideoParameters() {
    std::string sps = sps25();
    transmitter.receiveEncodedVideoParameters(4, u8(sps), sps.size(), u8(kPps), kPps.size());
  }
  void sendFrame(int64_t dts = 0, int64_t pts = 0) {
    std::string frame = bytes({0, 0, 0, 1, 0x65});
    transmitter.receiveEncodedVideoFrame(u8(frame), frame.size(), dts, pts);
  }
  void sendAudio(int64_t pts = 0) {
    std::string packet = bytes({0x21, 0x22});
    transmitter.receiveEncodedAudioPacket(u8(packet), packet.size(), pts);
  }
};

// Byte layout of every message type.
TEST_F(TransmitterTest, VideoParametersLayout) {
  sendVideoParameters();
  ASSERT_EQ(transmitter.types(), (std::vector<int>{5, 0}));
  EXPECT_EQ(transmitter.messages[0], bytes({0x05}));
  const std::string& m = transmitter.messages[1];
  ASSERT_EQ(m.size(), 33u);
  EXPECT_EQ(m.substr(0, 4), bytes({0x00, 0x04, 0x00, 0x19}));
  EXPECT_EQ(m.substr(4, 25), sps25());
  EXPECT_EQ(m.substr(29), kPps);
}

TEST_F(TransmitterTest, MediaLayoutsByteForByte) {
  struct Case {
    const char* name;
    std::function<void(RecordingTransmitter&)> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"video frame, times truncated toward zero",
       [](RecordingTransmitter& t) {
         std::string f = bytes({0xAA, 0xBB});
         t.receiveEncodedVideoFrame(u8(f), f.size(), 1'999, -2'999);
       },
       bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xAA,
              0xBB})},
      {"audio packet",
       [](RecordingTransmitter& t) {
         std::string p = bytes({0x11});
         t.receiveEncodedAudioPacket(u8(p), p.size(), 0x010203040506LL * 1000);
       },
       bytes({4, 0, 0, 1, 2, 3, 4, 5, 6, 0x11})},
      {"audio parameters",
       [](RecordingTransmitter& t) { t.receiveEncodedAudioParameters(media::kCodecAac, 2, 44100); },
       bytes({3, 0x08, 0xA0, 0xC6, 0x85, 0x8B, 0x06, 0x10, 0x02, 0x18, 0xC4, 0xD8, 0x02})},
      {"video metadata, value sign-extended",
       [](RecordingTransmitter& t) {
         t.receiveEncodedVideoMetadata(media::VideoMetadata{-1, false, true});
       },
       bytes({2, 0x08, 0x00, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x18, 0x01})},
      {"text without time: field 1 only",
       [](RecordingTransmitter& t) {
         std::string s = "hi";
         t.receiveText(u8(s), s.size(), std::nullopt);
       },
       bytes({6, 0x0A, 0x02, 'h', 'i'})},
      {"text with time in microseconds",
       [](RecordingTransmitter& t) {
         std::string s = "";
         t.receiveText(u8(s), s.size(), 300'999);
       },
       bytes({6, 0x0A, 0x00, 0x10, 0xAC, 0x02})},
      {"chat unchanged",
       [](RecordingTransmitter& t) {
         proto::ChatMessage c;
         c.set_username("a");
         c.set_message("b");
         c.set_visible(true);
         t.receiveChatMessage(c);
       },
       bytes({7, 0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x20, 0x01})},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    RecordingTransmitter t(clock.function());
    c.call(t);
    ASSERT_EQ(t.messages.size(), 2u) << c.name;
    EXPECT_EQ(t.messages[0], bytes({5})) << c.name;
    EXPECT_EQ(t.messages[1], c.expected) << c.name;
  }
}

TEST_F(TransmitterTest, VideoRepeatsKeptParametersOnlyAfterMoreThanASecond) {
  transmitter.transmitting = false;
  sendVideoParameters();  // kept, not sent
  EXPECT_TRUE(transmitter.messages.empty());
  transmitter.transmitting = true;

  clock.now = kSecond;  // exactly one second: no repeat yet
  sendFrame();
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 1}));

  transmitter.messages.clear();
  clock.now = kSecond + 1;  // strictly more than a second after construction
  sendFrame();
  ASSERT_EQ(transmitter.types(), (std::vector<int>{0, 1}));
  EXPECT_EQ(transmitter.messages[0].size(), 33u);

  transmitter.messages.clear();
  clock.now = 2 * kSecond + 2;  // > 1 s since the last type 5 and since the last parameters
  sendFrame();
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 0, 1}));
  // Audio never had parameters: no type 3 however long the pause.
  transmitter.messages.clear();
  clock.now = 10 * kSecond;
  sendAudio();
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 4}));
}

TEST_F(TransmitterTest, AudioAndVideoRepeatTimersAreSeparate) {
  transmitter.receiveEncodedAudioParameters(media::kCodecAac, 2, 48000);
  sendVideoParameters();
  // Every new set of parameters is preceded by a type 5.
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 3, 5, 0}));
  transmitter.messages.clear();

  clock.now = kSecond / 2;
  transmitter.receiveEncodedAudioParameters(media::kCodecAac, 2,
                                            44100);  // resets the audio timer only
  clock.now = kSecond + 1;
  sendFrame();
  sendAudio();
  // Video repeats its kept parameters; audio, refreshed half a second ago, does not yet.
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 3, 0, 1, 4}));

  transmitter.messages.clear();
  clock.now = kSecond + kSecond / 2 + 1;
  sendAudio();
  sendFrame();
  // Audio repeats now; the type-5 check inside the first send puts a type 5 first.
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 3, 4, 1}));
  EXPECT_EQ(transmitter.messages[1],
            bytes({3, 0x08, 0xA0, 0xC6, 0x85, 0x8B, 0x06, 0x10, 0x02, 0x18, 0xC4, 0xD8, 0x02}));
}

TEST_F(TransmitterTest, EncryptionParametersPrecedeTheFirstMessageAndRepeatAfterASecond) {
  sendFrame();
  clock.now = kSecond;
  sendFrame();
  clock.now = kSecond + 1;
  sendFrame();
  EXPECT_EQ(transmitter.types(), (std::vector<int>{5, 1, 1, 5, 1}));
  // Nothing is sent while nothing else is.
  clock.now = 100 * kSecond;
  EXPECT_EQ(transmitter.messages.size(), 5u);
  for (const auto& m : transmitter.messages)
    if (m[0] == 5) {
      EXPECT_EQ(m, bytes({5}));
    }
}

TEST_F(TransmitterTest, KeptParametersSurviveAStopAndAreRepeatedAfterRestart) {
  sendVideoParameters();
  transmitter.receiveEncodedAudioParameters(media::kCodecAac, 2, 44100);
  transmitter.transmitting = false;  // stop
  clock.now = 5 * kSecond;
  sendFrame();
  sendAudio();
  transmitter.messages.clear();
  transmitter.transmitting = true;  // start again
  clock.now = 6 * kSecond;
  sendFrame();
  sendAudio();
  ASSERT_EQ(transmitter.types(), (std::vector<int>{5, 0, 1, 3, 4}));
  EXPECT_EQ(transmitter.messages[1].size(), 33u);
}

TEST_F(TransmitterTest, NothingIsSentOrCountedWhileNotTransmitting) {
  transmitter.transmitting = false;
  sendFrame();
  sendAudio();
  transmitter.receiveEncodedVideoMetadata({});
  std::string s = "x";
  transmitter.receiveText(u8(s), 1, std::nullopt);
  transmitter.receiveChatMessage(proto::ChatMessage());
  EXPECT_TRUE(transmitter.messages.empty());
  auto st = transmitter.statistics();
  EXPECT_EQ(st.totalBytes, 0u);
  EXPECT_EQ(st.encryptionParametersMessages, 0u);
}

TEST_F(TransmitterTest, CountersInTheirOrder) {
  std::string frame(1000 - 17, 'f');
  transmitter.receiveEncodedVideoFrame(u8(frame), frame.size(), 0, 0);  // framed length 1000
  auto st = transmitter.statistics();
  EXPECT_EQ(st.encryptionParametersMessages, 1u);
  EXPECT_EQ(st.videoFrameMessages, 1u);
  EXPECT_EQ(st.videoBytes, 1000u);
  EXPECT_EQ(st.totalBytes, 1001u);  // type 5 counts in the total only

  transmitter.receiveEncodedAudioParameters(media::kCodecAac, 2, 44100);  // [5][3]: 1 + 13
  sendAudio();                                                            // 11
  transmitter.receiveEncodedVideoMetadata({});                            // 7
  std::string t = "ab";
  transmitter.receiveText(u8(t), 2, std::nullopt);  // 5
  proto::ChatMessage chat;
  chat.set_username("a");
  transmitter.receiveChatMessage(chat);  // 4
  sendVideoParameters();                 // [5][0]: 1 + 33
  st = transmitter.statistics();
  const uint64_t counters[13] = {st.encryptionParametersMessages,
                                 st.audioParametersMessages,
                                 st.audioPacketMessages,
                                 st.videoParametersMessages,
                                 st.videoFrameMessages,
                                 st.videoMetadataMessages,
                                 st.textMessages,
                                 st.chatMessages,
                                 st.totalBytes,
                                 st.audioBytes,
                                 st.videoBytes,
                                 st.textBytes,
                                 st.chatBytes};
  const uint64_t expected[13] = {3,  1,    1, 1, 1, 1, 1, 1, 1001 + 14 + 11 + 7 + 5 + 4 + 34,
                                 24, 1040, 5, 4};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(counters[i], expected[i]) << "counter " << i;
  uint64_t sum = 0;
  for (const auto& m : transmitter.messages) sum += m.size();
  EXPECT_EQ(st.totalBytes, sum);
}

TEST_F(TransmitterTest, EncryptedPayloadsFollowTheAnnouncedPosition) {
  const std::string key(32, 'K'), nonce = "NONCE-08";
  ASSERT_TRUE(transmitter.startEncryption("kid", MessageCipher::kChaCha20, key, nonce));
  sendFrame(1000, 2000);
  sendFrame(3000, 4000);
  ASSERT_EQ(transmitter.types(), (std::vector<int>{5, 1, 1}));
  proto::EncryptionParameters announced;
  ASSERT_TRUE(announced.ParseFromString(transmitter.messages[0].substr(1)));
  EXPECT_EQ(announced.key_id(), "kid");
  EXPECT_EQ(announced.nonce(), nonce);
  EXPECT_EQ(announced.position(), 0u);

  MessageCipher reference;
  ASSERT_TRUE(reference.init(MessageCipher::kChaCha20, key, nonce));
  for (size_t i = 1; i < 3; ++i) {
    std::string payload = transmitter.messages[i].substr(1);
    reference.apply(reinterpret_cast<uint8_t*>(payload.data()), u8(payload), payload.size());
    std::string plain;
    appendBigEndian64(plain, i == 1 ? 1 : 3);
    appendBigEndian64(plain, i == 1 ? 2 : 4);
    plain += bytes({0, 0, 0, 1, 0x65});
    EXPECT_EQ(payload, plain);
  }
  // The next type 5 announces the position after both payloads; it is itself never encrypted.
  clock.now = 2 * kSecond;
  sendFrame();
  ASSERT_EQ(transmitter.types().back(), 1);
  proto::EncryptionParameters later;
  ASSERT_TRUE(later.ParseFromString(transmitter.messages[3].substr(1)));
  EXPECT_EQ(later.position(), 2u * 21u);

  transmitter.stopEncryption();
  EXPECT_EQ(transmitter.messages.back(), bytes({5}));
  sendFrame(5000, 6000);
  EXPECT_EQ(transmitter.messages.back().substr(0, 9), bytes({1, 0, 0, 0, 0, 0, 0, 0, 5}));
}

TEST_F(TransmitterTest, StartEncryptionRefusesUnusableKeysAndChangesNothing) {
  varno::test::ScopedRecordingLogger log;
  struct Case {
    std::string keyId;
    uint8_t type;
    size_t keySize;
    size_t nonceSize;
  };
  for (const Case& c : {Case{"k", 2, 31, 8}, Case{"k", 2, 32, 12}, Case{"k", 1, 32, 7},
                        Case{"k", 0, 0, 0}, Case{"k", 9, 32, 8}, Case{"", 2, 32, 8}}) {
    EXPECT_FALSE(transmitter.startEncryption(c.keyId, c.type, std::string(c.keySize, 'k'),
                                             std::string(c.nonceSize, 'n')));
  }
  EXPECT_TRUE(transmitter.messages.empty());
  sendFrame(0, 0);
  EXPECT_EQ(transmitter.messages.back(),
            bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}));
  EXPECT_TRUE(log->contains("starting encryption", basis::log::kInfo));

  // A refused restart leaves a running encryption as it was.
  ASSERT_TRUE(transmitter.startEncryption("k", 1, std::string(32, 'k'), std::string(8, 'n')));
  size_t before = transmitter.messages.size();
  EXPECT_FALSE(transmitter.startEncryption("k2", 1, std::string(3, 'k'), std::string(8, 'n')));
  EXPECT_EQ(transmitter.messages.size(), before);
  sendFrame(0, 0);
  EXPECT_NE(transmitter.messages.back(),
            bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x65}));
}

TEST_F(TransmitterTest, OversizedSpsIsDroppedInsteadOfWrappingItsLength) {
  varno::test::ScopedRecordingLogger log;
  std::string sps(0x10000, 's');
  transmitter.receiveEncodedVideoParameters(4, u8(sps), sps.size(), u8(kPps), kPps.size());
  EXPECT_TRUE(transmitter.messages.empty());
  std::string largest(0xFFFF, 's');
  transmitter.receiveEncodedVideoParameters(4, u8(largest), largest.size(), u8(kPps), kPps.size());
  ASSERT_EQ(transmitter.types(), (std::vector<int>{5, 0}));
  EXPECT_EQ(transmitter.messages[1].substr(0, 4), bytes({0, 4, 0xFF, 0xFF}));
}

TEST(TransmitterDefaultsTest, TransmitFormsCallEachOther) {
  struct MoveOnly : MessageTransmitter {
    std::vector<std::string> got;
    bool isTransmitting() override { return true; }
    void transmit(std::string&& m) override { got.push_back(std::move(m)); }
  } moveSink;
  moveSink.receiveEncodedVideoMetadata({});
  EXPECT_EQ(moveSink.got.size(), 2u);
}

}  // namespace
}  // namespace live::transmission
