#pragma once
// Test helpers: sign a batch of given data pieces into chunks, and flip bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "p2p/crypto/BatchSigner.h"
#include "p2p/crypto/Keys.h"

namespace varno::test {

inline p2p::crypto::SecretKey TestKey(uint8_t fill = 7) {
  p2p::crypto::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(fill + i);
  return p2p::crypto::SecretKey(seed);
}

inline p2p::crypto::SessionTag TestTag() { return {0x00, 0x00, 0x5F, 0x01, 0x02, 0x03}; }

inline std::vector<std::string> SignPieces(const p2p::crypto::SecretKey& key,
                                           const p2p::crypto::SessionTag& tag, uint32_t sequence,
                                           const std::vector<std::string>& pieces) {
  std::vector<std::string> chunks;
  bool ok = p2p::crypto::signBatch(
      key, tag, sequence, static_cast<uint32_t>(pieces.size()),
      [&](uint32_t i) {
        return p2p::crypto::ConstBytes{reinterpret_cast<const uint8_t*>(pieces[i].data()),
                                       pieces[i].size()};
      },
      [&](uint32_t, std::string&& chunk) { chunks.push_back(std::move(chunk)); });
  if (!ok) chunks.clear();
  return chunks;
}

// Pieces "piece <i>" padded with i bytes, so sizes differ.
inline std::vector<std::string> NumberedPieces(uint32_t count) {
  std::vector<std::string> pieces;
  for (uint32_t i = 0; i < count; ++i)
    pieces.push_back("piece " + std::to_string(i) + std::string(i % 17, 'x'));
  return pieces;
}

inline const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline std::string FlipByte(std::string s, size_t offset, uint8_t mask = 0x01) {
  s[offset] = static_cast<char>(static_cast<uint8_t>(s[offset]) ^ mask);
  return s;
}

}  // namespace varno::test
