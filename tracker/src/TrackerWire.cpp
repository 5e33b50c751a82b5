#include "tracker/TrackerWire.h"

#include <cmath>
#include <cstring>

namespace varno::tracker {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

uint64_t ReadBig(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t ReadLittle32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutBig(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}

void PutLittle32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

bool IsV4(const Endpoint& e) { return e.address().is_v4(); }

// Writes `e` in the form of the family `v4`; the unspecified address of
// either family is written as zeros. Callers check Encodable first.
void PutEndpoint(Bytes& out, bool v4, const Endpoint& e) {
  const auto& a = e.address();
  if (v4) {
    uint32_t raw = (a.is_v4()) ? a.to_v4().to_uint() : 0;
    PutBig(out, raw, 4);
  } else {
    address_v6::bytes_type raw{};
    if (a.is_v6()) raw = a.to_v6().to_bytes();
    out.insert(out.end(), raw.begin(), raw.end());
  }
  PutBig(out, e.port(), 2);
}

// Reads one value; returns the bytes taken, 0 when malformed. Unknown type
// letters take the type byte alone and leave `value` unchanged.
size_t ReadValue(const uint8_t* p, size_t n, DictValue& value) {
  if (n == 0) return 0;
  uint8_t kind = p[0] & 0x7F;
  bool longForm = p[0] & 0x80;
  switch (kind) {
    case 's': {
      size_t lenBytes = longForm ? 2 : 1;
      if (n < 1 + lenBytes) return 0;
      size_t len = ReadBig(p + 1, lenBytes);
      if (n < 1 + lenBytes + len) return 0;
      value = std::string(reinterpret_cast<const char*>(p + 1 + lenBytes), len);
      return 1 + lenBytes + len;
    }
    case 'u': {
      size_t w = longForm ? 8 : 4;
      if (n < 1 + w) return 0;
      value = uint64_t(ReadBig(p + 1, w));
      return 1 + w;
    }
    case 'h':
    case 'l': {
      size_t w = kind == 'h' ? (longForm ? 2 : 1) : (longForm ? 8 : 4);
      if (n < 1 + w) return 0;
      uint64_t raw = ReadBig(p + 1, w);
      int64_t v;
      if (w == 8) {
        v = int64_t(raw);
      } else {
        uint64_t sign = uint64_t(1) << (8 * w - 1);
        v = (raw & sign) ? int64_t(raw) - int64_t(sign << 1) : int64_t(raw);
      }
      value = v;
      return 1 + w;
    }
    default:
      return 1;
  }
}

}  // namespace

std::optional<Dictionary> ReadDictionary(const uint8_t* data, size_t length) {
  Dictionary dict;
  size_t at = 0;
  while (true) {
    if (at >= length) return std::nullopt;
    if (data[at] == 0xFF) return dict;
    DictValue key = int64_t(0);
    size_t k = ReadValue(data + at, length - at, key);
    if (k == 0) return std::nullopt;
    at += k;
    DictValue value = int64_t(0);
    size_t v = ReadValue(data + at, length - at, value);
    if (v == 0) return std::nullopt;
    at += v;
    if (auto* s = std::get_if<std::string>(&key)) dict[*s] = value;
  }
}

std::optional<PeerRequest> DecodePeerRequest(const uint8_t* data, size_t length) {
  if (length < 69) return std::nullopt;
  PeerRequest r;
  r.type = data[0];
  switch (r.type) {
    case msg::kJoinSwarm:
    case msg::kLeaveSwarm:
    case msg::kStillHere:
    case msg::kChatServer:
    case msg::kMisc:
      break;
    default:
      return std::nullopt;
  }
  r.version = uint32_t(ReadBig(data + 1, 4));
  std::memcpy(r.token.data(), data + 5, 16);
  std::memcpy(r.cookie.data(), data + 21, 16);
  std::memcpy(r.swarmId.data(), data + 37, 32);
  if (r.type == msg::kMisc) {
    if (length < 73) return std::nullopt;
    r.command = ReadLittle32(data + 69);
  } else if (r.type != msg::kChatServer) {
    auto dict = ReadDictionary(data + 69, length - 69);
    if (!dict) return std::nullopt;
    r.dictionary = std::move(*dict);
  }
  return r;
}

uint16_t LogCodeForMicros(int64_t micros) {
  for (uint32_t x = 0; x < 3000; ++x)
    if (int64_t(std::pow(1.01, double(x)) * 1000000.0) >= micros) return uint16_t(x);
  return 3000;
}

bool Encodable(const Endpoint& destination, const Endpoint& e) {
  return e.address().is_unspecified() || IsV4(destination) == IsV4(e);
}

Bytes EncodeJoinSwarmResponse(const Endpoint& destination, const JoinSwarmResponse& m) {
  bool v4 = IsV4(destination);
  std::vector<Endpoint> peers;
  for (const auto& p : m.peers)
    if (peers.size() < 255 && Encodable(destination, p) && !p.address().is_unspecified())
      peers.push_back(p);
  bool hasChat = m.chatServer && Encodable(destination, *m.chatServer);
  Bytes out;
  out.push_back(msg::kJoinSwarmResponse);
  out.insert(out.end(), m.token.begin(), m.token.end());
  PutEndpoint(out, v4, Encodable(destination, m.peerId) ? m.peerId : Endpoint());
  PutEndpoint(out, v4, hasChat ? *m.chatServer : Endpoint());
  PutBig(out, m.stillHereMinCode, 2);
  PutBig(out, m.stillHereMaxCode, 2);
  out.push_back(m.club);
  out.push_back(uint8_t(peers.size()));
  out.push_back(hasChat ? 1 : 0);
  for (const auto& p : peers) PutEndpoint(out, v4, p);
  std::string wallet = m.wallet.substr(0, kMaxWalletBytes);
  out.insert(out.end(), wallet.begin(), wallet.end());
  return out;
}

Bytes EncodeStillHereResponse(const Endpoint& destination, const Token& token, uint16_t minCode,
                              uint16_t maxCode, const std::optional<Endpoint>& chatServer) {
  bool v4 = IsV4(destination);
  bool hasChat = chatServer && Encodable(destination, *chatServer);
  Bytes out;
  out.push_back(msg::kStillHereResponse);
  out.insert(out.end(), token.begin(), token.end());
  PutBig(out, minCode, 2);
  PutBig(out, maxCode, 2);
  PutEndpoint(out, v4, hasChat ? *chatServer : Endpoint());
  out.push_back(hasChat ? 1 : 0);
  return out;
}

Bytes EncodeCookie(const Token& token, const Token& cookie) {
  Bytes out;
  out.push_back(msg::kCookie);
  out.insert(out.end(), token.begin(), token.end());
  out.insert(out.end(), cookie.begin(), cookie.end());
  return out;
}

Bytes EncodeFoad(const Token& token) {
  Bytes out;
  out.push_back(msg::kFoad);
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

Bytes EncodeChatServerResponse(const Endpoint& destination, const Token& token,
                               const std::optional<Endpoint>& chatServer) {
  bool v4 = IsV4(destination);
  bool hasChat = chatServer && Encodable(destination, *chatServer);
  Bytes out;
  out.push_back(msg::kChatServerResponse);
  out.insert(out.end(), token.begin(), token.end());
  PutEndpoint(out, v4, hasChat ? *chatServer : Endpoint());
  out.push_back(hasChat ? 1 : 0);
  return out;
}

Bytes EncodeMiscResponse(const Token& token, uint32_t command, uint32_t result,
                         const std::string& wallet) {
  Bytes out;
  out.push_back(msg::kMiscResponse);
  out.insert(out.end(), token.begin(), token.end());
  PutLittle32(out, command);
  PutLittle32(out, result);
  std::string w = wallet.substr(0, kMaxWalletBytes);
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

std::string MessageName(uint8_t type) {
  switch (type) {
    case msg::kJoinSwarm:
      return "JoinSwarm";
    case msg::kLeaveSwarm:
      return "LeaveSwarm";
    case msg::kStillHere:
      return "StillHere";
    case msg::kJoinSwarmResponse:
      return "JoinSwarmResponse";
    case msg::kFoad:
      return "FOAD";
    case msg::kStillHereResponse:
      return "StillHereResponse";
    case msg::kCookie:
      return "Cookie";
    case msg::kChatServer:
      return "ChatServer";
    case msg::kChatServerResponse:
      return "ChatServerResponse";
    case msg::kMisc:
      return "kMessageTypeMisc";
    case msg::kMiscResponse:
      return "kMessageTypeMiscResponse";
    default:
      return "MessageType?";
  }
}

std::string EndpointText(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

}  // namespace varno::tracker
