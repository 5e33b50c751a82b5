#pragma once
// Big-endian integer reads of the RTMP and AMF0 byte layouts.
#include <cstdint>

namespace media::rtmp {

inline uint32_t ReadBigEndian16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

inline uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace media::rtmp
