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

std::string HexOf(const Sha256Digest& d) { return p2p::test::ToHex(std::vector<uint8_t>(d.begin(), d.end())); }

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HexOf(p2p::crypto::sha256(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size())),
              c.digest);
  }
}

// The incremental short hasher gives the digest's first 12 bytes whatever
// pieces it is fed in, and a restarted hasher forgets what it had.
TEST(Sha256, ShortHasherMatchesTheDigestPrefixForAnySplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = uint8_t(random());
  for (size_t length : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(64), size_t(65), size_t(300)}) {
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
