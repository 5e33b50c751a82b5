#include "live/transmission/P2PTransmitter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "basis/log/Log.h"
#include "basis/net/Address.h"
#include "p2p/Peer.h"
#include "p2p/crypto/Keys.h"
#include "PeerNetworkSetup.h"

namespace live::transmission {

void P2PTransmitter::PeerDelegateStandin::swarmAborted() {
  transmitter->handleSwarmAborted(generation);
}

P2PTransmitter::P2PTransmitter(basis::NotificationCenter* center)
    : center_(center),
      service_(kPeerServiceTick),
      portForwarder_("UDP", kPeerPortMappingRefreshMs) {}

P2PTransmitter::~P2PTransmitter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
      BASIS_LOG(basis::log::kInfo, "stopping transmission");
      _destroyPeer();
    }
    // The empty wrapper a failed start left behind.
    peerWrapper_.reset();
    // An abort still on its way belongs to no current wrapper.
    ++generation_;
  }
  // No engine callback may reach this object once its members start going.
  service_.stop();
}

void P2PTransmitter::start(const std::string& tracker, const std::array<uint8_t, 32>& seed,
                           const PeerNetworkConfig& config,
                           const boost::asio::ip::udp::endpoint& chatServer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  const p2p::crypto::SecretKey secretKey(seed.data());
  std::copy_n(secretKey.publicKeyData(), publicKey_.size(), publicKey_.begin());
  BASIS_LOG(basis::log::kInfo, "starting transmission");
  BASIS_LOG(basis::log::kInfo, "connecting to tracker {}", tracker);
  const auto trackerEndpoint = basis::net::ResolveEndpoint(tracker, kPeerDefaultTrackerPort);
  if (!trackerEndpoint) {
    BASIS_LOG(basis::log::kError, "unable to resolve tracker");
    return;
  }

  const uint64_t generation = ++generation_;
  auto delegate = std::make_shared<PeerDelegateStandin>(this, generation);
  // The previous wrapper goes first, so that its port is free again.
  peerWrapper_.reset();
  try {
    peerWrapper_ = createPeerWrapper(&service_, std::move(delegate), *trackerEndpoint,
                                     config.firstPort, config.lastPort);
  } catch (const std::exception& e) {
    // The system refused a socket outright (not merely a busy port).
    BASIS_LOG(basis::log::kError, "exception creating peer: {}", e.what());
    peerWrapper_.reset();
  }
  if (!peerWrapper_ || !peerWrapper_->peer) {
    BASIS_LOG(basis::log::kError, "unable to create peer");
    return;
  }
  peerWrapper_->forwardPort(&portForwarder_);
  peerWrapper_->addSocket(PeerAnnouncementGroup(config));

  std::shared_ptr<p2p::Peer> peer = peerWrapper_->peer;
  peer->initAsSource(secretKey, chatServer);
  // A wallet address given before going live reaches viewers too.
  if (!walletAddress_.empty()) peer->setWalletAddress(walletAddress_);

  center_->post(std::make_shared<Transmitter::StartedNotification>());
  started_ = true;
}

void P2PTransmitter::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return;
  BASIS_LOG(basis::log::kInfo, "stopping transmission");
  _destroyPeer();
}

int P2PTransmitter::liveViewersCount() {
  auto peer = currentPeer();
  return peer ? static_cast<int>(peer->liveViewersCount()) : 0;
}

void P2PTransmitter::setBitrate(int bitrate) {
  if (auto peer = currentPeer()) peer->setBitrate(bitrate);
}

void P2PTransmitter::setWalletAddress(const std::string& address) {
  std::shared_ptr<p2p::Peer> peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    walletAddress_ = address;
    if (peerWrapper_) peer = peerWrapper_->peer;
  }
  if (peer) peer->setWalletAddress(address);
}

std::string P2PTransmitter::walletAddress() {
  auto peer = currentPeer();
  return peer ? peer->walletAddress() : std::string();
}

std::array<uint8_t, 32> P2PTransmitter::publicKey() {
  std::lock_guard<std::mutex> lock(mutex_);
  return publicKey_;
}

bool P2PTransmitter::isTransmitting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

void P2PTransmitter::transmit(const std::string& message) {
  std::shared_ptr<p2p::Peer> peer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || !peerWrapper_) return;
    peer = peerWrapper_->peer;
  }
  if (peer) peer->send(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

std::unique_ptr<PeerWrapper> P2PTransmitter::createPeerWrapper(
    basis::net::UDPService* service, std::shared_ptr<p2p::PeerDelegate> delegate,
    const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort, uint16_t lastPort) {
  return std::make_unique<PeerWrapper>(service, std::move(delegate), tracker, firstPort, lastPort,
                                       false);
}

void P2PTransmitter::handleSwarmAborted(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_) {
    // The wrapper that reported it was replaced by a later start.
    BASIS_LOG(basis::log::kInfo, "ignoring swarm abort of a replaced peer");
    return;
  }
  _destroyPeer();
  center_->post(std::make_shared<Transmitter::RemoteAbortNotification>());
  center_->post(std::make_shared<Transmitter::EndedNotification>());
}

void P2PTransmitter::_destroyPeer() {
  if (peerWrapper_) {
    std::unique_ptr<PeerWrapper> wrapper = std::move(peerWrapper_);
    wrapper.reset();
    center_->post(std::make_shared<Transmitter::EndedNotification>());
  }
  started_ = false;
}

std::shared_ptr<p2p::Peer> P2PTransmitter::currentPeer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerWrapper_ ? peerWrapper_->peer : nullptr;
}

}  // namespace live::transmission
