// Liveness and reachability: endpoint cookies and proofs, Ping and Pong,
// ProveIt, and the announcement to the local network.
#include <sodium.h>

#include <algorithm>
#include <iterator>

#include "basis/net/Address.h"
#include "p2p/Peer.h"
#include "p2p/WireFormat.h"
#include "PeerInternal.h"
#include "PeerLogging.h"

namespace p2p {
namespace {

constexpr int64_t kLocalAnnouncementPeriod = 10'000'000;

std::array<uint8_t, 32> HmacSha256(const uint8_t* key, const uint8_t* data, size_t size) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, 32);
  crypto_auth_hmacsha256_update(&state, data, size);
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&state, out.data());
  return out;
}

}  // namespace

std::array<uint8_t, 32> Peer::cookieFor(const Endpoint& endpoint) const {
  uint8_t encoded[EncodedEndpoint::kV6Size] = {};
  AddressFamily family = FamilyOf(endpoint);
  EncodedEndpoint::write(endpoint, family, encoded);
  return HmacSha256(cookieKey_.data(), encoded, EncodedEndpoint::sizeOf(family));
}

std::array<uint8_t, 32> Peer::proofOf(const Bytes16& value) const {
  return HmacSha256(proofKey_.data(), value.data(), value.size());
}

Bytes16 Peer::cookie16(const Endpoint& endpoint) const {
  auto full = cookieFor(endpoint);
  Bytes16 out{};
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

Bytes16 Peer::proof16(const Bytes16& value) const {
  auto full = proofOf(value);
  Bytes16 out{};
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

bool Peer::checkProof(const Endpoint& endpoint, const Bytes16& proof) const {
  Bytes16 expected = proof16(cookie16(endpoint));
  return sodium_memcmp(expected.data(), proof.data(), expected.size()) == 0;
}

// A Ping and the Relay of the same search reach the source within this
// time of each other; searches of one peer are at least 800 ms apart.
constexpr int64_t kQuietSameSearch = 400'000;
// How long the source remembers a searcher it kept quiet towards.
constexpr int64_t kQuietMemory = 10'000'000;
// The most searchers remembered per club.
constexpr size_t kMaxQuietSearchers = 1024;

// The source answers a search for a club it already uploads to one of the
// club's members and to one peer outside the club only when the searcher
// asks again in a later search. Members carry the club to everyone else (30
// peers outside the club each), so a searcher that finds any member takes
// it, and the source's uploads stay with the peers that have nobody else:
// a club with no member yet, or a searcher that found no one else.
bool Peer::sourceStaysQuiet(const Endpoint& to, int club) {
  if (!isSource_) return false;
  const size_t inClub = inClubUploadCount(club);
  if (inClub == 0 || uploads_[club].size() == inClub) return false;
  const int64_t now = nowLocked();
  auto& quiet = quietTowards_[club];
  auto it = quiet.find(to);
  if (it != quiet.end()) {
    const int64_t since = now - it->second;
    if (since < kQuietSameSearch) return true;
    if (since < kQuietMemory) {
      quiet.erase(it);
      return false;
    }
    it->second = now;
    return true;
  }
  if (quiet.size() >= kMaxQuietSearchers) {
    for (auto old = quiet.begin(); old != quiet.end();)
      old = now - old->second >= kQuietMemory ? quiet.erase(old) : std::next(old);
    if (quiet.size() >= kMaxQuietSearchers) return false;
  }
  quiet.emplace(to, now);
  return true;
}

bool Peer::isConnectionEndpoint(const Endpoint& endpoint) const {
  for (int c = 0; c < kClubCount; ++c) {
    if (outOfClubDownload_[c].active && outOfClubDownload_[c].connection.endpoint == endpoint)
      return true;
    if (retiringDownload_[c].active && retiringDownload_[c].connection.endpoint == endpoint)
      return true;
    for (const auto& [id, download] : inClubDownloads_[c])
      if (download.endpoint == endpoint) return true;
    for (const auto& [id, upload] : uploads_[c])
      if (upload.endpoint == endpoint) return true;
  }
  return false;
}

bool Peer::isTrackerEndpoint(const Endpoint& endpoint) const {
  return endpoint.address() == trackerEndpoint_.address() &&
         endpoint.port() == trackerEndpoint_.port();
}

// The peers at the other end of a connection have shown that they receive at
// the endpoint they send from (a connection needs a cookie proof): they are
// answered freely. The tracker asks a peer for nothing outside its own
// exchange, which does not come here: a datagram that would have this Peer
// answer the tracker's endpoint (a Ping in its name, a Relay naming it) was
// sent by someone else, and is not answered. Everyone else is answered
// within the reply budget.
bool Peer::mayAnswer(const Endpoint& to, size_t bytes, ReplyBudget::Credit credit) {
  if (isTrackerEndpoint(to)) {
    PEER_DEBUG("not answering the tracker's endpoint %s:%d", PEER_EP(to));
    return false;
  }
  if (isConnectionEndpoint(to)) return true;
  if (replyBudget_.allow(to, bytes, nowLocked(), credit)) return true;
  PEER_DEBUG("holding back a %d-byte answer to %s:%d: over the reply budget", int(bytes),
             PEER_EP(to));
  return false;
}

bool Peer::sendPong(const Endpoint& to, int club, ReplyBudget::Credit credit) {
  if (left_ || club < 0 || club >= kClubCount || !inClub_[club]) {
    PEER_DEBUG("ignoring Ping message from endpoint %s:%d", PEER_EP(to));
    return false;
  }
  if (sourceStaysQuiet(to, club)) {
    PEER_DEBUG("not answering Ping message for club %d from endpoint %s:%d: members carry it", club,
               PEER_EP(to));
    return false;
  }
  PEER_DEBUG("scheduling Pong message for club %d to endpoint %s:%d", club, PEER_EP(to));
  Pong pong;
  pong.club = uint8_t(club);
  pong.isSource = isSource_;
  pong.peerId = publicEndpoint_;
  pong.sendTime = uint32_t(nowLocked());
  pong.cookie = cookie16(to);
  return answer(to, pong, credit);
}

void Peer::startPongWindow() {
  const int64_t now = nowLocked();
  if (now - pongWindowStart_ < kSearchDuration && now >= pongWindowStart_) return;
  for (auto& set : relayedPongs_) set.clear();
  for (auto& set : pingedPongs_) set.clear();
  pongWindowStart_ = now;
}

void Peer::onPing(const Endpoint& from, const Ping& m) {
  if (!sendPong(from, m.club)) return;
  // A searcher pings a member and asks the peer that listed it to relay a
  // Ping the other way: one search, one Pong. Answered here, the Relay of
  // the same search is not answered again (a second Pong would cost the
  // searcher's budget more than its Ping brought).
  startPongWindow();
  EndpointSet& answered = pingedPongs_[m.club];
  if (answered.size() < kMaxPingedPongs) answered.insert(from);
}

void Peer::onPong(const Endpoint& from, const Pong& m) {
  if (left_ || m.peerId == publicEndpoint_) {
    PEER_DEBUG("ignoring PONG message from endpoint %s:%d", PEER_EP(from));
    return;
  }
  if (!publicPeerSeen_ && from == m.peerId && !basis::net::IsPrivateIPv4(from.address()))
    publicPeerSeen_ = true;
  PeerSearch& search = peerSearch_[m.club];
  if (!search.active) return;
  // A candidate answers a Ping of this search: the Pong comes from an
  // endpoint this Peer pinged, or announces one (a peer behind a NAT that
  // gives each destination its own mapping answers from another port).
  // Anyone else's Pong would make the Peer wait on a connection to a host
  // that never meant to upload.
  const bool fromPinged = search.pingedPeers.count(from) != 0;
  const bool namesPinged = search.pingedPeers.count(m.peerId) != 0;
  Endpoint* standsInFor = nullptr;
  if (!fromPinged && !namesPinged) {
    // A member behind such a NAT that another member listed is listed at
    // the mapping that member sees: the Ping there does not pass the NAT,
    // the Relay of it does, and the Pong comes from yet another mapping of
    // the same address, announcing the one the tracker sees. It stands in
    // for one relay target of its address that has not answered itself.
    if (from.address() == m.peerId.address() && m.peerId.port() != 0)
      standsInFor = unansweredRelayTarget(search, from);
    if (standsInFor == nullptr) {
      PEER_DEBUG("ignoring PONG message from endpoint %s:%d that answers no Ping of club %d",
                 PEER_EP(from), int(m.club));
      return;
    }
  }
  // A relay target's own answer, from the target itself, ends the wait for
  // it: no Pong stands in for it from then on. What stood in for it before
  // stays a candidate: it announced an endpoint of its own, so it is another
  // host behind the same address (the same host's answer here, announcing
  // the same endpoint, takes that candidate's place below). A Pong from
  // elsewhere that merely names the target proves nothing of the target.
  auto target = search.relayTargets.find(from);
  if (target != search.relayTargets.end()) target->second = target->first;
  auto existing = search.candidates.find(m.peerId);
  if (existing != search.candidates.end()) {
    // The first answer from a pinged endpoint stands: a later Pong in the
    // same peer's name (a copy with other bytes, from there or elsewhere)
    // does not replace its cookie or its endpoint.
    const bool standing = search.pingedPeers.count(existing->second.sourceEndpoint) != 0;
    if (standing || !fromPinged) {
      PEER_DEBUG("ignoring PONG message from endpoint %s:%d for a candidate already found",
                 PEER_EP(from));
      return;
    }
  }
  if (standsInFor != nullptr) *standsInFor = m.peerId;
  int64_t now = nowLocked();
  ClubCandidate& candidate = search.candidates[m.peerId];
  candidate.sourceEndpoint = from;
  candidate.publicEndpoint = m.peerId;
  // The two clocks are of different hosts: their difference is taken on the
  // 32 bits the Pong carries, as a signed value, never unwrapped against the
  // local clock.
  candidate.clockOffset = int32_t(uint32_t(now) - m.sendTime);
  candidate.cookie = m.cookie;
  candidate.isSource = m.isSource;
  PEER_DEBUG("received pong from %s:%d (club = %d)", PEER_EP(m.peerId), int(m.club));
  offerAtOnceToShortClub(m.club, candidate);
}

Endpoint* Peer::unansweredRelayTarget(PeerSearch& search, const Endpoint& from) {
  for (auto& [target, answeredBy] : search.relayTargets)
    if (answeredBy.port() == 0 && target.address() == from.address()) return &answeredBy;
  return nullptr;
}

void Peer::onProveIt(const Endpoint& from, const ProveIt& m) {
  if (left_) {
    PEER_DEBUG("ignoring ProveIt from %s:%d", PEER_EP(from));
    return;
  }
  PEER_DEBUG("Answering ProveIt message from %s:%d in club %d", PEER_EP(from), int(m.club));
  GetHip hip;
  hip.record =
      ByteView{reinterpret_cast<const uint8_t*>(sessionRecord_.data()), sessionRecord_.size()};
  answer(from, hip);
}

void Peer::localAnnouncementTick() {
  if (left_ || !hasLocalEndpoint_) return;
  PEER_DEBUG("announcing to local network");
  schedule(kLocalAnnouncementPeriod, [](Peer& p) { p.localAnnouncementTick(); });
  LocalAnnouncement announcement;
  announcement.peerId = publicEndpoint_;
  announcement.swarmId = swarmIdBytes();
  dispatcher_.sendLocalAnnouncement(announcement);
}

void Peer::onLocalAnnouncement(const Endpoint& from, const LocalAnnouncement& m) {
  if (left_ || !hasLocalEndpoint_ || !joined_ || m.peerId == publicEndpoint_ ||
      m.swarmId != swarmIdBytes()) {
    PEER_DEBUG("ignoring Local Announcement from %s:%d", PEER_EP(from));
    return;
  }
  PEER_LOG(basis::log::kInfo, "received local peer announce broadcast from %s:%d (%s:%d)",
           PEER_EP(m.peerId), PEER_EP(from));
  recentPrivatePeers_.push_back(RecentPeer{nowLocked(), from});
  if (recentPrivatePeers_.size() > 20) recentPrivatePeers_.pop_front();
  RequestAllPeers request;
  request.swarmIdPrefix = swarmIdPrefix();
  if (answer(from, request)) expectLists(from);
}

}  // namespace p2p
