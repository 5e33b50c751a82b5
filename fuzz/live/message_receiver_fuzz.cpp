// Feeds the message receiver a sequence of stream messages cut from the input
// and checks that nothing it hands on breaks the receivers' contracts.
//
// Input: repeated [length byte n][n bytes of message]. The first byte of the
// input chooses whether the receiver is given a key for the key ids it sees,
// so the decrypting paths are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "live/transmission/MessageReceiver.h"

namespace {

// Touches every byte it is given, so the sanitizers see any read out of range.
class CheckingReceiver : public media::EncodedAudioReceiverInterface,
                         public media::EncodedVideoReceiverInterface,
                         public media::TextReceiverInterface,
                         public live::ChatReceiverInterface,
                         public live::viewer::ChatServerInfoInterface {
 public:
  uint64_t sum = 0;

  void touch(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) sum += data[i];
  }
  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    if (channels < 1 || channels > 100 || samplerate < 1 || samplerate > 1'000'000) std::abort();
    sum += codec;
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t) override {
    if (size == 0) std::abort();
    touch(data, size);
  }
  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override {
    if (nalUnitHeaderLength < 1 || nalUnitHeaderLength > 4 || ppsSize == 0) std::abort();
    touch(sps, spsSize);
    touch(pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t, int64_t) override {
    if (size == 0) std::abort();
    touch(data, size);
  }
  void receiveText(const uint8_t* data, size_t size, std::optional<int64_t>) override {
    touch(data, size);
  }
  void receiveChatMessage(const live::proto::ChatMessage& message) override {
    sum += message.username().size() + message.message().size();
  }
  void receiveChatServerAddress(const boost::asio::ip::udp::endpoint&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool giveKeys = data[0] & 1;
  const uint8_t keyType = (data[0] >> 1) & 3;
  ++data;
  --size;

  CheckingReceiver sink;
  int64_t now = 0;
  live::transmission::MessageReceiver receiver(&sink, &sink, &sink, &sink, &sink,
                                               [&now] { return now += 1000; });
  if (giveKeys) {
    receiver.setKeyIdCallback([&receiver, keyType](const std::string& keyId) {
      receiver.setEncryptionKey(keyId, keyType, std::string(32, 'k'));
    });
  }
  while (size > 0) {
    size_t n = data[0];
    ++data;
    --size;
    if (n > size) n = size;
    receiver.messageReceived(data, n);
    data += n;
    size -= n;
  }
  receiver.dataSkipped();
  receiver.markStopped();
  receiver.messageReceived(nullptr, 0);
  return 0;
}
