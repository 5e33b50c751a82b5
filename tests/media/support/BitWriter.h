#pragma once
// Builds H.264-style bit strings for parser tests: fixed-width fields and
// exponential-Golomb codes, MSB first, with RBSP trailing bits on request.
#include <cstdint>
#include <string>
#include <vector>

namespace varno::test {

class BitWriter {
 public:
  BitWriter& u(unsigned n, uint64_t value) {
    for (unsigned i = n; i > 0; --i) bit(unsigned((value >> (i - 1)) & 1));
    return *this;
  }
  BitWriter& ue(uint64_t value) {
    const uint64_t code = value + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    u(len, 0);
    return u(len + 1, code);
  }
  BitWriter& se(int64_t value) {
    return ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value));
  }
  // A string of '0'/'1' characters; other characters are ignored.
  BitWriter& bits(const std::string& text) {
    for (char c : text)
      if (c == '0' || c == '1') bit(unsigned(c - '0'));
    return *this;
  }
  // rbsp_stop_one_bit and alignment zeros.
  BitWriter& trailing() {
    bit(1);
    while (count_ % 8) bit(0);
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }
  size_t bitCount() const { return count_; }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

}  // namespace varno::test
