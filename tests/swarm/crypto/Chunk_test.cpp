#include "p2p/crypto/Chunk.h"

#include <gtest/gtest.h>

#include <vector>

#include "SignedBatch.h"

namespace p2p::crypto {
namespace {

using varno::test::Bytes;

TEST(ShortNumber, WritesAndReadsOneOrTwoBytes) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {{0, {0x00}},          {1, {0x01}},         {127, {0x7F}},
                        {128, {0x80, 0x80}},  {255, {0x80, 0xFF}}, {256, {0x81, 0x00}},
                        {32767, {0xFF, 0xFF}}};
  for (const Case& c : cases) {
    uint8_t out[2] = {0xEE, 0xEE};
    ASSERT_EQ(writeShortNumber(out, c.value), c.bytes.size()) << c.value;
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.value;
    EXPECT_EQ(shortNumberSize(c.value), c.bytes.size());
    uint32_t read = 0xFFFFFFFF;
    EXPECT_EQ(readShortNumber(c.bytes.data(), c.bytes.size(), &read), c.bytes.size());
    EXPECT_EQ(read, c.value);
  }
  uint32_t v;
  const uint8_t twoByte[] = {0x80};
  EXPECT_EQ(readShortNumber(twoByte, 1, &v), 0u);
  EXPECT_EQ(readShortNumber(twoByte, 0, &v), 0u);
}

TEST(MerkleDepth, Table) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0}, {1, 1},  {2, 1},  {3, 2},   {4, 2},   {5, 3},      {8, 3},
      {9, 4}, {16, 4}, {17, 5}, {128, 7}, {129, 8}, {16384, 14}, {32767, 15}};
  for (auto [n, d] : cases) EXPECT_EQ(merkleDepth(n), d) << n;
}

TEST(PathLength, ChunksWithoutFirstLevelPartnerCarryOneEntryLess) {
  EXPECT_EQ(pathLength(1, 0), 0u);
  EXPECT_EQ(pathLength(2, 0), 1u);
  EXPECT_EQ(pathLength(2, 1), 1u);
  const uint32_t five[] = {3, 2, 2, 2, 3};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pathLength(5, i), five[i]) << i;
  EXPECT_EQ(pathLength(8, 3), 3u);
  EXPECT_EQ(pathLength(129, 0), 8u);
  EXPECT_EQ(pathLength(129, 1), 7u);
  EXPECT_EQ(pathLength(129, 128), 8u);
}

TEST(ChooseOverhead, Table) {
  struct Case {
    size_t budget, total, overhead;
  };
  const Case cases[] = {
      {1220, 0, 78},
      {1220, 1, 78},
      {1220, 1142, 78},
      {1220, 1143, 90},
      {1220, 2260, 90},
      {1220, 2261, 102},
      {1220, 4472, 102},
      {1220, 4473, 114},
      {1220, 74 * 1100, 162},
      {1220, 902u << 20, 318},
      {1220, (902u << 20) + 1, 0},
      {78, 0, 0},
      {10, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseOverhead(c.budget, c.total), c.overhead) << c.budget << " " << c.total;
}

TEST(ChunkHeader, CountAndIndexTakeOneOrTwoBytes) {
  SessionTag tag = varno::test::TestTag();
  uint8_t out[kMaxChunkHeaderSize];
  struct Case {
    uint32_t count, index;
    size_t size;
  };
  for (Case c : {Case{1, 0, 12}, Case{128, 127, 13}, Case{129, 128, 14}, Case{32767, 32766, 14}}) {
    ASSERT_EQ(writeChunkHeader(out, tag, 0x01020304, c.count, c.index), c.size);
    EXPECT_EQ(out[6], 1);
    EXPECT_EQ(out[9], 4);
    std::optional<ChunkHeader> h = readChunkHeader(out, c.size);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sessionTag, tag);
    EXPECT_EQ(h->sequence, 0x01020304u);
    EXPECT_EQ(h->count, c.count);
    EXPECT_EQ(h->index, c.index);
    EXPECT_EQ(h->size, c.size);
    EXPECT_FALSE(readChunkHeader(out, c.size - 1));
  }
}

TEST(ChunkLayout, RejectsShortChunksAndIndexOutsideBatch) {
  std::vector<uint8_t> chunk(12 + 64, 0);
  SessionTag tag = varno::test::TestTag();
  writeChunkHeader(chunk.data(), tag, 1, 1, 0);
  ASSERT_TRUE(chunkLayout(chunk.data(), chunk.size()));
  EXPECT_FALSE(chunkLayout(chunk.data(), 13));
  EXPECT_FALSE(chunkLayout(chunk.data(), chunk.size() - 1));
  writeChunkHeader(chunk.data(), tag, 1, 1, 1);  // index == count
  EXPECT_FALSE(chunkLayout(chunk.data(), chunk.size()));
  writeChunkHeader(chunk.data(), tag, 1, 0, 0);  // empty batch
  EXPECT_FALSE(chunkLayout(chunk.data(), chunk.size()));
}

TEST(SessionRecord, KeepsHeaderPathSignatureAndHashesTheData) {
  std::vector<std::string> chunks = varno::test::SignPieces(
      varno::test::TestKey(), varno::test::TestTag(), 30, varno::test::NumberedPieces(5));
  ASSERT_EQ(chunks.size(), 5u);
  const std::string& chunk = chunks[0];  // header 12, path 3 entries
  const size_t dataOffset = 12 + 36 + 64;
  std::optional<std::string> record = makeSessionRecord(Bytes(chunk), chunk.size());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), dataOffset + 12);
  EXPECT_EQ(record->substr(0, dataOffset), chunk.substr(0, dataOffset));
  ShortHash dataHash = shortHash(Bytes(chunk) + dataOffset, chunk.size() - dataOffset);
  EXPECT_EQ(record->substr(dataOffset),
            std::string(reinterpret_cast<const char*>(dataHash.data()), 12));

  uint8_t out[256];
  size_t capacity = dataOffset + 11;
  EXPECT_FALSE(makeSessionRecord(out, &capacity, Bytes(chunk), chunk.size()));
  EXPECT_EQ(capacity, dataOffset + 11);
  capacity = sizeof out;
  EXPECT_TRUE(makeSessionRecord(out, &capacity, Bytes(chunk), chunk.size()));
  EXPECT_EQ(capacity, dataOffset + 12);
  capacity = sizeof out;
  EXPECT_FALSE(makeSessionRecord(out, &capacity, Bytes(chunk), 13));
  EXPECT_FALSE(makeSessionRecord(out, &capacity, Bytes(chunk), dataOffset - 1));
  // A chunk without data still has a record: the hash of the empty string.
  EXPECT_TRUE(makeSessionRecord(out, &capacity, Bytes(chunk), dataOffset));
}

}  // namespace
}  // namespace p2p::crypto
