#include "live/transmission/MessageReceiver.h"

#include <limits>
#include <utility>

#include "basis/Time.h"
#include "basis/log/Log.h"
#include "live/messages.pb.h"
#include "live/transmission/StreamMessage.h"

namespace live::transmission {

namespace {

constexpr int64_t kUnknownTypeWarningIntervalNanos = 10'000'000'000;
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// Shared by every receiver of the process, so that a stream of unknown
// types cannot flood the log however many receivers there are.
std::atomic<int64_t> gLastUnknownTypeWarning{kNever};

constexpr uint32_t kMaxAudioChannels = 100;
constexpr uint32_t kMaxAudioSampleRate = 1'000'000;
constexpr uint8_t kMinNalUnitHeaderLength = 1;
constexpr uint8_t kMaxNalUnitHeaderLength = 4;

// Parses a payload from the network; the runtime's size argument is an int.
bool parsePayload(google::protobuf::MessageLite& message, const uint8_t* payload, size_t size) {
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  return message.ParseFromArray(payload, static_cast<int>(size));
}

}  // namespace

MessageReceiver::MessageReceiver(media::EncodedAudioReceiverInterface* audio,
                                 media::EncodedVideoReceiverInterface* video,
                                 media::TextReceiverInterface* text, ChatReceiverInterface* chat,
                                 viewer::ChatServerInfoInterface* chatServerInfo, Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&basis::PerformanceCounterNanos)),
      firstVideoFrameTime_(std::numeric_limits<int64_t>::min()),
      audio_(audio),
      video_(video),
      text_(text),
      chat_(chat),
      chatServerInfo_(chatServerInfo) {}

void MessageReceiver::sessionStarted() {
  if (sessionSeen_ && video_) video_->endEncodedVideo();
  sessionSeen_ = true;
}

void MessageReceiver::dataSkipped() {
  if (video_) video_->resetEncodedVideo();
}

void MessageReceiver::messageReceived(const uint8_t* data, size_t size) {
  handleMessage(data, size);
}

void MessageReceiver::chatServerReceived(const boost::asio::ip::udp::endpoint& endpoint) {
  if (chatServerInfo_) chatServerInfo_->receiveChatServerAddress(endpoint);
}

void MessageReceiver::setKeyIdCallback(KeyIdCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyIdCallback_ = std::move(callback);
}

void MessageReceiver::setEncryptionKey(const std::string& keyId, uint8_t keyType,
                                       const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keyId != currentKeyId_) return;
  keyType_ = keyType;
  key_ = key;
  keyKnown_ = true;
}

void MessageReceiver::markStopped() { stopped_.store(true); }

bool MessageReceiver::firstVideoFrameSeen() const { return firstVideoFrameSeen_.load(); }

int64_t MessageReceiver::firstVideoFrameTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstVideoFrameTime_;
}

MessageReceiver::Statistics MessageReceiver::statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statistics_;
}

void MessageReceiver::handleMessage(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_.load()) return;
  if (size == 0) {
    BASIS_LOG(basis::log::kError, "invalid message size");
    return;
  }
  const uint8_t type = data[0];
  const uint8_t* payload = data + 1;
  const size_t payloadSize = size - 1;

  if (type == kEncryptionParameters) {
    ++statistics_.encryptionParametersMessages;
    if (!handleEncryptionParameters(payload, payloadSize)) return;
    KeyIdCallback callback = keyIdCallback_;
    std::string keyId = currentKeyId_;
    lock.unlock();
    if (callback && !keyId.empty()) callback(keyId);
    return;
  }

  if (!inSync_) return;
  if (!currentKeyId_.empty()) {
    decrypted_.assign(payloadSize, '\0');
    cipher_.apply(reinterpret_cast<uint8_t*>(decrypted_.data()), payload, payloadSize);
    payload = reinterpret_cast<const uint8_t*>(decrypted_.data());
  }

  switch (type) {
    case kVideoParameters:
      handleVideoParameters(payload, payloadSize);
      break;
    case kVideoFrame:
      handleVideoFrame(payload, payloadSize);
      break;
    case kVideoMetadata:
      handleVideoMetadata(payload, payloadSize);
      break;
    case kAudioParameters:
      handleAudioParameters(payload, payloadSize);
      break;
    case kAudioPacket:
      handleAudioPacket(payload, payloadSize);
      break;
    case kText:
      handleText(payload, payloadSize);
      break;
    case kChat:
      handleChat(payload, payloadSize);
      break;
    default:
      warnUnknownType();
      break;
  }
}

bool MessageReceiver::handleEncryptionParameters(const uint8_t* payload, size_t size) {
  proto::EncryptionParameters parameters;
  if (!parsePayload(parameters, payload, size)) {
    BASIS_LOG(basis::log::kError, "invalid encryption parameter message");
    return false;
  }
  if (!parameters.has_key_id()) {
    currentKeyId_.clear();
    inSync_ = true;
    return false;
  }
  if (parameters.key_id() != currentKeyId_) {
    keyKnown_ = false;
    inSync_ = false;
    currentKeyId_ = parameters.key_id();
    currentNonce_ = parameters.nonce();
    return true;
  }
  if (parameters.nonce() != currentNonce_) {
    currentNonce_ = parameters.nonce();
    inSync_ = false;
  }
  if (!keyKnown_) return false;
  if (!inSync_) {
    BASIS_LOG(basis::log::kInfo, "resetting encryption");
    if (!cipher_.init(keyType_, key_, currentNonce_) || !cipher_.hasKey()) {
      // A key that cannot drive the cipher would hand on garbage as media:
      // stay out of sync (messages dropped) until a usable key is given.
      BASIS_LOG(basis::log::kError, "invalid encryption key for key id");
      keyKnown_ = false;
      return false;
    }
    inSync_ = true;
  }
  cipher_.seek(parameters.position());
  return false;
}

void MessageReceiver::handleVideoParameters(const uint8_t* payload, size_t size) {
  ++statistics_.videoParametersMessages;
  if (!video_) return;
  // The NAL length size must be 1..4: 0 would make a NAL split loop forever
  // and more than 4 overflows a 32-bit length.
  bool valid = size >= kVideoParametersHeaderSize && payload[0] >= kMinNalUnitHeaderLength &&
               payload[0] <= kMaxNalUnitHeaderLength;
  size_t spsSize = valid ? readBigEndian16(payload + 1) : 0;
  valid = valid && spsSize <= size - kVideoParametersHeaderSize &&
          size - kVideoParametersHeaderSize - spsSize > 0;
  if (!valid) {
    BASIS_LOG(basis::log::kError, "invalid video parameter message size");
    return;
  }
  const uint8_t* sps = payload + kVideoParametersHeaderSize;
  const uint8_t* pps = sps + spsSize;
  video_->receiveEncodedVideoParameters(payload[0], sps, spsSize, pps,
                                        size - kVideoParametersHeaderSize - spsSize);
}

void MessageReceiver::handleVideoFrame(const uint8_t* payload, size_t size) {
  ++statistics_.videoFrameMessages;
  if (!video_) return;
  if (size <= kVideoFrameHeaderSize) {
    BASIS_LOG(basis::log::kError, "invalid video frame message size");
    return;
  }
  int64_t dts = wireMicrosToNanos(readBigEndian64(payload));
  int64_t pts = wireMicrosToNanos(readBigEndian64(payload + 8));
  video_->receiveEncodedVideoFrame(payload + kVideoFrameHeaderSize, size - kVideoFrameHeaderSize,
                                   dts, pts);
  if (!firstVideoFrameSeen_.load()) {
    firstVideoFrameTime_ = clock_();
    firstVideoFrameSeen_.store(true);
  }
}

void MessageReceiver::handleVideoMetadata(const uint8_t* payload, size_t size) {
  ++statistics_.videoMetadataMessages;
  if (!video_) return;
  proto::VideoMetadata message;
  if (!parsePayload(message, payload, size)) {
    BASIS_LOG(basis::log::kError, "invalid video metadata message");
    return;
  }
  media::VideoMetadata metadata;
  metadata.value = static_cast<int16_t>(static_cast<uint16_t>(message.value() & 0xFFFF));
  metadata.firstFlag = message.first_flag();
  metadata.secondFlag = message.second_flag();
  video_->receiveEncodedVideoMetadata(metadata);
}

void MessageReceiver::handleAudioParameters(const uint8_t* payload, size_t size) {
  ++statistics_.audioParametersMessages;
  if (!audio_) return;
  proto::AudioParameters message;
  if (!parsePayload(message, payload, size)) {
    BASIS_LOG(basis::log::kError, "invalid audio parameters message");
    return;
  }
  if (message.codec() != media::kCodecAac && message.codec() != media::kCodecAclc) {
    BASIS_LOG(basis::log::kError, "invalid audio codec");
    return;
  }
  if (message.channels() < 1 || message.channels() > kMaxAudioChannels) {
    BASIS_LOG(basis::log::kError, "invalid audio channel count");
    return;
  }
  if (message.samplerate() < 1 || message.samplerate() > kMaxAudioSampleRate) {
    BASIS_LOG(basis::log::kError, "invalid audio sample rate");
    return;
  }
  audio_->receiveEncodedAudioParameters(message.codec(), message.channels(), message.samplerate());
}

void MessageReceiver::handleAudioPacket(const uint8_t* payload, size_t size) {
  ++statistics_.audioPacketMessages;
  if (!audio_) return;
  if (size <= kAudioPacketHeaderSize) {
    BASIS_LOG(basis::log::kError, "invalid audio packet message size");
    return;
  }
  int64_t pts = wireMicrosToNanos(readBigEndian64(payload));
  audio_->receiveEncodedAudioPacket(payload + kAudioPacketHeaderSize, size - kAudioPacketHeaderSize,
                                    pts);
}

void MessageReceiver::handleText(const uint8_t* payload, size_t size) {
  ++statistics_.textMessages;
  if (!text_) return;
  proto::Text message;
  if (!parsePayload(message, payload, size)) {
    BASIS_LOG(basis::log::kError, "invalid text message");
    return;
  }
  if (!message.has_text()) return;
  std::optional<int64_t> time;
  if (message.has_time()) time = wireMicrosToNanos(static_cast<int64_t>(message.time()));
  const std::string& text = message.text();
  text_->receiveText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), time);
}

void MessageReceiver::handleChat(const uint8_t* payload, size_t size) {
  ++statistics_.chatMessages;
  if (!chat_) return;
  proto::ChatMessage message;
  if (!parsePayload(message, payload, size)) {
    BASIS_LOG(basis::log::kError, "invalid chat message");
    return;
  }
  chat_->receiveChatMessage(message);
}

void MessageReceiver::warnUnknownType() {
  if (!basis::log::Enabled(basis::log::kWarning)) return;
  int64_t now = clock_();
  int64_t last = gLastUnknownTypeWarning.load();
  if (last != kNever && now - last < kUnknownTypeWarningIntervalNanos) return;
  if (!gLastUnknownTypeWarning.compare_exchange_strong(last, now)) return;
  BASIS_LOG(basis::log::kWarning, "unknown message type received");
}

}  // namespace live::transmission
