#pragma once
// Carries a peer's IPv4 traffic over an IPv6 socket behind a NAT64 gateway.
//
// Sends to an IPv4 destination go to that address embedded in the network's
// 96-bit NAT64 prefix; datagrams from an address inside the prefix reach the
// receiver as coming from the embedded IPv4 address. Everything else passes
// unchanged.
//
// The owner makes the adapter the socket's receiver (UDPSocket::setReceiver)
// and the peer the adapter's receiver.
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "basis/NAT64Address.h"
#include "basis/net/UDPReceiver.h"
#include "basis/net/UDPSender.h"

namespace basis::net {

class NAT64Adapter : public UDPSender, public UDPReceiver {
 public:
  // `sender` is normally the IPv6 UDPSocket the adapter sends through.
  NAT64Adapter(std::shared_ptr<UDPSender> sender, const NAT64Prefix& prefix);

  NAT64Adapter(const NAT64Adapter&) = delete;
  NAT64Adapter& operator=(const NAT64Adapter&) = delete;

  // Maps an IPv4 destination into the prefix (an IPv6 one is sent as it is)
  // and returns the socket's result. Any thread; takes no lock.
  bool send(const boost::asio::ip::udp::endpoint& destination, const uint8_t* data,
            size_t length) override;
  // The same for each datagram, handed on as one batch (in pieces of 32).
  size_t sendBatch(const OutgoingDatagram* datagrams, size_t count) override;

  // Maps a sender inside the prefix back to IPv4 and hands the datagram on;
  // dropped when there is no receiver. Called on the UDP service thread.
  void onReceive(const boost::asio::ip::udp::endpoint& sender, const uint8_t* data,
                 size_t length) override;

  void setReceiver(std::weak_ptr<UDPReceiver> receiver);

  const NAT64Prefix& prefix() const { return prefix_; }

  // The endpoint an IPv4 endpoint maps to under `prefix`; others unchanged.
  static boost::asio::ip::udp::endpoint ToNAT64(const NAT64Prefix& prefix,
                                                const boost::asio::ip::udp::endpoint& endpoint);
  // The IPv4 endpoint embedded in an endpoint inside `prefix`; others unchanged.
  static boost::asio::ip::udp::endpoint FromNAT64(const NAT64Prefix& prefix,
                                                  const boost::asio::ip::udp::endpoint& endpoint);

 private:
  std::mutex mutex_;  // guards receiver_ only
  const NAT64Prefix prefix_;
  const std::shared_ptr<UDPSender> socket_;
  std::weak_ptr<UDPReceiver> receiver_;
};

// The network's NAT64 prefix (first 96 bits of the first IPv6 address of the
// well-known name "ipv4only.arpa", which only a DNS64 resolver answers), or
// nothing when the name has no IPv6 address.
std::optional<NAT64Prefix> DiscoverNAT64Prefix();

}  // namespace basis::net
