#include "live/transmission/MessageTransmitter.h"

#include <utility>

#include "basis/Time.h"
#include "basis/log/Log.h"
#include "live/messages.pb.h"
#include "live/transmission/StreamMessage.h"

namespace live::transmission {

MessageTransmitter::MessageTransmitter(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&basis::PerformanceCounterNanos)),
      audioParametersTime_(clock_()),
      videoParametersTime_(audioParametersTime_) {}

void MessageTransmitter::receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                                       uint32_t samplerate) {
  std::lock_guard<std::mutex> lock(mutex_);
  proto::AudioParameters parameters;
  parameters.set_codec(codec);
  parameters.set_channels(channels);
  parameters.set_samplerate(samplerate);
  std::string payload = parameters.SerializeAsString();
  if (isTransmitting()) {
    sendEncryptionParameters();
    sendMessage(kAudioParameters, payload);
    audioParametersTime_ = clock_();
  }
  audioParameters_ = std::move(payload);
}

void MessageTransmitter::receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isTransmitting()) return;
  std::string payload;
  payload.reserve(kAudioPacketHeaderSize + size);
  appendBigEndian64(payload, nanosToWireMicros(pts));
  payload.append(reinterpret_cast<const char*>(data), size);
  int64_t now = clock_();
  if (now - audioParametersTime_ > kParameterRepeatNanos && !audioParameters_.empty()) {
    sendMessage(kAudioParameters, audioParameters_);
    audioParametersTime_ = now;
  }
  sendMessage(kAudioPacket, payload);
}

void MessageTransmitter::receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength,
                                                       const uint8_t* sps, size_t spsSize,
                                                       const uint8_t* pps, size_t ppsSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spsSize > kMaxSpsSize) {
    // The length field would wrap and the viewer would split SPS and PPS wrongly.
    BASIS_LOG(basis::log::kError, "video parameters dropped: sps of {} bytes is too large",
              spsSize);
    return;
  }
  std::string payload;
  payload.reserve(kVideoParametersHeaderSize + spsSize + ppsSize);
  payload.push_back(static_cast<char>(nalUnitHeaderLength));
  appendBigEndian16(payload, static_cast<uint16_t>(spsSize));
  payload.append(reinterpret_cast<const char*>(sps), spsSize);
  payload.append(reinterpret_cast<const char*>(pps), ppsSize);
  if (isTransmitting()) {
    sendEncryptionParameters();
    sendMessage(kVideoParameters, payload);
    videoParametersTime_ = clock_();
  }
  videoParameters_ = std::move(payload);
}

void MessageTransmitter::receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                                  int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isTransmitting()) return;
  std::string payload;
  payload.reserve(kVideoFrameHeaderSize + size);
  appendBigEndian64(payload, nanosToWireMicros(dts));
  appendBigEndian64(payload, nanosToWireMicros(pts));
  payload.append(reinterpret_cast<const char*>(data), size);
  int64_t now = clock_();
  if (now - videoParametersTime_ > kParameterRepeatNanos && !videoParameters_.empty()) {
    sendMessage(kVideoParameters, videoParameters_);
    videoParametersTime_ = now;
  }
  sendMessage(kVideoFrame, payload);
}

void MessageTransmitter::receiveEncodedVideoMetadata(const media::VideoMetadata& metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isTransmitting()) return;
  proto::VideoMetadata message;
  message.set_first_flag(metadata.firstFlag);
  message.set_value(static_cast<uint32_t>(static_cast<int32_t>(metadata.value)));
  message.set_second_flag(metadata.secondFlag);
  sendMessage(kVideoMetadata, message.SerializeAsString());
}

void MessageTransmitter::receiveText(const uint8_t* data, size_t size,
                                     std::optional<int64_t> time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isTransmitting()) return;
  proto::Text message;
  message.set_text(reinterpret_cast<const char*>(data), size);
  if (time) message.set_time(static_cast<uint64_t>(nanosToWireMicros(*time)));
  sendMessage(kText, message.SerializeAsString());
}

void MessageTransmitter::receiveChatMessage(const proto::ChatMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isTransmitting()) return;
  sendMessage(kChat, message.SerializeAsString());
}

bool MessageTransmitter::startEncryption(const std::string& keyId, uint8_t cipherType,
                                         const std::string& key, const std::string& nonce) {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kInfo, "starting encryption");
  // Checked before the cipher is touched: a refused call leaves the current
  // encryption state (on or off) exactly as it was, rather than announcing a
  // key whose payloads could not be encrypted.
  bool typeKnown =
      cipherType == MessageCipher::kSalsa20Core || cipherType == MessageCipher::kChaCha20;
  if (keyId.empty() || !typeKnown || key.size() != MessageCipher::keySize(cipherType) ||
      nonce.size() != MessageCipher::nonceSize(cipherType)) {
    BASIS_LOG(basis::log::kError,
              "encryption not started: invalid key id, cipher type, key or nonce");
    return false;
  }
  keyId_ = keyId;
  nonce_ = nonce;
  cipher_.init(cipherType, key, nonce);
  sendEncryptionParameters();
  return true;
}

void MessageTransmitter::stopEncryption() {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kInfo, "stopping encryption");
  keyId_.clear();
  sendEncryptionParameters();
}

MessageTransmitter::Statistics MessageTransmitter::statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statistics_;
}

void MessageTransmitter::transmit(const std::string& message) { transmit(std::string(message)); }

void MessageTransmitter::transmit(std::string&& message) {
  transmit(static_cast<const std::string&>(message));
}

void MessageTransmitter::sendMessage(uint8_t type, const std::string& payload) {
  sendMessage(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

void MessageTransmitter::sendMessage(uint8_t type, const uint8_t* data, size_t size) {
  if (!isTransmitting()) return;
  int64_t now = clock_();
  std::string framed;
  framed.reserve(size + 1);
  framed.push_back(static_cast<char>(type));
  if (type == kEncryptionParameters) {
    framed.append(reinterpret_cast<const char*>(data), size);
  } else {
    if (!encryptionParametersTime_ || now - *encryptionParametersTime_ > kParameterRepeatNanos)
      sendEncryptionParameters();
    if (!keyId_.empty()) {
      framed.resize(size + 1);
      cipher_.apply(reinterpret_cast<uint8_t*>(&framed[1]), data, size);
    } else {
      framed.append(reinterpret_cast<const char*>(data), size);
    }
  }
  count(type, framed.size());
  transmit(std::move(framed));
}

void MessageTransmitter::sendEncryptionParameters() {
  if (!isTransmitting()) return;
  proto::EncryptionParameters parameters;
  if (!keyId_.empty()) {
    parameters.set_key_id(keyId_);
    parameters.set_nonce(nonce_);
    parameters.set_position(cipher_.position());
  }
  sendMessage(kEncryptionParameters, parameters.SerializeAsString());
  encryptionParametersTime_ = clock_();
}

void MessageTransmitter::count(uint8_t type, uint64_t framedSize) {
  Statistics& s = statistics_;
  s.totalBytes += framedSize;
  switch (type) {
    case kEncryptionParameters:
      ++s.encryptionParametersMessages;
      break;
    case kAudioParameters:
      ++s.audioParametersMessages;
      s.audioBytes += framedSize;
      break;
    case kAudioPacket:
      ++s.audioPacketMessages;
      s.audioBytes += framedSize;
      break;
    case kVideoParameters:
      ++s.videoParametersMessages;
      s.videoBytes += framedSize;
      break;
    case kVideoFrame:
      ++s.videoFrameMessages;
      s.videoBytes += framedSize;
      break;
    case kVideoMetadata:
      ++s.videoMetadataMessages;
      s.videoBytes += framedSize;
      break;
    case kText:
      ++s.textMessages;
      s.textBytes += framedSize;
      break;
    case kChat:
      ++s.chatMessages;
      s.chatBytes += framedSize;
      break;
    default:
      break;
  }
}

}  // namespace live::transmission
