#include "media/rtmp/Handshake.h"

#include <cstring>
#include <random>

namespace media::rtmp {

std::vector<uint8_t> makeServerHandshake(const uint8_t* c1, uint32_t time, uint32_t random) {
  std::vector<uint8_t> out(1 + 2 * kHandshakeSize, 0);
  out[0] = kRtmpVersion;
  uint8_t* s1 = out.data() + 1;
  s1[0] = uint8_t(time >> 24);
  s1[1] = uint8_t(time >> 16);
  s1[2] = uint8_t(time >> 8);
  s1[3] = uint8_t(time);
  std::minstd_rand generator(random);
  for (size_t i = 8; i < kHandshakeSize; ++i) s1[i] = uint8_t(generator());
  std::memcpy(s1 + kHandshakeSize, c1, kHandshakeSize);
  return out;
}

}  // namespace media::rtmp
