// Fuzzes the split of length-prefixed access units and the avcC builder. The
// first byte picks the length size (0 to 7, out-of-range sizes included).
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/h264/H264Bitstream.h"

using namespace media::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t lengthSize = data[0] & 0x07;
  const uint8_t* unitData = data + 1;
  const size_t unitSize = size - 1;

  const auto units = splitLengthPrefixedNalUnits(unitData, unitSize, lengthSize);
  size_t covered = 0;
  for (const NalUnitRange& unit : units) {
    if (unit.size > 0 && (unit.data < unitData || unit.data + unit.size > unitData + unitSize))
      __builtin_trap();
    covered += unit.size + lengthSize;
  }
  // A list is complete (every byte is a prefix or a unit) or empty.
  if (!units.empty() && covered != unitSize) __builtin_trap();

  // The rest split in two as SPS and PPS.
  const size_t half = unitSize / 2;
  const std::string record = makeAvcDecoderConfigurationRecord(lengthSize, unitData, half,
                                                               unitData + half, unitSize - half);
  if (!record.empty() && record.size() != 11 + unitSize) __builtin_trap();
  return 0;
}
