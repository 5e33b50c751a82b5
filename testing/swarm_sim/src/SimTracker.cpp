#include "swarm_sim/SimTracker.h"

namespace varno::sim {

SimTracker::SimTracker(Network& network, const Endpoint& endpoint, tracker::TrackerConfig config)
    : core_(config),
      queue_(network.queue()),
      endpoint_(endpoint),
      node_(network.addNode(endpoint)),
      lane_(network.laneOf(node_)) {
  sender_ = network.sender(node_);
}

std::shared_ptr<SimTracker> SimTracker::attach(Network& network, const Endpoint& endpoint,
                                               tracker::TrackerConfig config) {
  auto tracker = std::make_shared<SimTracker>(network, endpoint, config);
  network.setReceiver(tracker->node_, tracker);
  tracker->expireTick();
  return tracker;
}

void SimTracker::onReceive(const Endpoint& sender, const uint8_t* data, size_t length) {
  sendAll(core_.onDatagram(sender, data, length, queue_.now()));
}

void SimTracker::sendAll(const std::vector<tracker::Datagram>& datagrams) {
  for (const auto& d : datagrams) sender_->send(d.destination, d.bytes.data(), d.bytes.size());
}

void SimTracker::expireTick() {
  core_.expire(queue_.now());
  std::weak_ptr<SimTracker> weak = weak_from_this();
  queue_.atLane(lane_, queue_.now() + 1'000'000, [weak] {
    if (auto self = weak.lock()) self->expireTick();
  });
}

}  // namespace varno::sim
