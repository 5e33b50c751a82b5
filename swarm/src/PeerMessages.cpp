// Codecs of the messages exchanged between peers.
#include <algorithm>

#include "MessageCodec.h"

namespace p2p {

using namespace wire;

namespace {

// RequestRelays and RequestPeersResponse: club, then endpoints to the end.
bool EncodeClubList(MessageType type, uint8_t club, const EndpointList& peers, AddressFamily family,
                    std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, type, 2 + peers.size() * e);
  p[1] = club;
  p += 2;
  for (const auto& peer : peers) {
    if (!PutEndpoint(p, peer, family)) return Fail(out);
    p += e;
  }
  return true;
}

bool DecodeClubList(const uint8_t* data, size_t length, MessageType type, AddressFamily family,
                    uint8_t& club, EndpointList& peers) {
  if (!HasHead(data, length, type, family) || !IsClub(data[1])) return false;
  club = data[1];
  ReadEndpoints(data + 2, (length - 2) / EndpointSize(family), family, peers);
  return true;
}

}  // namespace

bool Encode(const Payload& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kPayload, Payload::kHeaderSize + m.chunk.size);
  WriteU32(p + 1, m.sendTime);
  WriteU32(p + 5, m.connectionId);
  WriteU32(p + 9, m.sequenceNumber);
  if (m.chunk.size != 0) std::memcpy(p + 13, m.chunk.data, m.chunk.size);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Payload& m) {
  if (!HasHead(data, length, kPayload, family)) return false;
  m.sendTime = ReadU32(data + 1);
  m.connectionId = ReadU32(data + 5);
  m.sequenceNumber = ReadU32(data + 9);
  m.chunk = ByteView{data + Payload::kHeaderSize, length - Payload::kHeaderSize};
  return true;
}

bool Encode(const AckRequest& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kAckRequest, 10);
  p[1] = m.club;
  WriteU32(p + 2, m.connectionId);
  WriteU32(p + 6, m.sequenceNumber);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, AckRequest& m) {
  if (!HasHead(data, length, kAckRequest, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  m.connectionId = ReadU32(data + 2);
  m.sequenceNumber = ReadU32(data + 6);
  return true;
}

bool Encode(const RequestRelays& m, AddressFamily family, std::vector<uint8_t>& out) {
  return EncodeClubList(kRequestRelays, m.club, m.peers, family, out);
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestRelays& m) {
  return DecodeClubList(data, length, kRequestRelays, family, m.club, m.peers);
}

bool Encode(const Ping& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kPing, 6);
  WriteU32(p + 1, kProtocolVersion);
  p[5] = m.club;
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Ping& m) {
  if (!HasHead(data, length, kPing, family) || !HasVersion(data + 1) || !IsClub(data[5]))
    return false;
  m.club = data[5];
  return true;
}

bool Encode(const RequestReceiving& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kRequestReceiving, MinimumLength(kRequestReceiving, family));
  p[1] = m.club;
  if (!PutEndpoint(p + 2, m.peerId, family)) return Fail(out);
  WriteU32(p + 2 + e, m.sendTime);
  CopyIn(p + 6 + e, m.challengeResponse);
  CopyIn(p + 22 + e, m.challenge);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestReceiving& m) {
  if (!HasHead(data, length, kRequestReceiving, family) || !IsClub(data[1])) return false;
  const size_t e = EndpointSize(family);
  m.club = data[1];
  m.peerId = EncodedEndpoint::read(data + 2, family);
  m.sendTime = ReadU32(data + 2 + e);
  CopyOut(data + 6 + e, m.challengeResponse);
  CopyOut(data + 22 + e, m.challenge);
  return true;
}

bool Encode(const NotUploading& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kNotUploading, 7);
  p[1] = m.club;
  WriteU32(p + 2, m.connectionId);
  p[6] = m.reason;
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, NotUploading& m) {
  if (!HasHead(data, length, kNotUploading, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  m.connectionId = ReadU32(data + 2);
  m.reason = data[6];
  return true;
}

bool Encode(const Receiving& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kReceiving, MinimumLength(kReceiving, family));
  p[1] = m.inClub ? 1 : 0;
  WriteU32(p + 2, m.connectionId);
  if (!PutEndpoint(p + 6, m.peerId, family)) return Fail(out);
  CopyIn(p + 6 + e, m.sessionTag);
  CopyIn(p + 12 + e, m.challengeResponse);
  CopyIn(p + 28 + e, m.swarmIdPrefix);
  EncodeReceivedSet(m.receivedSet.numbers, m.receivedSet.base, out);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Receiving& m) {
  if (!HasHead(data, length, kReceiving, family)) return false;
  const size_t e = EndpointSize(family);
  const size_t fixed = MinimumLength(kReceiving, family);
  m.inClub = data[1] != 0;
  m.connectionId = ReadU32(data + 2);
  m.peerId = EncodedEndpoint::read(data + 6, family);
  CopyOut(data + 6 + e, m.sessionTag);
  CopyOut(data + 12 + e, m.challengeResponse);
  CopyOut(data + 28 + e, m.swarmIdPrefix);
  m.receivedSet = DecodeReceivedSet(data + fixed, length - fixed);
  return true;
}

bool Encode(const NotReceiving& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kNotReceiving, 6);
  p[1] = m.club;
  WriteU32(p + 2, m.connectionId);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, NotReceiving& m) {
  if (!HasHead(data, length, kNotReceiving, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  m.connectionId = ReadU32(data + 2);
  return true;
}

bool Encode(const Pong& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kPong, MinimumLength(kPong, family));
  WriteU32(p + 1, kProtocolVersion);
  p[5] = m.club;
  p[6] = m.isSource ? 1 : 0;
  if (!PutEndpoint(p + 7, m.peerId, family)) return Fail(out);
  WriteU32(p + 7 + e, m.sendTime);
  CopyIn(p + 11 + e, m.cookie);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Pong& m) {
  if (!HasHead(data, length, kPong, family) || !HasVersion(data + 1) || !IsClub(data[5]))
    return false;
  const size_t e = EndpointSize(family);
  m.club = data[5];
  m.isSource = data[6] != 0;
  m.peerId = EncodedEndpoint::read(data + 7, family);
  m.sendTime = ReadU32(data + 7 + e);
  CopyOut(data + 11 + e, m.cookie);
  return true;
}

bool Encode(const RequestPeers& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kRequestPeers, 6);
  p[1] = m.club;
  CopyIn(p + 2, m.swarmIdPrefix);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestPeers& m) {
  if (!HasHead(data, length, kRequestPeers, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  CopyOut(data + 2, m.swarmIdPrefix);
  return true;
}

bool Encode(const RequestPeersResponse& m, AddressFamily family, std::vector<uint8_t>& out) {
  return EncodeClubList(kRequestPeersResponse, m.club, m.peers, family, out);
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestPeersResponse& m) {
  return DecodeClubList(data, length, kRequestPeersResponse, family, m.club, m.peers);
}

bool Encode(const RequestAllPeers& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kRequestAllPeers, 5);
  CopyIn(p + 1, m.swarmIdPrefix);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestAllPeers& m) {
  if (!HasHead(data, length, kRequestAllPeers, family)) return false;
  CopyOut(data + 1, m.swarmIdPrefix);
  return true;
}

bool Encode(const RequestAllPeersResponse& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  size_t total = 0;
  std::array<size_t, kClubCount> counts{};
  for (size_t club = 0; club < kClubCount; ++club) {
    counts[club] = std::min<size_t>(m.peers[club].size(), 255);
    total += counts[club];
  }
  uint8_t* p = Start(out, kRequestAllPeersResponse, 7 + total * e);
  uint8_t* q = p + 7;
  for (size_t club = 0; club < kClubCount; ++club) {
    p[1 + club] = static_cast<uint8_t>(counts[club]);
    for (size_t i = 0; i < counts[club]; ++i, q += e)
      if (!PutEndpoint(q, m.peers[club][i], family)) return Fail(out);
  }
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, RequestAllPeersResponse& m) {
  if (!HasHead(data, length, kRequestAllPeersResponse, family)) return false;
  const size_t e = EndpointSize(family);
  size_t total = 0;
  for (size_t club = 0; club < kClubCount; ++club) total += data[1 + club];
  if (7 + total * e > length) return false;
  const uint8_t* q = data + 7;
  for (size_t club = 0; club < kClubCount; ++club) {
    ReadEndpoints(q, data[1 + club], family, m.peers[club]);
    q += data[1 + club] * e;
  }
  return true;
}

bool Encode(const Relay& m, AddressFamily family, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kRelay, MinimumLength(kRelay, family));
  p[1] = m.club;
  if (!PutEndpoint(p + 2, m.peer, family)) return Fail(out);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Relay& m) {
  if (!HasHead(data, length, kRelay, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  m.peer = EncodedEndpoint::read(data + 2, family);
  return true;
}

bool Encode(const GetHip& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kGetHip, 1 + m.record.size);
  if (m.record.size != 0) std::memcpy(p + 1, m.record.data, m.record.size);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, GetHip& m) {
  if (!HasHead(data, length, kGetHip, family)) return false;
  m.record = ByteView{data + 1, length - 1};
  return true;
}

bool Encode(const Ack& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kAck, 15);
  WriteU32(p + 1, m.connectionId);
  WriteU32(p + 5, m.maxReceived);
  CopyIn(p + 9, m.sessionTag);
  EncodeReceivedSet(m.receivedSet.numbers, m.receivedSet.base, out);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Ack& m) {
  if (!HasHead(data, length, kAck, family)) return false;
  m.connectionId = ReadU32(data + 1);
  m.maxReceived = ReadU32(data + 5);
  CopyOut(data + 9, m.sessionTag);
  m.receivedSet = DecodeReceivedSet(data + 15, length - 15);
  return true;
}

bool Encode(const LocalAnnouncement& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kLocalAnnouncement, MinimumLength(kLocalAnnouncement, family));
  WriteU32(p + 1, kProtocolVersion);
  if (!PutEndpoint(p + 5, m.peerId, family)) return Fail(out);
  CopyIn(p + 5 + e, m.swarmId);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, LocalAnnouncement& m) {
  if (!HasHead(data, length, kLocalAnnouncement, family) || !HasVersion(data + 1)) return false;
  const size_t e = EndpointSize(family);
  m.peerId = EncodedEndpoint::read(data + 5, family);
  CopyOut(data + 5 + e, m.swarmId);
  return true;
}

bool Encode(const ProveIt& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kProveIt, 6);
  p[1] = m.club;
  WriteU32(p + 2, m.connectionId);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, ProveIt& m) {
  if (!HasHead(data, length, kProveIt, family) || !IsClub(data[1])) return false;
  m.club = data[1];
  m.connectionId = ReadU32(data + 2);
  return true;
}

}  // namespace p2p
