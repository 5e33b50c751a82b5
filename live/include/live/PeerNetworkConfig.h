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

// The desktop program's peer network, the streamer's and the viewer's alike: announcements on the
// local-network group 239.255.123.100:61616, the peer engine on the first free port of
// 31400..31500, every viewer in its own club.
inline PeerNetworkConfig DesktopPeerNetwork() {
  PeerNetworkConfig config;
  config.multicastGroup = "239.255.123.100";
  config.multicastPort = 61616;
  config.firstPort = 31400;
  config.lastPort = 31500;
  config.multicastEnabled = true;
  config.allClubs = false;
  return config;
}
