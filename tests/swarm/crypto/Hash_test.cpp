#include "p2p/crypto/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "swarm/WireTestSupport.h"

namespace {

using p2p::crypto::Sha256Digest;
using p2p::crypto::ShortHash;

std::string HexOf(const Sha256Digest& d) {
  return p2p::test::ToHex(std::vector<uint8_t>(d.begin(), d.end()));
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
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55, 56 and 64 bytes: the padding boundaries of one and two blocks.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 64));
    EXPECT_EQ(HexOf(p2p::crypto::sha256(reinterpret_cast<const uint8_t*>(c.input.data()),
                                        c.input.size())),
              c.digest);
  }
}

// The incremental short hasher gives the digest's first 12 bytes whatever
// pieces it is fed in, and a restarted hasher forgets what it had.
TEST(Sha256, ShortHasherMatchesTheDigestPrefixForAnySplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = uint8_t(random());
  for (size_t length :
       {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(65), size_t(300)}) {
    const Sha256Digest full = p2p::crypto::sha256(data.data(), length);
    const ShortHash whole = p2p::crypto::shortHash(data.data(), length);
    EXPECT_EQ(0, std::memcmp(whole.data(), full.data(), whole.size())) << length;
    p2p::crypto::ShortHasher hasher;
    hasher.add(data.data(), 3);
    hasher.start();
    size_t at = 0;
    while (at < length) {
      const size_t take = std::min(length - at, size_t(random() % 70));
      hasher.add(data.data() + at, take);
      at += take;
    }
    EXPECT_EQ(hasher.finish(), whole) << length;
  }
}

// The digests agree with a second implementation (libsodium's) on every
// length around the block boundaries, and the short hasher fed in pieces gives
// the known digest's first 12 bytes.
TEST(Sha256, AgreesWithASecondImplementationAndPinsTheShortHash) {
  std::mt19937 random(11);
  std::vector<uint8_t> data(2100);
  for (auto& b : data) b = uint8_t(random());
  for (size_t length = 0; length <= data.size(); length += (length < 200 ? 1 : 97)) {
    Sha256Digest expected;
    crypto_hash_sha256(expected.data(), data.data(), length);
    ASSERT_EQ(p2p::crypto::sha256(data.data(), length), expected) << length;
  }
  p2p::crypto::ShortHasher hasher;
  const uint8_t a = 'a', bc[2] = {'b', 'c'};
  const ShortHash h = hasher.add(&a, 1).add(bc, 2).finish();
  EXPECT_EQ(p2p::test::ToHex(std::vector<uint8_t>(h.begin(), h.end())), "ba7816bf8f01cfea414140de");
  p2p::crypto::ShortHasher moved(std::move(hasher));
  moved.start();
  const ShortHash empty = moved.finish();
  EXPECT_EQ(p2p::test::ToHex(std::vector<uint8_t>(empty.begin(), empty.end())),
            "e3b0c44298fc1c149afbf4c8");
}
