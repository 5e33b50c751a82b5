#pragma once
// SHA-256 digests and the 12-byte short hashes of chunks and Merkle trees.
// Every received chunk is hashed at least once, so the compression function
// uses the processor's SHA instructions where it has them.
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

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256() { start(); }
  void start();
  void add(const uint8_t* data, size_t size);
  Sha256Digest finish();

 private:
  uint32_t state_[8];
  uint64_t length_;     // bytes added so far
  uint8_t block_[64];   // the partial block, length_ % 64 bytes of it
};

// Incremental short hashing: add byte ranges and short numbers, then finish.
// A hasher is finished once; start() makes it usable again.
class ShortHasher {
 public:
  ShortHasher() { start(); }
  void start() { sha_.start(); }
  ShortHasher& add(const uint8_t* data, size_t size) {
    sha_.add(data, size);
    return *this;
  }
  // Adds the one- or two-byte short-number form of `value` (< 32,768).
  ShortHasher& addShortNumber(uint32_t value);
  ShortHash finish();

 private:
  Sha256 sha_;
};

namespace detail {
// The compression function over `blocks` 64-byte blocks, in plain C and with
// the processor's SHA instructions. The second returns false, touching
// nothing, on a processor without them. Both are here so that tests can
// check each against a reference, whichever the running processor picks.
void Sha256CompressPortable(uint32_t state[8], const uint8_t* data, size_t blocks);
bool Sha256CompressWithShaExtensions(uint32_t state[8], const uint8_t* data, size_t blocks);
}  // namespace detail

}  // namespace p2p::crypto
