#pragma once
// A channel's Ed25519 key pair, derived from its stored 32-byte seed, and the
// text form of its stream key (the public key as 64 lowercase hex digits).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct stream_keys {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> public_key{};
  // SHA-256 of the public key: the swarm id.
  std::array<uint8_t, 32> digest{};
};

// Fills `out` from the `length`-byte seed at `seed`. With `random` set the
// seed buffer is first filled from the cryptographic random generator (the
// caller's buffer then holds the new seed). The same seed always gives the
// same keys. Returns false, and changes nothing, unless `length` is 32.
bool make_stream_keys(stream_keys& out, uint8_t* seed, size_t length, bool random);

// The public key as exactly 64 lowercase hexadecimal digits.
std::string stream_key_to_hex(const stream_keys& keys);

// Reads 64 hexadecimal digits (either case, optionally after "0x" or "0X")
// into `out`. Any other text gives false; `out` is then meaningless.
bool parse_hex_key(std::string_view text, std::array<uint8_t, 32>& out);
