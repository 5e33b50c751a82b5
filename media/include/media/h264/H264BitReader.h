#pragma once
// An MSB-first bit reader over a byte range it does not own, with the
// exponential-Golomb codes of H.264 (clause 9.1).
//
// Reads never go past the end: a read of more bits than remain returns 0 and
// leaves the position where it was, so callers test `bitsLeft()` (or the bool
// result of the Golomb reads) before trusting a value.
#include <cstddef>
#include <cstdint>

namespace media::h264 {

class H264BitReader {
 public:
  H264BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint64_t position() const { return position_; }
  uint64_t bitsLeft() const { return uint64_t(size_) * 8 - position_; }

  // The next `n` bits (n <= 32) as an unsigned number, without moving. 0 when
  // fewer than `n` bits remain or `n` is above 32.
  uint32_t peekBits(unsigned n) const;
  // The same, moving the position by `n` when the bits were there.
  uint32_t readBits(unsigned n);

  // ue(v): false when the input ends inside the code or the prefix has more
  // than 31 zeros. The value is at most 2^32 - 2.
  bool readUe(uint32_t& value);
  // se(v): code number k maps to (k + 1) / 2 when k is odd, -(k / 2) when even.
  bool readSe(int32_t& value);

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_ = 0;
};

}  // namespace media::h264
