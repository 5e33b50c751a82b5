#pragma once
// libsodium must be initialised once before use (it picks its implementations
// and seeds its generator); sodium_init is thread-safe and idempotent.
#include <sodium.h>

namespace p2p::crypto {

inline void EnsureSodium() {
  static const int result = sodium_init();
  (void)result;
}

}  // namespace p2p::crypto
