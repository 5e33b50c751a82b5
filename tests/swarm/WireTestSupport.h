#pragma once
// Helpers of the wire-format tests: hex fixtures, a recording sender and a
// recording message handler.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "basis/Text.h"
#include "basis/net/UDPSender.h"
#include "p2p/Messages.h"
#include "p2p/PeerDispatcher.h"
#include "p2p/PeerMessageHandler.h"

namespace p2p::test {

// "0a 0B0c" -> {0x0a, 0x0b, 0x0c}; spaces are ignored; 'text' inside single
// quotes is taken as its ASCII bytes.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) throw std::invalid_argument("unterminated text in hex");
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1,
                 text.begin() + static_cast<long>(end));
      i = end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex");
    const int v =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex digits");
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes) { return basis::HexEncode(bytes); }

inline Endpoint V4(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v4(address), port);
}
inline Endpoint V6(const char* address, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address_v6(address), port);
}

template <typename Array>
Array Sequence(uint8_t first) {
  Array a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

class RecordingSender : public basis::net::UDPSender {
 public:
  struct Sent {
    Endpoint to;
    std::vector<uint8_t> bytes;
  };
  bool send(const Endpoint& to, const uint8_t* data, size_t length) override {
    sent.push_back(Sent{to, std::vector<uint8_t>(data, data + length)});
    return true;
  }
  std::vector<Sent> sent;
};

// Records the type and sender of every handler call, and keeps the last
// message of a few types.
class RecordingHandler : public PeerMessageHandler {
 public:
  struct Call {
    uint8_t type;
    Endpoint from;
  };
  std::vector<Call> calls;
  JoinSwarmResponse joinSwarmResponse;
  RequestPeersResponse requestPeersResponse;
  RequestAllPeersResponse requestAllPeersResponse;
  MiscResponse miscResponse;
  Pong pong;
  Ack ack;
  Receiving receiving;
  std::vector<uint8_t> payloadChunk;

  size_t count(uint8_t type) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.type == type;
    return n;
  }

  void onJoinSwarmResponse(const Endpoint& f, const JoinSwarmResponse& m) override {
    record(m, f);
    joinSwarmResponse = m;
  }
  void onFOAD(const Endpoint& f, const FOAD& m) override { record(m, f); }
  void onStillHereResponse(const Endpoint& f, const StillHereResponse& m) override { record(m, f); }
  void onCookie(const Endpoint& f, const Cookie& m) override { record(m, f); }
  void onChatServerResponse(const Endpoint& f, const ChatServerResponse& m) override {
    record(m, f);
  }
  void onMiscResponse(const Endpoint& f, const MiscResponse& m) override {
    record(m, f);
    miscResponse = m;
  }
  void onPayload(const Endpoint& f, const Payload& m) override {
    record(m, f);
    payloadChunk.assign(m.chunk.data, m.chunk.data + m.chunk.size);
  }
  void onAckRequest(const Endpoint& f, const AckRequest& m) override { record(m, f); }
  void onRequestRelays(const Endpoint& f, const RequestRelays& m) override { record(m, f); }
  void onPing(const Endpoint& f, const Ping& m) override { record(m, f); }
  void onRequestReceiving(const Endpoint& f, const RequestReceiving& m) override { record(m, f); }
  void onNotUploading(const Endpoint& f, const NotUploading& m) override { record(m, f); }
  void onReceiving(const Endpoint& f, const Receiving& m) override {
    record(m, f);
    receiving = m;
  }
  void onNotReceiving(const Endpoint& f, const NotReceiving& m) override { record(m, f); }
  void onPong(const Endpoint& f, const Pong& m) override {
    record(m, f);
    pong = m;
  }
  void onRequestPeers(const Endpoint& f, const RequestPeers& m) override { record(m, f); }
  void onRequestPeersResponse(const Endpoint& f, const RequestPeersResponse& m) override {
    record(m, f);
    requestPeersResponse = m;
  }
  void onRequestAllPeers(const Endpoint& f, const RequestAllPeers& m) override { record(m, f); }
  void onRequestAllPeersResponse(const Endpoint& f, const RequestAllPeersResponse& m) override {
    record(m, f);
    requestAllPeersResponse = m;
  }
  void onRelay(const Endpoint& f, const Relay& m) override { record(m, f); }
  void onGetHip(const Endpoint& f, const GetHip& m) override { record(m, f); }
  void onAck(const Endpoint& f, const Ack& m) override {
    record(m, f);
    ack = m;
  }
  void onLocalAnnouncement(const Endpoint& f, const LocalAnnouncement& m) override { record(m, f); }
  void onProveIt(const Endpoint& f, const ProveIt& m) override { record(m, f); }

 private:
  template <typename M>
  void record(const M&, const Endpoint& from) {
    calls.push_back(Call{M::kType, from});
  }
};

// True when a dispatcher out of restricted mode hands `bytes`, received from
// an endpoint of `family`, to exactly one handler call.
inline bool DecodesAs(const std::vector<uint8_t>& bytes, AddressFamily family) {
  RecordingHandler handler;
  PeerDispatcher dispatcher(&handler, nullptr);
  const uint8_t endRestricted = kJoinSwarmResponse;
  const Endpoint from =
      family == AddressFamily::kV4 ? V4("203.0.113.9", 4000) : V6("2001:db8::9", 4000);
  dispatcher.decode(from, &endRestricted, 1);
  dispatcher.decode(from, bytes.data(), bytes.size());
  return handler.calls.size() == 1 && handler.calls[0].type == bytes[0];
}

}  // namespace p2p::test
