#pragma once
// H.264 parameter sets and access units for tests that feed a muxer: the SPS
// and PPS of 640x360 libx264 streams (Main and High profile), and access
// units with 4-byte length prefixes whose last byte tags them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varno::test {

inline const std::vector<uint8_t> kMainSps = {0x67, 0x4d, 0x40, 0x1e, 0xec, 0xa0, 0x50, 0x17,
                                              0xfc, 0xb8, 0x08, 0x80, 0x00, 0x00, 0x03, 0x00,
                                              0x80, 0x00, 0x00, 0x1e, 0x07, 0x8b, 0x16, 0xcb};
inline const std::vector<uint8_t> kMainPps = {0x68, 0xef, 0x8f, 0xc8};
inline const std::vector<uint8_t> kHighSps = {0x67, 0x64, 0x00, 0x1e, 0xac, 0xd9, 0x40, 0xa0, 0x2f,
                                              0xf9, 0x70, 0x11, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00,
                                              0x00, 0x03, 0x00, 0x3c, 0x0f, 0x16, 0x2d, 0x96};

// An access unit of `size` bytes (at least 6): one NAL unit, an IDR slice or
// an inter slice, whose last byte is `tag`.
inline std::vector<uint8_t> SizedAccessUnit(bool idr, uint8_t tag, size_t size) {
  std::vector<uint8_t> frame(size, 0x11);
  const size_t unit = size - 4;
  frame[0] = uint8_t(unit >> 24);
  frame[1] = uint8_t(unit >> 16);
  frame[2] = uint8_t(unit >> 8);
  frame[3] = uint8_t(unit);
  frame[4] = idr ? 0x65 : 0x41;
  frame.back() = tag;
  return frame;
}

}  // namespace varno::test
