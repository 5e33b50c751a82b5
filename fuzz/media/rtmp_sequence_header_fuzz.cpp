// The AAC and AVC sequence-header checks. The first byte picks the check and
// which of receiver and format are given; the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/rtmp/SequenceHeaders.h"

namespace {
class Sink : public media::EncodedAudioReceiverInterface,
             public media::EncodedVideoReceiverInterface {
 public:
  void receiveEncodedAudioParameters(uint32_t, uint32_t channels, uint32_t rate) override {
    if (channels == 0 || rate == 0) __builtin_trap();
  }
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {}
  void receiveEncodedVideoParameters(uint8_t length, const uint8_t* sps, size_t spsSize,
                                     const uint8_t* pps, size_t ppsSize) override {
    // Touch every byte handed over, so reads past the input show up.
    unsigned sum = length;
    for (size_t i = 0; i < spsSize; ++i) sum += sps[i];
    for (size_t i = 0; i < ppsSize; ++i) sum += pps[i];
    if (length < 1 || length > 4 || ppsSize == 0) __builtin_trap();
    (void)sum;
  }
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t, int64_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ++data;
  --size;
  Sink sink;
  if (selector & 1) {
    media::rtmp::AudioFormat format;
    media::rtmp::checkAacSequenceHeader(data, size, (selector & 2) ? &sink : nullptr,
                                        (selector & 4) ? &format : nullptr);
  } else {
    std::optional<media::rtmp::VideoFormat> format;
    media::rtmp::checkAvcSequenceHeader(data, size, (selector & 2) ? &sink : nullptr,
                                        (selector & 4) ? &format : nullptr);
  }
  return 0;
}
