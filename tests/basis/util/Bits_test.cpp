#include "basis/Bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using basis::BitIterator;
using basis::DecodeEliasOmega;
using basis::DecodeRunLengthBitfield;

std::vector<bool> Bits(const std::string& text) {
  std::vector<bool> out;
  for (char c : text)
    if (c == '0' || c == '1') out.push_back(c == '1');
  return out;
}

// Packs a text of '0'/'1' (spaces ignored) into bytes, padding with 1-bits.
std::vector<uint8_t> Pack(const std::string& text) {
  std::vector<bool> bits = Bits(text);
  std::vector<uint8_t> bytes((bits.size() + 7) / 8, 0xFF);
  for (size_t i = 0; i < bits.size(); ++i)
    if (!bits[i]) bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return bytes;
}

std::vector<bool> Decode(const std::vector<uint8_t>& bytes, uint64_t maxBits = 1 << 20) {
  return DecodeRunLengthBitfield(bytes.data(), bytes.size(), maxBits);
}

}  // namespace

TEST(BitIterator, WalksBitsMostSignificantFirstAndStopsAtTheEnds) {
  const uint8_t data[] = {0xA0, 0x01};
  BitIterator it(data, 2);
  const BitIterator end = BitIterator::end(data, 2);
  std::string seen;
  for (BitIterator p = it; p != end; ++p) seen += *p ? '1' : '0';
  EXPECT_EQ(seen, "1010000000000001");

  BitIterator past = end;
  ++past;  // stepping at the end does nothing
  EXPECT_TRUE(past == end);
  --past;
  EXPECT_TRUE(*past);  // last bit of byte 1
  BitIterator first(data, 2);
  --first;  // stepping before the beginning does nothing
  EXPECT_TRUE(first == it);
  EXPECT_TRUE(*first);
  BitIterator second = first++;
  EXPECT_TRUE(second == it);
  EXPECT_FALSE(*first);
  EXPECT_EQ(first.bitOffset(), 1u);
  EXPECT_EQ(end.bitOffset(), 16u);

  EXPECT_TRUE(BitIterator(data, 0) == BitIterator::end(data, 0));
}

TEST(EliasOmega, DecodesTheDocumentedCodes) {
  struct Case {
    const char* code;
    uint64_t value;
  };
  const Case cases[] = {{"0", 1},
                        {"10 0", 2},
                        {"11 0", 3},
                        {"10 100 0", 4},
                        {"10 111 0", 7},
                        {"11 1000 0", 8},
                        {"10 110 1000000 0", 64}};
  for (const auto& c : cases) {
    std::vector<bool> bits = Bits(c.code);
    // Append a marker so the position after the code is visible.
    std::vector<uint8_t> bytes = Pack(std::string(c.code) + "0");
    BitIterator after;
    const BitIterator end = BitIterator::end(bytes.data(), bytes.size());
    EXPECT_EQ(DecodeEliasOmega(BitIterator(bytes.data(), bytes.size()), end, &after), c.value)
        << c.code;
    EXPECT_EQ(after.bitOffset(), bits.size()) << c.code;
  }
  // Cut by the end: a group without its bits, and no terminating 0.
  const uint8_t cut[] = {0xFF};
  BitIterator after(cut, 1);
  EXPECT_EQ(DecodeEliasOmega(BitIterator(cut, 1), BitIterator::end(cut, 1), &after), 0u);
  EXPECT_TRUE(after == BitIterator::end(cut, 1));
}

TEST(RunLengthBitfield, WorkedValues) {
  struct Case {
    std::vector<uint8_t> in;
    const char* want;
  };
  const Case cases[] = {
      {{0xE9}, "11100"}, {{0x00}, "0101010"}, {{0x80}, "1010101"},
      {{0x3F}, "0"},     {{0xA8}, "10000"},   {{0x55, 0xBF}, "00000111"},
      {{0xFF}, ""},      {{0x7F}, ""},        {{0xDF}, ""},
      {{}, ""},          {{0xFF, 0xFF}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decode(c.in), Bits(c.want)) << int(c.in.empty() ? -1 : c.in[0]);
}

TEST(RunLengthBitfield, LimitIsInclusive) {
  const std::vector<uint8_t> e9 = {0xE9};  // 3 ones then 2 zeros
  EXPECT_EQ(Decode(e9, 5), Bits("11100"));
  EXPECT_TRUE(Decode(e9, 4).empty());
  EXPECT_TRUE(Decode(e9, 0).empty());
}

TEST(RunLengthBitfield, HugeRunLengthIsRejectedBeforeAllocating) {
  // First value 0, then a run of 2^62 coded as 10 111 111110 <62-bit group> 0:
  // omega(2^62) = "10" "101" "111110" "1" + 62 zeros "0".
  std::string code = "0 10 101 111110 1" + std::string(62, '0') + " 0";
  std::vector<uint8_t> bytes = Pack(code);
  EXPECT_TRUE(Decode(bytes, (uint64_t{1} << 62) - 1).empty());
  EXPECT_TRUE(Decode(bytes, 8'388'608).empty());
}

TEST(RunLengthBitfield, ZeroRunLengthFromWrappedCodeIsRejected) {
  // Groups that double each time overflow 64 bits; a wrapped length of 0 is an error.
  // 0 | 11 | 1 + 3 ones | 1 + 15 ones | 1 + 65535 bits... is long, so build one
  // that wraps quickly: lengths 3 -> 15 -> 65535 then a group of 65536 bits of 0.
  std::string code = "0 11 1111 1" + std::string(15, '1') + " 1" + std::string(65535, '0') + " 0";
  EXPECT_TRUE(Decode(Pack(code), UINT64_MAX).empty());
}

TEST(RunLengthBitfield, ManySmallRunsDecodeInLinearTime) {
  // 400,000 runs of one bit: a quadratic decoder would take minutes here.
  std::vector<uint8_t> bytes(50'000, 0x00);
  std::vector<bool> out = Decode(bytes, 1 << 20);
  ASSERT_EQ(out.size(), 400'000u - 1);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i % 2 == 1) << i;
}

TEST(RunLengthBitfield, FillOnlyAfterTheLastZero) {
  // Runs 1,1 from value 1, then fill: "1 0 0" + "11111".
  EXPECT_EQ(Decode(Pack("1 0 0 11111")), Bits("10"));
  // A last byte ending in 0 needs no fill.
  EXPECT_EQ(Decode({0x80}), Bits("1010101"));
}
