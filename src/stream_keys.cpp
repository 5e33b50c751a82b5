#include "varno/stream_keys.hpp"

#include <sodium.h>

#include "p2p/crypto/BatchVerifier.h"
#include "p2p/crypto/Keys.h"

bool make_stream_keys(stream_keys& out, uint8_t* seed, size_t length, bool random) {
  if (seed == nullptr || length != out.seed.size()) return false;
  if (random) randombytes_buf(seed, length);
  std::copy(seed, seed + length, out.seed.begin());
  const p2p::crypto::SecretKey secret(seed);
  std::copy(secret.publicKeyData(), secret.publicKeyData() + out.public_key.size(),
            out.public_key.begin());
  // The verifier keeps the key and its SHA-256 digest, the swarm id.
  const p2p::crypto::BatchVerifier verifier(out.public_key.data());
  std::copy(verifier.swarmId().begin(), verifier.swarmId().end(), out.digest.begin());
  return true;
}

std::string stream_key_to_hex(const stream_keys& keys) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(keys.public_key.size() * 2);
  for (const uint8_t byte : keys.public_key) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

namespace {

int stream_key_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parse_hex_key(std::string_view text, std::array<uint8_t, 32>& out) {
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = stream_key_hex_value(text[2 * i]);
    const int low = stream_key_hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}
