#pragma once
// The tracker's side of the swarm's UDP protocol: it reads the messages peers
// send to a tracker (JoinSwarm, LeaveSwarm, StillHere, ChatServer, misc
// requests) and writes the tracker's replies. It is deliberately written apart
// from the peer's codec, so that the tracker also checks the peer's encoding.
//
// Integers are big-endian, except the misc `command` and `result` words
// (little-endian). Endpoints are 6 bytes (IPv4) or 18 bytes (IPv6); a reply
// uses the form of its destination's family.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace varno::tracker {

using Endpoint = boost::asio::ip::udp::endpoint;
using Token = std::array<uint8_t, 16>;
using SwarmId = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

namespace msg {
constexpr uint8_t kJoinSwarm = 0;
constexpr uint8_t kLeaveSwarm = 1;
constexpr uint8_t kStillHere = 2;
constexpr uint8_t kJoinSwarmResponse = 3;
constexpr uint8_t kFoad = 6;
constexpr uint8_t kStillHereResponse = 44;
constexpr uint8_t kCookie = 53;
constexpr uint8_t kChatServer = 54;
constexpr uint8_t kChatServerResponse = 55;
constexpr uint8_t kMisc = 56;
constexpr uint8_t kMiscResponse = 57;
}  // namespace msg

constexpr uint32_t kProtocolVersion = 17;
// The longest wallet text a reply may carry.
constexpr size_t kMaxWalletBytes = 34;

// A dictionary value: signed, string (bytes) or unsigned.
using DictValue = std::variant<int64_t, std::string, uint64_t>;
// String keys only; entries with other keys are skipped by the reader.
using Dictionary = std::map<std::string, DictValue>;

// Reads a tagged dictionary closed by 0xFF. Returns nullopt when malformed.
std::optional<Dictionary> ReadDictionary(const uint8_t* data, size_t length);

// One message a peer sends to the tracker.
struct PeerRequest {
  uint8_t type = 0;
  uint32_t version = 0;
  Token token{};
  Token cookie{};
  SwarmId swarmId{};
  Dictionary dictionary;  // JoinSwarm, LeaveSwarm, StillHere
  uint32_t command = 0;   // misc requests
};

// Decodes a tracker-bound message; nullopt for anything else or malformed
// input (too short, unreadable dictionary).
std::optional<PeerRequest> DecodePeerRequest(const uint8_t* data, size_t length);

// Log-coded duration x: 1.01^x seconds. Returns the smallest x whose duration
// is at least `micros`.
uint16_t LogCodeForMicros(int64_t micros);

struct JoinSwarmResponse {
  Token token{};
  Endpoint peerId;
  std::optional<Endpoint> chatServer;
  uint16_t stillHereMinCode = 0;
  uint16_t stillHereMaxCode = 0;
  uint8_t club = 0;
  std::vector<Endpoint> peers;  // at most 255; other-family endpoints are left out
  std::string wallet;           // cut to kMaxWalletBytes
};

// Encoders; each returns the datagram for `destination`'s family.
Bytes EncodeJoinSwarmResponse(const Endpoint& destination, const JoinSwarmResponse& m);
Bytes EncodeStillHereResponse(const Endpoint& destination, const Token& token, uint16_t minCode,
                              uint16_t maxCode, const std::optional<Endpoint>& chatServer);
Bytes EncodeCookie(const Token& token, const Token& cookie);
Bytes EncodeFoad(const Token& token);
Bytes EncodeChatServerResponse(const Endpoint& destination, const Token& token,
                               const std::optional<Endpoint>& chatServer);
Bytes EncodeMiscResponse(const Token& token, uint32_t command, uint32_t result,
                         const std::string& wallet);

// Whether `e` can be written in the form of `destination`'s family.
bool Encodable(const Endpoint& destination, const Endpoint& e);

std::string MessageName(uint8_t type);
std::string EndpointText(const Endpoint& e);

}  // namespace varno::tracker
