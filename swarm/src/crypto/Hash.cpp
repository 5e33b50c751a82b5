#include "p2p/crypto/Hash.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "p2p/crypto/Chunk.h"

namespace p2p::crypto {
namespace {

// The SHA-256 implementation, fetched once: an init with a fetched digest
// skips OpenSSL's per-call lookup.
const EVP_MD* Sha256Method() {
  static const EVP_MD* method = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) std::abort();  // no SHA-256 in the crypto library: nothing can be verified
    return m;
  }();
  return method;
}

EVP_MD_CTX* NewHashContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) throw std::bad_alloc();
  return context;
}

void HashInit(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex2(context, Sha256Method(), nullptr) != 1) std::abort();
}

// One context per thread for the one-shot digests.
struct HashThreadContext {
  HashThreadContext() : context(NewHashContext()) {}
  ~HashThreadContext() { EVP_MD_CTX_free(context); }
  EVP_MD_CTX* context;
};

}  // namespace

Sha256Digest sha256(const uint8_t* data, size_t size) {
  thread_local HashThreadContext local;
  Sha256Digest digest;
  unsigned int length = 0;
  HashInit(local.context);
  EVP_DigestUpdate(local.context, data, size);
  EVP_DigestFinal_ex(local.context, digest.data(), &length);
  return digest;
}

ShortHash shortHash(const uint8_t* data, size_t size) {
  Sha256Digest digest = sha256(data, size);
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

ShortHasher::ShortHasher() : context_(NewHashContext()) { start(); }

ShortHasher::~ShortHasher() { EVP_MD_CTX_free(context_); }

ShortHasher::ShortHasher(ShortHasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)) {}

ShortHasher& ShortHasher::operator=(ShortHasher&& other) noexcept {
  std::swap(context_, other.context_);
  return *this;
}

void ShortHasher::start() { HashInit(context_); }

ShortHasher& ShortHasher::add(const uint8_t* data, size_t size) {
  EVP_DigestUpdate(context_, data, size);
  return *this;
}

ShortHasher& ShortHasher::addShortNumber(uint32_t value) {
  uint8_t bytes[2];
  size_t n = writeShortNumber(bytes, value);
  return add(bytes, n);
}

ShortHash ShortHasher::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_, digest.data(), &length);
  ShortHash hash;
  std::memcpy(hash.data(), digest.data(), kShortHashSize);
  return hash;
}

}  // namespace p2p::crypto
