#include "p2p/crypto/Hash.h"

#include <cstring>

#include "p2p/crypto/Chunk.h"

namespace p2p::crypto {

Sha256Digest sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest;
  crypto_hash_sha256(digest.data(), data, size);
  return digest;
}

ShortHash shortHash(const uint8_t* data, size_t size) {
  Sha256Digest digest = sha256(data, size);
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

void ShortHasher::start() { crypto_hash_sha256_init(&state_); }

ShortHasher& ShortHasher::add(const uint8_t* data, size_t size) {
  crypto_hash_sha256_update(&state_, data, size);
  return *this;
}

ShortHasher& ShortHasher::addShortNumber(uint32_t value) {
  uint8_t bytes[2];
  size_t n = writeShortNumber(bytes, value);
  return add(bytes, n);
}

ShortHash ShortHasher::finish() {
  Sha256Digest digest;
  crypto_hash_sha256_final(&state_, digest.data());
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

}  // namespace p2p::crypto
