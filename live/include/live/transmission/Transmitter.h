#pragma once

#include <cstdint>
#include <string>

#include "basis/notification/NotificationCenter.h"
#include "live/ChatReceiverInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"

namespace live::transmission {

// A sink for everything a streamer sends into a stream: encoded audio and
// video, text and chat, with optional payload encryption.
class Transmitter : public media::EncodedAudioReceiverInterface,
                    public media::EncodedVideoReceiverInterface,
                    public media::TextReceiverInterface,
                    public ChatReceiverInterface {
 public:
  // Posted to the notification centre given to a transmitter that runs in a
  // swarm. They carry no data: the type is the whole message, and an observer
  // cannot tell which transmitter sent it. Observers run on the posting
  // thread while the transmitter's lock is held and must not call back into it.
  struct StartedNotification : basis::AbstractNotification {};
  struct EndedNotification : basis::AbstractNotification {};
  struct RemoteAbortNotification : basis::AbstractNotification {};

  ~Transmitter() override = default;

  // Encrypts every later payload except the encryption parameters. Returns
  // true when encryption is on; the default does nothing and returns false.
  virtual bool startEncryption(const std::string& keyId, uint8_t cipherType, const std::string& key,
                               const std::string& nonce) {
    (void)keyId, (void)cipherType, (void)key, (void)nonce;
    return false;
  }
  virtual void stopEncryption() {}

  virtual bool isTransmitting() = 0;
};

}  // namespace live::transmission
