#pragma once
// Hosts one swarm peer on a UDP service: binds the peer socket on the first
// free port of a range (optionally IPv6 behind the NAT64 adapter), makes the
// scheduler on the service's thread and the Peer, and registers the Peer as
// the receiver of its sockets. The owner starts the Peer itself.
//
// Made with new by its owner, which serialises every call under its own
// mutex (the wrapper has no lock) and deletes it before its port forwarder
// goes. The UDP service must outlive the wrapper; the destructor does not
// touch the service and works whether or not its thread still runs.
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/PeerDelegate.h"

namespace basis::net {
class NAT64Adapter;
class UDPService;
class UDPSocket;
}  // namespace basis::net
namespace p2p {
class Peer;
}
class PortForwarder;

class PeerWrapper {
 public:
  // Leaves `peer` empty (and logs) when no port of first..last can be bound,
  // or when NAT64 is asked for and the network has no NAT64 prefix.
  PeerWrapper(basis::net::UDPService* service, std::shared_ptr<p2p::PeerDelegate> delegate,
              const boost::asio::ip::udp::endpoint& tracker, uint16_t firstPort, uint16_t lastPort,
              bool nat64);
  ~PeerWrapper();
  PeerWrapper(const PeerWrapper&) = delete;
  PeerWrapper& operator=(const PeerWrapper&) = delete;

  // One more socket bound to `local` (the local-network announcement group),
  // received by the Peer. Skipped silently when it cannot be bound.
  void addSocket(const boost::asio::ip::udp::endpoint& local);
  // Asks `forwarder` to map the peer port (same number outside); the mapping
  // is removed when the wrapper goes. Nothing when no port is bound.
  void forwardPort(PortForwarder* forwarder);

  uint64_t totalBytesReceived() const;
  uint64_t totalBytesSent() const;
  // The local port of the peer socket; 0 when construction failed.
  uint16_t port() const { return port_; }

  // Empty when construction failed.
  std::shared_ptr<p2p::Peer> peer;

 private:
  basis::net::UDPService* service_;
  uint16_t port_ = 0;
  PortForwarder* forwarder_ = nullptr;
  std::vector<std::shared_ptr<basis::net::UDPSocket>> sockets_;
  std::shared_ptr<basis::net::NAT64Adapter> nat64_;
};
