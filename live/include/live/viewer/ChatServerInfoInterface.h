#pragma once

#include <boost/asio/ip/udp.hpp>

namespace live::viewer {

// Told the address of the streamer's chat server as the swarm reported it.
class ChatServerInfoInterface {
 public:
  virtual ~ChatServerInfoInterface() = default;
  virtual void receiveChatServerAddress(const boost::asio::ip::udp::endpoint& endpoint) = 0;
};

}  // namespace live::viewer
