#pragma once
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>

namespace basis::net {

// One datagram of a batch: `data` must stay valid for the sendBatch call.
struct OutgoingDatagram {
  boost::asio::ip::udp::endpoint destination;
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// Sends datagrams. Implemented by the UDP socket and the NAT64 adapter.
class UDPSender {
 public:
  virtual ~UDPSender() = default;
  // Returns false when the datagram could not be handed to the network.
  virtual bool send(const boost::asio::ip::udp::endpoint& destination, const uint8_t* data,
                    size_t length) = 0;
  // Sends `count` datagrams in order, each at most once; one that cannot be
  // sent is handled as `send` handles it and the rest still go. Returns how
  // many were handed to the network. This form calls `send` for each; a
  // socket overrides it to hand many to the system in one call.
  virtual size_t sendBatch(const OutgoingDatagram* datagrams, size_t count) {
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i)
      if (send(datagrams[i].destination, datagrams[i].data, datagrams[i].length)) ++sent;
    return sent;
  }
};

}  // namespace basis::net
