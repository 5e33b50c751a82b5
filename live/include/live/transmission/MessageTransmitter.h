#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "live/transmission/MessageCipher.h"
#include "live/transmission/Transmitter.h"

namespace live::transmission {

// Frames every media, text and chat call as one stream message (see
// StreamMessage.h) and hands it to `transmit`, which a subclass implements.
//
// Codec parameters are kept and repeated whenever more than a second has
// passed since they were last sent, so a viewer who joins mid-stream can
// start decoding; the encryption state (a type-5 message) goes out before the
// first message and again whenever more than a second has passed.
//
// One mutex serialises all calls; `isTransmitting` and `transmit` are called
// with it held, so messages leave in exactly the order in which they were
// framed and encrypted. A subclass taking a lock of its own takes it inside
// this one and never calls back into the transmitter while holding it.
class MessageTransmitter : public Transmitter {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<int64_t()>;

  struct Statistics {
    uint64_t encryptionParametersMessages = 0;  // type 5
    uint64_t audioParametersMessages = 0;       // type 3
    uint64_t audioPacketMessages = 0;           // type 4
    uint64_t videoParametersMessages = 0;       // type 0
    uint64_t videoFrameMessages = 0;            // type 1
    uint64_t videoMetadataMessages = 0;         // type 2
    uint64_t textMessages = 0;                  // type 6
    uint64_t chatMessages = 0;                  // type 7
    // Framed lengths, type byte included. Type 5 counts in the total only.
    uint64_t totalBytes = 0;
    uint64_t audioBytes = 0;  // types 3, 4
    uint64_t videoBytes = 0;  // types 0, 1, 2
    uint64_t textBytes = 0;   // type 6
    uint64_t chatBytes = 0;   // type 7
  };

  explicit MessageTransmitter(Clock clock = nullptr);
  ~MessageTransmitter() override = default;

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override;
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override;

  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override;
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override;
  void receiveEncodedVideoMetadata(const media::VideoMetadata& metadata) override;

  void receiveText(const uint8_t* data, size_t size, std::optional<int64_t> time) override;

  void receiveChatMessage(const proto::ChatMessage& message) override;

  // Refuses (returns false, changes nothing) an empty key id, an unknown
  // cipher type or a key or nonce of the wrong size for the type.
  bool startEncryption(const std::string& keyId, uint8_t cipherType, const std::string& key,
                       const std::string& nonce) override;
  void stopEncryption() override;

  Statistics statistics() const;

 protected:
  // Hands one framed message on. Called with the transmitter's mutex held.
  // A subclass overrides one of the two forms; each default calls the other.
  virtual void transmit(const std::string& message);
  virtual void transmit(std::string&& message);

 private:
  void sendMessage(uint8_t type, const uint8_t* data, size_t size);
  void sendMessage(uint8_t type, const std::string& payload);
  void sendEncryptionParameters();
  void count(uint8_t type, uint64_t framedSize);

  mutable std::mutex mutex_;
  Clock clock_;
  Statistics statistics_;
  int64_t audioParametersTime_;
  std::string audioParameters_;
  int64_t videoParametersTime_;
  std::string videoParameters_;
  MessageCipher cipher_;
  std::string keyId_;
  std::string nonce_;
  // Unset until the first type-5 message, so that one precedes the first
  // message whatever the clock's origin.
  std::optional<int64_t> encryptionParametersTime_;
};

}  // namespace live::transmission
