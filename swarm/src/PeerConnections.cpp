// Upload and download connections: choosing peers at the end of a search,
// the cookie-proof handshake (RequestReceiving, Receiving), the limits an
// uploader keeps, the messages that end connections (NotReceiving,
// NotUploading), and the timers that keep connections healthy.
#include <algorithm>
#include <iterator>
#include <vector>

#include "basis/net/Address.h"
#include "p2p/Pacer.h"
#include "p2p/Peer.h"
#include "p2p/Resequencer.h"
#include "PeerInternal.h"
#include "PeerLogging.h"

namespace p2p {
namespace {

constexpr size_t kMaxInClubDownloads = 3;  // a 5th offer evicts one of 4
constexpr size_t kMaxInClubUploads = 3;
constexpr size_t kMaxOutOfClubUploads = 30;
constexpr int64_t kReceivingResendPeriod = 500'000;
constexpr int64_t kUploadOfferLifetime = 1'000'000;
constexpr int64_t kSilenceLimitReceiving = 400'000;
constexpr int64_t kSilenceLimitWaiting = 1'200'000;
constexpr int64_t kUploadAckTimeout = 4'000'000;
constexpr int64_t kStaleAckTimeout = 600'000;
constexpr int64_t kStaleActivityTimeout = 100'000;
// A recent-peer queue keeps this many entries after a NotUploading.
constexpr size_t kRecentPeerLimit = 20;

// A download of a club outside the own that comes from the source looks for
// a viewer holding the club this long after it was made, and again after
// each look that found none, waiting twice as long each time up to the last.
constexpr int64_t kSourceRecheckFirst = 1'000'000;
constexpr int64_t kSourceRecheckLast = 16'000'000;
// A retiring download whose replacement has delivered ends by then at the
// latest, even if delivery has not yet passed the replacement's first chunk.
constexpr int64_t kRetiringLimit = 4'000'000;

// NotUploading reasons.
constexpr uint8_t kReasonLocalDrop = 1;
constexpr uint8_t kReasonNotJoined = 2;
constexpr uint8_t kReasonNotMember = 3;
constexpr uint8_t kReasonWrongSwarm = 4;
constexpr uint8_t kReasonReplaced = 5;
constexpr uint8_t kReasonEvicted = 6;
constexpr uint8_t kReasonKillAll = 8;
constexpr uint8_t kReasonNoAck = 9;
constexpr uint8_t kReasonSelf = 10;

}  // namespace

uint32_t Peer::drawConnectionId() { return uint32_t(drawUniform(1, 0xFFFFFFFFLL)); }

DownloadConnection Peer::newDownload(const Endpoint& endpoint, const Endpoint& publicEndpoint,
                                     int club, uint32_t connectionId, int64_t clockOffset) {
  int64_t now = nowLocked();
  DownloadConnection d;
  d.receiving = false;
  d.endpoint = endpoint;
  d.publicEndpoint = publicEndpoint;
  d.club = club;
  d.connectionId = connectionId;
  d.clockOffset = clockOffset;
  d.lastSendTime = now;
  d.lastAckSentTime = 0;
  d.lastReceiveTime = now;
  d.slowSince = 0;
  d.wasTimely = false;
  d.maxReceived = 0;
  d.lastPayloadTime = now;
  return d;
}

// ---- choosing peers at the end of a search ----

void Peer::connectClubPeers(int club, int64_t token) {
  PeerSearch& search = peerSearch_[club];
  if (left_ || !search.active || search.searchToken != token) return;
  search.active = false;

  if (!inClub_[club]) {
    OutOfClubDownload& slot = outOfClubDownload_[club];
    if (slot.active) {
      rechooseSourceDownload(club, search);
    } else if (search.candidates.empty()) {
      requestClubPeers(club);
    } else {
      // A club outside the own is taken from a viewer when any answered: the
      // source's upload is the one every viewer could take, and members
      // pass the club on as fast as the source does.
      std::vector<const ClubCandidate*> choices;
      for (const auto& entry : search.candidates)
        if (!entry.second.isSource) choices.push_back(&entry.second);
      if (choices.empty())
        for (const auto& entry : search.candidates) choices.push_back(&entry.second);
      const ClubCandidate& candidate =
          *choices[size_t(drawUniform(0, int64_t(choices.size()) - 1))];
      uint32_t id = drawConnectionId();
      PEER_DEBUG("adding out of club download for %s:%d (club = %d, connection id = %u)",
                 PEER_EP(candidate.publicEndpoint), club, id);
      slot.connection = newDownload(candidate.sourceEndpoint, candidate.publicEndpoint, club, id,
                                    candidate.clockOffset);
      slot.active = true;
      slot.fromSource = candidate.isSource;
      slot.recheckDelay = kSourceRecheckFirst;
      slot.recheckAt = nowLocked() + slot.recheckDelay;
      sendReceivingMessage(club, id, proof16(candidate.cookie));
    }
  } else if (clubNeedsPeers(club)) {
    EndpointSet downloaded, uploaded;
    for (const auto& [id, d] : inClubDownloads_[club]) downloaded.insert(d.publicEndpoint);
    for (const auto& [id, u] : uploads_[club]) uploaded.insert(u.publicEndpoint);
    uploaded.insert(pendingUploadOffers_[club].begin(), pendingUploadOffers_[club].end());

    struct Ranked {
      bool last;    // the source, for a pull: fellow members come first
      bool second;  // in the other direction's set: ranks after the rest
      uint32_t key;
      const ClubCandidate* candidate;
    };
    auto byRank = [](const Ranked& a, const Ranked& b) {
      if (a.last != b.last) return !a.last;
      return a.second != b.second ? !a.second : a.key < b.key;
    };

    // Pull: downloads from candidates not downloaded from yet. The source is
    // taken only when too few members answered: it feeds two members of each
    // club itself (its own offers), and every member it also feeds costs its
    // upload a sixth of the stream that fellow members could carry.
    if (!isSource_ && inClubDownloads_[club].size() < kConnectionsWanted) {
      std::vector<Ranked> ranked;
      for (const auto& [key, candidate] : search.candidates)
        if (downloaded.count(candidate.publicEndpoint) == 0)
          ranked.push_back({candidate.isSource, uploaded.count(candidate.publicEndpoint) != 0,
                            uint32_t(random_()), &candidate});
      size_t wanted = std::min(kConnectionsWanted - inClubDownloads_[club].size(), ranked.size());
      std::partial_sort(ranked.begin(), ranked.begin() + wanted, ranked.end(), byRank);
      for (size_t i = 0; i < wanted; ++i) {
        const ClubCandidate& candidate = *ranked[i].candidate;
        uint32_t id = drawConnectionId();
        PEER_DEBUG("adding in club download for %s:%d (club = %d, connection id = %u)",
                   PEER_EP(candidate.publicEndpoint), club, id);
        inClubDownloads_[club][id] = newDownload(candidate.sourceEndpoint, candidate.publicEndpoint,
                                                 club, id, candidate.clockOffset);
        sendReceivingMessage(club, id, proof16(candidate.cookie));
      }
    }

    // Push: offer uploads to candidates not uploaded to yet.
    size_t offered = inClubUploadCount(club) + pendingUploadOffers_[club].size();
    if (offered < kConnectionsWanted) {
      std::vector<Ranked> ranked;
      for (const auto& [key, candidate] : search.candidates)
        if (uploaded.count(candidate.publicEndpoint) == 0)
          ranked.push_back({false, downloaded.count(candidate.publicEndpoint) != 0,
                            uint32_t(random_()), &candidate});
      size_t wanted = std::min(kConnectionsWanted - offered, ranked.size());
      std::partial_sort(ranked.begin(), ranked.begin() + wanted, ranked.end(), byRank);
      for (size_t i = 0; i < wanted; ++i) offerUpload(club, *ranked[i].candidate);
    }
    requestClubPeers(club);
  }
  search.candidates.clear();
  search.pingedPeers.clear();
}

void Peer::offerUpload(int club, const ClubCandidate& candidate) {
  pendingUploadOffers_[club].insert(candidate.publicEndpoint);
  Endpoint offeredTo = candidate.publicEndpoint;
  schedule(kUploadOfferLifetime,
           [club, offeredTo](Peer& p) { p.uploadOfferExpired(club, offeredTo); });
  PEER_DEBUG("sending request to in club upload candidate %s:%d",
             PEER_EP(candidate.sourceEndpoint));
  RequestReceiving request;
  request.club = uint8_t(club);
  request.peerId = publicEndpoint_;
  request.sendTime = uint32_t(nowLocked());
  request.challengeResponse = proof16(candidate.cookie);
  request.challenge = cookie16(candidate.sourceEndpoint);
  dispatcher_.send(candidate.sourceEndpoint, request);
}

void Peer::offerAtOnceToShortClub(int club, const ClubCandidate& candidate) {
  // The source feeds fewer than two members of the club: in a join wave,
  // nobody in it may hold anything to pass on, and every viewer that takes
  // the club from a member waits on a download with nothing to send. The
  // members that answer the search first are offered the club at once, not
  // at the search's end (which offers to the rest as before, if any).
  if (!isSource_ || left_ || !inClub_[club]) return;
  if (inClubUploadCount(club) + pendingUploadOffers_[club].size() >= kConnectionsWanted) return;
  if (pendingUploadOffers_[club].count(candidate.publicEndpoint) != 0) return;
  for (const auto& [id, upload] : uploads_[club])
    if (upload.publicEndpoint == candidate.publicEndpoint) return;
  offerUpload(club, candidate);
}

void Peer::rechooseSourceDownload(int club, const PeerSearch& search) {
  OutOfClubDownload& slot = outOfClubDownload_[club];
  if (!slot.fromSource) return;
  std::vector<const ClubCandidate*> viewers;
  for (const auto& entry : search.candidates)
    if (!entry.second.isSource && entry.second.publicEndpoint != slot.connection.publicEndpoint)
      viewers.push_back(&entry.second);
  const int64_t now = nowLocked();
  if (viewers.empty()) {
    // Nobody else holds the club yet (its first members, a small swarm): the
    // source keeps it, and the next look is later, up to kSourceRecheckLast.
    slot.recheckDelay = std::min(2 * slot.recheckDelay, kSourceRecheckLast);
    slot.recheckAt = now + slot.recheckDelay;
    return;
  }
  const ClubCandidate& candidate = *viewers[size_t(drawUniform(0, int64_t(viewers.size()) - 1))];
  // The source's download goes on until the new one receives.
  if (retiringDownload_[club].active) endRetiringDownload(club);
  RetiringDownload& retiring = retiringDownload_[club];
  retiring.connection = slot.connection;
  retiring.active = true;
  retiring.since = now;
  retiring.covered = false;
  uint32_t id = drawConnectionId();
  PEER_DEBUG(
      "moving out of club download from the source %s:%d to %s:%d (club = %d, connection id = %u)",
      PEER_EP(slot.connection.publicEndpoint), PEER_EP(candidate.publicEndpoint), club, id);
  slot.connection = newDownload(candidate.sourceEndpoint, candidate.publicEndpoint, club, id,
                                candidate.clockOffset);
  slot.fromSource = false;
  sendReceivingMessage(club, id, proof16(candidate.cookie));
}

void Peer::recheckSourceDownloads() {
  const int64_t now = nowLocked();
  for (int c = 0; c < kClubCount; ++c) {
    const RetiringDownload& retiring = retiringDownload_[c];
    if (retiring.active && retiring.covered && resequencer_ &&
        resequencer_->holdings(c).next > retiring.coveredFrom)
      endRetiringDownload(c);
  }
  for (int c = 0; c < kClubCount; ++c) {
    const OutOfClubDownload& slot = outOfClubDownload_[c];
    if (inClub_[c] || !slot.active || !slot.fromSource || !slot.connection.receiving ||
        now < slot.recheckAt || peerSearch_[c].active)
      continue;
    startPeerSearch(c);
  }
}

void Peer::handClubBackToSource(int club) {
  OutOfClubDownload& slot = outOfClubDownload_[club];
  RetiringDownload& retiring = retiringDownload_[club];
  PEER_DEBUG(
      "keeping the download of club %d from the source %s:%d (connection id = %u): the "
      "download that was to replace it has ended",
      club, PEER_EP(retiring.connection.endpoint), retiring.connection.connectionId);
  slot.connection = retiring.connection;
  slot.active = true;
  slot.fromSource = true;
  retiring.active = false;
  // The members that answered may have joined a moment ago and hold
  // nothing yet: the next look waits longer, as after a look that found none.
  const int64_t now = nowLocked();
  slot.recheckDelay = std::min(2 * slot.recheckDelay, kSourceRecheckLast);
  slot.recheckAt = now + slot.recheckDelay;
}

void Peer::endRetiringDownload(int club) {
  RetiringDownload& retiring = retiringDownload_[club];
  if (!retiring.active) return;
  retiring.active = false;
  PEER_DEBUG("ending the download of club %d from the source %s:%d (connection id = %u)", club,
             PEER_EP(retiring.connection.endpoint), retiring.connection.connectionId);
  NotReceiving m;
  m.club = uint8_t(club);
  m.connectionId = retiring.connection.connectionId;
  dispatcher_.send(retiring.connection.endpoint, m);
}

void Peer::uploadOfferExpired(int club, const Endpoint& publicEndpoint) {
  if (left_) return;
  if (pendingUploadOffers_[club].erase(publicEndpoint) == 0) return;
  if (inClubUploadCount(club) + pendingUploadOffers_[club].size() < kConnectionsWanted)
    requestClubPeers(club);
}

void Peer::sendReceivingMessage(int club, uint32_t connectionId, const Bytes16& proof) {
  if (left_) {
    PEER_DEBUG(
        "ignoring sendReceivingMessage message after leaving swarm for club %d and connectionId %d",
        club, int(connectionId));
    return;
  }
  DownloadConnection* d = nullptr;
  if (inClub_[club]) {
    auto it = inClubDownloads_[club].find(connectionId);
    if (it == inClubDownloads_[club].end()) return;
    d = &it->second;
  } else {
    if (!outOfClubDownload_[club].active) return;
    d = &outOfClubDownload_[club].connection;
  }
  if (d->receiving) return;
  schedule(kReceivingResendPeriod, [club, connectionId, proof](Peer& p) {
    p.sendReceivingMessage(club, connectionId, proof);
  });
  ClubHoldings holdings = clubHoldings(club);
  Receiving m;
  m.inClub = inClub_[club];
  m.connectionId = d->connectionId;
  m.peerId = publicEndpoint_;
  m.sessionTag = holdings.tag;
  m.challengeResponse = proof;
  Bytes32 id = swarmIdBytes();
  std::copy(id.begin(), id.begin() + 16, m.swarmIdPrefix.begin());
  m.receivedSet = receivedSetOf(holdings);
  dispatcher_.send(d->endpoint, m);
}

// ---- the handshake ----

void Peer::onRequestReceiving(const Endpoint& from, const RequestReceiving& m) {
  if (isSource_) return;
  int club = m.club;
  if (left_) {
    PEER_DEBUG(
        "ignoring RequestReceiving message after leaving swarm for club %d from endpoint %s:%d",
        club, PEER_EP(from));
    return;
  }
  if (m.peerId == publicEndpoint_) {
    PEER_DEBUG("ignoring RequestReceiving message from self peerId for club %d from endpoint %s:%d",
               club, PEER_EP(from));
    return;
  }
  if (!inClub_[club]) {
    PEER_DEBUG("ignoring RequestReceiving message for unjoined club %d from endpoint %s:%d", club,
               PEER_EP(from));
    return;
  }
  if (!checkProof(from, m.challengeResponse)) {
    PEER_DEBUG(
        "ignoring RequestReceiving message with invalid challenge for club %d from endpoint %s:%d",
        club, PEER_EP(from));
    return;
  }
  if (!publicPeerSeen_ && from == m.peerId && !basis::net::IsPrivateIPv4(from.address()))
    publicPeerSeen_ = true;
  auto& downloads = inClubDownloads_[club];
  for (const auto& [id, d] : downloads)
    if (d.publicEndpoint == m.peerId) return;
  if (downloads.size() > kMaxInClubDownloads) {
    auto victim = downloads.begin();
    std::advance(victim, drawUniform(0, int64_t(downloads.size()) - 1));
    Endpoint endpoint = victim->second.endpoint;
    uint32_t victimId = victim->first;
    PEER_DEBUG("disconnecting from peer %s:%d for club %d to connect new endpoint %s:%d",
               PEER_EP(endpoint), club, PEER_EP(from));
    NotReceiving notReceiving;
    notReceiving.club = uint8_t(club);
    notReceiving.connectionId = victimId;
    dispatcher_.send(endpoint, notReceiving);
    dropDownload(endpoint, club, victimId);
  }
  uint32_t id = drawConnectionId();
  PEER_DEBUG("adding in club download for %s:%d (club = %d, connection id = %u)", PEER_EP(m.peerId),
             club, id);
  int64_t offset = int32_t(uint32_t(nowLocked()) - m.sendTime);
  downloads[id] = newDownload(from, m.peerId, club, id, offset);
  ClubHoldings holdings = clubHoldings(club);
  Receiving answer;
  answer.inClub = true;
  answer.connectionId = id;
  answer.peerId = publicEndpoint_;
  answer.sessionTag = holdings.tag;
  answer.challengeResponse = proof16(m.challenge);
  Bytes32 swarm = swarmIdBytes();
  std::copy(swarm.begin(), swarm.begin() + 16, answer.swarmIdPrefix.begin());
  answer.receivedSet = receivedSetOf(holdings);
  dispatcher_.send(from, answer);
}

void Peer::onReceiving(const Endpoint& from, const Receiving& m) {
  if (!checkProof(from, m.challengeResponse)) {
    PEER_DEBUG("ignoring Receiving message with invalid challenge response from endpoint %s:%d",
               PEER_EP(from));
    return;
  }
  if (!publicPeerSeen_ && from == m.peerId && !basis::net::IsPrivateIPv4(from.address()))
    publicPeerSeen_ = true;
  uint32_t next = m.receivedSet.base;
  int club = int(next % kClubCount);
  Bytes32 swarm = swarmIdBytes();
  uint8_t reason = 0;
  if (!joined_ || left_)
    reason = kReasonNotJoined;
  else if (!inClub_[club])
    reason = kReasonNotMember;
  else if (m.peerId == publicEndpoint_)
    reason = kReasonSelf;
  else if (!std::equal(m.swarmIdPrefix.begin(), m.swarmIdPrefix.end(), swarm.begin()))
    reason = kReasonWrongSwarm;
  if (reason != 0) {
    PEER_DEBUG("sending NotUploading message to endpoint %s:%d in club %d reason %u", PEER_EP(from),
               club, unsigned(reason));
    NotUploading refusal;
    refusal.club = uint8_t(club);
    refusal.connectionId = m.connectionId;
    refusal.reason = reason;
    dispatcher_.send(from, refusal);
    return;
  }
  auto& uploads = uploads_[club];
  if (uploads.count(m.connectionId) != 0) return;
  pendingUploadOffers_[club].erase(m.peerId);
  UploadConnection& upload = uploads[m.connectionId];
  upload.endpoint = from;
  upload.publicEndpoint = m.peerId;
  upload.connectionId = m.connectionId;
  upload.inClub = m.inClub;
  upload.lastAckTime = nowLocked();
  PEER_DEBUG("adding upload for %s:%d (is in club = %d)", PEER_EP(m.peerId), m.inClub ? 1 : 0);
  if (pacer_)
    pacer_->addConnection(m.sessionTag, from, m.connectionId, m.inClub, next,
                          std::vector<uint32_t>(m.receivedSet.numbers));
  askNewDownloaderForLists(from);

  // One earlier upload to the same peer is replaced by the new one.
  for (const auto& [id, other] : uploads) {
    if (id == m.connectionId || other.publicEndpoint != m.peerId) continue;
    Endpoint endpoint = other.endpoint;
    uint32_t otherId = id;
    PEER_DEBUG("replacing connection to peer %s:%d for club %d to reconnect to same endpoint %s:%d",
               PEER_EP(endpoint), club, PEER_EP(from));
    NotUploading replaced;
    replaced.club = uint8_t(club);
    replaced.connectionId = otherId;
    replaced.reason = kReasonReplaced;
    dispatcher_.send(endpoint, replaced);
    dropUpload(endpoint, club, otherId);
    break;
  }

  size_t inClubCount = inClubUploadCount(club);
  size_t outOfClubCount = uploads.size() - inClubCount;
  bool victimsInClub;
  if (inClubCount > kMaxInClubUploads)
    victimsInClub = true;
  else if (outOfClubCount > kMaxOutOfClubUploads)
    victimsInClub = false;
  else
    return;
  std::vector<uint32_t> group;
  for (const auto& [id, other] : uploads)
    if (other.inClub == victimsInClub && id != m.connectionId) group.push_back(id);
  if (group.empty()) return;
  uint32_t victimId = group[size_t(drawUniform(0, int64_t(group.size()) - 1))];
  Endpoint endpoint = uploads[victimId].endpoint;
  PEER_DEBUG(
      "disconnecting from randomly selected peer %s:%d for club %d to connect new endpoint %s:%d",
      PEER_EP(endpoint), club, PEER_EP(from));
  NotUploading evicted;
  evicted.club = uint8_t(club);
  evicted.connectionId = victimId;
  evicted.reason = kReasonEvicted;
  dispatcher_.send(endpoint, evicted);
  dropUpload(endpoint, club, victimId);
}

// ---- ending connections ----

void Peer::dropUpload(const Endpoint& from, int club, uint32_t connectionId) {
  NotReceiving m;
  m.club = uint8_t(club);
  m.connectionId = connectionId;
  onNotReceiving(from, m);
}

void Peer::dropDownload(const Endpoint& from, int club, uint32_t connectionId) {
  NotUploading m;
  m.club = uint8_t(club);
  m.connectionId = connectionId;
  m.reason = kReasonLocalDrop;
  onNotUploading(from, m);
}

void Peer::onNotReceiving(const Endpoint& from, const NotReceiving& m) {
  int club = m.club;
  if (left_ || !inClub_[club]) {
    PEER_DEBUG("ignoring NotReceiving message from endpoint %s:%d", PEER_EP(from));
    return;
  }
  auto it = uploads_[club].find(m.connectionId);
  if (it != uploads_[club].end() && it->second.endpoint != from) {
    PEER_DEBUG(
        "ignoring NotReceiving message for connectionId %u from endpoint %s:%d that is not its "
        "downloader",
        m.connectionId, PEER_EP(from));
    return;
  }
  if (it == uploads_[club].end()) {
    PEER_DEBUG("ignoring NotReceiving message for unknown connectionId %u from endpoint %s:%d",
               m.connectionId, PEER_EP(from));
    requestClubPeers(club);
    return;
  }
  if (isSource_)
    PEER_DEBUG(
        "got NotReceiving message (stream bitrate may be too high) for club %d, connectionId %u "
        "from endpoint %s:%d",
        club, m.connectionId, PEER_EP(from));
  else
    PEER_DEBUG("got NotReceiving message for club %d, connectionId %u from endpoint %s:%d", club,
               m.connectionId, PEER_EP(from));
  uploads_[club].erase(it);
  if (pacer_) pacer_->removeConnection(club, m.connectionId);
  requestClubPeers(club);
}

void Peer::onNotUploading(const Endpoint& from, const NotUploading& m) {
  if (left_) return;
  int club = m.club;
  // Only the uploader of a download ends it: a NotUploading naming the
  // connection from any other endpoint is ignored.
  auto inClub = inClubDownloads_[club].find(m.connectionId);
  OutOfClubDownload& slot = outOfClubDownload_[club];
  RetiringDownload& retiring = retiringDownload_[club];
  const bool isRetiring = retiring.active && retiring.connection.connectionId == m.connectionId;
  bool known = (inClub_[club] && inClub != inClubDownloads_[club].end() &&
                inClub->second.endpoint == from) ||
               (slot.active && slot.connection.connectionId == m.connectionId &&
                slot.connection.endpoint == from) ||
               (isRetiring && retiring.connection.endpoint == from);
  if (!known && ((inClub_[club] && inClub != inClubDownloads_[club].end()) ||
                 (slot.active && slot.connection.connectionId == m.connectionId) || isRetiring)) {
    PEER_DEBUG(
        "ignoring NotUploading message for club %d, connection %u from endpoint %s:%d that is not "
        "its uploader",
        club, m.connectionId, PEER_EP(from));
    return;
  }
  PEER_DEBUG("got not uploading for club %d, connection %u from %s:%d (reason = %u)", club,
             m.connectionId, PEER_EP(from), unsigned(m.reason));
  if (inClub_[club] && inClub != inClubDownloads_[club].end()) {
    inClubDownloads_[club].erase(inClub);
    pushRecentPeer(from);
  }
  if (slot.active && slot.connection.connectionId == m.connectionId) {
    pushRecentPeer(from);
    slot.active = false;
    // The download that took the club over from the source ended while the
    // source's still runs: the source keeps the club.
    if (retiring.active && !isRetiring) handClubBackToSource(club);
  }
  if (isRetiring) retiring.active = false;
  for (auto* queue : {&recentPrivatePeers_, &recentPublicPeers_})
    if (queue->size() > kRecentPeerLimit) queue->pop_front();
  requestClubPeers(club);
}

// ---- timers ----

void Peer::connectionSweepTick() {
  if (left_) return;
  sweepConnections(false);
  desperateCheck();
  if (joined_ && !isSource_) recheckSourceDownloads();
}

// Once playback has started, a chunk lost beyond every uploader's history
// would stall the viewer for good: after 2 s without a delivery the receive
// side goes back into its catch-up mode.
void Peer::desperateCheck() {
  if (left_ || isSource_ || !resequencer_ || resequencer_->desperate()) return;
  if (nowLocked() - lastDeliveryTime_ <= kDesperateAfter) return;
  PEER_LOG(basis::log::kInfo, "is now desperate");
  resequencer_->setDesperate();
  deliverMessages();
}

void Peer::sweepConnections(bool killAll) {
  if (left_) return;
  if (!killAll) schedule(kSweepPeriod, [](Peer& p) { p.connectionSweepTick(); });
  if (!joined_) return;
  int64_t now = nowLocked();
  auto silent = [&](const DownloadConnection& d) {
    int64_t limit = d.receiving ? kSilenceLimitReceiving : kSilenceLimitWaiting;
    return killAll || d.lastReceiveTime + limit < now;
  };
  // A download is for chunks: one whose uploader sends none for as long as
  // a silent download is allowed before its first chunk is dropped too,
  // whatever else it sends (AckRequests alone would otherwise hold it open
  // for good). The longer limit of the two: an uploader with nothing to send
  // for a moment (the downloader got the club's chunks from another member
  // first, or the uploader has just joined) keeps its connection with
  // AckRequests, as it always has.
  auto withoutPayloads = [&](const DownloadConnection& d) {
    return d.lastPayloadTime + kSilenceLimitWaiting < now;
  };
  auto collect = [&](const DownloadConnection& d, const char* kind,
                     std::vector<std::pair<Endpoint, uint32_t>>& out) {
    if (silent(d)) {
      PEER_DEBUG("sending not receiving to %s:%d (last receive time = %u ago, kill all = %d, %s)",
                 PEER_EP(d.endpoint), unsigned(now - d.lastReceiveTime), killAll ? 1 : 0, kind);
    } else if (withoutPayloads(d)) {
      PEER_DEBUG("sending not receiving to %s:%d (last payload = %u ago, %s)", PEER_EP(d.endpoint),
                 unsigned(now - d.lastPayloadTime), kind);
    } else {
      return;
    }
    out.emplace_back(d.endpoint, d.connectionId);
  };
  for (int c = 0; c < kClubCount; ++c) {
    std::vector<std::pair<Endpoint, uint32_t>> downloads;
    for (const auto& [id, d] : inClubDownloads_[c]) collect(d, "in club", downloads);
    const OutOfClubDownload& slot = outOfClubDownload_[c];
    if (!inClub_[c] && slot.active) collect(slot.connection, "out of club", downloads);
    const RetiringDownload& retiring = retiringDownload_[c];
    if (retiring.active) {
      // Only a replacement that has delivered retires the source's download
      // on time; one that has not is dropped by its own silence, and the
      // club goes back to the source.
      if (retiring.covered && retiring.since + kRetiringLimit < now) {
        PEER_DEBUG("sending not receiving to %s:%d (retiring for %u us, past its limit)",
                   PEER_EP(retiring.connection.endpoint), unsigned(now - retiring.since));
        downloads.emplace_back(retiring.connection.endpoint, retiring.connection.connectionId);
      } else {
        collect(retiring.connection, "retiring", downloads);
      }
    }
    for (const auto& [endpoint, id] : downloads) {
      NotReceiving m;
      m.club = uint8_t(c);
      m.connectionId = id;
      dispatcher_.send(endpoint, m);
      dropDownload(endpoint, c, id);
    }
    std::vector<std::pair<Endpoint, uint32_t>> uploads;
    for (const auto& [id, u] : uploads_[c])
      if (killAll || u.lastAckTime + kUploadAckTimeout < now) uploads.emplace_back(u.endpoint, id);
    for (const auto& [endpoint, id] : uploads) {
      NotUploading m;
      m.club = uint8_t(c);
      m.connectionId = id;
      m.reason = killAll ? kReasonKillAll : kReasonNoAck;
      dispatcher_.send(endpoint, m);
      dropUpload(endpoint, c, id);
    }
  }
}

void Peer::ackRequestTick() {
  if (left_ || !pacer_) return;
  schedule(kAckRequestPeriod, [](Peer& p) { p.ackRequestTick(); });
  for (const auto& stale : pacer_->staleConnections(kStaleAckTimeout, kStaleActivityTimeout)) {
    AckRequest m;
    m.club = uint8_t(stale.club);
    m.connectionId = stale.connectionId;
    m.sequenceNumber = stale.sendCounter;
    dispatcher_.send(stale.endpoint, m);
  }
}

}  // namespace p2p
