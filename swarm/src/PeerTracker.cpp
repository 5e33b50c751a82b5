// The Peer's side of the tracker exchange: the tracker tick, join attempts,
// cookie answers, the report dictionaries, leaving, the handlers of the
// tracker's replies and the take-over of a newer stream session.
#include <sodium.h>

#include <algorithm>
#include <random>

#include "PeerInternal.h"
#include "basis/log/Log.h"
#include "p2p/Pacer.h"
#include "p2p/Peer.h"
#include "p2p/Resequencer.h"
#include "p2p/SwarmHealth.h"
#include "p2p/crypto/BatchVerifier.h"

// The Peer's log lines all name one source, whichever file holds the code.
#pragma push_macro("BASIS_LOG_SOURCE")
#undef BASIS_LOG_SOURCE
#define BASIS_LOG_SOURCE "swarm/src/Peer"

namespace p2p {
namespace {

constexpr int64_t kTrackerTickPeriod = 1'000'000;
constexpr int64_t kFirstJoinTimeout = 20'000'000;
constexpr int64_t kRejoinAfter = 2'000'000;
constexpr int64_t kFirstJoinRetryDelay = 1'000'000;
// The join retry delay grows by a random factor of 1 to 2 per send; past this
// it stops growing, so a peer that lost its tracker keeps asking at least
// twice a minute.
constexpr int64_t kMaxJoinRetryDelay = 30'000'000;
constexpr int64_t kSourceStillHereInterval = 3'000'000;
constexpr int64_t kCookieAnswerSpacing = 5'000'000;
constexpr int64_t kStopAfterLeave = 2'000'000;
constexpr int64_t kSourcePacerWindow = 5'000'000;
constexpr int64_t kViewerPacerWindow = 25'000'000;
constexpr int64_t kFirstFlushDelay = 250'000;
constexpr int kPeersWanted = 2;

std::string AddressText(const Endpoint& e) { return e.address().to_string(); }

bool AllZero(const Bytes16& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// "PORT" when the address is unspecified (the tracker fills in the source's
// own address), otherwise "ADDRESS+PORT".
std::string ChatText(const Endpoint& chat) {
  if (chat.address().is_unspecified()) return std::to_string(chat.port());
  return chat.address().to_string() + "+" + std::to_string(chat.port());
}

}  // namespace

Bytes32 Peer::swarmIdBytes() const {
  Bytes32 id{};
  if (verifier_) id = verifier_->swarmId();
  return id;
}

bool Peer::fromTracker(const Endpoint& from, const Bytes16& token) const {
  return from.address() == trackerEndpoint_.address() && from.port() == trackerEndpoint_.port() &&
         token == peerToken_;
}

bool Peer::hasClubConnection() const {
  for (int c = 0; c < kClubCount; ++c) {
    if (isSource_ ? !uploads_[c].empty() : outOfClubDownload_[c].active) return true;
  }
  return false;
}

// ---- the tick ----

void Peer::trackerTick() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (left_) return;
  int64_t now = nowLocked();
  bool rejoinDue = !hasClubConnection() && lastJoinResponseTime_ != 0 &&
                   lastJoinResponseTime_ < now - kRejoinAfter;

  if (!joined_ && joinStartTime_ != 0 && now - joinStartTime_ > kFirstJoinTimeout) {
    BASIS_LOGF(basis::log::kError, "timed out while trying to join swarm");
    SetSwarmStatus(kSwarmStatusJoinTimedOut);
    stopLocked();
    return;
  }

  if (joined_ && now - lastStillHereTime_ > stillHereInterval_) {
    BASIS_LOGF(basis::log::kDebug, "sending StillHere to tracker");
    lastStillHereTime_ = now;
    if (isSource_) stillHereInterval_ = kSourceStillHereInterval;
    sendRegistration(kStillHere, trackerEndpoint_, peerToken_, trackerCookie_, swarmIdBytes(),
                     buildDictionary(false));
  }
  if (!isSource_ && joined_ && chatServerEndpoint_.address().is_unspecified() &&
      now - lastChatServerRequestTime_ > chatServerRequestInterval_) {
    BASIS_LOGF(basis::log::kDebug, "sending ChatServerRequest to tracker");
    lastChatServerRequestTime_ = now;
    ChatServer m;
    m.peerToken = peerToken_;
    m.cookie = trackerCookie_;
    m.swarmId = swarmIdBytes();
    dispatcher_.send(trackerEndpoint_, m);
  }
  if (joined_ && now - lastViewersCountTime_ > viewersCountInterval_) {
    BASIS_LOGF(basis::log::kDebug, "sending LiveViewersCount request to tracker");
    lastViewersCountTime_ = now;
    sendMisc(kCommandLiveViewersCount);
  }
  if (!isSource_ && joined_ && now - lastBitrateWalletTime_ > bitrateWalletInterval_) {
    BASIS_LOGF(basis::log::kDebug, "sending SwarmBitrate and WalletAddress request to tracker");
    lastBitrateWalletTime_ = now;
    sendMisc(kCommandSwarmBitrateWallet);
  }
  if (!isSource_ && joined_ && now - lastStreamerOnlineTime_ > streamerOnlineInterval_) {
    BASIS_LOGF(basis::log::kDebug, "sending IsStreamerOnline request to tracker");
    lastStreamerOnlineTime_ = now;
    sendMisc(kCommandIsStreamerOnline);
  }
  if (rejoinDue) join(0);
  auto self = shared_from_this();
  if (scheduler_)
    scheduler_->schedule([self] { self->trackerTick(); },
                         std::chrono::microseconds(kTrackerTickPeriod));
}

void Peer::sendMisc(uint32_t command) {
  Misc m;
  m.peerToken = peerToken_;
  m.cookie = trackerCookie_;
  m.swarmId = swarmIdBytes();
  m.command = command;
  dispatcher_.send(trackerEndpoint_, m);
}

void Peer::sendRegistration(MessageType type, const Endpoint& to, const Bytes16& token,
                            const Bytes16& cookie, const Bytes32& swarmId,
                            const MiscDictionary& dict) {
  auto fill = [&](TrackerRegistration& m) {
    m.peerToken = token;
    m.cookie = cookie;
    m.swarmId = swarmId;
    m.miscDictionary = dict;
  };
  if (type == kJoinSwarm) {
    JoinSwarm m;
    fill(m);
    dispatcher_.send(to, m);
  } else if (type == kStillHere) {
    StillHere m;
    fill(m);
    dispatcher_.send(to, m);
  } else {
    LeaveSwarm m;
    fill(m);
    dispatcher_.send(to, m);
  }
}

// ---- joining ----

void Peer::join(uint32_t attempt) {
  if (left_) return;
  int64_t now = nowLocked();
  if (attempt == 0) {
    attempt = ++joinAttempt_;
    joinRetryDelay_ = kFirstJoinRetryDelay;
    lastJoinResponseTime_ = 0;
    joinStartTime_ = now;
  } else if (attempt != joinAttempt_ || lastJoinResponseTime_ != 0) {
    return;
  }
  BASIS_LOGF(basis::log::kDebug, "%p attempting to join swarm", static_cast<const void*>(this));
  lastStillHereTime_ = now;
  double u = std::generate_canonical<double, 53>(random_);
  joinRetryDelay_ = std::min(int64_t(double(joinRetryDelay_) * (1.0 + u)), kMaxJoinRetryDelay);
  schedule(joinRetryDelay_, [attempt](Peer& p) { p.join(attempt); });
  sendRegistration(kJoinSwarm, trackerEndpoint_, peerToken_, trackerCookie_, swarmIdBytes(),
                   buildDictionary(false));
}

MiscDictionary Peer::buildDictionary(bool forLeave) {
  int64_t now = nowLocked();
  MiscDictionary dict;
  // Before the first join neither a span start nor a join time exists: the
  // first report covers no time.
  int64_t spanFrom = report_.spanStart != 0 ? report_.spanStart : joinTime_;
  uint64_t span = (report_.spanStart == 0 && joinTime_ == 0)
                      ? 0
                      : uint64_t(std::max<int64_t>(0, now - spanFrom));
  dict[std::string("span")] = span;
  dict[std::string("skips")] = int64_t(report_.skips);
  dict[std::string("uld")] = int64_t(report_.uploaded);
  dict[std::string("dld")] = int64_t(downloaded_ - report_.downloadedBase);
  report_.spanStart = now;
  report_.skips = 0;
  report_.uploaded = 0;
  report_.downloadedBase = downloaded_;

  if (forLeave) {
    dict[std::string("pabrt")] = int64_t(peerAbort_ ? 1 : 0);
    return dict;
  }
  if (!isSource_) return dict;
  if (!AllZero(trackerCookie_)) {
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_ed25519_detached(reinterpret_cast<uint8_t*>(&signature[0]), nullptr,
                                 trackerCookie_.data(), trackerCookie_.size(), secretKey_.data());
    dict[std::string("src")] = signature;
    dict[std::string("pubk")] = std::string(
        reinterpret_cast<const char*>(secretKey_.publicKeyData()), crypto::kPublicKeySize);
  }
  if (chatServerEndpoint_.port() != 0) {
    std::string chat = ChatText(chatServerEndpoint_);
    BASIS_LOG(basis::log::kInfo, "Streamer is sending the chat server endpoint: {}", chat);
    dict[std::string("chat")] = chat;
  }
  if (!walletAddress_.empty()) {
    BASIS_LOG(basis::log::kInfo, "Streamer is sending the public wallet address: {}",
              walletAddress_);
    dict[std::string("wallet")] = walletAddress_;
  }
  BASIS_LOG(basis::log::kInfo, "Streamer is sending the bitrate: {}", bitrate_);
  dict[std::string("bitrate")] = int64_t(bitrate_);
  return dict;
}

void Peer::onJoinSwarmResponse(const Endpoint& from, const JoinSwarmResponse& m) {
  if (left_ || !fromTracker(from, m.peerToken)) {
    BASIS_LOGF(basis::log::kDebug,
               "%p ignoring joined swarm message for club %d with peer id %s:%d",
               static_cast<const void*>(this), int(m.club), AddressText(m.peerId).c_str(),
               int(m.peerId.port()));
    return;
  }
  int64_t now = nowLocked();
  lastJoinResponseTime_ = now;
  if (!joined_) {
    BASIS_LOGF(basis::log::kInfo, "%p joined swarm in club %d with peer id %s:%d",
               static_cast<const void*>(this), int(m.club), AddressText(m.peerId).c_str(),
               int(m.peerId.port()));
    joined_ = true;
    joinTime_ = now;
    publicEndpoint_ = m.peerId;
    club_ = m.club;
    stillHereInterval_ = drawUniform(m.stillHereIntervalMin, m.stillHereIntervalMax);
    for (int c = 0; c < kClubCount; ++c) inClub_[c] = isSource_ || allClubs_ || c == m.club;
    pacer_ =
        std::make_unique<Pacer>(scheduler_, isSource_ ? kSourcePacerWindow : kViewerPacerWindow);
    if (isSource_) pacer_->setSession(sessionTag_);
    startPeerTimers();
    for (int c = 0; c < kClubCount; ++c) requestClubPeers(c);
    if (isSource_) {
      schedule(kFirstFlushDelay, [](Peer& p) { p.packetizerFlush(); });
    } else {
      resequencer_ = std::make_unique<Resequencer>();
      receiveSessionTag_ = SessionTag{};
    }
  }

  EndpointSet peers(m.peers.begin(), m.peers.end());
  peers.erase(publicEndpoint_);
  // The tracker vouches for the members it lists: they talk to this Peer as
  // returning addresses from their first datagram on.
  for (const auto& peer : peers) replyBudget_.vouch(peer);
  bool needPeers = false;
  for (int c = 0; c < kClubCount && !needPeers; ++c) {
    if (inClub_[c]) {
      size_t inClubUploads = std::count_if(uploads_[c].begin(), uploads_[c].end(),
                                           [](const auto& u) { return u.second.inClub; });
      if (inClubUploads + pendingUploadOffers_[c].size() < kPeersWanted) needPeers = true;
      if (!isSource_ && inClubDownloads_[c].size() < kPeersWanted) needPeers = true;
    } else if (!outOfClubDownload_[c].active) {
      needPeers = true;
    }
  }
  if (needPeers) {
    RequestAllPeers request;
    Bytes32 id = swarmIdBytes();
    std::copy(id.begin(), id.begin() + 4, request.swarmIdPrefix.begin());
    for (const auto& peer : peers) {
      BASIS_LOGF(basis::log::kDebug, "%s:%d requesting all peers from %s:%d",
                 AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
                 AddressText(peer).c_str(), int(peer.port()));
      if (dispatcher_.send(peer, request)) expectLists(peer);
    }
    awaitLists(peers);
  }
  setChatServer(m.hasChatServer, m.chatServer, kJoinSwarmResponse);
  takeWallet(m.walletAddress);
}

void Peer::onStillHereResponse(const Endpoint& from, const StillHereResponse& m) {
  if (left_ || !fromTracker(from, m.peerToken)) return;
  setChatServer(m.hasChatServer, m.chatServer, kStillHereResponse);
  stillHereInterval_ = drawUniform(m.stillHereIntervalMin, m.stillHereIntervalMax);
}

void Peer::onChatServerResponse(const Endpoint& from, const ChatServerResponse& m) {
  if (left_ || !fromTracker(from, m.peerToken)) return;
  setChatServer(m.hasChatServer, m.chatServer, kChatServerResponse);
}

// The tracker's latest chat endpoint is the one to use: the streamer's
// program may have started its chat server again on another port or
// address. One announced again changes nothing.
void Peer::setChatServer(bool hasChatServer, const Endpoint& chatServer, MessageType carriedBy) {
  if (isSource_ || !hasChatServer || chatServer == chatServerEndpoint_) return;
  chatServerEndpoint_ = chatServer;
  BASIS_LOGF(basis::log::kInfo, "%p received chat server information in %s (%s:%d)",
             static_cast<const void*>(this), MessageTypeName(carriedBy),
             AddressText(chatServer).c_str(), int(chatServer.port()));
  Endpoint endpoint = chatServerEndpoint_;
  post([endpoint](PeerDelegate& d) { d.chatServerReceived(endpoint); });
}

void Peer::onMiscResponse(const Endpoint& from, const MiscResponse& m) {
  if (left_ || !fromTracker(from, m.peerToken)) return;
  BASIS_LOGF(basis::log::kInfo, "%p received response %d for command %d",
             static_cast<const void*>(this), int(m.result), int(m.command));
  switch (m.command) {
    case kCommandLiveViewersCount:
      liveViewers_ = m.result;
      break;
    case kCommandNotifyTracker:
      BASIS_LOGF(basis::log::kDebug, m.result == 1 ? "registered as alive" : "already registered");
      break;
    case kCommandSwarmBitrateOld:
    case kCommandSwarmBitrateWallet:
      SetSwarmBitrate(m.result);
      break;
    case kCommandIsStreamerOnline:
      if (m.result == 0) {
        BASIS_LOGF(basis::log::kDebug, "streamer is online");
        if (SwarmStatus() == kSwarmStatusStreamerOffline) SetSwarmStatus(kSwarmStatusNormal);
      } else if (m.result == uint32_t(kSwarmStatusStreamerOffline)) {
        if (SwarmStatus() == kSwarmStatusNormal) SetSwarmStatus(kSwarmStatusStreamerOffline);
      }
      break;
    default:
      break;
  }
  // Only the bitrate answers carry the swarm's wallet; another answer's
  // empty field says nothing about it.
  if (!m.walletAddress.empty() || m.command == kCommandSwarmBitrateOld ||
      m.command == kCommandSwarmBitrateWallet)
    takeWallet(m.walletAddress);
}

void Peer::takeWallet(const std::string& address) {
  if (isSource_) return;
  // Within a broadcast only a named address is taken: a late or lost answer
  // from before the source announced its wallet must not blank a good one.
  // The first answer after a new broadcast began is taken whole, so that an
  // address its source no longer has is dropped.
  if (address.empty() && !walletFromNextAnswer_) return;
  walletFromNextAnswer_ = false;
  if (address == walletAddress_) return;
  walletAddress_ = address;
  BASIS_LOGF(basis::log::kInfo, "%p received wallet address %s", static_cast<const void*>(this),
             address.empty() ? "(none)" : walletAddress_.c_str());
}

// ---- cookies ----

void Peer::onCookie(const Endpoint& from, const Cookie& m) {
  if (dead_ || !fromTracker(from, m.peerToken)) {
    BASIS_LOGF(basis::log::kDebug, "%s:%d ignoring CookieMessage from %s:%d",
               AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
               AddressText(from).c_str(), int(from.port()));
    return;
  }
  int64_t now = nowLocked();
  int64_t previous = lastCookieTime_;
  lastCookieTime_ = now;
  trackerCookie_ = m.cookie;
  int64_t delay = std::max<int64_t>(0, previous + kCookieAnswerSpacing - now);
  Answer kind = left_ ? Answer::kLeave : joined_ ? Answer::kStillHere : Answer::kJoin;
  MiscDictionary dict = buildDictionary(left_);
  Endpoint to = trackerEndpoint_;
  Bytes16 token = peerToken_;
  Bytes16 cookie = trackerCookie_;
  Bytes32 swarmId = swarmIdBytes();
  schedule(delay, [kind, to, token, cookie, swarmId, dict](Peer& p) {
    p.sendAnswer(kind, to, token, cookie, swarmId, dict);
  });
}

void Peer::sendAnswer(Answer kind, const Endpoint& to, const Bytes16& token, const Bytes16& cookie,
                      const Bytes32& swarmId, const MiscDictionary& dict) {
  if (kind == Answer::kLeave) {
    if (dead_) {
      BASIS_LOGF(basis::log::kDebug, "%s:%d ignoring sendLeaveSwarmMessage while Dead from %s:%d",
                 AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
                 AddressText(to).c_str(), int(to.port()));
      return;
    }
    sendRegistration(kLeaveSwarm, to, token, cookie, swarmId, dict);
    return;
  }
  if (left_) {
    BASIS_LOGF(basis::log::kDebug,
               kind == Answer::kJoin
                   ? "%s:%d ignoring sendJoinSwarmMessage after leaving swarm from %s:%d"
                   : "%s:%d ignoring sendStillHereMessage after leaving swarm from %s:%d",
               AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
               AddressText(to).c_str(), int(to.port()));
    return;
  }
  sendRegistration(kind == Answer::kJoin ? kJoinSwarm : kStillHere, to, token, cookie, swarmId,
                   dict);
}

// ---- leaving ----

void Peer::onFOAD(const Endpoint& from, const FOAD& m) {
  if (left_ || !fromTracker(from, m.peerToken)) {
    BASIS_LOGF(basis::log::kDebug, "%s:%d ignoring FOAD message from endpoint %s:%d",
               AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
               AddressText(from).c_str(), int(from.port()));
    return;
  }
  if (isSource_) return;
  BASIS_LOGF(basis::log::kDebug, "%s:%d leaving swarm due to FOAD message from endpoint %s:%d",
             AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
             AddressText(from).c_str(), int(from.port()));
  leave(true);
}

void Peer::leave(bool peerAbort) {
  if (left_) return;
  BASIS_LOGF(basis::log::kInfo, "%s:%d leaving swarm (peer abort = %d)",
             AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()), peerAbort ? 1 : 0);
  left_ = true;
  peerAbort_ = peerAbort;
  if (peerAbort) post([](PeerDelegate& d) { d.swarmAborted(); });
  resequencer_.reset();
  sendRegistration(kLeaveSwarm, trackerEndpoint_, peerToken_, trackerCookie_, swarmIdBytes(),
                   buildDictionary(true));
  endAllConnections();
  pacer_.reset();
  schedule(kStopAfterLeave, [](Peer& p) { p.stopLocked(); });
}

// ---- sessions ----

void Peer::onGetHip(const Endpoint& /*from*/, const GetHip& m) {
  if (left_ || !verifier_) return;
  SessionTag tag{};
  if (!verifier_->verify(m.record.data, m.record.size, true, &tag)) return;
  if (isSource_ && tag > sessionTag_) {
    leave(true);
    return;
  }
  updateSession(tag, m.record.data, m.record.size);
}

void Peer::updateSession(const SessionTag& tag, const uint8_t* record, size_t length) {
  if (left_ || !pacer_ || !(tag > pacer_->sessionTag())) return;
  // A viewer that watched an earlier broadcast asks for the new one's
  // wallet at once and takes the answer whole (see takeWallet). The first
  // broadcast it sees keeps whatever the join brought.
  if (!isSource_ && pacer_->sessionTag() != SessionTag{}) {
    walletFromNextAnswer_ = true;
    lastBitrateWalletTime_ = nowLocked();
    sendMisc(kCommandSwarmBitrateWallet);
  }
  pacer_->setSession(tag);
  BASIS_LOGF(basis::log::kInfo, "%s:%d updated to new session id %u",
             AddressText(publicEndpoint_).c_str(), int(publicEndpoint_.port()),
             SessionSeconds(tag));
  sessionRecord_.assign(reinterpret_cast<const char*>(record), length);
  GetHip hip;
  hip.record =
      ByteView{reinterpret_cast<const uint8_t*>(sessionRecord_.data()), sessionRecord_.size()};
  for (int c = 0; c < kClubCount; ++c)
    for (const auto& [id, download] : inClubDownloads_[c]) dispatcher_.send(download.endpoint, hip);
}

}  // namespace p2p

#pragma pop_macro("BASIS_LOG_SOURCE")
