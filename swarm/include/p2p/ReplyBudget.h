#pragma once
// What a Peer may send in answer to endpoints it has no connection with.
//
// Anyone can put any source address on a datagram, so a message that makes a
// Peer answer its sender (Ping, ProveIt, RequestPeers, RequestAllPeers, an
// AckRequest or Ack for an unknown connection...) lets a stranger aim the
// answers at a third host, and most answers are larger than what asked for
// them (a 6-byte Ping gets a 33-byte Pong). The budget keeps those answers
// from amplifying:
//   - per address (an IPv4 address, or the /64 prefix of an IPv6 one): the
//     bytes answered never exceed the bytes received from that address, plus
//     a one-time first-contact allowance that lets a peer that has never
//     spoken to this one be answered at once (its Pings, its request for the
//     peer lists) before it has proved anything;
//   - per endpoint (address and port): at most a few dozen answers a second;
//   - in all: a cap on answers and answer bytes per second.
// Genuine peers prove within a second that they receive at their address
// (the cookie proof of their Receiving or RequestReceiving) and then have a
// connection, whose answers the Peer does not put through the budget.
//
// Time is the Peer's clock in microseconds, passed by the caller; nothing here
// reads a clock or takes a lock (the Peer's mutex covers it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "p2p/EncodedEndpoint.h"

namespace p2p {

class ReplyBudget {
 public:
  struct Limits {
    // Answer bytes an address gets before any of its bytes are counted: what
    // a peer that has just joined is sent before it can prove anything (the
    // peer lists, a Pong for each club, the Pongs of relayed Pings), with
    // room to spare. IPv6 endpoints take three times the room in a list.
    size_t firstContactBytesV4 = 256;
    size_t firstContactBytesV6 = 512;
    // Unspent credit an address keeps at most.
    size_t maxCreditBytes = 16 * 1024;
    size_t answersPerEndpointPerSecond = 32;
    size_t answersPerSecond = 2048;
    size_t answerBytesPerSecond = 256 * 1024;
    // Addresses remembered; past it the one idle longest is forgotten.
    size_t maxAddresses = 4096;
  };

  ReplyBudget() = default;
  explicit ReplyBudget(const Limits& limits) : limits_(limits) {}

  // A datagram of `bytes` arrived from `from`: credit for answers to its
  // address, when the address is one this budget has answered.
  void received(const Endpoint& from, size_t bytes);
  // True when an answer of `bytes` to `to` may go out at `now`; it is then
  // charged. A refused answer is charged nothing (its address is remembered
  // from then on, with its first-contact allowance).
  bool allow(const Endpoint& to, size_t bytes, int64_t now);

  // Observers for tests and logs.
  size_t addressCount() const { return byAddress_.size(); }
  uint64_t refused() const { return refused_; }
  const Limits& limits() const { return limits_; }

 private:
  using AddressKey = std::array<uint8_t, 16>;
  struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const;
  };
  struct Address {
    AddressKey key{};
    size_t credit = 0;
  };
  static AddressKey keyOf(const Endpoint& endpoint);
  void startWindow(int64_t now);

  Limits limits_;
  // Most recently used first.
  std::list<Address> addresses_;
  std::unordered_map<AddressKey, std::list<Address>::iterator, AddressKeyHash> byAddress_;
  // The current one-second window: answers per endpoint, in all, and bytes.
  int64_t windowStart_ = 0;
  bool windowStarted_ = false;
  std::unordered_map<Endpoint, size_t, EndpointHash> answersPerEndpoint_;
  size_t answersInWindow_ = 0;
  size_t bytesInWindow_ = 0;
  uint64_t refused_ = 0;
};

}  // namespace p2p
