#pragma once
// The owner's side of a p2p::Peer. The Peer never calls these directly: it
// posts each call to its scheduler, so they run on the scheduler's thread
// without the Peer's lock held, and a delegate may call any public operation
// of the Peer (stop included). Once the Peer is stopped, nothing is called.
#include <cstddef>
#include <cstdint>

#include <boost/asio/ip/udp.hpp>

namespace p2p {

struct PeerDelegate {
  virtual ~PeerDelegate() = default;
  // The Peer left the swarm because the remote side aborted it (FOAD, or a
  // newer session of the swarm's own key on a source).
  virtual void swarmAborted() {}
  // A new stream session replaced the receive buffer.
  virtual void sessionStarted() {}
  // The receive side skipped data to catch up.
  virtual void dataSkipped() {}
  // One reassembled stream message, in stream order. `data` is valid only
  // during the call.
  virtual void messageReceived(const uint8_t* /*data*/, size_t /*length*/) {}
  // The streamer's chat server, learnt from the tracker (viewers only).
  virtual void chatServerReceived(const boost::asio::ip::udp::endpoint& /*endpoint*/) {}
};

}  // namespace p2p
