#include "media/h264/H264Bitstream.h"

#include <gtest/gtest.h>

#include <vector>

namespace media::h264 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AvcDecoderConfigurationRecordTest, HighProfileRecordBytes) {
  const Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  const Bytes record =
      toBytes(makeAvcDecoderConfigurationRecord(4, sps.data(), sps.size(), pps.data(), pps.size()));
  const Bytes expected = {0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x08, 0x67, 0x64, 0x00, 0x28,
                          0xAC, 0xD9, 0x40, 0x78, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(record, expected);
  EXPECT_EQ(record.size(), 11 + sps.size() + pps.size());
}

TEST(AvcDecoderConfigurationRecordTest, HeaderBytesAreRewrittenAndLengthSizeEncoded) {
  struct Case {
    uint8_t lengthSize;
    uint8_t byte4;
  };
  const Bytes sps = {0x27, 0x4D, 0x40, 0x1E, 0x11};
  const Bytes pps = {0x28, 0xCE};
  for (const Case c : {Case{1, 0xFC}, Case{2, 0xFD}, Case{3, 0xFE}, Case{4, 0xFF}}) {
    const Bytes record = toBytes(makeAvcDecoderConfigurationRecord(
        c.lengthSize, sps.data(), sps.size(), pps.data(), pps.size()));
    ASSERT_EQ(record.size(), 18u);
    EXPECT_EQ(record[4], c.byte4);
    EXPECT_EQ(record[8], 0x67);   // was 0x27
    EXPECT_EQ(record[16], 0x68);  // was 0x28
    EXPECT_EQ(record[1], 0x4D);
    EXPECT_EQ(record[3], 0x1E);
  }
}

TEST(AvcDecoderConfigurationRecordTest, RefusesShortSpsAndWritesEmptyPpsAsLengthZero) {
  const Bytes shortSps = {0x67, 0x42, 0x00};
  const Bytes pps = {0x68};
  EXPECT_TRUE(makeAvcDecoderConfigurationRecord(4, shortSps.data(), shortSps.size(), pps.data(), 1)
                  .empty());
  const Bytes sps = {0x67, 0x42, 0x00, 0x1E};
  const Bytes record =
      toBytes(makeAvcDecoderConfigurationRecord(4, sps.data(), sps.size(), nullptr, 0));
  EXPECT_EQ(record, (Bytes{0x01, 0x42, 0x00, 0x1E, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0x00, 0x1E,
                           0x01, 0x00, 0x00}));
}

struct SplitCase {
  const char* name;
  Bytes data;
  uint8_t lengthSize;
  std::vector<Bytes> units;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsOrRefusesWhole) {
  const SplitCase& c = GetParam();
  const auto units = splitLengthPrefixedNalUnits(c.data.data(), c.data.size(), c.lengthSize);
  std::vector<Bytes> got;
  for (const NalUnitRange& u : units) {
    if (u.size > 0) {
      EXPECT_GE(u.data, c.data.data());
      EXPECT_LE(u.data + u.size, c.data.data() + c.data.size());
    }
    got.emplace_back(u.data, u.data + u.size);
  }
  EXPECT_EQ(got, c.units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitTest,
    ::testing::Values(
        SplitCase{"two", {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x06}, 4, {{0x65, 0x88}, {0x06}}},
        SplitCase{"empty", {}, 4, {}}, SplitCase{"lengthPastEnd", {0, 0, 0, 5, 0x65, 0x88}, 4, {}},
        SplitCase{"truncatedPrefix", {0, 0}, 4, {}},
        SplitCase{"prefixAtEnd", {0, 0, 0, 7}, 4, {{}}},
        SplitCase{"prefixAfterUnitAtEnd", {0, 0, 0, 1, 0x65, 0, 0, 0, 9}, 4, {{0x65}, {}}},
        SplitCase{"zeroLengthInMiddle",
                  {0, 0, 0, 1, 0x09, 0, 0, 0, 0, 0, 0, 0, 1, 0x65},
                  4,
                  {{0x09}, {}, {0x65}}},
        SplitCase{"oneBytePrefix", {2, 0x67, 0x42, 1, 0x65}, 1, {{0x67, 0x42}, {0x65}}},
        SplitCase{"twoBytePrefix", {0, 1, 0x41, 0x01, 0x00}, 2, {{0x41}, {}}},
        SplitCase{"threeBytePrefix", {0, 0, 2, 0x65, 0x01}, 3, {{0x65, 0x01}}},
        SplitCase{"hugeLength", {0xFF, 0xFF, 0xFF, 0xFF, 0x65}, 4, {}},
        SplitCase{"lengthSizeZero", {0, 0, 0, 1, 0x65}, 0, {}},
        SplitCase{"lengthSizeFive", {0, 0, 0, 0, 1, 0x65}, 5, {}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace media::h264
