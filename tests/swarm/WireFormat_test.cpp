#include "p2p/WireFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace p2p {
namespace {

TEST(LogCodedDuration, KnownValues) {
  EXPECT_EQ(LogCodedDurationMicros(0), 1000000);
  EXPECT_EQ(LogCodedDurationMicros(100), 2704813);
  EXPECT_EQ(LogCodedDurationMicros(230), 9860886);
  EXPECT_EQ(LogCodedDurationMicros(460), 97237087);
}

// Codes above 3000 would overflow a signed 64-bit count; they read as 3000.
TEST(LogCodedDuration, LargeCodesAreClampedAndStayPositive) {
  const int64_t top = LogCodedDurationMicros(3000);
  EXPECT_GT(top, int64_t{9'000'000'000'000'000'000});
  EXPECT_EQ(LogCodedDurationMicros(3001), top);
  EXPECT_EQ(LogCodedDurationMicros(0xFFFF), top);
  EXPECT_GT(top, LogCodedDurationMicros(2999));
}

TEST(LogCodedDuration, CodeForMicrosInvertsEveryCode) {
  for (uint32_t code = 0; code <= kMaxLogCode; ++code)
    ASSERT_EQ(LogCodeForMicros(LogCodedDurationMicros(static_cast<uint16_t>(code))), code);
  EXPECT_EQ(LogCodeForMicros(-5), 0);
  EXPECT_EQ(LogCodeForMicros(1000001), 1);
}

TEST(UnwrapTime32, ResultLiesNearTheReference) {
  struct Case {
    uint32_t wire;
    int64_t reference;
    int64_t expected;
  };
  const int64_t k32 = int64_t{1} << 32;
  const int64_t k30 = int64_t{1} << 30;
  const Case cases[] = {
      {5, k32 + 10, k32 + 5},
      {static_cast<uint32_t>(k30 + 10), 0, k30 + 10 - k32},
      {static_cast<uint32_t>(k30), 0, k30},
      {100, 100, 100},
      {0, k32 - 1, k32},
      {0xFFFFFFFF, k32, k32 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(UnwrapTime32(c.wire, c.reference), c.expected) << c.wire;
}

TEST(MessageTypeName, KnownAndUnknownTypes) {
  EXPECT_STREQ(MessageTypeName(kPayload), "Payload");
  EXPECT_STREQ(MessageTypeName(kMessageTypeMiscResponse), "kMessageTypeMiscResponse");
  EXPECT_STREQ(MessageTypeName(kFOAD), "FOAD");
  EXPECT_STREQ(MessageTypeName(9), "MessageType?");
  EXPECT_STREQ(MessageTypeName(255), "MessageType?");
}

}  // namespace
}  // namespace p2p
