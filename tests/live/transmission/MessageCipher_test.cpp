#include "live/transmission/MessageCipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace live::transmission {
namespace {

std::string patternKey() {
  std::string key(32, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(0x10 + i * 7);
  return key;
}
const std::string kNonce = "\x01\x02\x03\x04\x05\x06\x07\x08";

// Keystream bytes [from, from + n) as the cipher produces them (XOR with zeros).
std::vector<uint8_t> keystream(MessageCipher& cipher, size_t n) {
  std::vector<uint8_t> zeros(n, 0), out(n, 0xEE);
  EXPECT_TRUE(cipher.apply(out.data(), zeros.data(), n));
  return out;
}

std::vector<uint8_t> sodiumChaCha20(const std::string& key, const std::string& nonce, size_t n) {
  std::vector<uint8_t> out(n);
  crypto_stream_chacha20(out.data(), n, reinterpret_cast<const unsigned char*>(nonce.data()),
                         reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

std::vector<uint8_t> sodiumSalsa20(const std::string& key, const std::string& nonce, size_t n) {
  std::vector<uint8_t> out(n);
  crypto_stream_salsa20(out.data(), n, reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  return out;
}

// Salsa20 core output for the input nonce || big-endian counter.
std::vector<uint8_t> salsaCoreBlock(const std::string& key, const std::string& nonce,
                                    uint64_t counter) {
  unsigned char input[16];
  std::memcpy(input, nonce.data(), 8);
  for (int i = 0; i < 8; ++i) input[8 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
  std::vector<uint8_t> out(64);
  crypto_core_salsa20(out.data(), input, reinterpret_cast<const unsigned char*>(key.data()),
                      nullptr);
  return out;
}

TEST(MessageCipherTest, ChaCha20EqualsTheStandardKeystream) {
  MessageCipher cipher;
  ASSERT_TRUE(cipher.init(MessageCipher::kChaCha20, patternKey(), kNonce));
  EXPECT_EQ(keystream(cipher, 300), sodiumChaCha20(patternKey(), kNonce, 300));
}

TEST(MessageCipherTest, Salsa20CoreUsesABigEndianCounterAndDiffersFromTheStandardStream) {
  MessageCipher cipher;
  ASSERT_TRUE(cipher.init(MessageCipher::kSalsa20Core, patternKey(), kNonce));
  std::vector<uint8_t> ours = keystream(cipher, 192);
  std::vector<uint8_t> standard = sodiumSalsa20(patternKey(), kNonce, 192);
  // Block 0 is the same (counter 0 reads the same either way); later blocks differ.
  EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 64, standard.begin()));
  EXPECT_NE(ours, standard);
  for (uint64_t c = 0; c < 3; ++c) {
    std::vector<uint8_t> expected = salsaCoreBlock(patternKey(), kNonce, c);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), ours.begin() + c * 64))
        << "block " << c;
  }
}

TEST(MessageCipherTest, Salsa20ZeroKeyBlockOneIsTheCoreOfCounterOneBigEndian) {
  const std::string zeroKey(32, '\0'), zeroNonce(8, '\0');
  MessageCipher cipher;
  ASSERT_TRUE(cipher.init(MessageCipher::kSalsa20Core, zeroKey, zeroNonce));
  ASSERT_TRUE(cipher.seek(64));
  std::vector<uint8_t> block1 = keystream(cipher, 64);
  EXPECT_EQ(block1, salsaCoreBlock(zeroKey, zeroNonce, 1));
  std::vector<uint8_t> standard = sodiumSalsa20(zeroKey, zeroNonce, 128);
  EXPECT_FALSE(std::equal(block1.begin(), block1.end(), standard.begin() + 64));
}

TEST(MessageCipherTest, PositionsFollowAppliedBytesAndSeeks) {
  MessageCipher cipher;
  ASSERT_TRUE(cipher.init(MessageCipher::kChaCha20, patternKey(), kNonce));
  EXPECT_EQ(cipher.position(), 0u);
  keystream(cipher, 64);
  EXPECT_EQ(cipher.position(), 64u);
  keystream(cipher, 10);
  EXPECT_EQ(cipher.position(), 74u);
  EXPECT_TRUE(cipher.seek(200));
  EXPECT_EQ(cipher.position(), 200u);
  std::vector<uint8_t> full = sodiumChaCha20(patternKey(), kNonce, 300);
  std::vector<uint8_t> from200 = keystream(cipher, 100);
  EXPECT_TRUE(std::equal(from200.begin(), from200.end(), full.begin() + 200));
  // Seeking backwards and to the current position.
  EXPECT_TRUE(cipher.seek(3));
  EXPECT_EQ(keystream(cipher, 5), std::vector<uint8_t>(full.begin() + 3, full.begin() + 8));
  EXPECT_TRUE(cipher.seek(8));
  EXPECT_EQ(cipher.position(), 8u);
}

TEST(MessageCipherTest, ApplyTwiceAfterSeekZeroRestoresThePlainText) {
  for (uint8_t type : {MessageCipher::kSalsa20Core, MessageCipher::kChaCha20}) {
    MessageCipher cipher;
    ASSERT_TRUE(cipher.init(type, patternKey(), kNonce));
    std::vector<uint8_t> plain(130);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> buffer = plain;
    ASSERT_TRUE(cipher.apply(buffer.data(), buffer.data(), buffer.size()));  // in place
    EXPECT_EQ(cipher.position(), 130u);
    EXPECT_NE(buffer, plain);
    ASSERT_TRUE(cipher.seek(0));
    ASSERT_TRUE(cipher.apply(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, plain) << "type " << int(type);
  }
}

TEST(MessageCipherTest, PiecewiseApplyEqualsOneApply) {
  MessageCipher a, b;
  ASSERT_TRUE(a.init(MessageCipher::kSalsa20Core, patternKey(), kNonce));
  ASSERT_TRUE(b.init(MessageCipher::kSalsa20Core, patternKey(), kNonce));
  std::vector<uint8_t> whole = keystream(a, 200);
  std::vector<uint8_t> pieces;
  for (size_t n : {1, 63, 0, 64, 5, 67}) {
    std::vector<uint8_t> part = keystream(b, n);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
}

TEST(MessageCipherTest, WrongSizesAreRefusedAndLeaveNoKey) {
  struct Case {
    uint8_t type;
    size_t keySize;
    size_t nonceSize;
  };
  for (const Case& c : {Case{2, 32, 12}, Case{1, 31, 8}, Case{1, 32, 7}, Case{2, 33, 8},
                        Case{3, 32, 8}, Case{0, 32, 8}}) {
    MessageCipher cipher;
    ASSERT_TRUE(cipher.init(MessageCipher::kChaCha20, patternKey(), kNonce));
    EXPECT_FALSE(cipher.init(c.type, std::string(c.keySize, 'k'), std::string(c.nonceSize, 'n')))
        << int(c.type) << " " << c.keySize << " " << c.nonceSize;
    EXPECT_FALSE(cipher.hasKey());
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(cipher.apply(buffer, buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(cipher.position(), 0u);
  }
}

TEST(MessageCipherTest, UnknownTypeWithEmptyKeyIsAcceptedButCannotApplyOrSeek) {
  MessageCipher cipher;
  EXPECT_TRUE(cipher.init(7, "", ""));
  EXPECT_FALSE(cipher.hasKey());
  uint8_t b = 9;
  EXPECT_FALSE(cipher.apply(&b, &b, 1));
  EXPECT_TRUE(cipher.seek(0));  // already there
  EXPECT_FALSE(cipher.seek(10));
  EXPECT_EQ(cipher.position(), 0u);
}

TEST(MessageCipherTest, Sizes) {
  EXPECT_EQ(MessageCipher::keySize(1), 32u);
  EXPECT_EQ(MessageCipher::keySize(2), 32u);
  EXPECT_EQ(MessageCipher::nonceSize(1), 8u);
  EXPECT_EQ(MessageCipher::nonceSize(2), 8u);
  EXPECT_EQ(MessageCipher::keySize(0), 0u);
  EXPECT_EQ(MessageCipher::nonceSize(9), 0u);
}

}  // namespace
}  // namespace live::transmission
