#include "p2p/PeerDispatcher.h"

#include <utility>

#include "basis/log/Log.h"

namespace p2p {

PeerDispatcher::PeerDispatcher(PeerMessageHandler* handler,
                               std::shared_ptr<basis::net::UDPSender> sender)
    : handler_(handler), sender_(std::move(sender)) {
  SetSwarmStatus(kSwarmStatusNormal);
}

PeerDispatcher::~PeerDispatcher() {
  close();
  held_.clear();
}

void PeerDispatcher::decode(const Endpoint& from, const uint8_t* data, size_t length) {
  if (closed_ || length == 0) return;
  const uint8_t type = data[0];
  if (restricted_ && type != kJoinSwarmResponse && type != kFOAD && type != kCookie) {
    hold(from, data, length);
    return;
  }
  dispatch(from, data, length, FamilyOf(from));
  if (type == kJoinSwarmResponse || type == kLeaveSwarm) endRestrictedMode();
}

void PeerDispatcher::hold(const Endpoint& from, const uint8_t* data, size_t length) {
  // Anyone can send before the join is answered; past the bound the excess
  // is dropped like any unwanted datagram.
  if (held_.size() >= kMaxHeldDatagrams || length > kMaxHeldBytes - heldBytes_) return;
  held_.push_back(Held{from, std::vector<uint8_t>(data, data + length)});
  heldBytes_ += length;
}

void PeerDispatcher::endRestrictedMode() {
  if (closed_) {
    held_.clear();
    heldBytes_ = 0;
    return;
  }
  restricted_ = false;
  std::vector<Held> held = std::move(held_);
  held_.clear();
  heldBytes_ = 0;
  for (const Held& datagram : held)
    decode(datagram.from, datagram.bytes.data(), datagram.bytes.size());
}

namespace {
// Decodes `data` as a `Message` and hands it to `on` of the handler.
template <typename Message>
void Deliver(PeerMessageHandler* handler,
             void (PeerMessageHandler::*on)(const Endpoint&, const Message&), const Endpoint& from,
             const uint8_t* data, size_t length, AddressFamily family) {
  Message message;
  if (Decode(data, length, family, message)) (handler->*on)(from, message);
}
}  // namespace

void PeerDispatcher::dispatch(const Endpoint& from, const uint8_t* data, size_t length,
                              AddressFamily family) {
  PeerMessageHandler* h = handler_;
  if (h == nullptr) return;
  using H = PeerMessageHandler;
  switch (data[0]) {
    case kJoinSwarmResponse:
      return Deliver(h, &H::onJoinSwarmResponse, from, data, length, family);
    case kPayload:
      return Deliver(h, &H::onPayload, from, data, length, family);
    case kAckRequest:
      return Deliver(h, &H::onAckRequest, from, data, length, family);
    case kFOAD:
      return Deliver(h, &H::onFOAD, from, data, length, family);
    case kRequestRelays:
      return Deliver(h, &H::onRequestRelays, from, data, length, family);
    case kPing:
      return Deliver(h, &H::onPing, from, data, length, family);
    case kRequestReceiving:
      return Deliver(h, &H::onRequestReceiving, from, data, length, family);
    case kNotUploading:
      return Deliver(h, &H::onNotUploading, from, data, length, family);
    case kReceiving:
      return Deliver(h, &H::onReceiving, from, data, length, family);
    case kNotReceiving:
      return Deliver(h, &H::onNotReceiving, from, data, length, family);
    case kPong:
      return Deliver(h, &H::onPong, from, data, length, family);
    case kRequestPeers:
      return Deliver(h, &H::onRequestPeers, from, data, length, family);
    case kRequestPeersResponse:
      return Deliver(h, &H::onRequestPeersResponse, from, data, length, family);
    case kRequestAllPeers:
      return Deliver(h, &H::onRequestAllPeers, from, data, length, family);
    case kRequestAllPeersResponse:
      return Deliver(h, &H::onRequestAllPeersResponse, from, data, length, family);
    case kRelay:
      return Deliver(h, &H::onRelay, from, data, length, family);
    case kStillHereResponse:
      return Deliver(h, &H::onStillHereResponse, from, data, length, family);
    case kGetHip:
      return Deliver(h, &H::onGetHip, from, data, length, family);
    case kAck:
      return Deliver(h, &H::onAck, from, data, length, family);
    case kLocalAnnouncement:
      return Deliver(h, &H::onLocalAnnouncement, from, data, length, family);
    case kProveIt:
      return Deliver(h, &H::onProveIt, from, data, length, family);
    case kCookie:
      return Deliver(h, &H::onCookie, from, data, length, family);
    case kChatServerResponse:
      return Deliver(h, &H::onChatServerResponse, from, data, length, family);
    case kMessageTypeMiscResponse:
      return Deliver(h, &H::onMiscResponse, from, data, length, family);
    default:
      // Tracker-bound types and numbers outside the catalogue.
      return;
  }
}

bool PeerDispatcher::IsPeerEndpoint(const Endpoint& to) {
  const auto& address = to.address();
  if (to.port() == 0 || address.is_unspecified() || address.is_multicast()) return false;
  return !(address.is_v4() && address.to_v4() == boost::asio::ip::address_v4::broadcast());
}

bool PeerDispatcher::send(const Endpoint& to, const uint8_t* data, size_t length) {
  if (closed_ || !sender_) return false;
  return sender_->send(to, data, length);
}

size_t PeerDispatcher::flush() {
  const size_t count = batchCount_;
  batchCount_ = 0;
  if (closed_ || !sender_ || count == 0) return 0;
  batch_.resize(count);
  for (size_t i = 0; i < count; ++i)
    batch_[i] = {batchDestinations_[i], batchBuffers_[i].data(), batchBuffers_[i].size()};
  return sender_->sendBatch(batch_.data(), count);
}

bool PeerDispatcher::sendLocalAnnouncement(const LocalAnnouncement& message) {
  const AddressFamily family = FamilyOf(message.peerId);
  const Endpoint& to = family == AddressFamily::kV4 ? localEndpointV4_ : localEndpointV6_;
  if (!to.address().is_multicast()) {
    BASIS_LOG(basis::log::kWarning, "no multicast address provided");
    return false;
  }
  if (closed_ || !Encode(message, family, scratch_)) return false;
  return send(to, scratch_.data(), scratch_.size());
}

void PeerDispatcher::close() {
  if (closed_) return;
  closed_ = true;
  batchCount_ = 0;
  sender_.reset();
  handler_ = nullptr;
}

void PeerDispatcher::setLocalEndpoint(const Endpoint& endpoint) {
  if (endpoint.address().is_v4()) {
    localEndpointV4_ = endpoint;
  } else {
    localEndpointV6_ = endpoint;
  }
}

}  // namespace p2p
