// BatchVerifier::verify on arbitrary bytes. The first input byte picks the
// form (bit 0: session record, bit 1: verification disabled); the rest is the
// chunk. The seeds are chunks signed with the key below, so mutations reach
// the tree walk, the cache and the signature check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Chunk.h"
#include "p2p/crypto/Keys.h"

namespace {

p2p::crypto::SecretKey FuzzKey() {
  p2p::crypto::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  return p2p::crypto::SecretKey(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const p2p::crypto::SecretKey key = FuzzKey();
  // One long-lived verifier, as in a Peer: its cache is bounded by its own
  // limit whatever the inputs.
  static p2p::crypto::BatchVerifier verifier(key.publicKey());
  static p2p::crypto::BatchVerifier disabled = [] {
    p2p::crypto::BatchVerifier v(key.publicKey());
    v.disableVerification();
    return v;
  }();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  // A private copy, so that reads past the chunk are caught by the sanitizer.
  std::string chunk(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk.data());
  p2p::crypto::BatchVerifier& v = (mode & 2) ? disabled : verifier;
  p2p::crypto::SessionTag tag{};
  uint32_t sequence = 0;
  const uint8_t* out = v.verify(bytes, chunk.size(), (mode & 1) != 0, &tag, &sequence);
  if (out != nullptr) {
    if (out < bytes || out > bytes + chunk.size()) __builtin_trap();
    if (v.provenNodeCount() > p2p::crypto::BatchVerifier::kMaxProvenNodes) __builtin_trap();
  }
  uint8_t record[512];
  size_t capacity = sizeof record;
  if (p2p::crypto::makeSessionRecord(record, &capacity, bytes, chunk.size())) {
    if (capacity > sizeof record) __builtin_trap();
  }
  return 0;
}
