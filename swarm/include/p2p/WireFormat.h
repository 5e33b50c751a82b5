#pragma once
// The swarm datagram format, shared by the encoders and the decoders.
//
// One datagram carries one message. Byte 0 is the message type; there is no
// length field: a message ends where its datagram ends. Integers are
// big-endian, except the command and result words of the misc messages
// (little-endian). Ping, Pong, LocalAnnouncement and the tracker-bound
// messages carry the protocol version 17 at bytes 1-4. Every message exists
// in an IPv4 form (6-byte endpoints) and an IPv6 form (18-byte endpoints);
// a datagram from an IPv4 endpoint is read in the IPv4 form, any other in
// the IPv6 form, and an outgoing message takes its destination's form.
#include <cstddef>
#include <cstdint>

#include "p2p/EncodedEndpoint.h"

namespace p2p {

enum MessageType : uint8_t {
  kJoinSwarm = 0,
  kLeaveSwarm = 1,
  kStillHere = 2,
  kJoinSwarmResponse = 3,
  kPayload = 4,
  kAckRequest = 5,
  kFOAD = 6,
  kRequestRelays = 7,
  kPing = 8,
  kRequestReceiving = 11,
  kNotUploading = 12,
  kReceiving = 20,
  kNotReceiving = 21,
  kPong = 27,
  kRequestPeers = 30,
  kRequestPeersResponse = 31,
  kRequestAllPeers = 35,
  kRequestAllPeersResponse = 36,
  kRelay = 38,
  kStillHereResponse = 44,
  kGetHip = 46,
  kAck = 48,
  kLocalAnnouncement = 50,
  kProveIt = 52,
  kCookie = 53,
  kChatServer = 54,
  kChatServerResponse = 55,
  kMessageTypeMisc = 56,
  kMessageTypeMiscResponse = 57,
};

constexpr uint32_t kProtocolVersion = 17;
constexpr uint8_t kClubCount = 6;
// Longest wallet address text a message carries.
constexpr size_t kMaxWalletAddressLength = 34;

// The name logs print for a type byte; "MessageType?" for unknown values.
const char* MessageTypeName(uint8_t type);

// The smallest datagram a decoder of `type` accepts in `family`'s form (for
// the types the program sends, also the length of the fixed part it writes);
// 0 for a value outside the catalogue.
size_t MinimumLength(uint8_t type, AddressFamily family);

// Log-coded durations: the 16-bit wire value x stands for 1.01^x seconds.
// Returns microseconds, trunc(1.01^x * 1e6). Values above kMaxLogCode are
// read as kMaxLogCode so that the result always fits a signed 64-bit count.
constexpr uint16_t kMaxLogCode = 3000;
int64_t LogCodedDurationMicros(uint16_t code);
// The smallest code whose duration is at least `micros` (0 for anything up
// to one second, kMaxLogCode beyond its duration). Inverse of the above for
// every value it returns.
uint16_t LogCodeForMicros(int64_t micros);

// Turns the low 32 bits `wire` of a microsecond clock into the full value
// nearest above `reference - 3 * 2^30` and at most `reference + 2^30`.
int64_t UnwrapTime32(uint32_t wire, int64_t reference);

}  // namespace p2p
