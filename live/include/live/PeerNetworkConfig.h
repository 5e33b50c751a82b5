#pragma once

#include <cstdint>
#include <string>

// How a peer engine's sockets are set up, on the streamer and on a viewer.
struct PeerNetworkConfig {
  // IPv4 or IPv6 address, in text form, of the local-network announcement group.
  std::string multicastGroup;
  uint16_t multicastPort = 0;
  // The first port of firstPort..lastPort (inclusive) that can be bound is used.
  uint16_t firstPort = 0;
  uint16_t lastPort = 0;
  // Open the announcement socket (the peer source honours it; the P2P
  // transmitter always opens that socket).
  bool multicastEnabled = false;
  // A viewer takes part in every club instead of only its own; ignored by the transmitter.
  bool allClubs = false;
};
