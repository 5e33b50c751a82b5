#pragma once
// Recording fakes for the stream-message tests: media, text, chat and
// chat-server receivers that keep every call, a manual clock, and a
// transmitter that keeps (or forwards) every framed message.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "live/ChatReceiverInterface.h"
#include "live/transmission/MessageTransmitter.h"
#include "live/viewer/ChatServerInfoInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"

namespace live::test {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

inline const uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

struct ManualClock {
  int64_t now = 0;
  std::function<int64_t()> function() {
    return [this] { return now; };
  }
};

// Everything a consumer can be told, as one comparable record.
struct Event {
  std::string kind;
  std::string data;
  std::string extra;
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  bool operator==(const Event& o) const {
    return kind == o.kind && data == o.data && extra == o.extra && a == o.a && b == o.b && c == o.c;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << "(" << e.data.size() << "B," << e.extra.size() << "B," << e.a << "," << e.b
            << "," << e.c << ")";
}

class RecordingMedia : public media::EncodedAudioReceiverInterface,
                       public media::EncodedVideoReceiverInterface,
                       public media::TextReceiverInterface,
                       public ChatReceiverInterface,
                       public viewer::ChatServerInfoInterface {
 public:
  std::vector<Event> events;
  std::vector<proto::ChatMessage> chats;
  std::vector<boost::asio::ip::udp::endpoint> chatServers;

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    events.push_back({"audioParameters", "", "", codec, channels, samplerate});
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    events.push_back(
        {"audioPacket", std::string(reinterpret_cast<const char*>(data), size), "", pts});
  }
  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override {
    events.push_back({"videoParameters", std::string(reinterpret_cast<const char*>(sps), spsSize),
                      std::string(reinterpret_cast<const char*>(pps), ppsSize),
                      nalUnitHeaderLength});
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    events.push_back(
        {"videoFrame", std::string(reinterpret_cast<const char*>(data), size), "", dts, pts});
  }
  void receiveEncodedVideoMetadata(const media::VideoMetadata& m) override {
    events.push_back({"videoMetadata", "", "", m.value, m.firstFlag, m.secondFlag});
  }
  void resetEncodedVideo() override { events.push_back({"resetVideo", "", ""}); }
  void endEncodedVideo() override { events.push_back({"endVideo", "", ""}); }
  void receiveText(const uint8_t* data, size_t size, std::optional<int64_t> time) override {
    events.push_back({"text", std::string(reinterpret_cast<const char*>(data), size), "",
                      time.has_value(), time.value_or(0)});
  }
  void receiveChatMessage(const proto::ChatMessage& message) override {
    chats.push_back(message);
    events.push_back({"chat", message.SerializeAsString(), ""});
  }
  void receiveChatServerAddress(const boost::asio::ip::udp::endpoint& endpoint) override {
    chatServers.push_back(endpoint);
  }
};

// A transmitter that transmits while `transmitting` is set, keeping each
// framed message and handing it to `forward` when one is set.
class RecordingTransmitter : public transmission::MessageTransmitter {
 public:
  using MessageTransmitter::MessageTransmitter;

  bool transmitting = true;
  std::vector<std::string> messages;
  std::function<void(const std::string&)> forward;

  bool isTransmitting() override { return transmitting; }

  // The first byte of every kept message.
  std::vector<int> types() const {
    std::vector<int> out;
    for (const auto& m : messages) out.push_back(static_cast<uint8_t>(m[0]));
    return out;
  }

 protected:
  void transmit(const std::string& message) override {
    messages.push_back(message);
    if (forward) forward(message);
  }
};

}  // namespace live::test
