#pragma once
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>

namespace basis::net {

// Receives datagrams drained from a socket on its service thread.
class UDPReceiver {
 public:
  virtual ~UDPReceiver() = default;
  // `data` points into the socket's receive buffer and is valid only for the
  // duration of the call.
  virtual void onReceive(const boost::asio::ip::udp::endpoint& sender, const uint8_t* data,
                         size_t length) = 0;
};

}  // namespace basis::net
