#pragma once
// The swarm peer's wire codec: checks and decodes received datagrams into
// handler calls, encodes messages and sends them, and holds peer traffic back
// until the tracker has answered the join (restricted mode).
//
// A dispatcher has no lock of its own: its owner (the Peer) calls every
// operation under its own mutex.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "basis/net/UDPSender.h"
#include "p2p/Messages.h"
#include "p2p/PeerMessageHandler.h"
#include "p2p/SwarmHealth.h"

namespace p2p {

class PeerDispatcher {
 public:
  // Restricted mode holds at most this many datagrams, of at most this many
  // bytes in all; later datagrams are dropped until the join is answered.
  static constexpr size_t kMaxHeldDatagrams = 1024;
  static constexpr size_t kMaxHeldBytes = 2 * 1024 * 1024;
  // Datagrams kept by `queue` before it flushes by itself.
  static constexpr size_t kMaxBatch = 256;

  // `handler` must outlive the dispatcher or its close(). Resets the
  // process-wide swarm status to 0.
  PeerDispatcher(PeerMessageHandler* handler, std::shared_ptr<basis::net::UDPSender> sender);
  ~PeerDispatcher();
  PeerDispatcher(const PeerDispatcher&) = delete;
  PeerDispatcher& operator=(const PeerDispatcher&) = delete;

  // Entry of every received datagram. While restricted, everything but
  // JoinSwarmResponse, FOAD and Cookie is held; a JoinSwarmResponse (accepted
  // or not) or LeaveSwarm then ends restricted mode and replays the held
  // datagrams in arrival order. Malformed datagrams are dropped silently.
  void decode(const Endpoint& from, const uint8_t* data, size_t length);

  // Hands one datagram to the sender. False once closed (nothing is sent) or
  // when the sender refuses the datagram.
  bool send(const Endpoint& to, const uint8_t* data, size_t length);

  // True when `to` can be one peer or the tracker: a unicast address other
  // than the unspecified one, with a port other than 0. Endpoints from the
  // network (peer lists, Relays, announcements) may name anything; messages
  // are never sent to the others (a multicast or broadcast address would
  // reach every host of a network, port 0 none).
  static bool IsPeerEndpoint(const Endpoint& to);

  // Encodes `message` in the form of `to`'s family and sends it. False when
  // nothing was sent: the dispatcher is closed, `to` is not a peer endpoint,
  // or an endpoint of the message cannot be written in that form.
  template <typename Message>
  bool send(const Endpoint& to, const Message& message) {
    return sendIf(to, message, [](size_t) { return true; });
  }

  // As send, but the encoded datagram goes out only when `admit` (called with
  // its size in bytes) returns true.
  template <typename Message, typename Admit>
  bool sendIf(const Endpoint& to, const Message& message, Admit&& admit) {
    if (closed_ || !IsPeerEndpoint(to)) return false;
    if (!Encode(message, FamilyOf(to), scratch_)) return false;
    if (!admit(scratch_.size())) return false;
    return send(to, scratch_.data(), scratch_.size());
  }

  // Encodes `message` in the form of `to`'s family and keeps it for the next
  // flush instead of sending it now (kMaxBatch kept ones are flushed first).
  // False when the dispatcher is closed, `to` is not a peer endpoint or the
  // message cannot be encoded.
  template <typename Message>
  bool queue(const Endpoint& to, const Message& message) {
    if (closed_ || !IsPeerEndpoint(to)) return false;
    if (batchCount_ == kMaxBatch) flush();
    if (batchBuffers_.size() == batchCount_) batchBuffers_.emplace_back();
    if (!Encode(message, FamilyOf(to), batchBuffers_[batchCount_])) return false;
    if (batchDestinations_.size() == batchCount_) batchDestinations_.emplace_back();
    batchDestinations_[batchCount_++] = to;
    return true;
  }
  // Hands every kept datagram to the sender as one batch, in the order they
  // were kept. Returns how many the sender took.
  size_t flush();
  size_t queuedCount() const { return batchCount_; }

  // Sends the announcement to the local multicast endpoint of the family of
  // `message.peerId`; logs a warning and sends nothing when that endpoint is
  // not a multicast address.
  bool sendLocalAnnouncement(const LocalAnnouncement& message);

  // Stops decoding and sending for good, releases the sender and forgets
  // the handler.
  void close();

  // Stores `endpoint` as the local multicast endpoint of its family.
  void setLocalEndpoint(const Endpoint& endpoint);

  bool isClosed() const { return closed_; }
  bool isRestricted() const { return restricted_; }
  size_t heldCount() const { return held_.size(); }
  size_t heldBytes() const { return heldBytes_; }

  // The process-wide swarm values (see SwarmHealth.h).
  static void setSwarmBitrate(uint32_t bitrate) { SetSwarmBitrate(bitrate); }
  static int32_t swarmStatus() { return SwarmStatus(); }
  static void setSwarmStatus(int32_t status) { SetSwarmStatus(status); }

 private:
  struct Held {
    Endpoint from;
    std::vector<uint8_t> bytes;
  };

  void decodeV4(const Endpoint& from, const uint8_t* data, size_t length);
  void dispatch(const Endpoint& from, const uint8_t* data, size_t length, AddressFamily family);
  void hold(const Endpoint& from, const uint8_t* data, size_t length);
  void endRestrictedMode();

  PeerMessageHandler* handler_;
  std::shared_ptr<basis::net::UDPSender> sender_;
  bool closed_ = false;
  bool restricted_ = true;
  std::vector<Held> held_;
  size_t heldBytes_ = 0;
  Endpoint localEndpointV4_;
  Endpoint localEndpointV6_;
  std::vector<uint8_t> scratch_;  // encoding buffer, reused under the owner's lock
  // Datagrams kept by `queue`: the first batchCount_ of each; the buffers
  // are reused, so their number is at most kMaxBatch.
  std::vector<std::vector<uint8_t>> batchBuffers_;
  std::vector<Endpoint> batchDestinations_;
  std::vector<basis::net::OutgoingDatagram> batch_;
  size_t batchCount_ = 0;
};

}  // namespace p2p
