// Clubs and peer lists: the 800 ms search for the members of a club, the
// peer lists peers exchange, relayed pings, and the recent-peer queues.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "basis/net/Address.h"
#include "p2p/Peer.h"
#include "PeerInternal.h"
#include "PeerLogging.h"

namespace p2p {
namespace {

constexpr int64_t kRecentPeerLifetime = 15'000'000;
constexpr size_t kPeersAskedPerSearch = 10;
// How long a peer list given is honoured by RequestRelays, and how many
// requesters of each kind (connected or not) are remembered at once.
constexpr int64_t kListGivenLifetime = 2'000'000;
constexpr size_t kMaxListsGiven = 256;
// The most peers one search takes lists from (it asks 10 itself; the
// tracker's list, local announcements and the source's new downloaders add
// theirs).
constexpr size_t kMaxListsAsked = 256;
// A Pong's payload: what a Relay makes its receiver send the requester.
constexpr size_t kPongBytesV4 = 33;
constexpr size_t kPongBytesV6 = 45;
// How many new downloaders the source remembers having asked for their lists
// in the current search period.
constexpr size_t kMaxDownloadersAsked = 256;

bool IsUnspecified(const Endpoint& e) { return e.address().is_unspecified(); }

std::string PrefixText(const SwarmIdPrefix& p) {
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", p[0], p[1], p[2], p[3]);
  return text;
}

}  // namespace

SwarmIdPrefix Peer::swarmIdPrefix() const {
  SwarmIdPrefix prefix{};
  Bytes32 id = swarmIdBytes();
  std::copy(id.begin(), id.begin() + 4, prefix.begin());
  return prefix;
}

size_t Peer::inClubUploadCount(int club) const {
  return size_t(std::count_if(uploads_[club].begin(), uploads_[club].end(),
                              [](const auto& u) { return u.second.inClub; }));
}

bool Peer::clubNeedsPeers(int club) const {
  if (inClub_[club]) {
    bool uploadsMet =
        inClubUploadCount(club) + pendingUploadOffers_[club].size() >= kConnectionsWanted;
    bool downloadsMet = isSource_ || inClubDownloads_[club].size() >= kConnectionsWanted;
    return !(uploadsMet && downloadsMet);
  }
  return !outOfClubDownload_[club].active;
}

void Peer::pushRecentPeer(const Endpoint& endpoint) {
  auto& queue =
      basis::net::IsPrivateIPv4(endpoint.address()) ? recentPrivatePeers_ : recentPublicPeers_;
  queue.push_back(RecentPeer{nowLocked(), endpoint});
}

void Peer::awaitLists(const std::unordered_set<Endpoint, EndpointHash>& asked) {
  const int64_t now = nowLocked();
  awaitedLists_.clear();
  for (const Endpoint& e : asked) awaitedLists_.push_back(RecentPeer{now, e});
}

void Peer::requestClubPeers(int club) {
  if (left_ || club < 0 || club >= kClubCount) return;
  if (!clubNeedsPeers(club)) return;
  startPeerSearch(club);
}

void Peer::startPeerSearch(int club) {
  if (left_ || club < 0 || club >= kClubCount) return;
  PeerSearch& search = peerSearch_[club];
  if (search.active) return;
  int64_t now = nowLocked();
  search.active = true;
  search.searchToken = now;
  search.relayTargets.clear();
  search.listsAsked.clear();

  EndpointSet ask;
  for (int c = 0; c < kClubCount; ++c) {
    for (const auto& [id, upload] : uploads_[c]) ask.insert(upload.endpoint);
    for (const auto& [id, download] : inClubDownloads_[c]) ask.insert(download.endpoint);
    if (outOfClubDownload_[c].active) ask.insert(outOfClubDownload_[c].connection.endpoint);
  }
  for (auto* queue : {&recentPublicPeers_, &recentPrivatePeers_})
    while (!queue->empty() && queue->front().time + kRecentPeerLifetime < now) queue->pop_front();
  for (auto* queue : {&recentPublicPeers_, &recentPrivatePeers_})
    for (const auto& recent : *queue) ask.insert(recent.endpoint);
  // The peers the tracker listed whose lists have not come (the request or
  // the answer lost, or held back by a peer flooded with first contacts) are
  // asked again by every search until they answer: a newcomer waits one
  // search (800 ms) for them, not the next join (2 to 3 s), and asks as a
  // returning address the second time.
  awaitedLists_.erase(
      std::remove_if(awaitedLists_.begin(), awaitedLists_.end(),
                     [now](const RecentPeer& p) { return p.time + kRecentPeerLifetime < now; }),
      awaitedLists_.end());
  for (const auto& awaited : awaitedLists_) ask.insert(awaited.endpoint);

  int64_t token = search.searchToken;
  schedule(kSearchDuration, [club, token](Peer& p) { p.connectClubPeers(club, token); });

  std::vector<Endpoint> chosen;
  std::sample(ask.begin(), ask.end(), std::back_inserter(chosen),
              std::min(kPeersAskedPerSearch, ask.size()), random_);
  RequestPeers request;
  request.club = uint8_t(club);
  request.swarmIdPrefix = swarmIdPrefix();
  for (const auto& peer : chosen)
    if (dispatcher_.send(peer, request)) expectList(club, peer);
}

void Peer::expectList(int club, const Endpoint& peer) {
  PeerSearch& search = peerSearch_[club];
  if (!search.active || search.listsAsked.size() >= kMaxListsAsked) return;
  search.listsAsked.emplace(peer, false);
}

void Peer::expectLists(const Endpoint& peer) {
  for (int c = 0; c < kClubCount; ++c) expectList(c, peer);
}

bool Peer::takeList(int club, const Endpoint& from) {
  PeerSearch& search = peerSearch_[club];
  if (!search.active) {
    PEER_DEBUG(
        "ignoring RequestPeersResponse message while requests inactive for club %d from endpoint "
        "%s:%d",
        club, PEER_EP(from));
    return false;
  }
  // A list makes this Peer ping every endpoint on it: one from a sender the
  // search did not ask (whoever put that sender's address on it) would aim
  // the Pings anywhere.
  auto asked = search.listsAsked.find(from);
  if (asked == search.listsAsked.end() || asked->second) {
    PEER_DEBUG(
        "ignoring peer list for club %d from endpoint %s:%d: %s", club, PEER_EP(from),
        asked == search.listsAsked.end() ? "not asked in this search" : "its list came already");
    return false;
  }
  asked->second = true;
  return true;
}

void Peer::askNewDownloaderForLists(const Endpoint& downloader) {
  if (!isSource_ || left_) return;
  // A club the source feeds to fewer members than it offers to is searched
  // for its members every 800 ms; a club whose members all joined a moment
  // ago is not known to any peer the search asks until they connect. A
  // viewer that has just connected (its Receiving carried the proof of the
  // source's cookie, so it receives where it sends from) knows the members
  // it found itself: its lists go into the running search, not the next.
  bool searching = false;
  for (int c = 0; c < kClubCount; ++c)
    if (peerSearch_[c].active && clubNeedsPeers(c)) searching = true;
  if (!searching) return;
  const int64_t now = nowLocked();
  for (auto it = downloadersAsked_.begin(); it != downloadersAsked_.end();)
    it = now - it->second >= kSearchDuration ? downloadersAsked_.erase(it) : std::next(it);
  if (downloadersAsked_.size() >= kMaxDownloadersAsked) return;
  if (!downloadersAsked_.emplace(downloader, now).second) return;
  PEER_DEBUG("requesting all peers from new downloader %s:%d", PEER_EP(downloader));
  RequestAllPeers request;
  request.swarmIdPrefix = swarmIdPrefix();
  if (dispatcher_.send(downloader, request)) expectLists(downloader);
}

EndpointList Peer::clubPeerList(int club, const Endpoint& requester, bool forAllPeers) {
  EndpointSet set;
  bool requesterPrivate = basis::net::IsPrivateIPv4(requester.address());
  auto shown = [&](const Endpoint& traffic, const Endpoint& announced) {
    if (!forAllPeers && !requesterPrivate && basis::net::IsPrivateIPv4(traffic.address()) &&
        !IsUnspecified(announced))
      return announced;
    return traffic;
  };
  if (inClub_[club]) {
    for (const auto& [id, upload] : uploads_[club])
      if (upload.inClub) set.insert(shown(upload.endpoint, upload.publicEndpoint));
    for (const auto& [id, download] : inClubDownloads_[club])
      set.insert(shown(download.endpoint, download.publicEndpoint));
    set.insert(Endpoint(boost::asio::ip::address_v4::any(), 0));
  }
  if (outOfClubDownload_[club].active) set.insert(outOfClubDownload_[club].connection.endpoint);
  if (!forAllPeers) set.erase(requester);
  EndpointList list(set.begin(), set.end());
  if (list.size() > kMaxListedPeers) {
    EndpointList sample;
    std::sample(list.begin(), list.end(), std::back_inserter(sample), kMaxListedPeers, random_);
    list.swap(sample);
  }
  return list;
}

void Peer::onRequestPeers(const Endpoint& from, const RequestPeers& m) {
  if (left_) {
    PEER_DEBUG("ignoring RequestPeers message after leaving swarm from endpoint %s:%d",
               PEER_EP(from));
    return;
  }
  SwarmIdPrefix own = swarmIdPrefix();
  if (m.swarmIdPrefix != own) {
    PEER_DEBUG("ignoring RequestPeers message for wrong swarm (%s != %s) from endpoint %s:%d",
               PrefixText(m.swarmIdPrefix).c_str(), PrefixText(own).c_str(), PEER_EP(from));
    return;
  }
  RequestPeersResponse response;
  response.club = m.club;
  response.peers = clubPeerList(m.club, from, false);
  if (response.peers.empty()) {
    PEER_DEBUG(
        "ignoring RequestPeers message while peer list empty for club %d from endpoint %s:%d",
        int(m.club), PEER_EP(from));
    return;
  }
  PEER_DEBUG("sending RequestPeersResponse message for club %d to endpoint %s:%d", int(m.club),
             PEER_EP(from));
  if (answer(from, response)) rememberListGiven(from, response.peers);
}

void Peer::handlePeerList(int club, const EndpointList& peers, const Endpoint& from) {
  PeerSearch& search = peerSearch_[club];
  if (peers.empty()) {
    PEER_DEBUG(
        "ignoring RequestPeersResponse message while clubPeers empty for club %d from endpoint "
        "%s:%d",
        club, PEER_EP(from));
    return;
  }
  PEER_DEBUG("received list of %d peers in club %d from %s:%d", int(peers.size()), club,
             PEER_EP(from));
  // A genuine list holds at most 255 entries; anything beyond is not acted on.
  size_t count = std::min(peers.size(), kMaxListedPeers);
  RequestRelays relays;
  relays.club = uint8_t(club);
  int pings = 0;
  Ping ping;
  ping.club = uint8_t(club);
  for (size_t i = 0; i < count; ++i) {
    Endpoint e = IsUnspecified(peers[i]) ? from : peers[i];
    if (search.pingedPeers.count(e) != 0 || e == publicEndpoint_ || isTrackerEndpoint(e)) continue;
    search.pingedPeers.insert(e);
    if (e != from) {
      relays.peers.push_back(e);
      if (search.relayTargets.size() < kMaxListedPeers) search.relayTargets.emplace(e, Endpoint());
    }
    PEER_DEBUG("scheduling ping message in club %d to peer %s:%d", club, PEER_EP(e));
    // Nobody at `e` asked for this Ping: it goes within the budget of its
    // address, like an answer (at most the first-contact allowance to an
    // address that has sent nothing).
    if (answer(e, ping)) ++pings;
  }
  if (!relays.peers.empty()) answer(from, relays);
  if (pings > 0) PEER_DEBUG("sent %d pings and %d relay requests", pings, int(relays.peers.size()));
}

void Peer::listCameFrom(const Endpoint& from) {
  awaitedLists_.erase(std::remove_if(awaitedLists_.begin(), awaitedLists_.end(),
                                     [&from](const RecentPeer& p) { return p.endpoint == from; }),
                      awaitedLists_.end());
}

void Peer::onRequestPeersResponse(const Endpoint& from, const RequestPeersResponse& m) {
  if (left_) {
    PEER_DEBUG("ignoring RequestPeersResponse message after leaving swarm from endpoint %s:%d",
               PEER_EP(from));
    return;
  }
  if (!takeList(m.club, from)) {
    ++listsIgnored_;
    return;
  }
  listCameFrom(from);
  handlePeerList(m.club, m.peers, from);
}

void Peer::onRequestAllPeers(const Endpoint& from, const RequestAllPeers& m) {
  SwarmIdPrefix own = swarmIdPrefix();
  if (left_) {
    PEER_DEBUG(
        "ignoring RequestAllPeers message after leaving swarm from endpoint %s%d for swarm %s",
        PEER_EP(from), PrefixText(m.swarmIdPrefix).c_str());
    return;
  }
  if (m.swarmIdPrefix != own) {
    PEER_DEBUG(
        "ignoring RequestAllPeers message from endpoint %s:%d for wrong swarm %s (should be swarm "
        "%s)",
        PEER_EP(from), PrefixText(m.swarmIdPrefix).c_str(), PrefixText(own).c_str());
    return;
  }
  RequestAllPeersResponse response;
  bool any = false;
  for (int c = 0; c < kClubCount; ++c) {
    response.peers[c] = clubPeerList(c, from, true);
    any = any || !response.peers[c].empty();
  }
  if (!any) return;
  PEER_DEBUG("sending PeerList message to endpoint %s:%d", PEER_EP(from));
  if (!answer(from, response)) return;
  for (int c = 0; c < kClubCount; ++c) rememberListGiven(from, response.peers[c]);
}

void Peer::onRequestAllPeersResponse(const Endpoint& from, const RequestAllPeersResponse& m) {
  if (left_) {
    PEER_DEBUG("ignoring RequestPeersResponse message after leaving swarm from endpoint %s:%d",
               PEER_EP(from));
    return;
  }
  bool taken = false;
  for (int c = 0; c < kClubCount; ++c) {
    if (!takeList(c, from)) continue;
    taken = true;
    handlePeerList(c, m.peers[c], from);
  }
  if (taken)
    listCameFrom(from);
  else
    ++listsIgnored_;
}

void Peer::rememberListGiven(const Endpoint& requester, const EndpointList& list) {
  int64_t now = nowLocked();
  const bool connected = isConnectionEndpoint(requester);
  size_t sameKind = 0;
  auto oldest = listsGiven_.end();
  for (auto it = listsGiven_.begin(); it != listsGiven_.end();) {
    if (now - it->second.time > kListGivenLifetime) {
      it = listsGiven_.erase(it);
      continue;
    }
    if (it->second.connected == connected && it->first != requester) {
      ++sameKind;
      if (oldest == listsGiven_.end() || it->second.time < oldest->second.time) oldest = it;
    }
    ++it;
  }
  auto it = listsGiven_.find(requester);
  if (it == listsGiven_.end()) {
    // Full: the requester given a list longest ago makes room. Connected
    // requesters are remembered apart, so that a flood of requests from
    // addresses nobody proved cannot push them out.
    if (sameKind >= kMaxListsGiven) listsGiven_.erase(oldest);
    it = listsGiven_.emplace(requester, ListGiven{}).first;
  }
  it->second.time = now;
  it->second.connected = connected;
  for (const auto& e : list)
    if (!IsUnspecified(e)) it->second.endpoints.insert(e);
}

void Peer::onRequestRelays(const Endpoint& from, const RequestRelays& m) {
  if (left_) {
    PEER_DEBUG("ignoring RequestRelay message after leaving swarm from endpoint %s:%d",
               PEER_EP(from));
    return;
  }
  int64_t now = nowLocked();
  auto given = listsGiven_.find(from);
  if (given == listsGiven_.end() || now - given->second.time > kListGivenLifetime) {
    PEER_DEBUG("ignoring RequestRelays message from endpoint %s:%d that was given no peer list",
               PEER_EP(from));
    return;
  }
  // Each Relay makes a member answer the requester with a Pong that it never
  // asked that member for: the requester pays for it here, from what its own
  // datagrams earned (a connected one has proved its address and pays
  // nothing). So the Pongs that requests in someone else's name bring that
  // someone stay within three times what was sent in its name.
  const bool connected = isConnectionEndpoint(from);
  const size_t pongBytes = from.address().is_v4() ? kPongBytesV4 : kPongBytesV6;
  if (now - relaySecondStart_ >= 1'000'000) {
    relaySecondStart_ = now;
    relaysThisSecond_ = 0;
  }
  Relay relay;
  relay.club = m.club;
  relay.peer = from;
  size_t sent = 0;
  bool unpaid = false;
  // One Relay per endpoint named, however often the request names it.
  EndpointSet named;
  for (const Endpoint& e : m.peers) {
    if (sent >= kMaxRelaysPerRequest || relaysThisSecond_ >= kMaxRelaysPerSecond) break;
    if (!named.insert(e).second) continue;
    // A peer is relayed only to endpoints on the list it was given, each once.
    if (given->second.endpoints.count(e) == 0) continue;
    if (unpaid || (!connected && !replyBudget_.prepay(from, pongBytes))) {
      if (!unpaid)
        PEER_DEBUG("not relaying for endpoint %s:%d: its datagrams have not paid for more Pongs",
                   PEER_EP(from));
      unpaid = true;
      ++relaysUnpaid_;
      continue;
    }
    given->second.endpoints.erase(e);
    // The endpoint named did not ask for the Relay: it goes out within that
    // endpoint's budget, like an answer (free when it is a connection, as
    // every endpoint of a peer list given is).
    PEER_DEBUG("sending Relay message for club %d to endpoint %s:%d", int(m.club), PEER_EP(e));
    if (!answer(e, relay)) continue;
    ++sent;
    ++relaysThisSecond_;
  }
}

void Peer::onRelay(const Endpoint& from, const Relay& m) {
  // A Relay names the endpoint to answer, so a sender could aim this peer's
  // Pongs anywhere: each endpoint is answered at most once per search period
  // (not at all when its own Ping was answered in that period), at most
  // kMaxListedPeers endpoints per club in that period, and within the named
  // endpoint's budget.
  startPongWindow();
  EndpointSet& answered = relayedPongs_[m.club];
  if (answered.count(m.peer) != 0 || pingedPongs_[m.club].count(m.peer) != 0 ||
      answered.size() >= kMaxListedPeers) {
    PEER_DEBUG("ignoring Relay message for club %d naming endpoint %s:%d", int(m.club),
               PEER_EP(m.peer));
    return;
  }
  // A connected peer relays only for searchers that asked it for its peer
  // list and paid it for the Pong (onRequestRelays): the Pong may spend the
  // first-contact allowance of the searcher's address, which opens this
  // Peer's NAT towards a searcher that could not reach it. A Relay from
  // anyone else spends only what the searcher's own datagrams earned here,
  // so a stranger's Relays cannot spend a victim's allowance. Neither makes
  // the named address a returning one.
  if (sendPong(
          m.peer, m.club,
          isConnectionEndpoint(from) ? ReplyBudget::Credit::kAny : ReplyBudget::Credit::kEarned))
    answered.insert(m.peer);
}

}  // namespace p2p
