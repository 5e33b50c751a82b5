#pragma once
// SHA-256 digests and the 12-byte short hashes of chunks and Merkle trees,
// all computed by libsodium.
#include <array>
#include <cstddef>
#include <cstdint>

#include <sodium.h>

namespace p2p::crypto {

constexpr size_t kSha256Size = 32;
constexpr size_t kShortHashSize = 12;

using Sha256Digest = std::array<uint8_t, kSha256Size>;
// The first 12 bytes of a SHA-256 digest.
using ShortHash = std::array<uint8_t, kShortHashSize>;

Sha256Digest sha256(const uint8_t* data, size_t size);
ShortHash shortHash(const uint8_t* data, size_t size);

// Incremental short hashing: add byte ranges and short numbers, then finish.
// A hasher is finished once; start() makes it usable again.
class ShortHasher {
 public:
  ShortHasher() { start(); }
  void start();
  ShortHasher& add(const uint8_t* data, size_t size);
  // Adds the one- or two-byte short-number form of `value` (< 32,768).
  ShortHasher& addShortNumber(uint32_t value);
  ShortHash finish();

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace p2p::crypto
