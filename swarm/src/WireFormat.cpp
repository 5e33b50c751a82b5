#include "p2p/WireFormat.h"

#include <cmath>

namespace p2p {

const char* MessageTypeName(uint8_t type) {
  switch (type) {
    case kJoinSwarm:
      return "JoinSwarm";
    case kLeaveSwarm:
      return "LeaveSwarm";
    case kStillHere:
      return "StillHere";
    case kJoinSwarmResponse:
      return "JoinSwarmResponse";
    case kPayload:
      return "Payload";
    case kAckRequest:
      return "AckRequest";
    case kFOAD:
      return "FOAD";
    case kRequestRelays:
      return "RequestRelays";
    case kPing:
      return "Ping";
    case kRequestReceiving:
      return "RequestReceiving";
    case kNotUploading:
      return "NotUploading";
    case kReceiving:
      return "Receiving";
    case kNotReceiving:
      return "NotReceiving";
    case kPong:
      return "Pong";
    case kRequestPeers:
      return "RequestPeers";
    case kRequestPeersResponse:
      return "RequestPeersResponse";
    case kRequestAllPeers:
      return "RequestAllPeers";
    case kRequestAllPeersResponse:
      return "RequestAllPeersResponse";
    case kRelay:
      return "Relay";
    case kStillHereResponse:
      return "StillHereResponse";
    case kGetHip:
      return "GetHip";
    case kAck:
      return "Ack";
    case kLocalAnnouncement:
      return "LocalAnnouncement";
    case kProveIt:
      return "ProveIt";
    case kCookie:
      return "Cookie";
    case kChatServer:
      return "ChatServer";
    case kChatServerResponse:
      return "ChatServerResponse";
    case kMessageTypeMisc:
      return "kMessageTypeMisc";
    case kMessageTypeMiscResponse:
      return "kMessageTypeMiscResponse";
    default:
      return "MessageType?";
  }
}

size_t MinimumLength(uint8_t type, AddressFamily family) {
  const bool v4 = family == AddressFamily::kV4;
  switch (type) {
    case kJoinSwarm:
    case kLeaveSwarm:
    case kStillHere:
    case kChatServer:
      return 69;
    case kJoinSwarmResponse:
      return v4 ? 36 : 60;
    case kPayload:
      return 13;
    case kAckRequest:
      return 10;
    case kFOAD:
      return 17;
    case kRequestRelays:
      return 2;
    case kPing:
      return 6;
    case kRequestReceiving:
      return v4 ? 44 : 56;
    case kNotUploading:
      return 7;
    case kReceiving:
      return v4 ? 50 : 62;
    case kNotReceiving:
      return 6;
    case kPong:
      return v4 ? 33 : 45;
    case kRequestPeers:
      return 6;
    case kRequestPeersResponse:
      return 2;
    case kRequestAllPeers:
      return 5;
    case kRequestAllPeersResponse:
      return 7;
    case kRelay:
      return v4 ? 8 : 20;
    case kStillHereResponse:
      return v4 ? 28 : 40;
    case kGetHip:
      return 1;
    case kAck:
      return 15;
    case kLocalAnnouncement:
      return v4 ? 43 : 55;
    case kProveIt:
      return 6;
    case kCookie:
      return 33;
    case kChatServerResponse:
      return v4 ? 24 : 36;
    case kMessageTypeMisc:
      return 73;
    case kMessageTypeMiscResponse:
      return 25;
    default:
      return 0;
  }
}

int64_t LogCodedDurationMicros(uint16_t code) {
  // 1.01^3000 s is about 9.2e18 us, just inside the signed 64-bit range.
  const int x = code > kMaxLogCode ? kMaxLogCode : code;
  return static_cast<int64_t>(std::trunc(std::pow(1.01, x) * 1000000.0));
}

uint16_t LogCodeForMicros(int64_t micros) {
  uint16_t low = 0;
  uint16_t high = kMaxLogCode;
  if (LogCodedDurationMicros(high) < micros) return high;
  while (low < high) {
    const uint16_t mid = static_cast<uint16_t>((low + high) / 2);
    if (LogCodedDurationMicros(mid) >= micros) {
      high = mid;
    } else {
      low = static_cast<uint16_t>(mid + 1);
    }
  }
  return low;
}

int64_t UnwrapTime32(uint32_t wire, int64_t reference) {
  const uint32_t d = wire - static_cast<uint32_t>(static_cast<uint64_t>(reference));
  constexpr uint32_t kHalfRange = uint32_t{1} << 30;
  if (d <= kHalfRange) return reference + static_cast<int64_t>(d);
  return reference + static_cast<int64_t>(d) - (int64_t{1} << 32);
}

}  // namespace p2p
