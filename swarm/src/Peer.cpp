// The Peer object: construction, the two inits, the public operations, the
// scheduled and posted calls, and the timers of a joined Peer. The tracker
// exchange is in PeerTracker.cpp.
#include "p2p/Peer.h"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "basis/log/Log.h"
#include "p2p/Pacer.h"
#include "p2p/Packetizer.h"
#include "p2p/Resequencer.h"
#include "p2p/SwarmHealth.h"
#include "p2p/crypto/BatchVerifier.h"
#include "PeerInternal.h"

namespace p2p {
namespace {

constexpr int64_t kFlushPeriod = 250'000;
constexpr uint64_t kObjectSize = 8704;

Peer::RandomSource DefaultRandomSource() {
  auto device = std::make_shared<std::random_device>();
  return [device] { return uint32_t((*device)()); };
}

template <typename Map>
void PrepareBuckets(Map& map) {
  map.max_load_factor(1.0f);
  map.rehash(8);
}

}  // namespace

Peer::Peer(std::shared_ptr<basis::net::UDPSender> sender, std::shared_ptr<Scheduler> scheduler,
           std::shared_ptr<PeerDelegate> delegate, const Endpoint& trackerEndpoint,
           RandomSource randomSource)
    : dispatcher_(this, std::move(sender)),
      scheduler_(std::move(scheduler)),
      delegate_(std::move(delegate)),
      trackerEndpoint_(trackerEndpoint),
      randomSource_(randomSource ? std::move(randomSource) : DefaultRandomSource()) {
  lastStillHereTime_ = nowLocked() - 1'000'000'000;
  lastJoinResponseTime_ = nowLocked() - 100'000'000;
  for (int c = 0; c < kClubCount; ++c) {
    PrepareBuckets(pendingUploadOffers_[c]);
    PrepareBuckets(uploads_[c]);
    PrepareBuckets(inClubDownloads_[c]);
  }
  for (auto& b : cookieKey_) b = uint8_t(randomSource_() & 0xFF);
  for (auto& b : peerToken_) b = uint8_t(randomSource_() & 0xFF);
  proofKey_ = makeProofKey();
  random_.seed(randomSource_());
}

Peer::~Peer() = default;

std::array<uint8_t, 32> Peer::makeProofKey() {
  static const char kText[] = "varno proof key v1";
  std::array<uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const uint8_t*>(kText), sizeof kText - 1);
  return key;
}

SessionTag Peer::makeSessionTag(int64_t ticks100ns, uint32_t randomValue) {
  // Milliseconds since 2000-01-01 00:00:00 UTC.
  int64_t m = ticks100ns / 10'000 - 946'684'800'000;
  uint32_t seconds = uint32_t(m / 1000);
  int64_t within = m % 1000;
  if (within < 0) within += 1000;
  SessionTag tag{};
  tag[0] = uint8_t(seconds >> 24);
  tag[1] = uint8_t(seconds >> 16);
  tag[2] = uint8_t(seconds >> 8);
  tag[3] = uint8_t(seconds);
  tag[4] = uint8_t(int(double(within) / 1000.0 * 256.0));
  tag[5] = uint8_t(randomValue & 0xFF);
  return tag;
}

// ---- scheduling ----

int64_t Peer::nowLocked() const { return scheduler_ ? scheduler_->now().count() : 0; }

void Peer::schedule(int64_t delayUs, std::function<void(Peer&)> call) {
  if (!scheduler_) return;
  auto self = shared_from_this();
  scheduler_->schedule(
      [self, call = std::move(call)] {
        std::lock_guard<std::mutex> lock(self->mutex_);
        call(*self);
      },
      std::chrono::microseconds(delayUs));
}

void Peer::post(std::function<void(PeerDelegate&)> call) {
  if (!scheduler_) return;
  auto self = shared_from_this();
  scheduler_->schedule(
      [self, call = std::move(call)] {
        std::shared_ptr<PeerDelegate> delegate;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          delegate = self->delegate_;
        }
        if (delegate) call(*delegate);
      },
      std::chrono::microseconds(0));
}

int64_t Peer::drawUniform(int64_t a, int64_t b) {
  if (a > b) std::swap(a, b);
  return std::uniform_int_distribution<int64_t>(a, b)(random_);
}

// ---- inits ----

void Peer::initAsSource(const crypto::SecretKey& secretKey, const Endpoint& chatServer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_) return;
    isSource_ = true;
    secretKey_ = secretKey;
    chatServerEndpoint_ = chatServer;
    BASIS_LOG(basis::log::kInfo, "Chat Server address: {}:{}", chatServer.address().to_string(),
              chatServer.port());
    sessionTag_ = makeSessionTag(scheduler_ ? scheduler_->dateTicks() : basis::log::NowTicks(),
                                 randomSource_());
    packetizer_ = std::make_unique<Packetizer>(secretKey_, sessionTag_, nowLocked());
    verifier_ = std::make_shared<crypto::BatchVerifier>(secretKey_.publicKeyData());
    initialized_ = true;
    BASIS_LOG(basis::log::kInfo,
              "peer {} initialized as source (public key = {}, swarm = {}, tracker = {}:{}, "
              "session = {})",
              static_cast<const void*>(this), HexText(verifier_->publicKey().data(), 32),
              HexText(verifier_->swarmId().data(), 16), trackerEndpoint_.address().to_string(),
              trackerEndpoint_.port(), SessionSeconds(sessionTag_));
  }
  trackerTick();
}

void Peer::initAsViewer(const uint8_t* publicKey, bool allClubs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (left_) return;
    isSource_ = false;
    allClubs_ = allClubs;
    verifier_ = std::make_shared<crypto::BatchVerifier>(publicKey);
    initialized_ = true;
    BASIS_LOG(basis::log::kInfo,
              "peer {} initialized as viewer (public key = {}, swarm = {}, tracker = {}:{})",
              static_cast<const void*>(this), HexText(verifier_->publicKey().data(), 32),
              HexText(verifier_->swarmId().data(), 16), trackerEndpoint_.address().to_string(),
              trackerEndpoint_.port());
  }
  trackerTick();
}

void Peer::setLocalEndpoint(const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasLocalEndpoint_ = true;
  dispatcher_.setLocalEndpoint(endpoint);
}

// ---- operations of the owner ----

void Peer::send(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (left_ || !joined_ || !isSource_ || !packetizer_) return;
  if (length > kMaxStreamMessageSize) {
    BASIS_LOGF(basis::log::kWarning, "%s:%d refusing a stream message of %zu bytes (limit %zu)",
               publicEndpoint_.address().to_string().c_str(), int(publicEndpoint_.port()), length,
               kMaxStreamMessageSize);
    return;
  }
  packetizer_->send(data, length);
}

void Peer::setBitrate(int bitrate) {
  std::lock_guard<std::mutex> lock(mutex_);
  bitrate_ = uint32_t(bitrate);
}

void Peer::setWalletAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  walletAddress_ = address.substr(0, kMaxWalletLength);
}

void Peer::setDesperate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (left_ || !resequencer_ || resequencer_->desperate()) return;
  if (nowLocked() - lastDeliveryTime_ <= kDesperateAfter) return;
  BASIS_LOGF(basis::log::kInfo, "%s:%d is now desperate",
             publicEndpoint_.address().to_string().c_str(), int(publicEndpoint_.port()));
  resequencer_->setDesperate();
  deliverMessages();
}

void Peer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopLocked();
}

void Peer::stopLocked() {
  leave(false);
  left_ = true;
  dead_ = true;
  dispatcher_.close();
  resequencer_.reset();
  pacer_.reset();
  scheduler_.reset();
  delegate_.reset();
}

void Peer::leaveSwarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  leave(false);
}

void Peer::resetReceiver() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (left_ || !joined_) return;
  if (!isSource_) {
    resequencer_ = std::make_unique<Resequencer>();
    receiveSessionTag_ = SessionTag{};
  }
  sweepConnections(true);
}

void Peer::disableVerification() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (verifier_) verifier_->disableVerification();
}

void Peer::onReceive(const Endpoint& sender, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Before an init there is no verifier and no tracker exchange to answer:
  // such early datagrams are dropped, like those of a dead Peer.
  if (dead_ || !initialized_) return;
  replyBudget_.received(sender, length);
  dispatcher_.decode(sender, data, length);
}

// ---- readers ----

uint32_t Peer::liveViewersCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveViewers_;
}

std::string Peer::walletAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return walletAddress_;
}

uint32_t Peer::swarmStatus() const { return uint32_t(SwarmStatus()); }

uint64_t Peer::skipCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return skips_;
}

uint64_t Peer::sessionStartCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionStarts_;
}

uint64_t Peer::downloadedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloaded_;
}

uint64_t Peer::payloadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return payloads_;
}

uint64_t Peer::duplicatePayloadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duplicatePayloads_;
}

uint64_t Peer::streamCopyBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return streamCopyBytes_;
}

uint64_t Peer::connectedPeerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  EndpointSet peers;
  for (int c = 0; c < kClubCount; ++c) {
    if (outOfClubDownload_[c].active) peers.insert(outOfClubDownload_[c].connection.endpoint);
    for (const auto& [id, download] : inClubDownloads_[c]) peers.insert(download.endpoint);
  }
  return peers.size();
}

uint64_t Peer::answersWithheld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replyBudget_.refused();
}

uint64_t Peer::relaysUnpaid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return relaysUnpaid_;
}

uint64_t Peer::listsIgnored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listsIgnored_;
}

uint64_t Peer::estimatedMemoryUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t total = kObjectSize;
  if (verifier_) total += verifier_->estimatedMemoryUsage();
  uint64_t downloads = 0, uploads = 0, offers = 0;
  for (int c = 0; c < kClubCount; ++c) {
    downloads += inClubDownloads_[c].size();
    uploads += uploads_[c].size();
    offers += pendingUploadOffers_[c].size();
  }
  total += 128 * downloads;
  total += 40 * (recentPrivatePeers_.size() + 2 * uploads + recentPublicPeers_.size());
  total += 28 * offers;
  total += sessionRecord_.capacity();
  total += replyBudget_.estimatedMemoryUsage();
  // The lists given (an entry and its endpoints) and the lists each search
  // asked for.
  for (const auto& [requester, given] : listsGiven_) total += 96 + 48 * given.endpoints.size();
  for (const PeerSearch& search : peerSearch_) total += 48 * search.listsAsked.size();
  if (pacer_) total += pacer_->estimatedMemoryUsage();
  if (packetizer_) total += packetizer_->estimatedMemoryUsage();
  if (resequencer_) total += resequencer_->estimatedMemoryUsage();
  return total;
}

bool Peer::isSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isSource_;
}

bool Peer::isJoined() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_;
}

bool Peer::hasLeft() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return left_;
}

bool Peer::isDead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dead_;
}

bool Peer::peerAbort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerAbort_;
}

bool Peer::publicPeerSeen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publicPeerSeen_;
}

int64_t Peer::joinTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joinTime_;
}

int64_t Peer::lastDeliveryTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastDeliveryTime_;
}

int64_t Peer::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nowLocked();
}

const uint8_t* Peer::swarmId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return verifier_->swarmId().data();
}

uint64_t Peer::verifierMemoryUsage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return verifier_ ? verifier_->estimatedMemoryUsage() : 0;
}

double Peer::pacerRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pacer_ ? pacer_->rate() : 0;
}

int64_t Peer::pacerDrainTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pacer_ ? pacer_->drainTime() : 0;
}

Endpoint Peer::publicEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return publicEndpoint_;
}

Endpoint Peer::chatServerEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chatServerEndpoint_;
}

int Peer::clubOf() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return club_;
}

int64_t Peer::stillHereInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stillHereInterval_;
}

// ---- timers of a joined Peer ----

void Peer::startPeerTimers() {
  schedule(kPacerSendPeriod, [](Peer& p) { p.pacerSendTick(); });
  schedule(kPacerMaintenancePeriod, [](Peer& p) { p.pacerMaintenanceTick(); });
  schedule(0, [](Peer& p) { p.localAnnouncementTick(); });
  schedule(drawUniform(0, kAckRequestPeriod), [](Peer& p) { p.ackRequestTick(); });
  schedule(drawUniform(0, kPeriodicAckPeriod), [](Peer& p) { p.periodicAckTick(); });
  schedule(drawUniform(0, kSweepPeriod), [](Peer& p) { p.connectionSweepTick(); });
}

void Peer::packetizerFlush() {
  if (left_ || !packetizer_) return;
  auto chunks = packetizer_->flush(nextSequence_, nowLocked());
  double rate = packetizer_->rate();
  for (const auto& chunk : chunks) {
    uint32_t sequence = nextSequence_++;
    streamCopyBytes_ += Payload::kHeaderSize + chunk.size();
    if (pacer_) pacer_->addPayload(sessionTag_, sequence, rate, chunk);
  }
  schedule(kFlushPeriod, [](Peer& p) { p.packetizerFlush(); });
}

void Peer::endAllConnections() {
  for (uint8_t c = 0; c < kClubCount; ++c) {
    if (outOfClubDownload_[c].active) {
      NotReceiving m;
      m.club = c;
      m.connectionId = outOfClubDownload_[c].connection.connectionId;
      dispatcher_.send(outOfClubDownload_[c].connection.endpoint, m);
      outOfClubDownload_[c].active = false;
    }
    endRetiringDownload(c);
    if (inClub_[c]) {
      for (const auto& [id, download] : inClubDownloads_[c]) {
        NotReceiving m;
        m.club = c;
        m.connectionId = id;
        dispatcher_.send(download.endpoint, m);
      }
      inClubDownloads_[c].clear();
    }
    for (const auto& [id, upload] : uploads_[c]) {
      NotUploading m;
      m.club = c;
      m.connectionId = id;
      m.reason = kNotUploadingLeaving;
      dispatcher_.send(upload.endpoint, m);
    }
    uploads_[c].clear();
  }
}

}  // namespace p2p
