#pragma once
// Bit strings: a read-only bit iterator over bytes, the Elias omega code and
// the run-length coded bitfields of the swarm's acknowledgement ranges.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace basis {

// A read-only position in a byte string seen as a bit string. Bits run
// through the bytes in order and, inside a byte, from the most significant bit
// to the least significant. `data` is not owned and must outlive the iterator.
//
// The end position is byte `size` with mask 0x80. Stepping forward at the end
// and backward at the beginning does nothing.
class BitIterator {
 public:
  BitIterator() = default;
  // The position of the first bit (the end position when `size` is 0).
  BitIterator(const uint8_t* data, size_t size) : data_(data), size_(size) { load(); }

  static BitIterator begin(const uint8_t* data, size_t size) { return BitIterator(data, size); }
  static BitIterator end(const uint8_t* data, size_t size) {
    BitIterator it;
    it.data_ = data;
    it.size_ = size;
    it.byteIndex_ = size;
    return it;
  }

  // The bit under the position; meaningless at the end position.
  bool operator*() const { return bit_; }

  BitIterator& operator++() {
    if (byteIndex_ >= size_) return *this;
    mask_ >>= 1;
    if (mask_ == 0) {
      mask_ = 0x80;
      ++byteIndex_;
    }
    load();
    return *this;
  }
  BitIterator operator++(int) {
    BitIterator old = *this;
    ++*this;
    return old;
  }
  BitIterator& operator--() {
    if (mask_ == 0x80) {
      if (byteIndex_ == 0) return *this;
      --byteIndex_;
      mask_ = 0x01;
    } else {
      mask_ = static_cast<uint8_t>(mask_ << 1);
    }
    load();
    return *this;
  }
  BitIterator operator--(int) {
    BitIterator old = *this;
    --*this;
    return old;
  }

  // Positions compare by string and place; the cached bit takes no part.
  bool operator==(const BitIterator& o) const {
    return data_ == o.data_ && size_ == o.size_ && byteIndex_ == o.byteIndex_ && mask_ == o.mask_;
  }
  bool operator!=(const BitIterator& o) const { return !(*this == o); }

  // Number of bits before this position.
  uint64_t bitOffset() const {
    unsigned inByte = 0;
    for (uint8_t m = 0x80; m != mask_ && m != 0; m >>= 1) ++inByte;
    return static_cast<uint64_t>(byteIndex_) * 8 + inByte;
  }

 private:
  void load() {
    if (byteIndex_ < size_) bit_ = (data_[byteIndex_] & mask_) != 0;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t byteIndex_ = 0;
  uint8_t mask_ = 0x80;
  bool bit_ = false;
};

// Reads one number in the Elias omega code starting at `pos`: 1 is "0",
// 2 is "10 0", 3 is "11 0", 4 is "10 100 0", 8 is "11 1000 0". Returns 0 when
// the code is cut by `end`. When `after` is given it receives the position
// after the code (`end` on failure). Values past 64 bits wrap.
uint64_t DecodeEliasOmega(BitIterator pos, BitIterator end, BitIterator* after = nullptr);

// Decodes a run-length coded bit string: the first bit is the value of the
// first run, then each run's length follows in the Elias omega code, the
// value flipping after each run; trailing 1-bits are fill. Returns an empty
// vector on any malformed input, on a run length of 0, or when the result
// would exceed `maxBits` bits (checked before anything is allocated). Runs in
// time linear in the input and the output.
std::vector<bool> DecodeRunLengthBitfield(const uint8_t* data, size_t size, uint64_t maxBits);

}  // namespace basis
