#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "live/ChatReceiverInterface.h"
#include "live/transmission/MessageCipher.h"
#include "live/viewer/ChatServerInfoInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"
#include "p2p/PeerDelegate.h"

namespace live::transmission {

// The viewer's reader of stream messages (format in StreamMessage.h). The
// viewer's peer engine hands it every reassembled message in stream order
// through `messageReceived`; the receiver validates it, decrypts it when the
// stream is encrypted and passes the content to the receivers it was given.
// Malformed messages are logged and dropped; they never stop the stream.
//
// Until the first type-5 (encryption parameters) message arrives, every other
// message is dropped uncounted. When the stream switches to a key id the
// receiver has no key for, the key-id callback is told and messages are
// dropped until `setEncryptionKey` and the next type-5 message.
//
// Thread model: `messageReceived` runs on the peer engine's thread and hands
// content on with the receiver's mutex held, so the receivers it feeds must
// not call back into it. `sessionStarted`, `dataSkipped` and
// `chatServerReceived` run on the same thread without the mutex. The key-id
// callback runs after the mutex is released.
class MessageReceiver : public p2p::PeerDelegate {
 public:
  // Monotonic nanoseconds.
  using Clock = std::function<int64_t()>;
  using KeyIdCallback = std::function<void(const std::string& keyId)>;

  struct Statistics {
    uint64_t audioParametersMessages = 0;       // type 3
    uint64_t audioPacketMessages = 0;           // type 4
    uint64_t videoParametersMessages = 0;       // type 0
    uint64_t videoFrameMessages = 0;            // type 1
    uint64_t videoMetadataMessages = 0;         // type 2
    uint64_t textMessages = 0;                  // type 6
    uint64_t encryptionParametersMessages = 0;  // type 5
    uint64_t chatMessages = 0;                  // type 7
  };

  // Any receiver may be null (its messages are counted and dropped). They
  // are not owned and must outlive the receiver's use.
  MessageReceiver(media::EncodedAudioReceiverInterface* audio,
                  media::EncodedVideoReceiverInterface* video, media::TextReceiverInterface* text,
                  ChatReceiverInterface* chat, viewer::ChatServerInfoInterface* chatServerInfo,
                  Clock clock = nullptr);
  ~MessageReceiver() override = default;

  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;

  // Peer engine callbacks (swarmAborted keeps its empty default). Every
  // session after the first is a new broadcast: the video receiver is told
  // that the stream ended (endEncodedVideo) before the new session's first
  // message, as it is told of a skip (resetEncodedVideo) before the data
  // behind the hole.
  void sessionStarted() override;
  void dataSkipped() override;
  void messageReceived(const uint8_t* data, size_t size) override;
  void chatServerReceived(const boost::asio::ip::udp::endpoint& endpoint) override;

  void setKeyIdCallback(KeyIdCallback callback);

  // Kept only when `keyId` is the key id currently announced; decryption
  // starts with the next type-5 message.
  void setEncryptionKey(const std::string& keyId, uint8_t keyType, const std::string& key);

  // From now on every message is ignored. A message already being handled completes.
  void markStopped();

  bool firstVideoFrameSeen() const;
  // When the first video frame was handed on; the lowest int64 value until then.
  int64_t firstVideoFrameTime() const;

  Statistics statistics() const;

 private:
  void handleMessage(const uint8_t* data, size_t size);
  // True when a new key id was announced.
  bool handleEncryptionParameters(const uint8_t* payload, size_t size);
  void handleVideoParameters(const uint8_t* payload, size_t size);
  void handleVideoFrame(const uint8_t* payload, size_t size);
  void handleVideoMetadata(const uint8_t* payload, size_t size);
  void handleAudioParameters(const uint8_t* payload, size_t size);
  void handleAudioPacket(const uint8_t* payload, size_t size);
  void handleText(const uint8_t* payload, size_t size);
  void handleChat(const uint8_t* payload, size_t size);
  void warnUnknownType();

  mutable std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  bool sessionSeen_ = false;  // the peer engine's thread only
  std::atomic<bool> firstVideoFrameSeen_{false};
  Clock clock_;
  MessageCipher cipher_;
  KeyIdCallback keyIdCallback_;
  std::string currentKeyId_;
  uint8_t keyType_ = 0;
  std::string key_;
  std::string currentNonce_;
  bool keyKnown_ = false;
  bool inSync_ = false;
  int64_t firstVideoFrameTime_;
  media::EncodedAudioReceiverInterface* audio_;
  media::EncodedVideoReceiverInterface* video_;
  media::TextReceiverInterface* text_;
  ChatReceiverInterface* chat_;
  viewer::ChatServerInfoInterface* chatServerInfo_;
  Statistics statistics_;
  std::string decrypted_;  // reused decryption buffer
};

}  // namespace live::transmission
