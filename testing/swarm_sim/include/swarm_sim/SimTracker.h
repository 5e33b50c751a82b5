#pragma once
// The tracker of a simulation: varno-tracker's I/O-free core attached as one
// node of a simulated network. Datagrams reach the core at their virtual
// arrival time and its replies leave through the node's sender; silent
// members are expired once per virtual second. Everything runs on the node's
// lane when the network gives nodes lanes.
#include <memory>

#include "swarm_sim/SimNetwork.h"
#include "tracker/TrackerCore.h"

namespace varno::sim {

class SimTracker : public basis::net::UDPReceiver, public std::enable_shared_from_this<SimTracker> {
 public:
  // Adds the node at `endpoint` to `network` and starts the expiry tick.
  static std::shared_ptr<SimTracker> attach(Network& network, const Endpoint& endpoint,
                                            tracker::TrackerConfig config = {});

  void onReceive(const Endpoint& sender, const uint8_t* data, size_t length) override;

  tracker::TrackerCore& core() { return core_; }
  int node() const { return node_; }
  const Endpoint& endpoint() const { return endpoint_; }
  // Sends the datagrams as the tracker (for the core's test hooks).
  void sendAll(const std::vector<tracker::Datagram>& datagrams);

  SimTracker(Network& network, const Endpoint& endpoint, tracker::TrackerConfig config);

 private:
  void expireTick();

  tracker::TrackerCore core_;
  EventQueue& queue_;
  std::shared_ptr<basis::net::UDPSender> sender_;
  Endpoint endpoint_;
  int node_;
  int lane_;  // the node's lane in the queue, -1 without lanes
};

}  // namespace varno::sim
