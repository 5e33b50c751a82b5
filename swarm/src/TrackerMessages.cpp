// Codecs of the messages exchanged with the tracker.
#include <algorithm>

#include "MessageCodec.h"

namespace p2p {

using namespace wire;

namespace {

// JoinSwarm, LeaveSwarm and StillHere share one layout.
constexpr size_t kRegistrationSize = 69;

bool EncodeRegistration(const TrackerRegistration& m, MessageType type, std::vector<uint8_t>& out) {
  const std::string dictionary = EncodeMiscDictionary(m.miscDictionary);
  uint8_t* p = Start(out, type, kRegistrationSize + dictionary.size());
  WriteU32(p + 1, kProtocolVersion);
  CopyIn(p + 5, m.peerToken);
  CopyIn(p + 21, m.cookie);
  CopyIn(p + 37, m.swarmId);
  std::copy(dictionary.begin(), dictionary.end(), p + kRegistrationSize);
  return true;
}

bool DecodeRegistration(const uint8_t* data, size_t length, MessageType type,
                        TrackerRegistration& m) {
  if (!HasHead(data, length, type, AddressFamily::kV4) || !HasVersion(data + 1)) return false;
  MiscDictionary dictionary;
  if (DecodeMiscDictionary(data + kRegistrationSize, length - kRegistrationSize, dictionary) == 0)
    return false;
  CopyOut(data + 5, m.peerToken);
  CopyOut(data + 21, m.cookie);
  CopyOut(data + 37, m.swarmId);
  m.miscDictionary = std::move(dictionary);
  return true;
}

size_t CappedWalletLength(const std::string& wallet) {
  return std::min(wallet.size(), kMaxWalletAddressLength);
}

}  // namespace

bool Encode(const JoinSwarm& m, AddressFamily, std::vector<uint8_t>& out) {
  return EncodeRegistration(m, kJoinSwarm, out);
}
bool Decode(const uint8_t* data, size_t length, AddressFamily, JoinSwarm& m) {
  return DecodeRegistration(data, length, kJoinSwarm, m);
}
bool Encode(const LeaveSwarm& m, AddressFamily, std::vector<uint8_t>& out) {
  return EncodeRegistration(m, kLeaveSwarm, out);
}
bool Decode(const uint8_t* data, size_t length, AddressFamily, LeaveSwarm& m) {
  return DecodeRegistration(data, length, kLeaveSwarm, m);
}
bool Encode(const StillHere& m, AddressFamily, std::vector<uint8_t>& out) {
  return EncodeRegistration(m, kStillHere, out);
}
bool Decode(const uint8_t* data, size_t length, AddressFamily, StillHere& m) {
  return DecodeRegistration(data, length, kStillHere, m);
}

bool Encode(const ChatServer& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kChatServer, 69);
  WriteU32(p + 1, kProtocolVersion);
  CopyIn(p + 5, m.peerToken);
  CopyIn(p + 21, m.cookie);
  CopyIn(p + 37, m.swarmId);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, ChatServer& m) {
  if (!HasHead(data, length, kChatServer, family) || !HasVersion(data + 1)) return false;
  CopyOut(data + 5, m.peerToken);
  CopyOut(data + 21, m.cookie);
  CopyOut(data + 37, m.swarmId);
  return true;
}

bool Encode(const Misc& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kMessageTypeMisc, 73);
  WriteU32(p + 1, kProtocolVersion);
  CopyIn(p + 5, m.peerToken);
  CopyIn(p + 21, m.cookie);
  CopyIn(p + 37, m.swarmId);
  WriteU32LE(p + 69, m.command);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Misc& m) {
  if (!HasHead(data, length, kMessageTypeMisc, family) || !HasVersion(data + 1)) return false;
  CopyOut(data + 5, m.peerToken);
  CopyOut(data + 21, m.cookie);
  CopyOut(data + 37, m.swarmId);
  m.command = ReadU32LE(data + 69);
  return true;
}

bool Encode(const JoinSwarmResponse& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  const size_t fixed = MinimumLength(kJoinSwarmResponse, family);
  const size_t count = std::min<size_t>(m.peers.size(), 255);
  const size_t wallet = CappedWalletLength(m.walletAddress);
  uint8_t* p = Start(out, kJoinSwarmResponse, fixed + count * e + wallet);
  CopyIn(p + 1, m.peerToken);
  if (!PutEndpoint(p + 17, m.peerId, family) || !PutEndpoint(p + 17 + e, m.chatServer, family))
    return Fail(out);
  uint8_t* q = p + 17 + 2 * e;
  WriteU16(q, LogCodeForMicros(m.stillHereIntervalMin));
  WriteU16(q + 2, LogCodeForMicros(m.stillHereIntervalMax));
  q[4] = m.club;
  q[5] = static_cast<uint8_t>(count);
  q[6] = m.hasChatServer ? 1 : 0;
  q = p + fixed;
  for (size_t i = 0; i < count; ++i, q += e)
    if (!PutEndpoint(q, m.peers[i], family)) return Fail(out);
  std::copy(m.walletAddress.begin(), m.walletAddress.begin() + static_cast<ptrdiff_t>(wallet), q);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, JoinSwarmResponse& m) {
  if (!HasHead(data, length, kJoinSwarmResponse, family)) return false;
  const size_t e = EndpointSize(family);
  const size_t fixed = MinimumLength(kJoinSwarmResponse, family);
  const uint8_t* q = data + 17 + 2 * e;
  const uint8_t club = q[4];
  const size_t count = q[5];
  if (!IsClub(club) || count > (length - fixed) / e) return false;
  const size_t wallet = length - fixed - count * e;
  if (wallet > kMaxWalletAddressLength) return false;
  CopyOut(data + 1, m.peerToken);
  m.peerId = EncodedEndpoint::read(data + 17, family);
  m.chatServer = EncodedEndpoint::read(data + 17 + e, family);
  m.stillHereIntervalMin = LogCodedDurationMicros(ReadU16(q));
  m.stillHereIntervalMax = LogCodedDurationMicros(ReadU16(q + 2));
  m.club = club;
  m.hasChatServer = q[6] != 0;
  ReadEndpoints(data + fixed, count, family, m.peers);
  m.walletAddress.assign(reinterpret_cast<const char*>(data + fixed + count * e), wallet);
  return true;
}

bool Encode(const FOAD& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kFOAD, 17);
  CopyIn(p + 1, m.peerToken);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, FOAD& m) {
  if (!HasHead(data, length, kFOAD, family)) return false;
  CopyOut(data + 1, m.peerToken);
  return true;
}

bool Encode(const StillHereResponse& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kStillHereResponse, MinimumLength(kStillHereResponse, family));
  CopyIn(p + 1, m.peerToken);
  WriteU16(p + 17, LogCodeForMicros(m.stillHereIntervalMin));
  WriteU16(p + 19, LogCodeForMicros(m.stillHereIntervalMax));
  if (!PutEndpoint(p + 21, m.chatServer, family)) return Fail(out);
  p[21 + e] = m.hasChatServer ? 1 : 0;
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, StillHereResponse& m) {
  if (!HasHead(data, length, kStillHereResponse, family)) return false;
  const size_t e = EndpointSize(family);
  CopyOut(data + 1, m.peerToken);
  m.stillHereIntervalMin = LogCodedDurationMicros(ReadU16(data + 17));
  m.stillHereIntervalMax = LogCodedDurationMicros(ReadU16(data + 19));
  m.chatServer = EncodedEndpoint::read(data + 21, family);
  m.hasChatServer = data[21 + e] != 0;
  return true;
}

bool Encode(const Cookie& m, AddressFamily, std::vector<uint8_t>& out) {
  uint8_t* p = Start(out, kCookie, 33);
  CopyIn(p + 1, m.peerToken);
  CopyIn(p + 17, m.cookie);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, Cookie& m) {
  if (!HasHead(data, length, kCookie, family)) return false;
  CopyOut(data + 1, m.peerToken);
  CopyOut(data + 17, m.cookie);
  return true;
}

bool Encode(const ChatServerResponse& m, AddressFamily family, std::vector<uint8_t>& out) {
  const size_t e = EndpointSize(family);
  uint8_t* p = Start(out, kChatServerResponse, MinimumLength(kChatServerResponse, family));
  CopyIn(p + 1, m.peerToken);
  if (!PutEndpoint(p + 17, m.chatServer, family)) return Fail(out);
  p[17 + e] = m.hasChatServer ? 1 : 0;
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, ChatServerResponse& m) {
  if (!HasHead(data, length, kChatServerResponse, family)) return false;
  const size_t e = EndpointSize(family);
  CopyOut(data + 1, m.peerToken);
  m.chatServer = EncodedEndpoint::read(data + 17, family);
  m.hasChatServer = data[17 + e] != 0;
  return true;
}

bool Encode(const MiscResponse& m, AddressFamily, std::vector<uint8_t>& out) {
  const size_t wallet = CappedWalletLength(m.walletAddress);
  uint8_t* p = Start(out, kMessageTypeMiscResponse, 25 + wallet);
  CopyIn(p + 1, m.peerToken);
  WriteU32LE(p + 17, m.command);
  WriteU32LE(p + 21, m.result);
  std::copy(m.walletAddress.begin(), m.walletAddress.begin() + static_cast<ptrdiff_t>(wallet),
            p + 25);
  return true;
}
bool Decode(const uint8_t* data, size_t length, AddressFamily family, MiscResponse& m) {
  if (!HasHead(data, length, kMessageTypeMiscResponse, family)) return false;
  if (length > 25 + kMaxWalletAddressLength) return false;
  CopyOut(data + 1, m.peerToken);
  m.command = ReadU32LE(data + 17);
  m.result = ReadU32LE(data + 21);
  m.walletAddress.assign(reinterpret_cast<const char*>(data + 25), length - 25);
  return true;
}

}  // namespace p2p
