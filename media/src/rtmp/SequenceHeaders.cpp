#include "media/rtmp/SequenceHeaders.h"

#include "BigEndian.h"
#include "IngestLog.h"
#include "media/h264/H264BitReader.h"
#include "media/h264/H264SequenceParameterSet.h"

namespace media::rtmp {
namespace {

// Indexed by the 4-bit sampling frequency index; 0 marks what we refuse
// (13 and 14 are reserved, 15 escapes to an explicit 24-bit rate).
constexpr int32_t kSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                      16000, 12000, 11025, 8000,  7350,  0,     0,     0};
// Indexed by the 4-bit channel configuration; 0 marks what we refuse.
constexpr int32_t kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr int kAacLowComplexity = 2;
constexpr int kSpsNalUnitType = 7;

}  // namespace

bool checkAacSequenceHeader(const uint8_t* data, size_t size,
                            EncodedAudioReceiverInterface* receiver, AudioFormat* format) {
  if (size < 2) {
    INGEST_LOG(basis::log::kError, "invalid aac sequence header");
    return false;
  }
  const int objectType = data[0] >> 3;
  if (objectType != kAacLowComplexity) {
    INGEST_LOG(basis::log::kError, "unsupported audio object type {}", objectType);
    return false;
  }
  const int32_t sampleRate = kSampleRates[((data[0] & 0x07) << 1) | (data[1] >> 7)];
  if (sampleRate == 0) {
    INGEST_LOG(basis::log::kError, "unsupported sample rate");
    return false;
  }
  const int32_t channels = kChannels[(data[1] >> 3) & 0x0F];
  if (channels == 0) {
    INGEST_LOG(basis::log::kError, "unsupported number of channels");
    return false;
  }
  if (format) *format = AudioFormat{channels, sampleRate};
  if (receiver)
    receiver->receiveEncodedAudioParameters(kCodecAclc, uint32_t(channels), uint32_t(sampleRate));
  return true;
}

// Record layout: version, profile, compatibility, level, lengthSizeMinusOne
// (low 2 bits), SPS count (low 5 bits), SPS length n (16 bits), SPS, PPS
// count, PPS length m (16 bits), PPS, then optional extension bytes.
bool checkAvcSequenceHeader(const uint8_t* data, size_t size,
                            EncodedVideoReceiverInterface* receiver,
                            std::optional<VideoFormat>* format) {
  if (size < 5) {
    INGEST_LOG(basis::log::kError, "invalid h264 sequence header");
    return false;
  }
  if (data[0] != 1) {
    INGEST_LOG(basis::log::kError, "unsupported h264 sequence version");
    return false;
  }
  const uint8_t nalLengthSize = uint8_t((data[4] & 3) + 1);
  INGEST_LOG(basis::log::kDebug, "nalu header length: {}", nalLengthSize);
  if (size < 8) {
    INGEST_LOG(basis::log::kError, "invalid h264 sequence header");
    return false;
  }
  if ((data[5] & 0x1F) != 1) {
    INGEST_LOG(basis::log::kError, "unexpected h264 sps count (must be 1)");
    return false;
  }
  const size_t spsSize = ReadBigEndian16(data + 6);
  if (size < spsSize + 11) {
    INGEST_LOG(basis::log::kError, "invalid h264 sequence header");
    return false;
  }
  const uint8_t* sps = data + 8;
  if (data[8 + spsSize] != 1) {
    INGEST_LOG(basis::log::kError, "unexpected h264 pps count (must be 1)");
    return false;
  }
  const size_t ppsSize = ReadBigEndian16(data + 9 + spsSize);
  // An empty PPS would reach the muxer as a parameter set without even a NAL
  // header; bytes past the PPS are the High-profile extension and are ignored.
  if (ppsSize == 0 || size < spsSize + ppsSize + 11) {
    INGEST_LOG(basis::log::kError, "invalid h264 sequence header");
    return false;
  }
  const uint8_t* pps = data + 11 + spsSize;

  h264::H264NalUnit unit;
  h264::H264BitReader nalReader(sps, spsSize);
  if (!h264::decodeH264NalUnit(unit, nalReader) || unit.nal_unit_type != kSpsNalUnitType) {
    INGEST_LOG(basis::log::kError, "invalid sps nalu");
    return false;
  }
  if (format) {
    format->reset();
    h264::H264SequenceParameterSet parsed;
    h264::H264BitReader rbspReader(unit.rbsp.data(), unit.rbsp.size());
    if (h264::decodeH264SequenceParameterSet(parsed, rbspReader)) {
      if (parsed.profile_idc != data[1] || parsed.level_idc != data[3]) {
        INGEST_LOG(basis::log::kError, "sequence header profile and level don't match sps");
        return false;
      }
      const h264::H264PictureSize picture = h264::h264PictureSize(parsed);
      *format = VideoFormat{int32_t(parsed.profile_idc), int32_t(parsed.level_idc), picture.width,
                            picture.height};
    }
  }
  if (receiver) receiver->receiveEncodedVideoParameters(nalLengthSize, sps, spsSize, pps, ppsSize);
  return true;
}

}  // namespace media::rtmp
