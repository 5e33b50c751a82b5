#pragma once
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>

namespace basis::net {

// Sends one datagram. Implemented by the UDP socket and the NAT64 adapter.
class UDPSender {
 public:
  virtual ~UDPSender() = default;
  // Returns false when the datagram could not be handed to the network.
  virtual bool send(const boost::asio::ip::udp::endpoint& destination, const uint8_t* data,
                    size_t length) = 0;
};

}  // namespace basis::net
