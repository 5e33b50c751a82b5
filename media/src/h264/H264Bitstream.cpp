#include "media/h264/H264Bitstream.h"

namespace media::h264 {

std::string makeAvcDecoderConfigurationRecord(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                              size_t spsSize, const uint8_t* pps, size_t ppsSize) {
  if (sps == nullptr || spsSize < 4 || spsSize > 0xFFFF || ppsSize > 0xFFFF) return {};
  if (pps == nullptr) ppsSize = 0;
  std::string record;
  record.reserve(11 + spsSize + ppsSize);
  record.push_back(char(0x01));                                       // configurationVersion
  record.push_back(char(sps[1]));                                     // AVCProfileIndication
  record.push_back(char(sps[2]));                                     // profile_compatibility
  record.push_back(char(sps[3]));                                     // AVCLevelIndication
  record.push_back(char(0xFC | ((nalUnitHeaderLength - 1) & 0x03)));  // lengthSizeMinusOne
  record.push_back(char(0xE1));                                       // one SPS
  record.push_back(char(spsSize >> 8));
  record.push_back(char(spsSize & 0xFF));
  record.push_back(char(0x67));
  record.append(reinterpret_cast<const char*>(sps) + 1, spsSize - 1);
  record.push_back(char(0x01));  // one PPS
  record.push_back(char(ppsSize >> 8));
  record.push_back(char(ppsSize & 0xFF));
  if (ppsSize > 0) {
    record.push_back(char(0x68));
    record.append(reinterpret_cast<const char*>(pps) + 1, ppsSize - 1);
  }
  return record;
}

std::vector<NalUnitRange> splitLengthPrefixedNalUnits(const uint8_t* data, size_t size,
                                                      uint8_t nalUnitHeaderLength) {
  std::vector<NalUnitRange> units;
  const size_t prefix = nalUnitHeaderLength;
  if (prefix < 1 || prefix > 4) return {};
  size_t position = 0;
  while (position != size) {
    if (size - position < prefix) return {};
    if (size - position == prefix) {
      units.push_back(NalUnitRange{data + size, 0});
      break;
    }
    uint64_t length = 0;
    for (size_t i = 0; i < prefix; ++i) length = (length << 8) | data[position + i];
    position += prefix;
    if (length > size - position) return {};
    units.push_back(NalUnitRange{data + position, size_t(length)});
    position += size_t(length);
  }
  return units;
}

}  // namespace media::h264
