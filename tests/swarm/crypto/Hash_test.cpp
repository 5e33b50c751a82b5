#include "p2p/crypto/Hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using p2p::crypto::Sha256;
using p2p::crypto::Sha256Digest;

std::string HexOf(const Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Sha256Digest Reference(const uint8_t* data, size_t size) {
  Sha256Digest d;
  crypto_hash_sha256(d.data(), data, size);
  return d;
}

}  // namespace

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.input.data());
    EXPECT_EQ(HexOf(p2p::crypto::sha256(bytes, c.input.size())), c.digest);
  }
}

// Every length around the block and padding boundaries, fed whole and in
// random pieces, against libsodium.
TEST(Sha256, MatchesLibsodiumForEveryLengthAndSplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(1300);
  for (auto& b : data) b = uint8_t(random());
  for (size_t length = 0; length <= data.size(); ++length) {
    const Sha256Digest want = Reference(data.data(), length);
    ASSERT_EQ(p2p::crypto::sha256(data.data(), length), want) << "length " << length;
    Sha256 pieces;
    size_t at = 0;
    while (at < length) {
      const size_t take = std::min(length - at, size_t(random() % 130));
      pieces.add(data.data() + at, take);
      at += take;
    }
    ASSERT_EQ(pieces.finish(), want) << "length " << length << " in pieces";
  }
}

// The short hash is the digest's first 12 bytes; a restarted hasher forgets
// what it had.
TEST(Sha256, ShortHashesAreDigestPrefixes) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  const Sha256Digest full = Reference(data, sizeof data);
  const auto shortHash = p2p::crypto::shortHash(data, sizeof data);
  EXPECT_EQ(0, std::memcmp(shortHash.data(), full.data(), shortHash.size()));
  p2p::crypto::ShortHasher hasher;
  hasher.add(data, 2);
  hasher.start();
  EXPECT_EQ(hasher.add(data, sizeof data).finish(), shortHash);
}

// Both compression functions, whichever one this processor uses, agree on
// random states and blocks.
TEST(Sha256, BothCompressionFunctionsAgree) {
  std::mt19937 random(11);
  for (size_t blocks : {size_t(1), size_t(2), size_t(7)}) {
    std::vector<uint8_t> data(64 * blocks);
    for (auto& b : data) b = uint8_t(random());
    uint32_t portable[8], extensions[8];
    for (int i = 0; i < 8; ++i) portable[i] = extensions[i] = uint32_t(random());
    p2p::crypto::detail::Sha256CompressPortable(portable, data.data(), blocks);
    if (!p2p::crypto::detail::Sha256CompressWithShaExtensions(extensions, data.data(), blocks))
      GTEST_SKIP() << "this processor has no SHA instructions; the portable function was checked against libsodium";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(portable[i], extensions[i]) << "blocks " << blocks << " word " << i;
  }
}
