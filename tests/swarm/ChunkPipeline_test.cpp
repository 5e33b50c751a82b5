#include "p2p/Resequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/SignedBatch.h"
#include "p2p/Packetizer.h"
#include "p2p/crypto/BatchVerifier.h"

// The source's road and the viewer's road end to end, without a network:
// packetize -> sign -> (lose, reorder, duplicate, corrupt) -> verify ->
// resequence must give back the exact message stream.
namespace p2p {
namespace {

using varno::test::Bytes;

struct Sent {
  std::string body;
  size_t flush;
};

struct Wire {
  uint32_t sequence;
  std::string chunk;
  size_t flush;
};

class ChunkPipelineTest : public ::testing::Test {
 protected:
  crypto::SecretKey key_ = varno::test::TestKey(42);
  crypto::SessionTag tag_ = varno::test::TestTag();
  std::mt19937 random_{20261212};
  int64_t now_ = 5000000;
  Packetizer packetizer_{key_, tag_, now_};
  uint32_t nextSequence_ = Packetizer::kFirstSequence;
  std::vector<Sent> sent_;
  std::vector<Wire> wire_;

  std::string randomBody(size_t size) {
    std::string body(size, '\0');
    for (char& c : body) c = static_cast<char>(random_());
    return body;
  }
  void send(size_t size, size_t flush) {
    std::string body = randomBody(size);
    ASSERT_TRUE(packetizer_.send(Bytes(body), body.size()));
    sent_.push_back({std::move(body), flush});
  }
  std::vector<std::string> flush(size_t index) {
    now_ += Packetizer::kFlushInterval;
    std::vector<std::string> chunks = packetizer_.flush(nextSequence_, now_);
    for (std::string& c : chunks) wire_.push_back({nextSequence_++, c, index});
    return chunks;
  }

  // Flush 0 splits the second message's length field 1|2 between its chunks;
  // the others mix empty, tiny, medium and multi-chunk messages.
  void produce(size_t flushes) {
    send(1124, 0);  // 3 + 1124 + 1 = 1128 = the room of a 1630-byte flush
    send(500, 0);
    std::vector<std::string> first = flush(0);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[0].size(), 12u + 12 + 64 + 2 + 1128);

    std::uniform_int_distribution<int> kind(0, 9);
    for (size_t f = 1; f < flushes; ++f) {
      const int messages = 1 + static_cast<int>(random_() % 12);
      for (int m = 0; m < messages; ++m) {
        switch (kind(random_)) {
          case 0:
            send(0, f);
            break;
          case 1:
            send(1 + random_() % 3, f);
            break;
          case 2:
            send(4000 + random_() % 9000, f);
            break;
          default:
            send(10 + random_() % 1500, f);
            break;
        }
      }
      if (f == flushes / 2) send(100000, f);  // about 90 chunks in one message
      flush(f);
    }
  }

  static std::vector<std::string> bodies(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.body);
    return out;
  }
};

// Verifies and stores each arriving chunk; delivers now and then.
class Viewer {
 public:
  explicit Viewer(const crypto::PublicKey& key) : verifier_(key) {}

  void receive(const std::string& chunk) {
    uint32_t sequence = 0;
    const uint8_t* data = verifier_.verify(Bytes(chunk), chunk.size(), false, nullptr, &sequence);
    if (!data) {
      ++rejected;
      return;
    }
    if (!resequencer.add(sequence, data, Bytes(chunk) + chunk.size() - data)) ++refused;
  }
  void deliver() {
    Resequencer::Result r = resequencer.process();
    skipped |= r.skipped;
    for (std::string& m : r.messages) delivered.push_back(std::move(m));
  }

  crypto::BatchVerifier verifier_;
  Resequencer resequencer;
  std::vector<std::string> delivered;
  uint8_t skipped = 0;
  int rejected = 0;
  int refused = 0;
};

TEST_F(ChunkPipelineTest, ShuffledDuplicatedDelayedAndCorruptedChunksGiveTheExactStream) {
  produce(40);
  ASSERT_GT(wire_.size(), 150u);

  // The network: chunks reordered within windows of 25, every 7th lost on
  // first sending and resent 40 places later, every 5th duplicated, every
  // 11th preceded by a corrupted copy.
  std::vector<std::string> arrivals;
  std::vector<std::pair<size_t, std::string>> resend;
  for (size_t i = 0; i < wire_.size(); ++i) {
    const std::string& c = wire_[i].chunk;
    if (i % 11 == 3) arrivals.push_back(varno::test::FlipByte(c, random_() % c.size()));
    if (i % 7 == 2) {
      resend.push_back({arrivals.size() + 40, c});
    } else {
      arrivals.push_back(c);
    }
    if (i % 5 == 1) arrivals.push_back(c);
  }
  for (size_t start = 0; start < arrivals.size(); start += 25)
    std::shuffle(arrivals.begin() + start, arrivals.begin() + std::min(arrivals.size(), start + 25),
                 random_);
  std::sort(resend.begin(), resend.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [at, c] : resend) arrivals.insert(arrivals.begin() + std::min(at, arrivals.size()), c);

  Viewer viewer(key_.publicKey());
  for (size_t i = 0; i < arrivals.size(); ++i) {
    viewer.receive(arrivals[i]);
    if (i % 9 == 0) viewer.deliver();
  }
  viewer.deliver();

  EXPECT_GT(viewer.rejected, 0);
  EXPECT_GT(viewer.refused, 0);  // duplicates
  EXPECT_EQ(viewer.skipped, 0);
  EXPECT_EQ(viewer.resequencer.size(), 0u);
  EXPECT_EQ(viewer.resequencer.lastDelivered(), nextSequence_ - 1);
  ASSERT_EQ(viewer.delivered.size(), sent_.size());
  EXPECT_TRUE(viewer.delivered == bodies(sent_));
  // Fewer signature checks than chunks: the cache proves most of them.
  EXPECT_LT(viewer.verifier_.signatureChecks(), wire_.size() / 2);
}

TEST_F(ChunkPipelineTest, LostChunkIsSkippedToTheNextFlushInDesperateMode) {
  produce(30);
  // Lose one chunk in the middle of a flush of several chunks.
  size_t lost = wire_.size();
  for (size_t i = wire_.size() / 3; i + 1 < wire_.size(); ++i) {
    if (wire_[i].flush == wire_[i + 1].flush && i > 0 && wire_[i - 1].flush == wire_[i].flush) {
      lost = i;
      break;
    }
  }
  ASSERT_LT(lost, wire_.size());
  const size_t damaged = wire_[lost].flush;

  Viewer viewer(key_.publicKey());
  for (size_t i = 0; i < wire_.size(); ++i)
    if (i != lost) viewer.receive(wire_[i].chunk);
  viewer.deliver();
  // Playing: everything after the gap waits.
  EXPECT_FALSE(viewer.resequencer.desperate());
  EXPECT_GT(viewer.resequencer.size(), 0u);
  viewer.resequencer.setDesperate();
  viewer.deliver();
  EXPECT_EQ(viewer.resequencer.size(), 0u);
  EXPECT_NE(viewer.skipped, 0);
  EXPECT_TRUE(viewer.resequencer.desperateEnded());

  // Every message of the other flushes arrives whole and in order; of the
  // damaged flush only those completed before the gap.
  std::vector<std::string> expectedBefore, expectedAfter;
  for (const Sent& s : sent_) {
    if (s.flush < damaged) expectedBefore.push_back(s.body);
    if (s.flush > damaged) expectedAfter.push_back(s.body);
  }
  ASSERT_GE(viewer.delivered.size(), expectedBefore.size() + expectedAfter.size());
  std::vector<std::string> head(viewer.delivered.begin(),
                                viewer.delivered.begin() + expectedBefore.size());
  std::vector<std::string> tail(viewer.delivered.end() - expectedAfter.size(),
                                viewer.delivered.end());
  EXPECT_TRUE(head == expectedBefore);
  EXPECT_TRUE(tail == expectedAfter);
  std::vector<std::string> middle(viewer.delivered.begin() + expectedBefore.size(),
                                  viewer.delivered.end() - expectedAfter.size());
  size_t firstOfDamaged = 0;
  while (sent_[firstOfDamaged].flush < damaged) ++firstOfDamaged;
  for (size_t i = 0; i < middle.size(); ++i)
    EXPECT_TRUE(middle[i] == sent_[firstOfDamaged + i].body) << i;
}

}  // namespace
}  // namespace p2p
