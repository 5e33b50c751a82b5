#include "basis/Bits.h"

#include <algorithm>

namespace basis {

uint64_t DecodeEliasOmega(BitIterator pos, BitIterator end, BitIterator* after) {
  uint64_t n = 1;
  for (;;) {
    if (pos == end) break;
    if (!*pos) {
      ++pos;
      if (after) *after = pos;
      return n;
    }
    // A group: this 1-bit and the next n bits give the next n. Each step
    // consumes one input bit, so a huge n stops at the end of the input.
    uint64_t v = 1;
    for (uint64_t i = 0; i < n; ++i) {
      ++pos;
      if (pos == end) {
        if (after) *after = end;
        return 0;
      }
      v = 2 * v + (*pos ? 1 : 0);
    }
    ++pos;
    n = v;
  }
  if (after) *after = end;
  return 0;
}

std::vector<bool> DecodeRunLengthBitfield(const uint8_t* data, size_t size, uint64_t maxBits) {
  std::vector<bool> bits;
  if (size == 0) return bits;
  const BitIterator begin = BitIterator::begin(data, size);
  BitIterator end = BitIterator::end(data, size);

  // Trailing 1-bits are fill; the last 0-bit stays.
  for (;;) {
    if (end == begin) return bits;  // only 1-bits
    BitIterator last = end;
    --last;
    if (!*last) break;
    end = last;
  }

  const uint64_t limit = std::min<uint64_t>(maxBits, uint64_t{INT64_MAX});
  bool value = *begin;
  BitIterator pos = begin;
  ++pos;
  uint64_t decoded = 0;
  while (pos != end) {
    BitIterator next;
    const uint64_t run = DecodeEliasOmega(pos, end, &next);
    if (run == 0 || run > limit - decoded) return {};
    // vector::insert grows the storage geometrically, so the total work stays
    // linear in the output however many runs there are.
    bits.insert(bits.end(), static_cast<size_t>(run), value);
    decoded += run;
    value = !value;
    pos = next;
  }
  return bits;
}

}  // namespace basis
