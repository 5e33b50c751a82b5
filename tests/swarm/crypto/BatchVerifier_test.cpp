#include "p2p/crypto/BatchVerifier.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "SignedBatch.h"
#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/Chunk.h"
#include "p2p/crypto/Hash.h"

namespace p2p::crypto {
namespace {

using varno::test::Bytes;
using varno::test::FlipByte;
using varno::test::NumberedPieces;
using varno::test::SignPieces;
using varno::test::TestKey;
using varno::test::TestTag;

// An independent rendering of the tree rules, to check the signer's output.
class ReferenceTree {
 public:
  ReferenceTree(const SecretKey& key, const SessionTag& tag, uint32_t sequence, uint32_t count)
      : key_(key), tag_(tag), sequence_(sequence), count_(count) {
    prefix_.assign(reinterpret_cast<const char*>(key.publicKeyData()), 32);
    prefix_.append(reinterpret_cast<const char*>(tag.data()), 6);
    for (int s = 24; s >= 0; s -= 8) prefix_ += static_cast<char>(sequence >> s);
    appendShortNumber(prefix_, count);
  }
  std::string leaf(uint32_t index, const std::string& data) const {
    std::string pre = prefix_;
    appendShortNumber(pre, index);
    ShortHash dataHash = shortHash(Bytes(data), data.size());
    pre.append(reinterpret_cast<const char*>(dataHash.data()), 12);
    return hash(pre);
  }
  std::string node(uint32_t g, uint32_t p, const std::string& left,
                   const std::string& right) const {
    std::string pre = prefix_;
    appendShortNumber(pre, g);
    appendShortNumber(pre, p);
    return hash(pre + left + right);
  }
  bool signatureCoversRoot(const std::string& chunk, size_t signatureOffset,
                           const std::string& root) const {
    std::string message = prefix_ + root;
    return crypto_sign_ed25519_verify_detached(Bytes(chunk) + signatureOffset, Bytes(message),
                                               message.size(), key_.publicKeyData()) == 0;
  }

 private:
  static std::string hash(const std::string& bytes) {
    ShortHash h = shortHash(Bytes(bytes), bytes.size());
    return std::string(reinterpret_cast<const char*>(h.data()), 12);
  }
  SecretKey key_;
  SessionTag tag_;
  uint32_t sequence_;
  uint32_t count_;
  std::string prefix_;
};

std::string PathEntry(const std::string& chunk, size_t headerSize, size_t k) {
  return chunk.substr(headerSize + 12 * k, 12);
}

class BatchVerifierTest : public ::testing::Test {
 protected:
  SecretKey key_ = TestKey();
  SessionTag tag_ = TestTag();
  BatchVerifier verifier_{key_.publicKey()};

  const uint8_t* verify(const std::string& chunk, SessionTag* tag = nullptr,
                        uint32_t* seq = nullptr) {
    return verifier_.verify(Bytes(chunk), chunk.size(), false, tag, seq);
  }
};

TEST_F(BatchVerifierTest, SingleChunkBatchHasNoPathAndItsLeafIsTheRoot) {
  std::vector<std::string> pieces = {"hello"};
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, pieces);
  ASSERT_EQ(chunks.size(), 1u);
  const std::string& c = chunks[0];
  ASSERT_EQ(c.size(), 12u + 64 + 5);
  EXPECT_EQ(static_cast<uint8_t>(c[10]), 1);  // count
  EXPECT_EQ(static_cast<uint8_t>(c[11]), 0);  // index
  EXPECT_EQ(c.substr(0, 6), std::string(reinterpret_cast<const char*>(tag_.data()), 6));
  EXPECT_EQ(c.substr(6, 4), std::string("\0\0\0\x1e", 4));
  ReferenceTree tree(key_, tag_, 30, 1);
  EXPECT_TRUE(tree.signatureCoversRoot(c, 12, tree.leaf(0, "hello")));

  SessionTag tag{};
  uint32_t seq = 0;
  const uint8_t* data = verify(c, &tag, &seq);
  ASSERT_EQ(data, Bytes(c) + 76);
  EXPECT_EQ(tag, tag_);
  EXPECT_EQ(seq, 30u);
  EXPECT_EQ(verifier_.provenNodeCount(), 0u);  // nothing cached for a single chunk
  EXPECT_NE(verify(c), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), 2u);
}

TEST_F(BatchVerifierTest, TwoChunkBatchCarriesEachOthersLeaf) {
  std::vector<std::string> pieces = {"first", "second"};
  std::vector<std::string> chunks = SignPieces(key_, tag_, 100, pieces);
  ASSERT_EQ(chunks.size(), 2u);
  ReferenceTree tree(key_, tag_, 100, 2);
  std::string leaf0 = tree.leaf(0, pieces[0]), leaf1 = tree.leaf(1, pieces[1]);
  EXPECT_EQ(PathEntry(chunks[0], 12, 0), leaf1);
  EXPECT_EQ(PathEntry(chunks[1], 12, 0), leaf0);
  EXPECT_TRUE(tree.signatureCoversRoot(chunks[0], 24, tree.node(1, 0, leaf0, leaf1)));
  uint32_t seq = 0;
  EXPECT_NE(verify(chunks[1], nullptr, &seq), nullptr);
  EXPECT_EQ(seq, 101u);
  EXPECT_NE(verify(chunks[0], nullptr, &seq), nullptr);
  EXPECT_EQ(seq, 100u);
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
}

TEST_F(BatchVerifierTest, FiveChunkBatchHasTheExpectedPathsAndUsesTheCache) {
  std::vector<std::string> pieces = NumberedPieces(5);
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, pieces);
  ASSERT_EQ(chunks.size(), 5u);
  ReferenceTree tree(key_, tag_, 30, 5);
  std::vector<std::string> leaf;
  for (uint32_t i = 0; i < 5; ++i) leaf.push_back(tree.leaf(i, pieces[i]));
  std::string a0 = tree.node(4, 0, leaf[0], leaf[4]);
  const std::string& a1 = leaf[1];
  const std::string& a2 = leaf[2];
  const std::string& a3 = leaf[3];
  std::string b0 = tree.node(2, 0, a0, a2);
  std::string b1 = tree.node(2, 1, a1, a3);
  std::string root = tree.node(1, 0, b0, b1);
  const std::vector<std::vector<std::string>> paths = {
      {leaf[4], a2, b1}, {a3, b0}, {a0, b1}, {a1, b0}, {leaf[0], a2, b1}};
  for (uint32_t i = 0; i < 5; ++i) {
    const std::string& c = chunks[i];
    ASSERT_EQ(c.size(), 12 + 12 * paths[i].size() + 64 + pieces[i].size()) << i;
    for (size_t k = 0; k < paths[i].size(); ++k)
      EXPECT_EQ(PathEntry(c, 12, k), paths[i][k]) << i << " " << k;
    EXPECT_TRUE(tree.signatureCoversRoot(c, 12 + 12 * paths[i].size(), root));
    EXPECT_EQ(c.substr(c.size() - pieces[i].size()), pieces[i]);
  }

  ASSERT_NE(verify(chunks[0]), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
  EXPECT_EQ(verifier_.provenNodeCount(), 3u);  // a0, b0, root
  ASSERT_NE(verify(chunks[4]), nullptr);       // meets a0 in the cache
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
  for (uint32_t i : {1, 2, 3}) {
    uint32_t seq = 0;
    ASSERT_NE(verify(chunks[i], nullptr, &seq), nullptr) << i;
    EXPECT_EQ(seq, 30 + i);
  }
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
  EXPECT_EQ(verifier_.provenNodeCount(), 4u);  // + b1
  // A replay verifies again from the cache.
  EXPECT_NE(verify(chunks[0]), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
}

TEST_F(BatchVerifierTest, LargeBatchesUseTwoByteCountAndIndex) {
  for (uint32_t count : {128u, 129u}) {
    std::vector<std::string> chunks = SignPieces(key_, tag_, 1000, NumberedPieces(count));
    ASSERT_EQ(chunks.size(), count);
    for (const std::string& c : chunks) {
      EXPECT_EQ(static_cast<uint8_t>(c[10]), 0x80);
      EXPECT_EQ(static_cast<uint8_t>(c[11]), count == 128 ? 0x80 : 0x81);
    }
    EXPECT_EQ(static_cast<uint8_t>(chunks[127][12]), 0x7F);  // 13-byte header
    if (count == 129) {
      EXPECT_EQ(static_cast<uint8_t>(chunks[128][12]), 0x80);  // 14-byte header
      EXPECT_EQ(static_cast<uint8_t>(chunks[128][13]), 0x80);
      EXPECT_EQ(chunks[128].size(), 14 + 12 * 8 + 64 + NumberedPieces(129)[128].size());
    }
    BatchVerifier fresh(key_.publicKey());
    for (uint32_t i = count; i-- > 0;) {
      uint32_t seq = 0;
      ASSERT_NE(fresh.verify(Bytes(chunks[i]), chunks[i].size(), false, nullptr, &seq), nullptr)
          << count << " " << i;
      EXPECT_EQ(seq, 1000 + i);
    }
    EXPECT_EQ(fresh.signatureChecks(), 1u);
    EXPECT_EQ(fresh.provenNodeCount(), count - 1);  // every interior node of the tree
  }
}

TEST_F(BatchVerifierTest, RejectsShortAndTruncatedChunksAndAcceptsEmptyData) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, {"abc", "", "de"});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(verify(chunks[0].substr(0, 13)), nullptr);
  for (size_t cut = 14; cut < 12 + 24 + 64; ++cut)
    EXPECT_EQ(verify(chunks[0].substr(0, cut)), nullptr) << cut;
  EXPECT_EQ(verifier_.signatureChecks(), 0u);
  const uint8_t* data = verify(chunks[1]);  // header, path, signature, no data
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data, Bytes(chunks[1]) + chunks[1].size());
}

TEST_F(BatchVerifierTest, RejectsIndexAtOrBeyondCountEvenWithVerificationDisabled) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(5));
  std::string bad = chunks[4];
  bad[11] = 5;  // index == count
  EXPECT_EQ(verify(bad), nullptr);
  bad[11] = 0x7F;
  EXPECT_EQ(verify(bad), nullptr);
  std::string zeroCount = chunks[0];
  zeroCount[10] = 0;
  EXPECT_EQ(verify(zeroCount), nullptr);
  verifier_.disableVerification();
  EXPECT_EQ(verify(bad), nullptr);
  EXPECT_EQ(verify(zeroCount), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), 0u);
}

TEST_F(BatchVerifierTest, TwoByteFormOfASmallIndexIsRejectedSafely) {
  // 0x80 0x79 reads as 121 in two bytes; the signer writes it in one. The
  // verifier must size the prefix from the bytes as they stand.
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(129));
  std::string c = chunks[121];
  ASSERT_EQ(static_cast<uint8_t>(c[12]), 0x79);
  c.insert(12, 1, '\x80');
  EXPECT_EQ(verify(c), nullptr);
  EXPECT_NE(verify(chunks[121]), nullptr);
}

TEST_F(BatchVerifierTest, AnyFlippedByteOfHeaderPathOrDataIsRejected) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(5));
  const std::string& chunk = chunks[0];  // 12-byte header, 3 path entries
  const size_t signatureOffset = 12 + 36;
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (i >= signatureOffset && i < signatureOffset + 64) continue;
    for (uint8_t mask : {0x01, 0x80}) {
      BatchVerifier cold(key_.publicKey());
      std::string flipped = FlipByte(chunk, i, mask);
      EXPECT_EQ(cold.verify(Bytes(flipped), flipped.size()), nullptr) << "cold, byte " << i;
    }
  }
  // Also when the rest of the batch is already proven: a changed header, data
  // or first path entry never reaches a cached node. (Entries above the first
  // cached node are not looked at: that node already proves the data.)
  ASSERT_NE(verify(chunks[1]), nullptr);
  ASSERT_NE(verify(chunks[4]), nullptr);
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (i >= 12 + 12 && i < signatureOffset + 64) continue;
    std::string flipped = FlipByte(chunk, i);
    EXPECT_EQ(verify(flipped), nullptr) << "warm, byte " << i;
  }
  EXPECT_NE(verify(chunk), nullptr);
}

TEST_F(BatchVerifierTest, ChangedSignatureFailsUnlessAPathNodeIsCached) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(5));
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(verify(FlipByte(chunks[0], 12 + 36 + i)), nullptr) << i;
  ASSERT_NE(verify(chunks[0]), nullptr);
  uint64_t checks = verifier_.signatureChecks();
  EXPECT_NE(verify(FlipByte(chunks[4], 12 + 36 + 5)), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), checks);
  // A single-chunk batch never has a cached node.
  std::vector<std::string> single = SignPieces(key_, tag_, 40, {"x"});
  EXPECT_NE(verify(single[0]), nullptr);
  EXPECT_EQ(verify(FlipByte(single[0], 20)), nullptr);
}

TEST_F(BatchVerifierTest, ChunksOfAnotherKeyAreRejected) {
  std::vector<std::string> chunks = SignPieces(TestKey(99), tag_, 30, NumberedPieces(3));
  for (const std::string& c : chunks) EXPECT_EQ(verify(c), nullptr);
  EXPECT_EQ(verifier_.provenNodeCount(), 0u);
}

TEST_F(BatchVerifierTest, SequenceOutputWrapsAroundInU32) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 0xFFFFFFFE, NumberedPieces(4));
  uint32_t seq = 0;
  ASSERT_NE(verify(chunks[3], nullptr, &seq), nullptr);
  EXPECT_EQ(seq, 1u);
}

TEST_F(BatchVerifierTest, SessionRecordVerifiesWithTheFlagOnly) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(5));
  std::optional<std::string> record = makeSessionRecord(Bytes(chunks[2]), chunks[2].size());
  ASSERT_TRUE(record);
  SessionTag tag{};
  const uint8_t* hash = verifier_.verify(Bytes(*record), record->size(), true, &tag, nullptr);
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(hash, Bytes(*record) + record->size() - 12);
  EXPECT_EQ(tag, tag_);
  BatchVerifier cold(key_.publicKey());
  EXPECT_EQ(cold.verify(Bytes(*record), record->size(), false, nullptr, nullptr), nullptr);
  std::string shortRecord = record->substr(0, record->size() - 1);
  EXPECT_EQ(cold.verify(Bytes(shortRecord), shortRecord.size(), true, nullptr, nullptr), nullptr);
  EXPECT_EQ(cold.verify(Bytes(FlipByte(*record, record->size() - 1)), record->size(), true, nullptr,
                        nullptr),
            nullptr);
  EXPECT_NE(cold.verify(Bytes(*record), record->size(), true, nullptr, nullptr), nullptr);
}

TEST_F(BatchVerifierTest, DisabledVerificationChecksOnlyLengths) {
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(2));
  std::string forged = FlipByte(chunks[0], 12 + 12 + 3);
  EXPECT_EQ(verify(forged), nullptr);
  verifier_.disableVerification();
  SessionTag tag{};
  uint32_t seq = 0;
  EXPECT_NE(verify(forged, &tag, &seq), nullptr);
  EXPECT_EQ(tag, tag_);
  EXPECT_EQ(seq, 30u);
  EXPECT_EQ(verify(forged.substr(0, 12 + 12 + 63)), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), 1u);
}

TEST_F(BatchVerifierTest, The10001stNodeEvictsTheOldest) {
  // Node 1: the root of a two-chunk batch.
  std::vector<std::string> first = SignPieces(key_, tag_, 10, {"a", "b"});
  ASSERT_NE(verify(first[0]), nullptr);
  ASSERT_EQ(verifier_.provenNodeCount(), 1u);

  // Fill up to 10,000 nodes with the interior nodes of one large batch, then
  // with roots of two-chunk batches, one node each.
  const uint32_t bigCount = 16384;
  std::vector<std::string> big =
      SignPieces(key_, tag_, 100000, std::vector<std::string>(bigCount, "z"));
  ASSERT_EQ(big.size(), bigCount);
  const size_t depth = merkleDepth(bigCount);
  for (uint32_t i = 0;
       i < bigCount && verifier_.provenNodeCount() + depth <= BatchVerifier::kMaxProvenNodes; ++i)
    ASSERT_NE(verify(big[i]), nullptr);
  uint32_t sequence = 200000;
  auto addOneNode = [&] {
    std::vector<std::string> pair = SignPieces(key_, tag_, sequence, {"p", "q"});
    sequence += 2;
    ASSERT_NE(verify(pair[0]), nullptr);
  };
  while (verifier_.provenNodeCount() < BatchVerifier::kMaxProvenNodes) addOneNode();
  ASSERT_EQ(verifier_.provenNodeCount(), BatchVerifier::kMaxProvenNodes);

  // Still cached: the first batch's second chunk needs no signature check.
  uint64_t checks = verifier_.signatureChecks();
  ASSERT_NE(verify(first[1]), nullptr);
  EXPECT_EQ(verifier_.signatureChecks(), checks);

  addOneNode();  // the 10,001st
  EXPECT_EQ(verifier_.provenNodeCount(), BatchVerifier::kMaxProvenNodes);
  checks = verifier_.signatureChecks();
  ASSERT_NE(verify(first[1]), nullptr);  // evicted: checked against its signature again
  EXPECT_EQ(verifier_.signatureChecks(), checks + 1);
  EXPECT_EQ(verifier_.provenNodeCount(), BatchVerifier::kMaxProvenNodes);
}

TEST_F(BatchVerifierTest, MemoryEstimateGrowsWithTheCache) {
  const uint64_t empty = verifier_.estimatedMemoryUsage();
  EXPECT_EQ(empty, 176u);
  std::vector<std::string> chunks = SignPieces(key_, tag_, 30, NumberedPieces(5));
  ASSERT_NE(verify(chunks[0]), nullptr);
  // Three nodes, each a 12-byte key, 80 bytes of bookkeeping and a 69-byte
  // preimage (43-byte prefix, two one-byte numbers, two short hashes).
  EXPECT_GE(verifier_.estimatedMemoryUsage(), empty + 3 * (12 + 80 + 69));
  EXPECT_LE(verifier_.estimatedMemoryUsage(), empty + 3 * (12 + 80 + 128));
}

TEST(BatchSigner, RefusesBadArgumentsAndReadsEachPieceTwice) {
  SecretKey key = TestKey();
  int emitted = 0;
  int reads = 0;
  ChunkDataSource data = [&](uint32_t) {
    ++reads;
    return ConstBytes{reinterpret_cast<const uint8_t*>("d"), 1};
  };
  ChunkSink sink = [&](uint32_t, std::string&&) { ++emitted; };
  EXPECT_FALSE(signBatch(key, TestTag(), 1, 0, data, sink));
  EXPECT_FALSE(signBatch(key, TestTag(), 1, kMaxBatchCount + 1, data, sink));
  EXPECT_FALSE(signBatch(key, TestTag(), 1, 3, data, ChunkSink()));
  EXPECT_EQ(emitted, 0);
  std::vector<uint32_t> order;
  EXPECT_TRUE(signBatch(key, TestTag(), 1, 7, data,
                        [&](uint32_t i, std::string&&) { order.push_back(i); }));
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reads, 14);
}

}  // namespace
}  // namespace p2p::crypto
