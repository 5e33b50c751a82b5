#pragma once
// The swarm's key material: the source's Ed25519 secret key made from a
// 32-byte seed, the public key that names the swarm, and the swarm id.
#include <array>
#include <cstddef>
#include <cstdint>

namespace p2p::crypto {

constexpr size_t kSeedSize = 32;
constexpr size_t kSecretKeySize = 64;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSwarmIdSize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kSessionTagSize = 6;

using Seed = std::array<uint8_t, kSeedSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;
using SwarmId = std::array<uint8_t, kSwarmIdSize>;
// The source's session tag, compared as a big-endian number (greater is newer).
using SessionTag = std::array<uint8_t, kSessionTagSize>;

// The 64-byte Ed25519 secret key in libsodium's layout: the 32-byte seed,
// then the 32-byte public key. The same seed always gives the same key.
class SecretKey {
 public:
  // All zero: no usable key (the state of a Peer that is not a source).
  SecretKey() = default;
  // Derives the key pair from `seed`, which must point at kSeedSize bytes.
  explicit SecretKey(const uint8_t* seed);
  explicit SecretKey(const Seed& seed) : SecretKey(seed.data()) {}

  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return kSecretKeySize; }
  const std::array<uint8_t, kSecretKeySize>& bytes() const { return bytes_; }

  // The public half, bytes 32 to 63.
  const uint8_t* publicKeyData() const { return bytes_.data() + kSeedSize; }
  PublicKey publicKey() const;
  Seed seed() const;

  bool operator==(const SecretKey& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const SecretKey& other) const { return !(*this == other); }

 private:
  std::array<uint8_t, kSecretKeySize> bytes_{};
};

// The swarm id: SHA-256 of the 32-byte public key.
SwarmId swarmIdOf(const uint8_t* publicKey);
inline SwarmId swarmIdOf(const PublicKey& publicKey) { return swarmIdOf(publicKey.data()); }

}  // namespace p2p::crypto
