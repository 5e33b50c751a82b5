#pragma once
// The per-club connection records of a p2p::Peer. The Peer's tracker
// exchange reads them (a club connection keeps the Peer from re-joining; a
// leave ends every connection); the connection handling fills them.
#include <cstdint>
#include <limits>

#include "p2p/EncodedEndpoint.h"

namespace p2p {

// One downloader this peer uploads one club to.
struct UploadConnection {
  Endpoint endpoint;
  uint32_t connectionId = 0;
  // The downloader is a member of the connection's club.
  bool inClub = false;
};

// One uploader this peer downloads one club from.
struct DownloadConnection {
  Endpoint endpoint;
  Endpoint peerId;
  uint32_t connectionId = 0;
  // Smallest one-way delay measured on the connection; INT64_MAX until one is.
  int64_t clockOffset = std::numeric_limits<int64_t>::max();
};

// The single download of a club this peer is not a member of.
struct OutOfClubDownload {
  DownloadConnection connection;
  bool active = false;
};

// A club's search for peers.
struct PeerSearch {
  bool active = false;
};

// A peer heard from recently, and when.
struct RecentPeer {
  int64_t time = 0;
  Endpoint endpoint;
};

}  // namespace p2p
