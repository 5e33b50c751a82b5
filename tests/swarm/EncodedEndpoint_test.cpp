#include "p2p/EncodedEndpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "WireTestSupport.h"

namespace p2p {
namespace {

using test::Hex;
using test::ToHex;
using test::V4;
using test::V6;

TEST(EncodedEndpoint, WritesAndReadsBothForms) {
  struct Case {
    Endpoint endpoint;
    AddressFamily family;
    std::string hex;
  };
  const Case cases[] = {
      {V4("192.0.2.1", 0x1234), AddressFamily::kV4, "c0000201 1234"},
      {V4("255.255.255.255", 65535), AddressFamily::kV4, "ffffffff ffff"},
      {V6("2001:db8::1", 443), AddressFamily::kV6, "20010db8000000000000000000000001 01bb"},
      {V6("ff02::1", 1), AddressFamily::kV6, "ff020000000000000000000000000001 0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::vector<uint8_t> out(EncodedEndpoint::sizeOf(c.family));
    ASSERT_TRUE(EncodedEndpoint::write(c.endpoint, c.family, out.data()));
    EXPECT_EQ(ToHex(out), ToHex(Hex(c.hex)));
    EXPECT_EQ(EncodedEndpoint::read(out.data(), c.family), c.endpoint);
  }
}

TEST(EncodedEndpoint, UnspecifiedAddressOfEitherFamilyIsZeros) {
  uint8_t v4[6];
  ASSERT_TRUE(EncodedEndpoint::write(V6("::", 7), AddressFamily::kV4, v4));
  EXPECT_EQ(ToHex({v4, v4 + 6}), "000000000007");
  uint8_t v6[18];
  ASSERT_TRUE(EncodedEndpoint::write(V4("0.0.0.0", 7), AddressFamily::kV6, v6));
  EXPECT_EQ(ToHex({v6, v6 + 18}), std::string(32, '0') + "0007");
}

TEST(EncodedEndpoint, SpecifiedAddressOfTheOtherFamilyFailsWithoutWriting) {
  uint8_t out[18];
  std::fill(std::begin(out), std::end(out), 0xAA);
  EXPECT_FALSE(EncodedEndpoint::write(V4("192.0.2.1", 7), AddressFamily::kV6, out));
  EXPECT_FALSE(EncodedEndpoint::write(V6("::ffff:192.0.2.1", 7), AddressFamily::kV4, out));
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
}

TEST(EndpointHash, EqualEndpointsHashEquallyAndOthersSpread) {
  EndpointHash hash;
  EXPECT_EQ(hash(V4("10.0.0.1", 5)), hash(V4("10.0.0.1", 5)));
  std::unordered_set<size_t> values;
  for (uint16_t port = 0; port < 100; ++port) {
    values.insert(hash(V4("10.0.0.1", port)));
    values.insert(hash(V6("2001:db8::1", port)));
  }
  EXPECT_EQ(values.size(), 200u);
  std::unordered_set<Endpoint, EndpointHash> set = {V4("10.0.0.1", 5), V4("10.0.0.1", 5),
                                                    V6("::1", 5)};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace p2p
