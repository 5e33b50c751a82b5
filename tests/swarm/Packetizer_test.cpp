#include "p2p/Packetizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "support/RecordingLogger.h"
#include "crypto/SignedBatch.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Chunk.h"

namespace p2p {
namespace {

using varno::test::Bytes;

struct Verified {
  uint32_t sequence = 0;
  std::string data;
  std::string header;
  size_t pathLength = 0;
};

class PacketizerTest : public ::testing::Test {
 protected:
  crypto::SecretKey key_ = varno::test::TestKey();
  crypto::SessionTag tag_ = varno::test::TestTag();
  crypto::BatchVerifier verifier_{key_.publicKey()};
  Packetizer packetizer_{key_, tag_, 1000000};

  void sendBody(size_t size, char fill = 'm') {
    std::string body(size, fill);
    ASSERT_TRUE(packetizer_.send(Bytes(body), body.size()));
  }

  std::vector<Verified> verifyAll(const std::vector<std::string>& chunks) {
    std::vector<Verified> out;
    for (const std::string& c : chunks) {
      Verified v;
      crypto::SessionTag tag{};
      const uint8_t* data = verifier_.verify(Bytes(c), c.size(), false, &tag, &v.sequence);
      EXPECT_NE(data, nullptr);
      if (!data) continue;
      EXPECT_EQ(tag, tag_);
      v.data.assign(reinterpret_cast<const char*>(data), Bytes(c) + c.size() - data);
      auto layout = crypto::chunkLayout(Bytes(c), c.size());
      v.header = c.substr(0, layout->header.size);
      v.pathLength = layout->pathLength;
      out.push_back(std::move(v));
    }
    return out;
  }

  static uint16_t rateWord(const std::string& data) {
    return static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) |
                                 static_cast<uint8_t>(data[1]));
  }
};

TEST_F(PacketizerTest, ThreeSmallMessagesMakeOneTwentySixByteChunk) {
  const std::string ten = "0123456789", five = "abcde";
  ASSERT_TRUE(packetizer_.send(Bytes(ten), 10));
  ASSERT_TRUE(packetizer_.send(nullptr, 0));
  ASSERT_TRUE(packetizer_.send(Bytes(five), 5));
  EXPECT_EQ(packetizer_.estimatedMemoryUsage(), 24u + 296);
  std::vector<std::string> chunks = packetizer_.flush(30, 1250000);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), 12u + 64 + 26);
  std::vector<Verified> v = verifyAll(chunks);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].sequence, 30u);
  EXPECT_EQ(v[0].pathLength, 0u);
  EXPECT_EQ(static_cast<uint8_t>(v[0].header[10]), 1);  // count
  // One chunk in 0.25 s: 4 per second, exponent 1387, and the last-of-flush bit.
  const std::string expected = std::string("\x85\x6B", 2) + std::string("\0\0\x0A", 3) + ten +
                               std::string("\0\0\0", 3) + std::string("\0\0\x05", 3) + five;
  EXPECT_EQ(v[0].data, expected);
  EXPECT_EQ(packetizer_.pendingBytes(), 0u);
}

TEST_F(PacketizerTest, ChunkCountAndSizesAroundTheOneChunkLimit) {
  struct Case {
    size_t streamBytes;
    std::vector<size_t> chunkSizes;      // whole chunks
    std::vector<size_t> streamPerChunk;  // stream bytes after the rate word
  };
  const Case cases[] = {
      {1140, {12 + 64 + 2 + 1140}, {1140}},
      {1141, {12 + 12 + 64 + 2 + 1140, 12 + 12 + 64 + 2 + 1}, {1140, 1}},
      {1142, {12 + 12 + 64 + 2 + 1140, 12 + 12 + 64 + 2 + 2}, {1140, 2}},
      {1143, {12 + 12 + 64 + 2 + 1128, 12 + 12 + 64 + 2 + 15}, {1128, 15}},
  };
  int64_t now = 1000000;
  uint32_t sequence = 30;
  for (const Case& c : cases) {
    sendBody(c.streamBytes - 3);
    now += 250000;
    std::vector<std::string> chunks = packetizer_.flush(sequence, now);
    ASSERT_EQ(chunks.size(), c.chunkSizes.size()) << c.streamBytes;
    std::vector<Verified> v = verifyAll(chunks);
    ASSERT_EQ(v.size(), chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].size(), c.chunkSizes[i]) << c.streamBytes << " chunk " << i;
      EXPECT_EQ(v[i].data.size() - 2, c.streamPerChunk[i]) << c.streamBytes << " chunk " << i;
      EXPECT_EQ(v[i].sequence, sequence + i);
      EXPECT_EQ((rateWord(v[i].data) & 0x8000) != 0, i + 1 == chunks.size());
    }
    sequence += static_cast<uint32_t>(chunks.size());
  }
}

TEST_F(PacketizerTest, LongMessageIsSplitAndOnlyTheLastChunkEndsTheFlush) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += static_cast<char>(i * 7);
  ASSERT_TRUE(packetizer_.send(Bytes(body), body.size()));
  std::vector<std::string> chunks = packetizer_.flush(100, 1250000);
  std::vector<Verified> v = verifyAll(chunks);
  ASSERT_EQ(v.size(), 5u);  // 5003 bytes, depth 3 (overhead 114, room 1104)
  std::string stream;
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ((rateWord(v[i].data) & 0x8000) != 0, i == 4);
    EXPECT_LE(chunks[i].size(), 1220u);
    stream += v[i].data.substr(2);
  }
  EXPECT_EQ(stream, std::string("\x00\x13\x88", 3) + body);
}

TEST_F(PacketizerTest, EmptyFlushKeepsTheRateButMovesTheFlushTime) {
  sendBody(4000 - 3);  // 4 chunks
  auto chunks = packetizer_.flush(30, 1250000);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_DOUBLE_EQ(packetizer_.rate(), 16.0);
  EXPECT_TRUE(packetizer_.flush(34, 1500000).empty());
  EXPECT_DOUBLE_EQ(packetizer_.rate(), 16.0);
  // The next flush measures from the empty one: 4 chunks in 0.25 s.
  sendBody(4000 - 3);
  chunks = packetizer_.flush(34, 1750000);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_DOUBLE_EQ(packetizer_.rate(), 16.0);
  std::vector<Verified> v = verifyAll(chunks);
  EXPECT_EQ(rateWord(v[0].data), 2774);
  EXPECT_EQ(rateWord(v[3].data), 0x8000 | 2774);
}

TEST_F(PacketizerTest, RateFallsBackWithAQuarterWeightPerSecond) {
  sendBody(4000 - 3);
  packetizer_.flush(30, 1250000);
  ASSERT_DOUBLE_EQ(packetizer_.rate(), 16.0);
  sendBody(100);
  auto chunks = packetizer_.flush(34, 1500000);
  ASSERT_EQ(chunks.size(), 1u);
  const double expected = 4 + std::pow(0.25, 0.25) * 12;
  EXPECT_NEAR(packetizer_.rate(), expected, 1e-9);
  EXPECT_NEAR(packetizer_.rate(), 12.485, 0.001);
  std::vector<Verified> v = verifyAll(chunks);
  EXPECT_EQ(rateWord(v[0].data),
            0x8000 | static_cast<int>(std::ceil(std::log(expected) / std::log(1.001))));
}

TEST_F(PacketizerTest, RateBelowOneChunkPerSecondWritesExponentZero) {
  sendBody(10);
  auto chunks = packetizer_.flush(30, 1000000 + 10000000);  // 1 chunk in 10 s
  EXPECT_NEAR(packetizer_.rate(), 0.1, 1e-12);
  std::vector<Verified> v = verifyAll(chunks);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(rateWord(v[0].data), 0x8000);
}

TEST_F(PacketizerTest, FlushAtTheSameInstantKeepsTheRate) {
  sendBody(10);
  packetizer_.flush(30, 1250000);
  ASSERT_DOUBLE_EQ(packetizer_.rate(), 4.0);
  sendBody(10);
  auto chunks = packetizer_.flush(31, 1250000);  // no time has passed
  EXPECT_DOUBLE_EQ(packetizer_.rate(), 4.0);
  std::vector<Verified> v = verifyAll(chunks);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(rateWord(v[0].data), 0x8000 | 1387);
}

TEST(PacketizerRateExponent, IsClampedToFifteenBits) {
  const std::pair<double, uint16_t> cases[] = {
      {0.0, 0},     {-3.0, 0},    {0.5, 0},        {1.0, 0},           {4.0, 1387},
      {16.0, 2774}, {20.0, 2998}, {1e300, 0x7FFF}, {INFINITY, 0x7FFF}, {NAN, 0},
  };
  for (auto [rate, x] : cases) EXPECT_EQ(Packetizer::rateExponent(rate), x) << rate;
}

TEST_F(PacketizerTest, RefusesAMessageTheLengthFieldCannotHold) {
  varno::test::ScopedRecordingLogger log;
  std::string longest(Packetizer::kMaxMessageSize + 1, 'x');
  EXPECT_FALSE(packetizer_.send(Bytes(longest), longest.size()));
  EXPECT_TRUE(log->contains("refusing a stream message of 16777216 bytes", basis::log::kWarning));
  EXPECT_EQ(packetizer_.pendingBytes(), 0u);
  EXPECT_TRUE(packetizer_.send(Bytes(longest), Packetizer::kMaxMessageSize));
  EXPECT_EQ(packetizer_.pendingBytes(), Packetizer::kMaxMessageSize + 3);
}

TEST_F(PacketizerTest, WaitingBytesAreBoundedAndRefusalsAreCountedAndLoggedPerInterval) {
  varno::test::ScopedRecordingLogger log;
  // Room for two framed messages of 1000 bytes, not three.
  Packetizer bounded(key_, tag_, 0, 2 * 1003 + 500);
  const std::string body(1000, 'b');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(bounded.send(Bytes(body), body.size()));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(bounded.send(Bytes(body), body.size()));
  EXPECT_EQ(bounded.pendingBytes(), 2006u);
  EXPECT_EQ(bounded.refusedMessages(), 100u);
  EXPECT_EQ(bounded.refusedBytes(), 100000u);
  // One line at the next flush for the hundred, and what was kept goes out.
  const auto chunks = bounded.flush(30, 250000);
  EXPECT_EQ(verifyAll(chunks).size(), chunks.size());
  EXPECT_FALSE(chunks.empty());
  EXPECT_EQ(log->count("refused 100 stream messages (100000 bytes)"), 1u);
  // The flush made room again; more refusals within the interval wait for
  // its end, then one line.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(bounded.send(Bytes(body), body.size()));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(bounded.send(Bytes(body), body.size()));
  bounded.flush(40, 500000);
  EXPECT_EQ(log->count("refused "), 1u);
  bounded.flush(40, 250000 + Packetizer::kRefusalReportInterval);
  EXPECT_EQ(log->count("refused "), 2u);
  EXPECT_TRUE(log->contains("refused 2 stream messages (2000 bytes)", basis::log::kWarning));
}

TEST_F(PacketizerTest, FlushBeyondOneBatchIsSignedAsConsecutiveBatches) {
  // 31.5 MB chooses depth 15 (room 960) and needs 32,813 chunks, more than one
  // signature can cover.
  std::string body(15750000 - 3, 'q');
  for (size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>(i);
  ASSERT_TRUE(packetizer_.send(Bytes(body), body.size()));
  ASSERT_TRUE(packetizer_.send(Bytes(body), body.size()));
  std::vector<std::string> chunks = packetizer_.flush(30, 1250000);
  ASSERT_EQ(chunks.size(), 32813u);
  std::string stream;
  stream.reserve(31500000);
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint32_t sequence = 0;
    const std::string& c = chunks[i];
    const uint8_t* data = verifier_.verify(Bytes(c), c.size(), false, nullptr, &sequence);
    ASSERT_NE(data, nullptr) << i;
    ASSERT_EQ(sequence, 30 + i);
    ASSERT_LE(c.size(), 1220u + 12);
    uint16_t word = static_cast<uint16_t>((data[0] << 8) | data[1]);
    ASSERT_EQ((word & 0x8000) != 0, i + 1 == chunks.size()) << i;
    stream.append(reinterpret_cast<const char*>(data) + 2, Bytes(c) + c.size() - data - 2);
  }
  auto first = crypto::readChunkHeader(Bytes(chunks[0]), chunks[0].size());
  auto second = crypto::readChunkHeader(Bytes(chunks[32767]), chunks[32767].size());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->count, 32767u);
  EXPECT_EQ(second->count, 32813u - 32767u);
  EXPECT_EQ(second->sequence, 30u + 32767u);
  EXPECT_EQ(second->index, 0u);
  const std::string framed = std::string("\xF0\x53\x6D", 3) + body;  // 15,749,997 = 0xF0536D
  EXPECT_EQ(stream, framed + framed);
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// Appends from one thread while another flushes: every message comes out
// once, whole and in order, across the flushes.
TEST(PacketizerConcurrency, SendWhileFlushingKeepsTheStreamIntact) {
  crypto::SecretKey key = varno::test::TestKey();
  crypto::BatchVerifier verifier(key.publicKey());
  Packetizer packetizer(key, varno::test::TestTag(), 0);
  constexpr int kMessages = 3000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      std::string body(static_cast<size_t>(i % 300), static_cast<char>(i));
      packetizer.send(Bytes(body), body.size());
    }
    done = true;
  });
  std::vector<std::string> chunks;
  int64_t now = 0;
  uint32_t sequence = 30;
  auto flushOnce = [&] {
    now += Packetizer::kFlushInterval;
    for (std::string& c : packetizer.flush(sequence, now)) {
      chunks.push_back(std::move(c));
      ++sequence;
    }
  };
  while (!done) flushOnce();
  sender.join();
  flushOnce();

  std::string stream;
  for (const std::string& c : chunks) {
    const uint8_t* data = verifier.verify(Bytes(c), c.size());
    ASSERT_NE(data, nullptr);
    stream.append(reinterpret_cast<const char*>(data) + 2, Bytes(c) + c.size() - data - 2);
  }
  std::string expected;
  for (int i = 0; i < kMessages; ++i) {
    const size_t n = static_cast<size_t>(i % 300);
    expected += std::string{0, static_cast<char>(n >> 8), static_cast<char>(n)};
    expected += std::string(n, static_cast<char>(i));
  }
  EXPECT_TRUE(stream == expected);
}

}  // namespace
}  // namespace p2p
