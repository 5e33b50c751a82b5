#include "p2p/ReceivedSet.h"

#include <gtest/gtest.h>

#include <random>

#include "WireTestSupport.h"
#include "p2p/SwarmHealth.h"
#include "support/RecordingLogger.h"

namespace p2p {
namespace {

using test::Hex;
using test::ToHex;

class ReceivedSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSwarmHealthForTesting(); }
  void TearDown() override { ResetSwarmHealthForTesting(); }

  static std::string Encoded(const std::vector<uint32_t>& numbers, uint32_t base) {
    std::vector<uint8_t> out;
    EncodeReceivedSet(numbers, base, out);
    return ToHex(out);
  }
  static ReceivedSet Decoded(const std::string& hex) {
    const auto bytes = Hex(hex);
    return DecodeReceivedSet(bytes.data(), bytes.size());
  }
  // The numbers of a run of `ones` set bits starting at bit `first`.
  static std::vector<uint32_t> Run(uint32_t base, uint64_t first, uint64_t ones) {
    std::vector<uint32_t> numbers;
    for (uint64_t i = first; i < first + ones; ++i)
      numbers.push_back(base + static_cast<uint32_t>(6 * (i + 1)));
    return numbers;
  }
};

TEST_F(ReceivedSetTest, ExamplesEncodeToTheirBytes) {
  EXPECT_EQ(Encoded({1, 7, 13, 25}, 1), "00000013bf");
  EXPECT_EQ(Decoded("00000013bf"), (ReceivedSet{19, {25}}));
  EXPECT_EQ(Encoded({1, 7}, 1), "0000000d");
  EXPECT_EQ(Encoded({7, 13, 19, 37}, 1), "00000001e8");  // bits 111001
  EXPECT_EQ(Decoded("00000001e8"), (ReceivedSet{1, {7, 13, 19, 37}}));
}

// Run lengths in the Elias omega code: 1 -> 0, 2 -> 100, 3 -> 110,
// 4 -> 101000, 5 -> 101010, 8 -> 1110000, 16 -> 10100100000.
TEST_F(ReceivedSetTest, RunLengthsUseTheEliasOmegaCode) {
  struct Case {
    uint64_t ones;
    std::string bits;  // the whole bitfield before fill
  };
  const Case cases[] = {{1, "10"},      {2, "1100"},     {3, "1110"},         {4, "1101000"},
                        {5, "1101010"}, {8, "11110000"}, {16, "110100100000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ones);
    std::string padded = c.bits;
    while (padded.size() % 8 != 0) padded.push_back('1');
    std::string hex;
    for (size_t i = 0; i < padded.size(); i += 8) {
      char buffer[3];
      snprintf(buffer, sizeof buffer, "%02x",
               static_cast<unsigned>(std::stoul(padded.substr(i, 8), nullptr, 2)));
      hex += buffer;
    }
    EXPECT_EQ(Encoded(Run(100, 0, c.ones), 100), "00000064" + hex);
    EXPECT_EQ(Decoded("00000064" + hex), (ReceivedSet{100, Run(100, 0, c.ones)}));
  }
}

TEST_F(ReceivedSetTest, LeadingZerosStartWithAZeroBit) {
  // Bits 0 0 1: first bit 0, run 2 (100), run 1 (0): 0100 0 + fill -> 0x47.
  EXPECT_EQ(Encoded({18}, 0), "0000000047");
  EXPECT_EQ(Decoded("0000000047"), (ReceivedSet{0, {18}}));
}

TEST_F(ReceivedSetTest, RandomSetsSurviveARoundTrip) {
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const uint32_t base = random() % 1000;
    std::vector<uint32_t> numbers;
    const int bits = static_cast<int>(random() % 190);
    const unsigned density = random() % 100;
    for (int i = 0; i < bits; ++i)
      if (random() % 100 < density) numbers.push_back(base + 6 * static_cast<uint32_t>(i + 1));
    std::vector<uint8_t> out;
    EncodeReceivedSet(numbers, base, out);
    const ReceivedSet decoded = DecodeReceivedSet(out.data(), out.size());
    ASSERT_EQ(decoded, (ReceivedSet{base, numbers})) << round;
  }
  EXPECT_EQ(SwarmStatus(), kSwarmStatusNormal);
}

TEST_F(ReceivedSetTest, LimitFollowsTheSwarmBitrate) {
  EXPECT_EQ(ReceivedSetBitLimit(0), 200u);
  EXPECT_EQ(ReceivedSetBitLimit(1000000), 507u);
  EXPECT_EQ(ReceivedSetBitLimit(4000000000u), 2030869u);
}

TEST_F(ReceivedSetTest, OversizedSetSetsStatus1AndIsStillWrittenWhole) {
  varno::test::ScopedRecordingLogger log(basis::log::kWarning);
  std::vector<uint8_t> out;
  EXPECT_EQ(EncodeReceivedSet(Run(0, 0, 200), 0, out), 200u);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusNormal);
  out.clear();
  EXPECT_EQ(EncodeReceivedSet(Run(0, 200, 1), 0, out), 201u);
  EXPECT_EQ(SwarmStatus(), kSwarmStatusMassivePayloads);
  EXPECT_TRUE(log->contains("Massive payloadsHad size: 201", basis::log::kWarning));
  EXPECT_EQ(DecodeReceivedSet(out.data(), out.size()), (ReceivedSet{0, Run(0, 200, 1)}));
}

// A few bytes must not expand into millions of numbers: sets beyond 65,536
// bits decode as empty.
TEST_F(ReceivedSetTest, DecoderCapsTheBitCount) {
  std::vector<uint8_t> out;
  EncodeReceivedSet(Run(0, 0, kMaxReceivedSetBits), 0, out);
  EXPECT_LT(out.size(), 12u);
  EXPECT_EQ(DecodeReceivedSet(out.data(), out.size()).numbers.size(), kMaxReceivedSetBits);
  out.clear();
  EncodeReceivedSet(Run(0, 0, kMaxReceivedSetBits + 1), 0, out);
  EXPECT_EQ(DecodeReceivedSet(out.data(), out.size()), (ReceivedSet{0, {}}));
  // One run of 8,388,608 ones in 8 bytes of bitfield.
  const auto huge = Hex("00000000 d2f000000f");  // bit 1, then the code of 2^23
  EXPECT_EQ(DecodeReceivedSet(huge.data(), huge.size()), (ReceivedSet{0, {}}));
}

TEST_F(ReceivedSetTest, MalformedOrShortInputGivesNoNumbers) {
  EXPECT_EQ(Decoded(""), ReceivedSet{});
  EXPECT_EQ(Decoded("000001"), ReceivedSet{});
  EXPECT_EQ(Decoded("00000009 ff"), (ReceivedSet{9, {}}));
  EXPECT_EQ(Decoded("00000009 df"), (ReceivedSet{9, {}}));
}

TEST_F(ReceivedSetTest, NumbersWrapAt32BitsAndStaySorted) {
  // Bits 1 1 (first bit 1, run 2 -> 100, fill) from a base near the top:
  // base + 12 wraps past zero.
  const ReceivedSet decoded = Decoded("fffffff8 cf");
  EXPECT_EQ(decoded, (ReceivedSet{0xFFFFFFF8u, {4, 0xFFFFFFFEu}}));
}

}  // namespace
}  // namespace p2p
