#pragma once
// SHA-256 digests and the 12-byte short hashes of chunks and Merkle trees,
// computed by OpenSSL (which uses the processor's SHA instructions where
// there are any); signatures stay with libsodium (Keys.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sodium.h>

typedef struct evp_md_ctx_st EVP_MD_CTX;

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
  ShortHasher();
  ~ShortHasher();
  ShortHasher(ShortHasher&&) noexcept;
  ShortHasher& operator=(ShortHasher&&) noexcept;
  void start();
  ShortHasher& add(const uint8_t* data, size_t size);
  // Adds the one- or two-byte short-number form of `value` (< 32,768).
  ShortHasher& addShortNumber(uint32_t value);
  ShortHash finish();

 private:
  EVP_MD_CTX* context_;
};

}  // namespace p2p::crypto
