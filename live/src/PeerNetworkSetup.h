#pragma once
// What the P2P transmitter and the peer source set up alike around their peer engine: the
// tracker's default port, the refresh period of the UPnP mapping, the UDP service's tick and the
// announcement group's endpoint.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "live/PeerNetworkConfig.h"

namespace live {

// The tracker's port when its address names none.
constexpr uint16_t kPeerDefaultTrackerPort = 3004;
// UPnP mappings of the peer port are refreshed every ten minutes.
constexpr int64_t kPeerPortMappingRefreshMs = 600'000;
// The peer's UDP service runs on this tick: its timers and the reads of a busy socket share one
// wake-up per tick instead of one per timer and per arriving datagram, which more than halves
// a viewer's CPU; a datagram then waits at most this long before it is read. Every period of
// the peer's timers is a multiple of it.
constexpr std::chrono::milliseconds kPeerServiceTick{25};

// The local-network announcement group of `config`: its group text as an IPv6 address, else an
// IPv4 address, else 0.0.0.0, at its multicast port.
inline boost::asio::ip::udp::endpoint PeerAnnouncementGroup(const PeerNetworkConfig& config) {
  boost::system::error_code error;
  const auto v6 = boost::asio::ip::make_address_v6(config.multicastGroup, error);
  if (!error) return {v6, config.multicastPort};
  const auto v4 = boost::asio::ip::make_address_v4(config.multicastGroup, error);
  if (!error) return {v4, config.multicastPort};
  return {boost::asio::ip::address_v4::any(), config.multicastPort};
}

}  // namespace live
