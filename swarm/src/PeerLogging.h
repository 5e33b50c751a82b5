#pragma once
// Log helpers of the Peer's connection, club, liveness and payload handling.
// Every line opens with the Peer's public endpoint; the arguments are only
// evaluated when the level is enabled (the payload path runs per datagram).
#include <string>

#include "basis/log/Log.h"
#include "p2p/EncodedEndpoint.h"

namespace p2p {

inline std::string EndpointAddressText(const Endpoint& e) { return e.address().to_string(); }

}  // namespace p2p

// An endpoint as the two printf fields "%s:%d".
#define PEER_EP(e) ::p2p::EndpointAddressText(e).c_str(), int((e).port())

// A line of `level` that begins with this Peer's public endpoint.
#define PEER_LOG(level, format, ...)                                               \
  do {                                                                             \
    if (::basis::log::Enabled(level))                                              \
      BASIS_LOGF(level, "%s:%d " format, PEER_EP(publicEndpoint_), ##__VA_ARGS__); \
  } while (0)

#define PEER_DEBUG(format, ...) PEER_LOG(::basis::log::kDebug, format, ##__VA_ARGS__)
