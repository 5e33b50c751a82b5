#pragma once
// Byte-stream helpers for muxing H.264: the AVCDecoderConfigurationRecord
// (ISO/IEC 14496-15 "avcC") and the split of a length-prefixed access unit.
// Neither logs; both work on ranges the caller owns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace media::h264 {

// A view of bytes inside the caller's buffer; valid as long as that buffer.
struct NalUnitRange {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The avcC record for one SPS and one PPS (each a NAL unit beginning with its
// header byte). Header bytes are written as 0x67 and 0x68 whatever they were.
// Returns an empty string for an SPS shorter than 4 bytes; an empty PPS is
// written with length 0.
std::string makeAvcDecoderConfigurationRecord(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                              size_t spsSize, const uint8_t* pps, size_t ppsSize);

// The NAL units of an access unit whose units carry big-endian lengths of
// `nalUnitHeaderLength` bytes, in order, without their prefixes. A prefix or
// unit that runs past the end empties the whole list, and so does a length
// size outside 1..4. A prefix that ends exactly at the end of the data yields
// one final empty unit.
std::vector<NalUnitRange> splitLengthPrefixedNalUnits(const uint8_t* data, size_t size,
                                                      uint8_t nalUnitHeaderLength);

}  // namespace media::h264
