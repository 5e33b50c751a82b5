#pragma once
// The per-club connection records of a p2p::Peer. The Peer's tracker
// exchange reads them (a club connection keeps the Peer from re-joining; a
// leave ends every connection); the connection handling fills them.
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "p2p/EncodedEndpoint.h"
#include "p2p/Messages.h"

namespace p2p {

// One downloader this peer uploads one club to.
struct UploadConnection {
  // Where the downloader's datagrams come from; NotUploading and the chunks
  // go there.
  Endpoint endpoint;
  // The endpoint the downloader announced in its Receiving.
  Endpoint publicEndpoint;
  uint32_t connectionId = 0;
  // The downloader is a member of the connection's club.
  bool inClub = false;
  // When the upload was made or last acknowledged.
  int64_t lastAckTime = 0;
};

// One uploader this peer downloads one club from.
struct DownloadConnection {
  // A chunk (or AckRequest) has arrived on the connection.
  bool receiving = false;
  // Where the uploader's datagrams come from; Receiving, Ack and
  // NotReceiving go there.
  Endpoint endpoint;
  // The endpoint the uploader announced.
  Endpoint publicEndpoint;
  int club = 0;
  uint32_t connectionId = 0;
  // The smallest difference measured between the local clock and the
  // uploader's send time (one-way delay plus the two clocks' offset), as a
  // signed 32-bit difference; INT64_MAX until one is measured.
  int64_t clockOffset = std::numeric_limits<int64_t>::max();
  // Reception timing.
  int64_t lastSendTime = 0;     // last send time received, unwrapped; 0 = none
  int64_t lastAckSentTime = 0;  // when this peer last sent an Ack for it
  int64_t lastReceiveTime = 0;  // when the last chunk or AckRequest arrived
  int64_t slowSince = 0;        // start of a slow connection's grace period; 0 = none
  bool wasTimely = false;       // a timely chunk came during or after the grace period
  uint32_t maxReceived = 0;     // highest per-connection counter seen
  // When the uploader last sent a Payload on the connection (the creation
  // time until it sends one). AckRequests do not count: an uploader that
  // sends nothing else is as silent as one that sends nothing at all.
  int64_t lastPayloadTime = 0;
  // A counter beyond the window (more than 20 ahead of maxReceived) that no
  // counter inside it has followed yet. The download is dropped only when a
  // second one confirms the jump (a later counter at most 20 past it): one
  // datagram, which anyone could have sent in the uploader's name with a
  // counter of its choosing, does not end a connection.
  bool counterJumped = false;
  uint32_t jumpedCounter = 0;
};

// The single download of a club this peer is not a member of.
struct OutOfClubDownload {
  DownloadConnection connection;
  bool active = false;
  // Its uploader's Pong said it is the swarm's source: the download moves
  // to a viewer holding the club as soon as one answers a later search.
  bool fromSource = false;
  // When that later search is due, and how long the next one waits after
  // it if it finds no viewer (the wait doubles up to a limit).
  int64_t recheckAt = 0;
  int64_t recheckDelay = 0;
};

// A download from the source that a viewer's download of the same club has
// just replaced. It goes on, acknowledged as before, until every chunk
// older than the new download's first has arrived (the new uploader may
// have joined the club after them, and the source re-sends what was lost
// on its way), so that the club's chunks never wait for the new uploader's
// handshake; then the source hears NotReceiving. It retires only once the
// new uploader has delivered: when the new download ends first (its
// uploader, perhaps a member that joined a moment ago and holds nothing,
// sent no chunk in time, or refused), this one is the club's download again.
struct RetiringDownload {
  DownloadConnection connection;
  bool active = false;
  int64_t since = 0;  // when it was replaced
  // The first chunk the new download brought: the new uploader holds
  // nothing older that this peer lacks, so the source's download ends once
  // delivery has passed it.
  bool covered = false;
  uint32_t coveredFrom = 0;
};

// A member of a club that answered a Ping during a search.
struct ClubCandidate {
  Endpoint sourceEndpoint;  // where its Pong came from; messages go there
  Endpoint publicEndpoint;  // the endpoint it announced
  int64_t clockOffset = 0;  // local clock minus its clock (signed 32-bit difference)
  Bytes16 cookie{};         // its cookie for this peer's endpoint
  bool isSource = false;    // its Pong said it is the swarm's source
};

// A club's search for peers.
struct PeerSearch {
  bool active = false;
  // When the running search began; the call that ends it carries the same value.
  int64_t searchToken = 0;
  std::unordered_set<Endpoint, EndpointHash> pingedPeers;
  std::unordered_map<Endpoint, ClubCandidate, EndpointHash> candidates;
  // The endpoints this search asked for their peer lists (RequestPeers,
  // RequestAllPeers), each with whether its list has come: only their lists
  // are acted on, each once.
  std::unordered_map<Endpoint, bool, EndpointHash> listsAsked;
  // The pinged endpoints a peer was asked to relay a Ping to, each with the
  // endpoint that answered for it: port 0 while none has, the target itself
  // once it answered, or the candidate that stands in for it (a Pong from
  // another endpoint of its address).
  std::unordered_map<Endpoint, Endpoint, EndpointHash> relayTargets;
};

// A peer heard from recently, and when.
struct RecentPeer {
  int64_t time = 0;
  Endpoint endpoint;
};

}  // namespace p2p
