#include "varno/stream_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/Text.h"

namespace {

std::array<uint8_t, 32> KeyBytesFromHex(const std::string& hex) {
  std::array<uint8_t, 32> bytes{};
  const auto decoded = basis::HexDecode(hex);
  EXPECT_TRUE(decoded && decoded->size() == 32) << hex;
  if (decoded && decoded->size() == 32) std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

// RFC 8032 section 7.1, TEST 1.
const char* const kRfcTest1Seed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const kRfcTest1Public =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// SHA-256 of the public key above.
const char* const kRfcTest1Digest =
    "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

TEST(StreamKeys, Rfc8032Test1SeedGivesTheRfcPublicKeyAndItsDigest) {
  auto seed = KeyBytesFromHex(kRfcTest1Seed);
  const auto original = seed;
  stream_keys keys;
  ASSERT_TRUE(make_stream_keys(keys, seed.data(), seed.size(), false));
  EXPECT_EQ(seed, original);
  EXPECT_EQ(keys.seed, original);
  EXPECT_EQ(basis::HexEncode(keys.public_key.data(), 32), kRfcTest1Public);
  EXPECT_EQ(basis::HexEncode(keys.digest.data(), 32), kRfcTest1Digest);
  EXPECT_EQ(stream_key_to_hex(keys), kRfcTest1Public);
}

TEST(StreamKeys, SameSeedSameKeysAndTextIsLowercase64) {
  std::array<uint8_t, 32> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xF0 + i);
  stream_keys a, b;
  ASSERT_TRUE(make_stream_keys(a, seed.data(), 32, false));
  ASSERT_TRUE(make_stream_keys(b, seed.data(), 32, false));
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.digest, b.digest);
  const std::string text = stream_key_to_hex(a);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  std::array<uint8_t, 32> parsed{};
  ASSERT_TRUE(parse_hex_key(text, parsed));
  EXPECT_EQ(parsed, a.public_key);
}

TEST(StreamKeys, RandomSeedFillsTheCallersBufferAndDiffersEachTime) {
  std::array<uint8_t, 32> seed1{}, seed2{};
  stream_keys a, b;
  ASSERT_TRUE(make_stream_keys(a, seed1.data(), 32, true));
  ASSERT_TRUE(make_stream_keys(b, seed2.data(), 32, true));
  EXPECT_NE(seed1, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(a.seed, seed1);
  EXPECT_NE(seed1, seed2);
  EXPECT_NE(stream_key_to_hex(a), stream_key_to_hex(b));
  // A stored seed reproduces its key.
  stream_keys again;
  ASSERT_TRUE(make_stream_keys(again, seed1.data(), 32, false));
  EXPECT_EQ(again.public_key, a.public_key);
}

TEST(StreamKeys, WrongSeedLengthIsRefused) {
  std::array<uint8_t, 64> seed{};
  stream_keys keys;
  EXPECT_FALSE(make_stream_keys(keys, seed.data(), 31, true));
  EXPECT_FALSE(make_stream_keys(keys, seed.data(), 33, false));
  EXPECT_FALSE(make_stream_keys(keys, nullptr, 32, false));
  EXPECT_EQ(seed, (std::array<uint8_t, 64>{}));
}

TEST(StreamKeys, ParseHexKeyCases) {
  const std::string digits = "00112233445566778899aAbBcCdDeEfF0123456789abcdefABCDEF0011223344";
  ASSERT_EQ(digits.size(), 64u);
  const auto expected = KeyBytesFromHex(digits);
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {digits, true},
      {"0x" + digits, true},
      {"0X" + digits, true},
      {digits.substr(0, 63), false},
      {digits + "0", false},
      {"0x" + digits.substr(0, 62), false},
      {"0x" + digits.substr(0, 63), false},
      {"0x" + digits + "0", false},
      {"", false},
      {"0x", false},
      {"0x0", false},
      {digits.substr(0, 63) + "g", false},
      {digits.substr(0, 63) + " ", false},
      {" " + digits.substr(1), false},
      {digits.substr(0, 63) + "\n", false},
      {digits + "\n", false},
      {std::string("0x") + std::string(64, '0'), true},
      {std::string(30, '0') + std::string("\0", 1) + std::string(33, '0'), false},
      {"x0" + digits, false},
      {"00" + digits.substr(2), true},  // "00" is digits, not a prefix
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 32> out{};
    EXPECT_EQ(parse_hex_key(c.text, out), c.accepted) << '"' << c.text << '"';
    if (c.accepted && c.text.find(digits.substr(2)) != std::string::npos && c.text.size() >= 64 &&
        c.text.substr(c.text.size() - 64) == digits) {
      EXPECT_EQ(out, expected) << c.text;
    }
  }
}

}  // namespace
