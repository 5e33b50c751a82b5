#include "media/h264/H264BitReader.h"

namespace media::h264 {

uint32_t H264BitReader::peekBits(unsigned n) const {
  if (n == 0 || n > 32 || bitsLeft() < n) return 0;
  uint64_t value = 0;
  uint64_t pos = position_;
  for (unsigned remaining = n; remaining > 0;) {
    const uint8_t byte = data_[pos / 8];
    const unsigned offset = unsigned(pos % 8);
    const unsigned available = 8 - offset;
    const unsigned take = remaining < available ? remaining : available;
    const unsigned shift = available - take;
    const uint32_t bits = (uint32_t(byte) >> shift) & ((1u << take) - 1);
    value = (value << take) | bits;
    pos += take;
    remaining -= take;
  }
  return uint32_t(value);
}

uint32_t H264BitReader::readBits(unsigned n) {
  if (n == 0 || n > 32 || bitsLeft() < n) return 0;
  const uint32_t value = peekBits(n);
  position_ += n;
  return value;
}

bool H264BitReader::readUe(uint32_t& value) {
  unsigned zeros = 0;
  for (;;) {
    if (bitsLeft() < 1) return false;
    if (readBits(1) == 1) break;
    if (++zeros > 31) return false;
  }
  if (bitsLeft() < zeros) return false;
  const uint32_t suffix = zeros == 0 ? 0 : readBits(zeros);
  value = uint32_t((uint64_t(1) << zeros) - 1) + suffix;
  return true;
}

bool H264BitReader::readSe(int32_t& value) {
  uint32_t k = 0;
  if (!readUe(k)) return false;
  if (k & 1)
    value = int32_t((uint64_t(k) + 1) / 2);
  else
    value = -int32_t(k / 2);
  return true;
}

}  // namespace media::h264
