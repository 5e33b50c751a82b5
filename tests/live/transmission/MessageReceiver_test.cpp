#include "live/transmission/MessageReceiver.h"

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
using test::Event;
using test::ManualClock;
using test::RecordingMedia;
using test::u8;

std::string audioParameters(uint32_t codec, uint32_t channels, uint32_t samplerate) {
  proto::AudioParameters p;
  p.set_codec(codec);
  p.set_channels(channels);
  p.set_samplerate(samplerate);
  return "\x03" + p.SerializeAsString();
}

std::string encryptionParameters(const std::string& keyId, const std::string& nonce,
                                 uint64_t position) {
  proto::EncryptionParameters p;
  p.set_key_id(keyId);
  p.set_nonce(nonce);
  p.set_position(position);
  return "\x05" + p.SerializeAsString();
}

struct ReceiverTest : ::testing::Test {
  varno::test::ScopedRecordingLogger log;
  ManualClock clock;
  RecordingMedia media;
  MessageReceiver receiver{&media, &media, &media, &media, &media, clock.function()};

  void deliver(const std::string& message) {
    receiver.messageReceived(u8(message), message.size());
  }
  void deliverClear() { deliver(bytes({5})); }
  std::vector<basis::log::Message> errors() {
    std::vector<basis::log::Message> out;
    for (auto& r : log->records())
      if (r.level == basis::log::kError) out.push_back(r);
    return out;
  }
};

TEST_F(ReceiverTest, MessagesBeforeTheFirstEncryptionParametersAreDroppedUncounted) {
  std::string frame = bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0x65});
  deliver(frame);
  EXPECT_TRUE(media.events.empty());
  EXPECT_EQ(receiver.statistics().videoFrameMessages, 0u);
  deliverClear();
  deliver(frame);
  ASSERT_EQ(media.events.size(), 1u);
  EXPECT_EQ(media.events[0], (Event{"videoFrame", bytes({0x65}), "", 1000, 2000}));
  EXPECT_EQ(receiver.statistics().videoFrameMessages, 1u);
  EXPECT_EQ(receiver.statistics().encryptionParametersMessages, 1u);
}

TEST_F(ReceiverTest, RejectionTable) {
  struct Row {
    const char* rule;
    std::string message;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"empty message", "", "invalid message size"},
      {"video parameters shorter than 3 bytes", bytes({0, 4, 0}),
       "invalid video parameter message size"},
      {"sps length beyond the payload", bytes({0, 4, 0, 5, 0xAA, 0xBB}),
       "invalid video parameter message size"},
      {"empty pps", bytes({0, 4, 0, 2, 0xAA, 0xBB}), "invalid video parameter message size"},
      {"nal length size 0", bytes({0, 0, 0, 1, 0xAA, 0xBB}),
       "invalid video parameter message size"},
      {"nal length size 5", bytes({0, 5, 0, 1, 0xAA, 0xBB}),
       "invalid video parameter message size"},
      {"video frame of exactly 16 bytes", "\x01" + std::string(16, '\0'),
       "invalid video frame message size"},
      {"video metadata malformed", bytes({2, 0x08}), "invalid video metadata message"},
      {"audio parameters malformed", bytes({3, 0x0A, 0x05}), "invalid audio parameters message"},
      {"audio codec 0", audioParameters(0, 2, 44100), "invalid audio codec"},
      {"audio codec absent", "\x03" + bytes({0x10, 0x02, 0x18, 0x01}), "invalid audio codec"},
      {"audio 0 channels", audioParameters(media::kCodecAac, 0, 44100),
       "invalid audio channel count"},
      {"audio 101 channels", audioParameters(media::kCodecAac, 101, 44100),
       "invalid audio channel count"},
      {"audio samplerate 0", audioParameters(media::kCodecAac, 2, 0), "invalid audio sample rate"},
      {"audio samplerate 1000001", audioParameters(media::kCodecAclc, 2, 1'000'001),
       "invalid audio sample rate"},
      {"codec tested before channels", audioParameters(1, 0, 0), "invalid audio codec"},
      {"channels tested before samplerate", audioParameters(media::kCodecAac, 0, 0),
       "invalid audio channel count"},
      {"audio packet of exactly 8 bytes", "\x04" + std::string(8, '\0'),
       "invalid audio packet message size"},
      {"encryption parameters malformed", bytes({5, 0x0A, 0x09, 1}),
       "invalid encryption parameter message"},
      {"text malformed", bytes({6, 0x00}), "invalid text message"},
      {"chat malformed", bytes({7, 0x12, 0x80}), "invalid chat message"},
  };
  for (const Row& row : rows) {
    ManualClock clock;
    RecordingMedia media;
    MessageReceiver receiver(&media, &media, &media, &media, &media, clock.function());
    receiver.messageReceived(u8("\x05"), 1);
    log->clear();
    receiver.messageReceived(u8(row.message), row.message.size());
    auto records = log->records();
    ASSERT_EQ(records.size(), 1u) << row.rule;
    EXPECT_EQ(records[0].level, basis::log::kError) << row.rule;
    EXPECT_EQ(records[0].text, row.error) << row.rule;
    EXPECT_TRUE(media.events.empty()) << row.rule;
    // The rejected message's type is still counted; the stream carries on.
    auto st = receiver.statistics();
    uint64_t total = st.audioParametersMessages + st.audioPacketMessages +
                     st.videoParametersMessages + st.videoFrameMessages + st.videoMetadataMessages +
                     st.textMessages + st.encryptionParametersMessages + st.chatMessages;
    EXPECT_EQ(total, row.message.empty() ? 1u : 2u) << row.rule;
    receiver.messageReceived(u8("\x05"), 1);
    std::string frame = "\x01" + std::string(16, '\0') + "F";
    receiver.messageReceived(u8(frame), frame.size());
    EXPECT_EQ(media.events.size(), 1u) << row.rule;
  }
}

TEST_F(ReceiverTest, AcceptedMessagesAreHandedOnDecoded) {
  deliverClear();
  deliver(bytes({0, 4, 0, 2, 0xAA, 0xBB, 0xCC}));
  deliver(bytes({0, 1, 0, 0, 0xCC}));  // empty SPS, NAL length 1
  deliver("\x01" +
          bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 7, 0x42}));
  deliver(audioParameters(media::kCodecAclc, 100, 1'000'000));
  deliver(audioParameters(media::kCodecAac, 1, 1));
  deliver(bytes({4, 0, 0, 0, 0, 0, 0, 0, 3, 0x21}));
  deliver(bytes({2, 0x10, 0xFF, 0xFF, 0x03, 0x18, 0x01}));  // value 0x3FFFF: low 16 bits = -1
  deliver(bytes({2}));                                      // all absent
  deliver(bytes({6, 0x0A, 0x02, 'h', 'i', 0x10, 0x05}));
  deliver(bytes({6, 0x0A, 0x00}));
  deliver(bytes({6, 0x10, 0x05}));  // no text: nothing handed on
  deliver(bytes({7, 0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x20, 0x01}));
  const std::vector<Event> expected = {
      {"videoParameters", bytes({0xAA, 0xBB}), bytes({0xCC}), 4},
      {"videoParameters", "", bytes({0xCC}), 1},
      {"videoFrame", bytes({0x42}), "", -1000, 7000},
      {"audioParameters", "", "", media::kCodecAclc, 100, 1'000'000},
      {"audioParameters", "", "", media::kCodecAac, 1, 1},
      {"audioPacket", bytes({0x21}), "", 3000},
      {"videoMetadata", "", "", -1, 0, 1},
      {"videoMetadata", "", "", 0, 0, 0},
      {"text", "hi", "", 1, 5000},
      {"text", "", "", 0, 0},
      {"chat", bytes({0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x20, 0x01}), ""},
  };
  EXPECT_EQ(media.events, expected);
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(media.chats.at(0).username(), "a");
  EXPECT_TRUE(media.chats.at(0).visible());
}

TEST_F(ReceiverTest, CountersInTheirOrder) {
  deliverClear();
  const std::vector<std::string> messages = {
      audioParameters(media::kCodecAac, 2, 44100),  // 3
      bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 1}),        // 4
      bytes({4, 0}),                                // 4, rejected but counted
      bytes({0, 4, 0, 0, 1}),                       // 0
      "\x01" + std::string(17, '\0'),               // 1
      bytes({2}),                                   // 2
      bytes({6}),                                   // 6
      bytes({5}),                                   // 5
      bytes({7}),                                   // 7
      bytes({9}),                                   // unknown: no counter
  };
  for (const auto& m : messages) deliver(m);
  auto st = receiver.statistics();
  const uint64_t counters[8] = {st.audioParametersMessages,      st.audioPacketMessages,
                                st.videoParametersMessages,      st.videoFrameMessages,
                                st.videoMetadataMessages,        st.textMessages,
                                st.encryptionParametersMessages, st.chatMessages};
  const uint64_t expected[8] = {1, 2, 1, 1, 1, 1, 2, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(counters[i], expected[i]) << "counter " << i;
}

TEST_F(ReceiverTest, MissingReceiversCountAndDropSilently) {
  MessageReceiver bare(nullptr, nullptr, nullptr, nullptr, nullptr, clock.function());
  auto send = [&](const std::string& m) { bare.messageReceived(u8(m), m.size()); };
  send(bytes({5}));
  log->clear();
  send(bytes({0, 0}));  // malformed, but there is nobody to tell: not even parsed
  send(bytes({1}));
  send(bytes({3, 0xFF}));
  send(bytes({7, 0xFF}));
  EXPECT_TRUE(log->records().empty());
  EXPECT_EQ(bare.statistics().videoParametersMessages, 1u);
  EXPECT_EQ(bare.statistics().chatMessages, 1u);
  bare.dataSkipped();
  bare.sessionStarted();
  bare.sessionStarted();
  bare.chatServerReceived({});
}

TEST_F(ReceiverTest, SkipsAndChatServerAddressesAreForwarded) {
  receiver.dataSkipped();
  auto endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 7000);
  receiver.chatServerReceived(endpoint);
  ASSERT_EQ(media.events.size(), 1u);
  EXPECT_EQ(media.events[0].kind, "resetVideo");
  ASSERT_EQ(media.chatServers.size(), 1u);
  EXPECT_EQ(media.chatServers[0], endpoint);
}

TEST_F(ReceiverTest, ServesAsThePeerEnginesDelegate) {
  p2p::PeerDelegate& delegate = receiver;
  delegate.swarmAborted();
  delegate.sessionStarted();
  const std::string clear = bytes({5}), frame = "\x01" + std::string(16, '\0') + "Z";
  delegate.messageReceived(u8(clear), clear.size());
  delegate.messageReceived(u8(frame), frame.size());
  delegate.dataSkipped();
  // Every session after the first is another broadcast: the stream ended.
  delegate.sessionStarted();
  delegate.messageReceived(u8(frame), frame.size());
  delegate.sessionStarted();
  ASSERT_EQ(media.events.size(), 5u);
  EXPECT_EQ(media.events[0].data, "Z");
  EXPECT_EQ(media.events[1].kind, "resetVideo");
  EXPECT_EQ(media.events[2].kind, "endVideo");
  EXPECT_EQ(media.events[3].data, "Z");
  EXPECT_EQ(media.events[4].kind, "endVideo");
}

TEST_F(ReceiverTest, FirstVideoFrameTimeIsTakenOnce) {
  EXPECT_FALSE(receiver.firstVideoFrameSeen());
  EXPECT_EQ(receiver.firstVideoFrameTime(), std::numeric_limits<int64_t>::min());
  deliverClear();
  std::string frame = "\x01" + std::string(17, '\0');
  clock.now = 42;
  deliver(frame);
  clock.now = 99;
  deliver(frame);
  EXPECT_TRUE(receiver.firstVideoFrameSeen());
  EXPECT_EQ(receiver.firstVideoFrameTime(), 42);
}

TEST_F(ReceiverTest, UnknownTypeWarningAtMostOnceInTenSeconds) {
  // The limiter is process-wide: this test runs far beyond any other clock.
  const int64_t base = int64_t(1) << 60;
  constexpr int64_t kTen = 10'000'000'000;
  deliverClear();
  auto warnings = [&] {
    int n = 0;
    for (auto& r : log->records())
      if (r.level == basis::log::kWarning && r.text == "unknown message type received") ++n;
    return n;
  };
  clock.now = base;
  deliver(bytes({9}));
  clock.now = base + kTen - 1;
  deliver(bytes({9, 1, 2}));
  EXPECT_EQ(warnings(), 1);
  clock.now = base + kTen;
  deliver(bytes({200}));
  EXPECT_EQ(warnings(), 2);

  // Below the warning threshold nothing is compared or stored.
  basis::log::gLevel.exchange(basis::log::kError);
  clock.now = base + 3 * kTen;
  deliver(bytes({8}));
  basis::log::gLevel.exchange(basis::log::kDebug);
  EXPECT_EQ(warnings(), 2);
  clock.now = base + 3 * kTen + 1;
  deliver(bytes({8}));
  EXPECT_EQ(warnings(), 3);
}

TEST_F(ReceiverTest, NothingIsLoggedOrHandedOnAfterStop) {
  deliverClear();
  receiver.markStopped();
  log->clear();
  deliver("");
  deliver(bytes({0, 0}));
  deliver(bytes({9}));
  deliver(bytes({5, 0xFF}));
  deliver("\x01" + std::string(17, '\0'));
  EXPECT_TRUE(log->records().empty());
  EXPECT_TRUE(media.events.empty());
  EXPECT_EQ(receiver.statistics().encryptionParametersMessages, 1u);
}

struct EncryptedReceiverTest : ReceiverTest {
  const std::string key = std::string(32, '\x5A');
  const std::string nonce = "nonce-01";
  std::vector<std::string> announced;
  int statisticsSeenInCallback = -1;

  void SetUp() override {
    receiver.setKeyIdCallback([this](const std::string& keyId) {
      announced.push_back(keyId);
      // Would deadlock if the receiver's mutex were still held.
      statisticsSeenInCallback = int(receiver.statistics().encryptionParametersMessages);
    });
  }

  // A type-1 message whose payload is encrypted at `position` of the keystream.
  std::string encryptedFrame(uint64_t position, const std::string& nonceUsed, uint8_t marker) {
    std::string payload(16, '\0');
    payload.push_back(static_cast<char>(marker));
    MessageCipher cipher;
    EXPECT_TRUE(cipher.init(MessageCipher::kChaCha20, key, nonceUsed));
    EXPECT_TRUE(cipher.seek(position));
    cipher.apply(reinterpret_cast<uint8_t*>(payload.data()), u8(payload), payload.size());
    return "\x01" + payload;
  }
};

TEST_F(EncryptedReceiverTest, NewKeyIdCallsBackOnceOutsideTheLockAndDecryptsAfterTheKeyIsSet) {
  deliver(encryptionParameters("K", nonce, 0));
  EXPECT_EQ(announced, std::vector<std::string>{"K"});
  EXPECT_EQ(statisticsSeenInCallback, 1);
  deliver(encryptionParameters("K", nonce, 0));
  EXPECT_EQ(announced.size(), 1u);

  deliver(encryptedFrame(0, nonce, 0x11));  // key wanted: dropped uncounted
  receiver.setEncryptionKey("other", MessageCipher::kChaCha20, key);  // not the current id: ignored
  deliver(encryptionParameters("K", nonce, 17));
  EXPECT_TRUE(media.events.empty());
  EXPECT_EQ(receiver.statistics().videoFrameMessages, 0u);

  receiver.setEncryptionKey("K", MessageCipher::kChaCha20, key);
  deliver(encryptedFrame(17, nonce, 0x22));  // key known, not set up until the next type 5
  EXPECT_TRUE(media.events.empty());
  log->clear();
  deliver(encryptionParameters("K", nonce, 34));
  deliver(encryptedFrame(34, nonce, 0x33));
  deliver(encryptedFrame(51, nonce, 0x44));
  deliver(encryptionParameters("K", nonce, 100));  // a lost message: re-seek
  deliver(encryptedFrame(100, nonce, 0x55));
  ASSERT_EQ(media.events.size(), 3u);
  EXPECT_EQ(media.events[0].data, bytes({0x33}));
  EXPECT_EQ(media.events[1].data, bytes({0x44}));
  EXPECT_EQ(media.events[2].data, bytes({0x55}));
  int resets = 0;
  for (auto& r : log->records())
    if (r.text == "resetting encryption" && r.level == basis::log::kInfo) ++resets;
  EXPECT_EQ(resets, 1);

  // A new nonce for the same key id re-initialises the cipher.
  const std::string nonce2 = "nonce-02";
  deliver(encryptionParameters("K", nonce2, 5));
  deliver(encryptedFrame(5, nonce2, 0x66));
  ASSERT_EQ(media.events.size(), 4u);
  EXPECT_EQ(media.events[3].data, bytes({0x66}));
  EXPECT_EQ(announced.size(), 1u);

  // Back in the clear.
  deliverClear();
  deliver("\x01" + std::string(16, '\0') + "\x77");
  EXPECT_EQ(media.events.back().data, bytes({0x77}));
}

TEST_F(EncryptedReceiverTest, AKeyOfTheWrongSizeHandsNothingOn) {
  deliver(encryptionParameters("K", nonce, 0));
  receiver.setEncryptionKey("K", MessageCipher::kChaCha20, std::string(31, 'k'));
  deliver(encryptionParameters("K", nonce, 0));
  deliver(encryptedFrame(0, nonce, 0x11));
  EXPECT_TRUE(media.events.empty());
  EXPECT_FALSE(errors().empty());
  // A usable key for the same id recovers at the next type 5.
  receiver.setEncryptionKey("K", MessageCipher::kChaCha20, key);
  deliver(encryptionParameters("K", nonce, 17));
  deliver(encryptedFrame(17, nonce, 0x22));
  ASSERT_EQ(media.events.size(), 1u);
  EXPECT_EQ(media.events[0].data, bytes({0x22}));
}

TEST_F(EncryptedReceiverTest, NoCallbackSetIsFine) {
  MessageReceiver plain(&media, &media, &media, &media, &media, clock.function());
  std::string m = encryptionParameters("K", nonce, 0);
  plain.messageReceived(u8(m), m.size());
  EXPECT_EQ(plain.statistics().encryptionParametersMessages, 1u);
}

}  // namespace
}  // namespace live::transmission
