#pragma once
// Stream message wire format, shared by the transmitter and the receiver.
//
// A live stream crosses the swarm as an ordered sequence of stream messages.
// The swarm carries each one whole and in order, so a message has no length,
// version or checksum of its own:
//
//   message := type (1 byte) payload
//
// Multi-byte integers are big-endian. Times are signed 64-bit microseconds
// (the sender divides its nanoseconds by 1000, truncating toward zero; the
// receiver multiplies by 1000).
//
//   type 0 video parameters: nalUnitHeaderLength (1) spsLength n (2) sps (n) pps (rest)
//   type 1 video frame:      dts (8) pts (8) length-prefixed NAL units (rest)
//   type 2 video metadata:   live.proto.VideoMetadata
//   type 3 audio parameters: live.proto.AudioParameters
//   type 4 audio packet:     pts (8) AAC frame (rest)
//   type 5 encryption:       live.proto.EncryptionParameters; never encrypted,
//                            empty while encryption is off
//   type 6 text:             live.proto.Text
//   type 7 chat:             live.proto.ChatMessage
//
// While a key id is set, every payload except type 5 is XORed with the
// message cipher's keystream, which runs on across messages in send order.
#include <cstddef>
#include <cstdint>
#include <string>

namespace live::transmission {

enum MessageType : uint8_t {
  kVideoParameters = 0,
  kVideoFrame = 1,
  kVideoMetadata = 2,
  kAudioParameters = 3,
  kAudioPacket = 4,
  kEncryptionParameters = 5,
  kText = 6,
  kChat = 7,
};

constexpr size_t kVideoParametersHeaderSize = 3;  // nalUnitHeaderLength, SPS length
constexpr size_t kMaxSpsSize = 0xFFFF;            // the SPS length field is 16 bits wide
constexpr size_t kVideoFrameHeaderSize = 16;      // dts, pts
constexpr size_t kAudioPacketHeaderSize = 8;      // pts

// Interval after which the codec and encryption parameters are sent again.
constexpr int64_t kParameterRepeatNanos = 1'000'000'000;

inline void appendBigEndian64(std::string& out, int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void appendBigEndian16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

inline int64_t readBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

inline uint16_t readBigEndian16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Nanoseconds inside the process to microseconds on the wire, truncating toward zero.
inline int64_t nanosToWireMicros(int64_t nanos) { return nanos / 1000; }

// Microseconds on the wire to nanoseconds. The value comes from the network:
// out-of-range values wrap in two's complement instead of overflowing.
inline int64_t wireMicrosToNanos(int64_t micros) {
  return static_cast<int64_t>(static_cast<uint64_t>(micros) * 1000u);
}

}  // namespace live::transmission
