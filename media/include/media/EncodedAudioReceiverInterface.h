#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

// Consumer of an encoded AAC stream. Called synchronously on the producer's
// thread; an implementation that must not block the producer queues the work
// itself. Byte ranges are borrowed for the duration of the call only. Times are
// nanoseconds on the stream's own time line.
class EncodedAudioReceiverInterface {
 public:
  virtual ~EncodedAudioReceiverInterface() = default;

  // `codec` is a four-character code, most significant byte first
  // ("aac " = 0x61616320, "aclc" = 0x61636c63); `samplerate` in Hz.
  // May arrive at any time, also repeatedly.
  virtual void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                             uint32_t samplerate) = 0;

  // One encoded AAC frame and its presentation time.
  virtual void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) = 0;
};

// Builds the 32-bit four-character code from its text, first character most significant.
constexpr uint32_t fourCC(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

constexpr uint32_t kCodecAac = fourCC('a', 'a', 'c', ' ');
constexpr uint32_t kCodecAclc = fourCC('a', 'c', 'l', 'c');

}  // namespace media
