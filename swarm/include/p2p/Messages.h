#pragma once
// Every message of the swarm protocol as a plain struct, with its encoder and
// decoder. Field names follow the wire layout; offsets are given as
// IPv4 / IPv6 form where the two differ (E: 6 / 18 bytes).
//
// Encode(m, family, out) writes the whole datagram of `m` in `family`'s form
// into `out` (replacing its contents). It never throws: it returns false and
// leaves `out` empty when a field cannot be written in that form (a specified
// endpoint of the other family).
//
// Decode(data, length, family, m) reads one datagram; it returns false when
// the type byte, the length or a field limit is wrong (the datagram is to be
// dropped), true after filling `m`. Decoders never read past `length`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "p2p/EncodedEndpoint.h"
#include "p2p/MiscDictionary.h"
#include "p2p/ReceivedSet.h"
#include "p2p/WireFormat.h"

namespace p2p {

using Bytes16 = std::array<uint8_t, 16>;
using Bytes32 = std::array<uint8_t, 32>;
using SessionTag = std::array<uint8_t, 6>;
using SwarmIdPrefix = std::array<uint8_t, 4>;
using EndpointList = std::vector<Endpoint>;

// Bytes that belong to someone else: a decoded chunk or record points into
// the received datagram and is valid only while the handler runs.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool operator==(const ByteView& other) const {
    return size == other.size && (size == 0 || std::memcmp(data, other.data, size) == 0);
  }
  bool operator!=(const ByteView& other) const { return !(*this == other); }
};

// Messages compare field by field through their tie().
template <typename T>
auto operator==(const T& a, const T& b) -> decltype(a.tie() == b.tie()) {
  return a.tie() == b.tie();
}
template <typename T>
auto operator!=(const T& a, const T& b) -> decltype(a.tie() == b.tie()) {
  return !(a.tie() == b.tie());
}

// ---- Messages to the tracker (a peer only writes them) ----

// JoinSwarm (0), LeaveSwarm (1), StillHere (2): 69 + n bytes.
//   1 version, 5 peerToken, 21 cookie, 37 swarmId, 69 miscDictionary (to the end)
struct TrackerRegistration {
  Bytes16 peerToken{};
  Bytes16 cookie{};
  Bytes32 swarmId{};
  MiscDictionary miscDictionary;
  auto tie() const { return std::tie(peerToken, cookie, swarmId, miscDictionary); }
};
struct JoinSwarm : TrackerRegistration {
  static constexpr MessageType kType = kJoinSwarm;
};
struct LeaveSwarm : TrackerRegistration {
  static constexpr MessageType kType = kLeaveSwarm;
};
struct StillHere : TrackerRegistration {
  static constexpr MessageType kType = kStillHere;
};

// ChatServer (54): 69 bytes: 1 version, 5 peerToken, 21 cookie, 37 swarmId.
struct ChatServer {
  static constexpr MessageType kType = kChatServer;
  Bytes16 peerToken{};
  Bytes16 cookie{};
  Bytes32 swarmId{};
  auto tie() const { return std::tie(peerToken, cookie, swarmId); }
};

// kMessageTypeMisc (56): 73 bytes: as ChatServer, then 69 command (u32 little-endian).
struct Misc {
  static constexpr MessageType kType = kMessageTypeMisc;
  Bytes16 peerToken{};
  Bytes16 cookie{};
  Bytes32 swarmId{};
  uint32_t command = 0;
  auto tie() const { return std::tie(peerToken, cookie, swarmId, command); }
};

// ---- Messages from the tracker ----

// JoinSwarmResponse (3): at least 36 / 60 bytes.
//   1 peerToken, 17 peerId (E), 23/35 chatServer (E), 29/53 stillHereIntervalMin,
//   31/55 stillHereIntervalMax (log-coded), 33/57 club, 34/58 peerCount,
//   35/59 hasChatServer, 36/60 peers (peerCount x E), then walletAddress (0-34).
// Durations are in microseconds; the encoder writes the smallest log code
// that reaches them.
struct JoinSwarmResponse {
  static constexpr MessageType kType = kJoinSwarmResponse;
  Bytes16 peerToken{};
  Endpoint peerId;
  Endpoint chatServer;
  int64_t stillHereIntervalMin = 0;
  int64_t stillHereIntervalMax = 0;
  uint8_t club = 0;
  bool hasChatServer = false;
  EndpointList peers;  // at most 255
  std::string walletAddress;
  auto tie() const {
    return std::tie(peerToken, peerId, chatServer, stillHereIntervalMin, stillHereIntervalMax, club,
                    hasChatServer, peers, walletAddress);
  }
};

// FOAD (6): at least 17 bytes: 1 peerToken.
struct FOAD {
  static constexpr MessageType kType = kFOAD;
  Bytes16 peerToken{};
  auto tie() const { return std::tie(peerToken); }
};

// StillHereResponse (44): at least 28 / 40 bytes.
//   1 peerToken, 17 stillHereIntervalMin, 19 stillHereIntervalMax, 21 chatServer (E),
//   27/39 hasChatServer.
struct StillHereResponse {
  static constexpr MessageType kType = kStillHereResponse;
  Bytes16 peerToken{};
  int64_t stillHereIntervalMin = 0;
  int64_t stillHereIntervalMax = 0;
  Endpoint chatServer;
  bool hasChatServer = false;
  auto tie() const {
    return std::tie(peerToken, stillHereIntervalMin, stillHereIntervalMax, chatServer,
                    hasChatServer);
  }
};

// Cookie (53): at least 33 bytes: 1 peerToken, 17 cookie.
struct Cookie {
  static constexpr MessageType kType = kCookie;
  Bytes16 peerToken{};
  Bytes16 cookie{};
  auto tie() const { return std::tie(peerToken, cookie); }
};

// ChatServerResponse (55): at least 24 / 36 bytes: 1 peerToken, 17 chatServer (E),
// 23/35 hasChatServer.
struct ChatServerResponse {
  static constexpr MessageType kType = kChatServerResponse;
  Bytes16 peerToken{};
  Endpoint chatServer;
  bool hasChatServer = false;
  auto tie() const { return std::tie(peerToken, chatServer, hasChatServer); }
};

// kMessageTypeMiscResponse (57): 25 to 59 bytes: 1 peerToken, 17 command (u32 LE),
// 21 result (u32 LE), 25 walletAddress (to the end, 0-34 bytes).
struct MiscResponse {
  static constexpr MessageType kType = kMessageTypeMiscResponse;
  Bytes16 peerToken{};
  uint32_t command = 0;
  uint32_t result = 0;
  std::string walletAddress;
  auto tie() const { return std::tie(peerToken, command, result, walletAddress); }
};

// ---- Peer to peer ----

// Payload (4): 13 + n bytes: 1 sendTime, 5 connectionId, 9 sequenceNumber, 13 chunk.
// sendTime is the low 32 bits of the sender's microsecond clock (see UnwrapTime32).
struct Payload {
  static constexpr MessageType kType = kPayload;
  static constexpr size_t kHeaderSize = 13;  // the bytes before the chunk
  uint32_t sendTime = 0;
  uint32_t connectionId = 0;
  uint32_t sequenceNumber = 0;
  ByteView chunk;
  auto tie() const { return std::tie(sendTime, connectionId, sequenceNumber, chunk); }
};

// AckRequest (5): 10 bytes: 1 club, 2 connectionId, 6 sequenceNumber.
struct AckRequest {
  static constexpr MessageType kType = kAckRequest;
  uint8_t club = 0;
  uint32_t connectionId = 0;
  uint32_t sequenceNumber = 0;
  auto tie() const { return std::tie(club, connectionId, sequenceNumber); }
};

// RequestRelays (7): 2 + k x E bytes: 1 club, 2 peers.
struct RequestRelays {
  static constexpr MessageType kType = kRequestRelays;
  uint8_t club = 0;
  EndpointList peers;
  auto tie() const { return std::tie(club, peers); }
};

// Ping (8): 6 bytes: 1 version, 5 club.
struct Ping {
  static constexpr MessageType kType = kPing;
  uint8_t club = 0;
  auto tie() const { return std::tie(club); }
};

// RequestReceiving (11): 44 / 56 bytes: 1 club, 2 peerId (E), 8/20 sendTime,
// 12/24 challengeResponse, 28/40 challenge.
struct RequestReceiving {
  static constexpr MessageType kType = kRequestReceiving;
  uint8_t club = 0;
  Endpoint peerId;
  uint32_t sendTime = 0;
  Bytes16 challengeResponse{};
  Bytes16 challenge{};
  auto tie() const { return std::tie(club, peerId, sendTime, challengeResponse, challenge); }
};

// NotUploading (12): 7 bytes: 1 club, 2 connectionId, 6 reason.
struct NotUploading {
  static constexpr MessageType kType = kNotUploading;
  uint8_t club = 0;
  uint32_t connectionId = 0;
  uint8_t reason = 0;
  auto tie() const { return std::tie(club, connectionId, reason); }
};

// Receiving (20): 50 / 62 + n bytes: 1 inClub, 2 connectionId, 6 peerId (E),
// 12/24 sessionTag, 18/30 challengeResponse, 34/46 swarmIdPrefix (16 bytes),
// 50/62 receivedSet.
// On encoding, receivedSet holds the ascending numbers of the club and the
// starting base (see EncodeReceivedSet); decoding gives the advanced base.
struct Receiving {
  static constexpr MessageType kType = kReceiving;
  bool inClub = false;
  uint32_t connectionId = 0;
  Endpoint peerId;
  SessionTag sessionTag{};
  Bytes16 challengeResponse{};
  Bytes16 swarmIdPrefix{};
  ReceivedSet receivedSet;
  auto tie() const {
    return std::tie(inClub, connectionId, peerId, sessionTag, challengeResponse, swarmIdPrefix,
                    receivedSet);
  }
};

// NotReceiving (21): 6 bytes: 1 club, 2 connectionId.
struct NotReceiving {
  static constexpr MessageType kType = kNotReceiving;
  uint8_t club = 0;
  uint32_t connectionId = 0;
  auto tie() const { return std::tie(club, connectionId); }
};

// Pong (27): 33 / 45 bytes: 1 version, 5 club, 6 isSource, 7 peerId (E),
// 13/25 sendTime, 17/29 cookie.
struct Pong {
  static constexpr MessageType kType = kPong;
  uint8_t club = 0;
  bool isSource = false;
  Endpoint peerId;
  uint32_t sendTime = 0;
  Bytes16 cookie{};
  auto tie() const { return std::tie(club, isSource, peerId, sendTime, cookie); }
};

// RequestPeers (30): 6 bytes: 1 club, 2 swarmIdPrefix (4 bytes).
struct RequestPeers {
  static constexpr MessageType kType = kRequestPeers;
  uint8_t club = 0;
  SwarmIdPrefix swarmIdPrefix{};
  auto tie() const { return std::tie(club, swarmIdPrefix); }
};

// RequestPeersResponse (31): 2 + k x E bytes: 1 club, 2 peers.
struct RequestPeersResponse {
  static constexpr MessageType kType = kRequestPeersResponse;
  uint8_t club = 0;
  EndpointList peers;
  auto tie() const { return std::tie(club, peers); }
};

// RequestAllPeers (35): 5 bytes: 1 swarmIdPrefix (4 bytes).
struct RequestAllPeers {
  static constexpr MessageType kType = kRequestAllPeers;
  SwarmIdPrefix swarmIdPrefix{};
  auto tie() const { return std::tie(swarmIdPrefix); }
};

// RequestAllPeersResponse (36): 7 + k x E bytes: 1 one count byte per club,
// 7 club 0's endpoints, then club 1's, ... The encoder writes at most 255
// endpoints of each club.
struct RequestAllPeersResponse {
  static constexpr MessageType kType = kRequestAllPeersResponse;
  std::array<EndpointList, kClubCount> peers;
  auto tie() const { return std::tie(peers); }
};

// Relay (38): 8 / 20 bytes: 1 club, 2 peer (E).
struct Relay {
  static constexpr MessageType kType = kRelay;
  uint8_t club = 0;
  Endpoint peer;
  auto tie() const { return std::tie(club, peer); }
};

// GetHip (46): 1 + n bytes: 1 record (the signed session record, to the end).
struct GetHip {
  static constexpr MessageType kType = kGetHip;
  ByteView record;
  auto tie() const { return std::tie(record); }
};

// Ack (48): 15 + n bytes: 1 connectionId, 5 maxReceived, 9 sessionTag, 15 receivedSet.
struct Ack {
  static constexpr MessageType kType = kAck;
  uint32_t connectionId = 0;
  uint32_t maxReceived = 0;
  SessionTag sessionTag{};
  ReceivedSet receivedSet;
  auto tie() const { return std::tie(connectionId, maxReceived, sessionTag, receivedSet); }
};

// LocalAnnouncement (50): 43 / 55 bytes: 1 version, 5 peerId (E), 11/23 swarmId.
struct LocalAnnouncement {
  static constexpr MessageType kType = kLocalAnnouncement;
  Endpoint peerId;
  Bytes32 swarmId{};
  auto tie() const { return std::tie(peerId, swarmId); }
};

// ProveIt (52): 6 bytes: 1 club, 2 connectionId.
struct ProveIt {
  static constexpr MessageType kType = kProveIt;
  uint8_t club = 0;
  uint32_t connectionId = 0;
  auto tie() const { return std::tie(club, connectionId); }
};

#define P2P_MESSAGE_CODEC(Message)                                                      \
  bool Encode(const Message& message, AddressFamily family, std::vector<uint8_t>& out); \
  bool Decode(const uint8_t* data, size_t length, AddressFamily family, Message& message);

P2P_MESSAGE_CODEC(JoinSwarm)
P2P_MESSAGE_CODEC(LeaveSwarm)
P2P_MESSAGE_CODEC(StillHere)
P2P_MESSAGE_CODEC(ChatServer)
P2P_MESSAGE_CODEC(Misc)
P2P_MESSAGE_CODEC(JoinSwarmResponse)
P2P_MESSAGE_CODEC(FOAD)
P2P_MESSAGE_CODEC(StillHereResponse)
P2P_MESSAGE_CODEC(Cookie)
P2P_MESSAGE_CODEC(ChatServerResponse)
P2P_MESSAGE_CODEC(MiscResponse)
P2P_MESSAGE_CODEC(Payload)
P2P_MESSAGE_CODEC(AckRequest)
P2P_MESSAGE_CODEC(RequestRelays)
P2P_MESSAGE_CODEC(Ping)
P2P_MESSAGE_CODEC(RequestReceiving)
P2P_MESSAGE_CODEC(NotUploading)
P2P_MESSAGE_CODEC(Receiving)
P2P_MESSAGE_CODEC(NotReceiving)
P2P_MESSAGE_CODEC(Pong)
P2P_MESSAGE_CODEC(RequestPeers)
P2P_MESSAGE_CODEC(RequestPeersResponse)
P2P_MESSAGE_CODEC(RequestAllPeers)
P2P_MESSAGE_CODEC(RequestAllPeersResponse)
P2P_MESSAGE_CODEC(Relay)
P2P_MESSAGE_CODEC(GetHip)
P2P_MESSAGE_CODEC(Ack)
P2P_MESSAGE_CODEC(LocalAnnouncement)
P2P_MESSAGE_CODEC(ProveIt)

#undef P2P_MESSAGE_CODEC

}  // namespace p2p
