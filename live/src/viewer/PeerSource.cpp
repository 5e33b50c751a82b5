#include "live/viewer/PeerSource.h"

#include <exception>
#include <utility>

#include "basis/Time.h"
#include "basis/log/Log.h"
#include "basis/net/Address.h"
#include "p2p/Peer.h"
#include "PeerNetworkSetup.h"

namespace live::viewer {

PeerSource::PeerSource(basis::AbstractTaskScheduler* scheduler,
                       ChatServerInfoInterface* chatServerInfo, PeerSourceListener* listener,
                       media::EncodedAudioReceiverInterface* audio,
                       media::EncodedVideoReceiverInterface* video,
                       media::TextReceiverInterface* text, ChatReceiverInterface* chat)
    : listener_(listener),
      scheduler_(scheduler),
      audio_(audio),
      video_(video),
      text_(text),
      chat_(chat),
      chatServerInfo_(chatServerInfo),
      portForwarder_("UDP", kPeerPortMappingRefreshMs),
      taskScope_(std::make_shared<TaskScope>()) {}

PeerSource::~PeerSource() {
  stop();
  std::shared_ptr<TaskScope> scope;
  {
    std::lock_guard<std::mutex> lock(scopeMutex_);
    scope = std::move(taskScope_);
  }
  if (scope) scope->cancelAll();
  scope.reset();
  service_.reset();
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerWrapper_.reset();
  }
  // The port forwarder and the message receiver go with the members.
}

void PeerSource::start(const std::string& tracker, const std::array<uint8_t, 32>& streamKey,
                       const PeerNetworkConfig& config) {
  stop();
  BASIS_LOG(basis::log::kInfo, "connecting to tracker {}", tracker);
  const auto trackerEndpoint = basis::net::ResolveEndpoint(tracker, kPeerDefaultTrackerPort);
  if (!trackerEndpoint) {
    BASIS_LOG(basis::log::kError, "unable to resolve tracker");
    return;
  }
  if (!service_) service_ = std::make_shared<basis::net::UDPService>(kPeerServiceTick);

  std::shared_ptr<transmission::MessageReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messageReceiver_ = std::make_shared<transmission::MessageReceiver>(audio_, video_, text_, chat_,
                                                                       chatServerInfo_);
    receiver = messageReceiver_;
  }
  receiver->setKeyIdCallback([this](const std::string& keyId) { handleKeyId(keyId); });

  const bool nat64 = chooseNat64();

  bool built = false;
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerWrapper_.reset();
    try {
      peerWrapper_ = createPeerWrapper(service_.get(), receiver, *trackerEndpoint, config.firstPort,
                                       config.lastPort, nat64);
    } catch (const std::exception& e) {
      // The system refused a socket outright (not merely a busy port).
      BASIS_LOG(basis::log::kError, "exception creating peer: {}", e.what());
      peerWrapper_.reset();
    }
    built = peerWrapper_ && peerWrapper_->peer;
  }
  if (!built) {
    BASIS_LOG(basis::log::kError, "unable to create peer");
    stop();
    return;
  }

  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerWrapper_->forwardPort(&portForwarder_);
    startTime_ = basis::PerformanceCounterNanos();
    peerWrapper_->peer->initAsViewer(streamKey.data(), config.allClubs);
    if (config.multicastEnabled) peerWrapper_->addSocket(PeerAnnouncementGroup(config));
  }
  firstFrameReported_ = false;
  scheduleFirstFrameCheck(basis::PerformanceCounterNanos());
}

void PeerSource::stop() {
  // Pending checks and notices are cancelled (a running one is waited for);
  // later tasks belong to the new scope.
  std::shared_ptr<TaskScope> old;
  {
    std::lock_guard<std::mutex> lock(scopeMutex_);
    old = taskScope_;
  }
  if (old) old->cancelAll();
  {
    std::lock_guard<std::mutex> lock(scopeMutex_);
    taskScope_ = std::make_shared<TaskScope>();
  }
  // A task that was running during cancelAll and scheduled into the old
  // scope is cancelled when the old scope goes.
  old.reset();

  // After this no engine handler runs, so the wrapper can go safely.
  if (service_) service_->stop();
  if (peerWrapper_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (messageReceiver_) messageReceiver_->markStopped();
    }
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerWrapper_.reset();
  }
  service_.reset();
}

PeerSource::Statistics PeerSource::statistics() {
  Statistics s;
  std::unique_lock<std::mutex> lock(peerMutex_, std::try_to_lock);
  if (!lock.owns_lock() || !peerWrapper_ || !peerWrapper_->peer) return s;
  const auto& peer = peerWrapper_->peer;
  s.skipCount = peer->skipCount();
  s.sessionStartCount = peer->sessionStartCount();
  s.connectedPeerCount = peer->connectedPeerCount();
  s.estimatedMemoryUsage = peer->estimatedMemoryUsage();
  s.downloadedBytes = peer->downloadedBytes();
  s.totalSentBytes = peerWrapper_->totalBytesSent();
  s.totalReceivedBytes = peerWrapper_->totalBytesReceived();
  s.currentStatus = peer->swarmStatus();
  s.liveViewersCount = peer->liveViewersCount();
  return s;
}

std::string PeerSource::walletAddress() {
  std::unique_lock<std::mutex> lock(peerMutex_, std::try_to_lock);
  if (!lock.owns_lock() || !peerWrapper_ || !peerWrapper_->peer) return {};
  return peerWrapper_->peer->walletAddress();
}

void PeerSource::setEncryptionKey(const std::string& keyId, uint8_t keyType,
                                  const std::string& key) {
  if (messageReceiver_) messageReceiver_->setEncryptionKey(keyId, keyType, key);
}

void PeerSource::setDesperate() {
  if (peerWrapper_ && peerWrapper_->peer) peerWrapper_->peer->setDesperate();
}

transmission::MessageReceiver::Statistics PeerSource::messageStatistics() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messageReceiver_ ? messageReceiver_->statistics()
                          : transmission::MessageReceiver::Statistics{};
}

boost::asio::ip::address PeerSource::outboundAddress(bool ipv6) {
  return basis::net::LocalOutboundAddress(ipv6);
}

std::unique_ptr<PeerWrapper> PeerSource::createPeerWrapper(
    basis::net::UDPService* service, std::shared_ptr<p2p::PeerDelegate> delegate,
    const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort, uint16_t lastPort,
    bool nat64) {
  return std::make_unique<PeerWrapper>(service, std::move(delegate), tracker, firstPort, lastPort,
                                       nat64);
}

bool PeerSource::chooseNat64() {
  // Only a host without an IPv4 route but with an IPv6 one talks to the
  // IPv4 swarm through the network's NAT64 gateway.
  if (!outboundAddress(false).is_loopback()) return false;
  if (outboundAddress(true).is_loopback()) return false;
  BASIS_LOG(basis::log::kInfo, "using nat64");
  return true;
}

std::shared_ptr<PeerSource::TaskScope> PeerSource::currentScope() {
  std::lock_guard<std::mutex> lock(scopeMutex_);
  return taskScope_;
}

void PeerSource::scheduleFirstFrameCheck(int64_t dueNanos) {
  scheduleFirstFrameCheckIn(currentScope(), dueNanos);
}

void PeerSource::scheduleFirstFrameCheckIn(const std::shared_ptr<TaskScope>& scope,
                                           int64_t dueNanos) {
  // Each repetition goes into the scope of the check before it, so a check
  // that was running while stop cancelled its scope cannot outlive it.
  std::weak_ptr<TaskScope> weakScope = scope;
  scheduler_->async(scope, dueNanos, [this, weakScope] { checkFirstFrame(weakScope); });
}

void PeerSource::checkFirstFrame(const std::weak_ptr<TaskScope>& weakScope) {
  std::shared_ptr<transmission::MessageReceiver> receiver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receiver = messageReceiver_;
  }
  if (!receiver) return;
  if (receiver->firstVideoFrameSeen()) {
    if (firstFrameReported_) return;
    firstFrameReported_ = true;
    if (listener_) {
      int64_t firstFrameTime;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        firstFrameTime = receiver->firstVideoFrameTime();
      }
      listener_->firstFrameReceived(firstFrameTime - startTime_);
    }
    return;
  }
  if (auto scope = weakScope.lock())
    scheduleFirstFrameCheckIn(scope,
                              basis::PerformanceCounterNanos() + kFirstFrameCheckIntervalNanos);
}

void PeerSource::handleKeyId(const std::string& keyId) {
  std::string copy = keyId;
  scheduler_->async(currentScope(), basis::PerformanceCounterNanos(), [this, copy] {
    if (listener_) listener_->keyIdReceived(copy);
  });
}

}  // namespace live::viewer
