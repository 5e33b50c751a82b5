#include "swarm_sim/SimNetwork.h"

#include <algorithm>
#include <cmath>

namespace varno::sim {
namespace {

class NodeSender : public basis::net::UDPSender {
 public:
  NodeSender(std::shared_ptr<Network*> network, int node)
      : network_(std::move(network)), node_(node) {}
  bool send(const Endpoint& destination, const uint8_t* data, size_t length) override {
    Network* network = *network_;
    return network && network->send(node_, destination, data, length);
  }

 private:
  std::shared_ptr<Network*> network_;
  int node_;
};

}  // namespace

Endpoint SimEndpoint(size_t index, uint16_t port) {
  std::array<unsigned char, 4> bytes{10, 0, uint8_t(index / 250 + 1), uint8_t(index % 250 + 1)};
  return Endpoint(boost::asio::ip::address_v4(bytes), port);
}

Network::Network(std::shared_ptr<EventQueue> queue, uint64_t seed, Lanes lanes)
    : queue_(std::move(queue)),
      seed_(seed),
      lanes_(lanes),
      self_(std::make_shared<Network*>(this)) {
  queue_->retain(self_);
  if (lanes_ == Lanes::kPerNode) {
    Network** self = self_.get();
    queue_->addBarrierHook([self] {
      if (Network* network = *self) network->flushOutboxes();
    });
    updateLookahead();
  }
}

Network::~Network() { *self_ = nullptr; }

int Network::addNode(const Endpoint& endpoint) {
  int index = int(nodes_.size());
  auto inserted = byEndpoint_.emplace(endpoint, index);
  if (!inserted.second) return inserted.first->second;
  nodes_.emplace_back();
  Node& node = nodes_.back();
  node.endpoint = endpoint;
  if (lanes_ == Lanes::kPerNode) node.lane = queue_->addLane();
  // Each node draws from its own generator: what one node's datagrams meet
  // does not depend on when other nodes send.
  std::seed_seq seq{uint32_t(seed_), uint32_t(seed_ >> 32), uint32_t(index)};
  node.random.seed(seq);
  return index;
}

void Network::setReceiver(int node, std::shared_ptr<basis::net::UDPReceiver> receiver) {
  nodes_[size_t(node)].receiver = std::move(receiver);
}

std::shared_ptr<basis::net::UDPSender> Network::sender(int node) {
  return std::make_shared<NodeSender>(self_, node);
}

void Network::setDefaultLink(const LinkConfig& config) {
  default_ = config;
  updateLookahead();
}

void Network::updateLookahead() {
  if (lanes_ != Lanes::kPerNode) return;
  auto shortest = [](const LinkConfig& c) { return std::max<int64_t>(0, c.delayUs - c.jitterUs); };
  int64_t lookahead = shortest(default_);
  for (const auto& own : ownConfigs_) lookahead = std::min(lookahead, shortest(own.second));
  queue_->setLookahead(lookahead);
}

void Network::setLink(int from, int to, const LinkConfig& config) {
  const uint64_t key = (uint64_t(uint32_t(from)) << 32) | uint32_t(to);
  LinkConfig& own = ownConfigs_[key];
  own = config;
  link(from, to).config = &own;
  updateLookahead();
}

void Network::setLinksOf(int node, const LinkConfig& config) {
  for (int other = 0; other < int(nodes_.size()); ++other) {
    if (other == node) continue;
    setLink(node, other, config);
    setLink(other, node, config);
  }
}

void Network::takeDown(int node) {
  Node& n = nodes_[size_t(node)];
  n.down = true;
  n.receiver.reset();
}

void Network::setUplink(int node, const UplinkConfig& config) {
  nodes_[size_t(node)].uplink = config;
}

int64_t Network::Bucket::admit(double rateBitsPerSecond, double bucketBytes, int64_t maxQueueUs,
                               double cost, int64_t now) {
  if (rateBitsPerSecond <= 0) return now;
  const double bytesPerUs = rateBitsPerSecond / 8.0 / 1e6;
  if (!started) {
    started = true;
    tokens = bucketBytes;
    lastRefill = now;
  }
  // Tokens below zero stand for bytes already queued. Offers come in
  // non-decreasing time, except when a shaper in front hands on departures
  // that lie ahead; the bucket never refills backwards.
  const int64_t at = std::max(now, lastRefill);
  tokens = std::min(bucketBytes, tokens + bytesPerUs * double(at - lastRefill));
  lastRefill = at;
  int64_t departure = at;
  if (tokens < cost) departure = at + int64_t(std::ceil((cost - tokens) / bytesPerUs));
  if (departure - now > maxQueueUs) return -1;
  tokens -= cost;
  return departure;
}

Network::Link& Network::link(int from, int to) {
  Node& node = nodes_[size_t(from)];
  if (node.linkIndex.size() <= size_t(to)) node.linkIndex.resize(nodes_.size(), -1);
  int32_t& slot = node.linkIndex[size_t(to)];
  if (slot < 0) {
    const uint64_t key = (uint64_t(uint32_t(from)) << 32) | uint32_t(to);
    Link l;
    auto own = ownConfigs_.find(key);
    l.config = own == ownConfigs_.end() ? &default_ : &own->second;
    slot = int32_t(node.links.size());
    node.links.push_back(l);
  }
  return node.links[size_t(slot)];
}

int Network::nodeOf(const Endpoint& endpoint) const {
  auto it = byEndpoint_.find(endpoint);
  return it == byEndpoint_.end() ? -1 : it->second;
}

bool Network::send(int from, const Endpoint& destination, const uint8_t* data, size_t length) {
  if (from < 0 || size_t(from) >= nodes_.size()) return false;
  NodeStats& stats = nodes_[size_t(from)].stats;
  ++stats.datagramsSent;
  stats.bytesSent += length;
  int to = nodeOf(destination);
  if (sendObserver_) sendObserver_(from, to, data, length);
  if (to >= 0) {
    transmit(from, to, data, length);
    return true;
  }
  auto group = groups_.find(destination);
  if (group == groups_.end()) {
    ++stats.unroutable;
    return true;
  }
  for (int member : group->second)
    if (member != from) transmit(from, member, data, length);
  return true;
}

bool Network::sendAs(int from, int shownAs, const Endpoint& destination, const uint8_t* data,
                     size_t length) {
  if (from < 0 || size_t(from) >= nodes_.size() || shownAs < 0 || size_t(shownAs) >= nodes_.size())
    return false;
  NodeStats& stats = nodes_[size_t(from)].stats;
  ++stats.datagramsSent;
  stats.bytesSent += length;
  const int to = nodeOf(destination);
  if (sendObserver_) sendObserver_(from, to, data, length);
  if (to < 0) {
    ++stats.unroutable;
    return true;
  }
  transmit(from, to, data, length, shownAs);
  return true;
}

void Network::joinGroup(int node, const Endpoint& group) {
  std::vector<int>& members = groups_[group];
  if (std::find(members.begin(), members.end(), node) == members.end()) members.push_back(node);
}

void Network::transmit(int from, int to, const uint8_t* data, size_t length, int shownAs) {
  NodeStats& stats = nodes_[size_t(from)].stats;
  if (nodes_[size_t(from)].down || (filter_ && !filter_(from, to, data, length))) {
    ++stats.filtered;
    return;
  }
  Link& l = link(from, to);
  const LinkConfig& c = *l.config;
  const int64_t now = queue_->now();

  // The node's uplink, then the link's own token bucket.
  Node& sender = nodes_[size_t(from)];
  const UplinkConfig& u = sender.uplink;
  int64_t departure = sender.uplinkBucket.admit(u.rateBitsPerSecond, u.bucketBytes, u.maxQueueUs,
                                                double(length + u.overheadBytes), now);
  if (departure >= 0)
    departure = l.bucket.admit(c.rateBitsPerSecond, c.bucketBytes, c.maxQueueUs,
                               double(length + c.overheadBytes), departure);
  if (departure < 0) {
    ++stats.queueDrops;
    return;
  }

  // Losses on the wire.
  bool lost = c.loss > 0 && uniform(sender) < c.loss;
  if (c.burst.toBad > 0) {
    l.bad = l.bad ? !(uniform(sender) < c.burst.toGood) : uniform(sender) < c.burst.toBad;
    const double p = l.bad ? c.burst.lossBad : c.burst.lossGood;
    if (p > 0 && uniform(sender) < p) lost = true;
  }
  if (lost) {
    ++stats.lost;
    return;
  }

  int64_t delay = c.delayUs;
  if (c.jitterUs > 0)
    delay += std::uniform_int_distribution<int64_t>(-c.jitterUs, c.jitterUs)(sender.random);
  int64_t arrival = departure + std::max<int64_t>(0, delay);
  if (c.keepOrder) arrival = std::max(arrival, l.lastArrival);
  l.lastArrival = std::max(l.lastArrival, arrival);

  if (sender.lane >= 0 || nodes_[size_t(to)].lane >= 0) {
    // Between lanes: waits in the sender's outbox until the window ends.
    if (sender.outboxUsed == sender.outbox.size()) sender.outbox.emplace_back();
    Outgoing& out = sender.outbox[sender.outboxUsed++];
    out.arrival = arrival;
    out.to = to;
    out.shownAs = shownAs;
    out.bytes.assign(data, data + length);
    return;
  }
  const uint32_t slot = takeSlot(to);
  InFlight& datagram = nodes_[size_t(to)].inFlight[slot];
  datagram.from = from;
  datagram.shownAs = shownAs;
  datagram.bytes.assign(data, data + length);
  scheduleDelivery(to, slot, arrival);
}

uint32_t Network::takeSlot(int to) {
  Node& node = nodes_[size_t(to)];
  if (node.freeSlots.empty()) {
    node.inFlight.emplace_back();
    return uint32_t(node.inFlight.size() - 1);
  }
  const uint32_t slot = node.freeSlots.back();
  node.freeSlots.pop_back();
  return slot;
}

void Network::scheduleDelivery(int to, uint32_t slot, int64_t arrival) {
  // The call holds a plain pointer to the liveness cell (the queue keeps the
  // cell), the node and the slot: small enough for std::function to store in
  // place.
  Network** self = self_.get();
  queue_->atLane(nodes_[size_t(to)].lane, arrival, [self, to, slot] {
    if (Network* network = *self) network->deliver(to, slot);
  });
}

void Network::flushOutboxes() {
  for (size_t from = 0; from < nodes_.size(); ++from) {
    Node& sender = nodes_[from];
    for (size_t i = 0; i < sender.outboxUsed; ++i) {
      Outgoing& out = sender.outbox[i];
      const uint32_t slot = takeSlot(out.to);
      InFlight& datagram = nodes_[size_t(out.to)].inFlight[slot];
      datagram.from = int(from);
      datagram.shownAs = out.shownAs;
      // The slot's old buffer goes to the outbox entry, for a later datagram.
      datagram.bytes.swap(out.bytes);
      scheduleDelivery(out.to, slot, out.arrival);
    }
    sender.outboxUsed = 0;
  }
}

void Network::deliver(int to, uint32_t slot) {
  Node& node = nodes_[size_t(to)];
  // Moved out first: the receiver may send, which may reuse slots.
  std::vector<uint8_t> bytes = std::move(node.inFlight[slot].bytes);
  const int from = node.inFlight[slot].from;
  const int shownAs = node.inFlight[slot].shownAs >= 0 ? node.inFlight[slot].shownAs : from;
  ++node.stats.datagramsReceived;
  node.stats.bytesReceived += bytes.size();
  if (observer_) observer_(from, to, bytes.data(), bytes.size());
  // Held for the call: the receiver may detach itself while handling it.
  std::shared_ptr<basis::net::UDPReceiver> receiver = node.receiver;
  if (receiver) receiver->onReceive(nodes_[size_t(shownAs)].endpoint, bytes.data(), bytes.size());
  // The buffer goes back with its slot, for a later datagram.
  node.inFlight[slot].bytes = std::move(bytes);
  node.freeSlots.push_back(slot);
}

void Network::detachAll() {
  for (auto& node : nodes_) node.receiver.reset();
}

}  // namespace varno::sim
