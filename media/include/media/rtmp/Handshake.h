#pragma once
// The plain RTMP handshake, server side.
//
//   client -> server  C0 (1 byte: version 3) C1 (1536 bytes)
//   server -> client  S0 (1 byte: version 3)
//                     S1 (1536 bytes: 4-byte time, 4 zero bytes, random)
//                     S2 (1536 bytes: C1 echoed)
//   client -> server  C2 (1536 bytes, not checked)
//
// The zero bytes at S1[4..7] tell clients that this is the plain handshake
// without the digest scheme, which every publisher accepts.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace media::rtmp {

constexpr size_t kHandshakeSize = 1536;
constexpr uint8_t kRtmpVersion = 3;

// S0 + S1 + S2 for the given C1 (kHandshakeSize bytes). `random` fills S1
// after its first 8 bytes.
std::vector<uint8_t> makeServerHandshake(const uint8_t* c1, uint32_t time, uint32_t random);

}  // namespace media::rtmp
