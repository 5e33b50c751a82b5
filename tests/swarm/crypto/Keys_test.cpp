#include "p2p/crypto/Keys.h"

#include <gtest/gtest.h>

#include "basis/Text.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Hash.h"

namespace p2p::crypto {
namespace {

std::string Hex(const uint8_t* p, size_t n) { return basis::HexEncode(p, n); }

Seed SeedFromHex(const std::string& hex) {
  Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return seed;
}

TEST(SecretKey, FromSeedGivesSeedThenEd25519PublicKey) {
  // RFC 8032, Ed25519 test 1.
  Seed seed = SeedFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  SecretKey key(seed);
  EXPECT_EQ(Hex(key.data(), 32),
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  EXPECT_EQ(Hex(key.publicKeyData(), 32),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key.seed(), seed);
  EXPECT_EQ(SecretKey(seed), key);
}

TEST(SecretKey, DefaultIsAllZero) {
  SecretKey key;
  for (uint8_t b : key.bytes()) EXPECT_EQ(b, 0);
}

TEST(SwarmId, IsSha256OfPublicKeyAndMatchesVerifier) {
  Seed seed = SeedFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  SecretKey key(seed);
  SwarmId id = swarmIdOf(key.publicKey());
  Sha256Digest expected;
  crypto_hash_sha256(expected.data(), key.publicKeyData(), 32);
  EXPECT_EQ(id, expected);
  BatchVerifier verifier(key.publicKey());
  EXPECT_EQ(verifier.publicKey(), key.publicKey());
  EXPECT_EQ(verifier.swarmId(), id);
}

TEST(ShortHash, IsFirstTwelveBytesOfSha256AndIncrementalAgrees) {
  const uint8_t text[] = {'a', 'b', 'c'};
  ShortHash h = shortHash(text, 3);
  // SHA-256("abc") = ba7816bf 8f01cfea 414140de 5dae2223 ...
  EXPECT_EQ(Hex(h.data(), h.size()), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(ShortHasher().add(text, 1).add(text + 1, 2).finish(), h);
  const uint8_t withNumber[] = {'a', 0x80, 0x80};
  EXPECT_EQ(ShortHasher().add(text, 1).addShortNumber(128).finish(), shortHash(withNumber, 3));
}

}  // namespace
}  // namespace p2p::crypto
