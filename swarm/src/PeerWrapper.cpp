#include "p2p/PeerWrapper.h"

#include "basis/log/Log.h"
#include "basis/net/NAT64Adapter.h"
#include "basis/net/UDPService.h"
#include "basis/net/UDPSocket.h"
#include "p2p/Peer.h"
#include "p2p/PortForwarder.h"
#include "p2p/ServiceScheduler.h"

PeerWrapper::PeerWrapper(basis::net::UDPService* service,
                         std::shared_ptr<p2p::PeerDelegate> delegate,
                         const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort,
                         uint16_t lastPort, bool nat64)
    : service_(service) {
  // A wider counter, so that a last port of 65535 ends the loop.
  for (uint32_t candidate = firstPort; candidate <= lastPort; ++candidate) {
    const uint16_t port = static_cast<uint16_t>(candidate);
    std::shared_ptr<basis::net::UDPSocket> socket = service_->createSocket(nat64, port, {});
    if (!socket) continue;
    std::shared_ptr<basis::net::UDPSender> sender = socket;
    if (nat64) {
      auto prefix = basis::net::DiscoverNAT64Prefix();
      if (!prefix) {
        BASIS_LOG(basis::log::kError, "unable to get nat64 prefix");
        // Close the socket rather than leave the port bound until the
        // service goes.
        socket->close();
        return;
      }
      nat64_ = std::make_shared<basis::net::NAT64Adapter>(socket, *prefix);
      sender = nat64_;
    }
    auto scheduler = std::make_shared<p2p::ServiceScheduler>(service_);
    peer = std::make_shared<p2p::Peer>(sender, std::move(scheduler), std::move(delegate), tracker);
    if (nat64_) {
      nat64_->setReceiver(peer);
      socket->setReceiver(nat64_);
    } else {
      socket->setReceiver(peer);
    }
    sockets_.push_back(std::move(socket));
    port_ = port;
    return;
  }
  BASIS_LOG(basis::log::kError, "unable to open peer socket");
}

PeerWrapper::~PeerWrapper() {
  if (peer) peer->stop();
  if (forwarder_ && port_ != 0) forwarder_->removePort(port_, {});
  nat64_.reset();
  for (auto& socket : sockets_) socket.reset();
  sockets_.clear();
  peer.reset();
}

void PeerWrapper::addSocket(const boost::asio::ip::udp::endpoint& local) {
  if (!peer) return;
  auto socket = service_->createSocket(local.address(), local.port(), peer);
  if (!socket) return;
  sockets_.push_back(std::move(socket));
  peer->setLocalEndpoint(local);
}

void PeerWrapper::forwardPort(PortForwarder* forwarder) {
  if (port_ == 0) return;
  forwarder_ = forwarder;
  forwarder_->addPort(port_, 0, {});
}

uint64_t PeerWrapper::totalBytesReceived() const {
  uint64_t total = 0;
  for (const auto& socket : sockets_) total += socket->receivedBytes();
  return total;
}

uint64_t PeerWrapper::totalBytesSent() const {
  uint64_t total = 0;
  for (const auto& socket : sockets_) total += socket->sentBytes();
  return total;
}
