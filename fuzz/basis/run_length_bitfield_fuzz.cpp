// Compares the run-length bitfield decoder with a plain reference decoder
// that works on an unpacked vector of bits. Input: two bytes of bit limit
// (big-endian), then the bitfield.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "basis/Bits.h"

namespace {

std::vector<bool> Reference(const uint8_t* data, size_t size, uint64_t maxBits) {
  std::vector<bool> in;
  for (size_t i = 0; i < size; ++i)
    for (int b = 7; b >= 0; --b) in.push_back((data[i] >> b) & 1);
  size_t end = in.size();
  while (end > 0 && in[end - 1]) --end;  // trailing 1-bits are fill
  if (end == 0) return {};

  std::vector<bool> out;
  bool value = in[0];
  size_t pos = 1;
  while (pos < end) {
    uint64_t n = 1;  // Elias omega
    for (;;) {
      if (pos >= end) return {};
      if (!in[pos]) {
        ++pos;
        break;
      }
      uint64_t v = 1;
      for (uint64_t i = 0; i < n; ++i) {
        ++pos;
        if (pos >= end) return {};
        v = 2 * v + in[pos];
      }
      ++pos;
      n = v;
    }
    if (n == 0 || out.size() + n > maxBits || out.size() + n < n) return {};
    for (uint64_t i = 0; i < n; ++i) out.push_back(value);
    value = !value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t maxBits = (uint64_t{data[0]} << 8) | data[1];
  const std::vector<bool> got = basis::DecodeRunLengthBitfield(data + 2, size - 2, maxBits);
  const std::vector<bool> want = Reference(data + 2, size - 2, maxBits);
  if (got != want) std::abort();
  return 0;
}
