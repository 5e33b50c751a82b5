#include "media/h264/H264BitReader.h"

#include <gtest/gtest.h>

#include <string>

#include "media/support/BitWriter.h"

namespace media::h264 {
namespace {

using varno::test::BitWriter;

struct GolombCase {
  std::string bits;
  bool ok;
  uint32_t value;
};

void PrintTo(const GolombCase& c, std::ostream* os) {
  *os << (c.bits.size() > 40 ? c.bits.substr(0, 40) + "..." : c.bits);
}

class ReadUeTest : public ::testing::TestWithParam<GolombCase> {};

TEST_P(ReadUeTest, DecodesCodeOrFails) {
  const GolombCase& c = GetParam();
  // The code must end exactly at the end of the input, so byte padding cannot
  // complete a cut-off code: lead with ue(0) codes ("1" bits) up to a byte
  // boundary and read them away first.
  const size_t lead = (8 - c.bits.size() % 8) % 8;
  BitWriter w;
  w.bits(std::string(lead, '1') + c.bits);
  const auto bytes = w.bytes();
  H264BitReader reader(bytes.data(), bytes.size());
  for (size_t i = 0; i < lead; ++i) {
    uint32_t zero = 1;
    ASSERT_TRUE(reader.readUe(zero));
    ASSERT_EQ(zero, 0u);
  }
  uint32_t value = 12345;
  EXPECT_EQ(reader.readUe(value), c.ok) << c.bits;
  if (c.ok) {
    EXPECT_EQ(value, c.value) << c.bits;
  }
}

const std::string k31Zeros(31, '0');
const std::string k31Ones(31, '1');

INSTANTIATE_TEST_SUITE_P(
    Codes, ReadUeTest,
    ::testing::Values(GolombCase{"1", true, 0}, GolombCase{"010", true, 1},
                      GolombCase{"011", true, 2}, GolombCase{"00100", true, 3},
                      GolombCase{"00111", true, 6}, GolombCase{"0001000", true, 7},
                      GolombCase{"000011111", true, 30},
                      GolombCase{k31Zeros + "1" + k31Ones, true, 0xFFFFFFFEu},
                      GolombCase{k31Zeros + "1" + std::string(31, '0'), true, 0x7FFFFFFFu},
                      GolombCase{std::string(32, '0') + "1", false, 0},  // j = 32
                      GolombCase{std::string(16, '0'), false, 0},        // only zeros
                      GolombCase{"0001", false, 0},                      // suffix cut off
                      GolombCase{"00101", true, 4}));

TEST(H264BitReaderTest, EmptyInputFailsUeAndSe) {
  H264BitReader reader(nullptr, 0);
  uint32_t u = 0;
  int32_t s = 0;
  EXPECT_FALSE(reader.readUe(u));
  EXPECT_FALSE(reader.readSe(s));
}

TEST(H264BitReaderTest, SignedCodesAlternateSign) {
  struct Case {
    uint32_t codeNum;
    int32_t value;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {2, -1},
                        {3, 2},
                        {4, -2},
                        {5, 3},
                        {254, -127},
                        {255, 128},
                        {0xFFFFFFFDu, 0x7FFFFFFF},
                        {0xFFFFFFFEu, -0x7FFFFFFF}};
  for (const Case& c : cases) {
    BitWriter w;
    w.ue(c.codeNum).trailing();
    const auto bytes = w.bytes();
    H264BitReader reader(bytes.data(), bytes.size());
    int32_t value = 99;
    ASSERT_TRUE(reader.readSe(value)) << c.codeNum;
    EXPECT_EQ(value, c.value) << c.codeNum;
  }
}

TEST(H264BitReaderTest, ReadsFieldsMostSignificantFirst) {
  const uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x01, 0x23};
  H264BitReader reader(bytes, sizeof bytes);
  EXPECT_EQ(reader.peekBits(4), 0xAu);
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_EQ(reader.readBits(12), 0xABCu);
  EXPECT_EQ(reader.readBits(1), 1u);
  EXPECT_EQ(reader.readBits(27), 0x5EF0123u);
  EXPECT_EQ(reader.bitsLeft(), 0u);
}

TEST(H264BitReaderTest, ReadsThirtyTwoBitsAcrossFiveBytes) {
  const uint8_t bytes[] = {0x0F, 0xFF, 0x00, 0xAA, 0x5F};
  H264BitReader reader(bytes, sizeof bytes);
  reader.readBits(4);
  EXPECT_EQ(reader.readBits(32), 0xFFF00AA5u);
  EXPECT_EQ(reader.bitsLeft(), 4u);
}

TEST(H264BitReaderTest, ShortReadReturnsZeroAndDoesNotMove) {
  const uint8_t bytes[] = {0xFF};
  H264BitReader reader(bytes, sizeof bytes);
  reader.readBits(5);
  EXPECT_EQ(reader.peekBits(4), 0u);
  EXPECT_EQ(reader.readBits(4), 0u);
  EXPECT_EQ(reader.position(), 5u);
  EXPECT_EQ(reader.readBits(33), 0u);
  EXPECT_EQ(reader.readBits(3), 7u);
}

}  // namespace
}  // namespace media::h264
