#include "p2p/crypto/Keys.h"

#include <cstring>

#include <sodium.h>

#include "p2p/crypto/Hash.h"
#include "Sodium.h"

namespace p2p::crypto {

SecretKey::SecretKey(const uint8_t* seed) {
  EnsureSodium();
  uint8_t publicKey[kPublicKeySize];
  // Ed25519 key pairs from a seed cannot fail in libsodium; the result is
  // checked anyway so that a failure leaves an all-zero key.
  if (crypto_sign_ed25519_seed_keypair(publicKey, bytes_.data(), seed) != 0) bytes_.fill(0);
}

PublicKey SecretKey::publicKey() const {
  PublicKey key;
  std::memcpy(key.data(), publicKeyData(), kPublicKeySize);
  return key;
}

Seed SecretKey::seed() const {
  Seed seed;
  std::memcpy(seed.data(), bytes_.data(), kSeedSize);
  return seed;
}

SwarmId swarmIdOf(const uint8_t* publicKey) { return sha256(publicKey, kPublicKeySize); }

}  // namespace p2p::crypto
