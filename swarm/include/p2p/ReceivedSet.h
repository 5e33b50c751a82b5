#pragma once
// The received set of Ack and Receiving: which sequence numbers of one club a
// peer holds, as a base and a run-length coded bitfield.
//
//   base           u32 big-endian
//   bitfield       bit i set: base + 6 * (i + 1) was received. Written most
//                  significant bit first: the first bit's value, then the
//                  length of each run of equal bits in the Elias omega code,
//                  the last byte filled with 1-bits. No bits: no bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace p2p {

struct ReceivedSet {
  uint32_t base = 0;
  std::vector<uint32_t> numbers;  // ascending, no duplicates

  bool operator==(const ReceivedSet& other) const {
    return base == other.base && numbers == other.numbers;
  }
  bool operator!=(const ReceivedSet& other) const { return !(*this == other); }
};

// Sets of more bits than this decode as empty. Honest sets hold a few hundred
// bits; the cap keeps a small datagram from expanding into megabytes.
constexpr uint64_t kMaxReceivedSetBits = 65536;

// Appends the coded set for the ascending `numbers` and the starting `base`.
// The base first advances over every number present in base, base + 6, ...;
// numbers outside that series are ignored. When the bit count exceeds the
// limit that the process-wide swarm bitrate gives, the swarm status becomes 1
// and a warning is logged at most once a second; the set is written whole.
// Returns the number of bits written.
size_t EncodeReceivedSet(const std::vector<uint32_t>& numbers, uint32_t base,
                         std::vector<uint8_t>& out);

// Reads a set from the bytes that follow a message's fixed part. Fewer than 4
// bytes give base 0 and no numbers; a malformed or oversized bitfield gives
// the base as read and no numbers.
ReceivedSet DecodeReceivedSet(const uint8_t* data, size_t length);

// The bit limit above which an encoded set is reported: swarm bitrate * 5 /
// 9848, or 200 while the bitrate is unknown (0).
uint64_t ReceivedSetBitLimit(uint32_t swarmBitrate);

}  // namespace p2p
