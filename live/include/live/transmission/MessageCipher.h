#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace live::transmission {

// A seekable keystream that XORs stream-message payloads. The keystream is
// addressed by byte position, so a viewer that joins mid-stream seeks to the
// position the sender announces and decrypts from there.
//
//   type 1: block c = Salsa20 core (20 rounds) over nonce (8 bytes) || c as a
//           big-endian 64-bit number, with the 32-byte key. The big-endian
//           counter makes this differ from the standard Salsa20 stream.
//   type 2: block c = ChaCha20 keystream block c (8-byte nonce, 64-bit counter).
//
// No lock: each instance is used under its owner's mutex only.
class MessageCipher {
 public:
  static constexpr uint8_t kNone = 0;
  static constexpr uint8_t kSalsa20Core = 1;
  static constexpr uint8_t kChaCha20 = 2;
  static constexpr size_t kBlockSize = 64;

  // Sizes for a cipher type; 0 for an unknown type.
  static size_t keySize(uint8_t type);
  static size_t nonceSize(uint8_t type);

  // Resets, then keys the cipher at position 0. False (and no key) when the
  // key or nonce length does not fit the type. A type other than 1 and 2
  // with an empty key and nonce is accepted but leaves no key.
  bool init(uint8_t type, const std::string& key, const std::string& nonce);

  // XORs `length` bytes of `source` with the keystream into `destination`
  // (which may be `source`) and advances the position. False, touching
  // nothing, when no key is set.
  bool apply(uint8_t* destination, const uint8_t* source, size_t length);

  // Keystream position of the next byte (0 without a key).
  uint64_t position() const;

  // Moves to `position`. True when the cipher now stands there; false for
  // a cipher without a key type (its offset is reset to 0).
  bool seek(uint64_t position);

  uint8_t type() const { return type_; }
  bool hasKey() const { return hasKey_; }

 private:
  void refill();

  uint8_t type_ = kNone;
  std::string key_;
  std::string nonce_;
  uint64_t counter_ = 0;
  std::array<uint8_t, kBlockSize> block_{};
  uint64_t offset_ = 0;
  bool hasKey_ = false;
};

}  // namespace live::transmission
