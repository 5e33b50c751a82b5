#pragma once
// What a Peer may send in answer to endpoints it has no connection with.
//
// Anyone can put any source address on a datagram, so a message that makes a
// Peer answer its sender (Ping, ProveIt, RequestPeers, RequestAllPeers, an
// AckRequest or Ack for an unknown connection...) or send to an endpoint it
// names (RequestRelays, Relay) lets a stranger aim the Peer's datagrams at a
// third host. The budget bounds what such a host can be sent, as the
// anti-amplification limit of QUIC does on the open Internet:
//   - per address (an IPv4 address, or the /64 prefix of an IPv6 one): the
//     bytes sent, counted as they travel (IP and UDP headers included), never
//     exceed three times the bytes received from that address, counted the
//     same way, plus a first-contact allowance for the answers a newcomer
//     needs before its own datagrams have paid for them (a peer list longer
//     than its request, the Pong to a relayed Ping): the address's balance,
//     three times what it sent less what it was sent, may go that far below
//     zero. What must stay within three times the address's own bytes (the
//     Pongs that Relays will bring it, prepay(); answers nobody that proved
//     an address asked for) may not take the balance below zero;
//   - per endpoint (address and port): at most a few dozen answers a second;
//   - in all: a cap on answers and answer bytes per second, so that answering
//     strangers never takes more than a fixed share of the Peer's uplink.
//
// The process-wide cap is what a flood of spoofed first contacts (one
// datagram from each of many random addresses, each paying for its own
// answer) runs into. So that such a flood cannot take the cap from the peers
// that really talk to this one, answers are of two kinds:
//   - to a first contact: an address that has sent at most the one datagram
//     being answered (or none: a relay target), and that nobody vouched for.
//     These may use at most their own share of the cap;
//   - to a returning address: one that has sent two datagrams or more, or
//     that the tracker listed (vouch()). These may use the whole cap that
//     first contacts leave.
// A joining peer asks each peer it knows again within its first second (its
// next search asks the peers the tracker listed; then come Pings and relay
// requests), so it is a returning address after its first datagram: a flood
// of first contacts delays at most that one answer. The addresses of the two
// kinds are remembered apart, so that first contacts, however many, never
// push a returning address out, and enough first contacts are remembered
// for a newcomer's second datagram to find its first at several times the
// cap.
//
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
  // The bytes that travel with a datagram's payload: IP header and UDP header.
  static constexpr size_t kHeaderBytesV4 = 20 + 8;
  static constexpr size_t kHeaderBytesV6 = 40 + 8;
  // A payload of `bytes` to or from `endpoint` as it travels.
  static size_t WireBytes(const Endpoint& endpoint, size_t bytes);

  struct Limits {
    // Bytes (as they travel) an address may be sent for each byte it sent.
    size_t creditPerByte = 3;
    // Bytes an address may be sent beyond that: the answers the peers
    // behind one address need before their own datagrams have paid for them
    // (the source's peer lists, 179 bytes for a 33-byte request; Pongs to
    // relayed Pings, which their receiver never asked this Peer for; 61 bytes
    // each), with room for several such peers. IPv6 endpoints take three
    // times the room in a list and longer headers.
    size_t firstContactBytesV4 = 1024;
    size_t firstContactBytesV6 = 2048;
    // The highest balance an address keeps (unspent credit).
    size_t maxCreditBytes = 16 * 1024;
    size_t answersPerEndpointPerSecond = 32;
    // Everything sent to strangers in one second.
    size_t answersPerSecond = 2048;
    size_t answerBytesPerSecond = 256 * 1024;
    // The part of it that first contacts may take.
    size_t firstContactAnswersPerSecond = 1024;
    size_t firstContactAnswerBytesPerSecond = 128 * 1024;
    // Addresses remembered, of each kind; past it the one idle longest of
    // that kind is forgotten.
    size_t maxAddresses = 4096;
    size_t maxFirstContacts = 16384;
  };

  ReplyBudget() = default;
  explicit ReplyBudget(const Limits& limits) : limits_(limits) {}

  // A datagram with a payload of `bytes` arrived from `from`: credit for
  // sends to its address.
  void received(const Endpoint& from, size_t bytes);
  // The tracker named `endpoint` in its list of members: its address counts
  // as returning from now on. It gets no credit by this.
  void vouch(const Endpoint& endpoint);
  // What an answer may be paid with.
  enum class Credit {
    kAny,     // the balance, down to minus the first-contact allowance
    kEarned,  // the balance down to zero: what the address's own bytes paid for
  };
  // True when a datagram with a payload of `bytes` to `to` may go out at
  // `now`; it is then charged. A refused one is charged nothing.
  bool allow(const Endpoint& to, size_t bytes, int64_t now, Credit credit = Credit::kAny);
  // Charges `to`'s address, down to a balance of zero, for a datagram with a
  // payload of `bytes` that another peer will send it (the Pong that a Relay
  // sent on its behalf makes a member send). False, and nothing charged, when
  // its own bytes have not paid for that much. Not counted against the caps:
  // this Peer sends nothing for it.
  bool prepay(const Endpoint& to, size_t bytes);

  // Observers for tests and logs.
  size_t addressCount() const { return byAddress_.size(); }
  // Bytes held: each address remembered costs a list node and a table entry
  // (about 128 bytes), each endpoint answered in the current second 48.
  uint64_t estimatedMemoryUsage() const {
    return 128 * uint64_t(byAddress_.size()) + 48 * uint64_t(answersPerEndpoint_.size());
  }
  bool isReturning(const Endpoint& endpoint) const;
  uint64_t refused() const { return refused_; }
  const Limits& limits() const { return limits_; }

 private:
  using AddressKey = std::array<uint8_t, 16>;
  struct AddressKeyHash {
    size_t operator()(const AddressKey& key) const;
  };
  struct Address {
    AddressKey key{};
    // Three times the bytes received less the bytes sent (and prepaid), at
    // most maxCreditBytes; answers may take it down to minus the allowance.
    int64_t balance = 0;
    uint32_t datagrams = 0;  // received, counted up to 2
    bool returning = false;
  };
  using Addresses = std::list<Address>;
  struct Window {
    size_t answers = 0;
    size_t bytes = 0;
  };
  static AddressKey keyOf(const Endpoint& endpoint);
  size_t allowanceOf(const Endpoint& endpoint) const;
  // The address of `endpoint`, remembered (as a first contact) when it was not.
  Address& find(const Endpoint& endpoint);
  void makeReturning(Address& address);
  void startWindow(int64_t now);
  bool withinCaps(bool firstContact, size_t bytes) const;

  Limits limits_;
  // Most recently used first; an address moves from the first list to the
  // second when it becomes returning.
  Addresses firstContacts_;
  Addresses returning_;
  std::unordered_map<AddressKey, Addresses::iterator, AddressKeyHash> byAddress_;
  // The current one-second window: answers per endpoint, in all, and to
  // first contacts.
  int64_t windowStart_ = 0;
  bool windowStarted_ = false;
  std::unordered_map<Endpoint, size_t, EndpointHash> answersPerEndpoint_;
  Window all_;
  Window firstContact_;
  uint64_t refused_ = 0;
};

}  // namespace p2p
