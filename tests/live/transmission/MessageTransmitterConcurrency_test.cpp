#include "live/transmission/MessageTransmitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/messages.pb.h"
#include "live/transmission/MessageReceiver.h"
#include "transmission/Recorders.h"

namespace live::transmission {
namespace {

using test::u8;

// Media, text and chat from several threads at once, as the RTMP connection,
// chat connections and the session thread do: every message is framed whole,
// arrives in one piece at a receiver fed inside transmit, and is counted.
class ForwardingTransmitter : public MessageTransmitter {
 public:
  explicit ForwardingTransmitter(MessageReceiver& receiver) : receiver_(receiver) {}
  bool isTransmitting() override { return true; }

 protected:
  void transmit(const std::string& m) override { receiver_.messageReceived(u8(m), m.size()); }

 private:
  MessageReceiver& receiver_;
};

// Counts under its own lock: the receiver hands on from whichever thread transmits.
struct CountingMedia : test::RecordingMedia {
  std::mutex mutex;
  int frames = 0, packets = 0, chats = 0;
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(data[39], 0x7E);
    ++frames;
  }
  void receiveEncodedAudioPacket(const uint8_t*, size_t size, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(size, 9u);
    ++packets;
  }
  void receiveChatMessage(const proto::ChatMessage& m) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(m.message(), "hello");
    ++chats;
  }
};

TEST(MessageTransmitterConcurrencyTest, ConcurrentCallersProduceWholeCountedMessages) {
  CountingMedia media;
  MessageReceiver receiver(&media, &media, &media, &media, &media);
  ForwardingTransmitter transmitter(receiver);
  ASSERT_TRUE(transmitter.startEncryption("k", MessageCipher::kSalsa20Core, std::string(32, 'k'),
                                          std::string(8, 'n')));
  receiver.setEncryptionKey("k", MessageCipher::kSalsa20Core, std::string(32, 'k'));
  // A second announcement of the same key lets the receiver set up its cipher:
  // everything below travels encrypted.
  ASSERT_TRUE(transmitter.startEncryption("k", MessageCipher::kSalsa20Core, std::string(32, 'k'),
                                          std::string(8, 'n')));

  constexpr int kPerThread = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    std::string frame(40, '\x7E');
    for (int i = 0; i < kPerThread; ++i)
      transmitter.receiveEncodedVideoFrame(u8(frame), frame.size(), i, i);
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    std::string packet(9, 'a');
    for (int i = 0; i < kPerThread; ++i)
      transmitter.receiveEncodedAudioPacket(u8(packet), packet.size(), i);
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      proto::ChatMessage chat;
      chat.set_message("hello");
      for (int i = 0; i < kPerThread; ++i) transmitter.receiveChatMessage(chat);
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      (void)transmitter.statistics();
      (void)receiver.statistics();
      (void)receiver.firstVideoFrameSeen();
    }
  });
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(media.frames, kPerThread);
  EXPECT_EQ(media.packets, kPerThread);
  EXPECT_EQ(media.chats, 2 * kPerThread);
  EXPECT_EQ(transmitter.statistics().chatMessages, uint64_t(2 * kPerThread));
  EXPECT_EQ(receiver.statistics().chatMessages, uint64_t(2 * kPerThread));
}

TEST(MessageReceiverConcurrencyTest, StopFromAnotherThreadEndsDelivery) {
  CountingMedia media;
  MessageReceiver receiver(&media, &media, &media, &media, &media);
  const std::string clear = "\x05";
  receiver.messageReceived(u8(clear), clear.size());
  std::string frame = "\x01" + std::string(16, '\0') + std::string(40, '\x7E');
  std::thread feeder([&] {
    for (int i = 0; i < 2000; ++i) receiver.messageReceived(u8(frame), frame.size());
  });
  std::thread stopper([&] { receiver.markStopped(); });
  stopper.join();
  feeder.join();
  int delivered = media.frames;
  receiver.messageReceived(u8(frame), frame.size());
  EXPECT_EQ(media.frames, delivered);
}

}  // namespace
}  // namespace live::transmission
