#pragma once
// Bit strings: a read-only bit iterator over bytes, the Elias omega code and
// the run-length coded bitfields of the swarm's acknowledgement ranges.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace basis {

// Decodes a run-length coded bit string: the first bit is the value of the
// first run, then each run's length follows in the Elias omega code; trailing
// 1-bits are fill. Returns an empty vector on any malformed input, on a run
// length of 0, or when the result would exceed `maxBits` bits (checked before
// anything is allocated).
std::vector<bool> DecodeRunLengthBitfield(const uint8_t* data, size_t size, uint64_t maxBits);

}  // namespace basis
