#include "SimNetwork.h"

#include <algorithm>
#include <cmath>

namespace varno::sim {
namespace {

class NodeSender : public basis::net::UDPSender {
 public:
  NodeSender(std::shared_ptr<Network*> network, int node) : network_(std::move(network)), node_(node) {}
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

Network::Network(std::shared_ptr<EventQueue> queue, uint64_t seed)
    : queue_(std::move(queue)), random_(seed), self_(std::make_shared<Network*>(this)) {
  queue_->retain(self_);
}

Network::~Network() { *self_ = nullptr; }

int Network::addNode(const Endpoint& endpoint) {
  int index = int(nodes_.size());
  auto inserted = byEndpoint_.emplace(endpoint, index);
  if (!inserted.second) return inserted.first->second;
  nodes_.push_back(Node{endpoint, nullptr, {}, {}, {}, {}});
  return index;
}

void Network::setReceiver(int node, std::shared_ptr<basis::net::UDPReceiver> receiver) {
  nodes_[size_t(node)].receiver = std::move(receiver);
}

std::shared_ptr<basis::net::UDPSender> Network::sender(int node) {
  return std::make_shared<NodeSender>(self_, node);
}

void Network::setDefaultLink(const LinkConfig& config) { default_ = config; }

void Network::setLink(int from, int to, const LinkConfig& config) {
  const uint64_t key = (uint64_t(uint32_t(from)) << 32) | uint32_t(to);
  LinkConfig& own = ownConfigs_[key];
  own = config;
  link(from, to).config = &own;
}

void Network::setLinksOf(int node, const LinkConfig& config) {
  for (int other = 0; other < int(nodes_.size()); ++other) {
    if (other == node) continue;
    setLink(node, other, config);
    setLink(other, node, config);
  }
}

void Network::setUplink(int node, const UplinkConfig& config) { nodes_[size_t(node)].uplink = config; }

int64_t Network::Bucket::admit(double rateBitsPerSecond, double bucketBytes, int64_t maxQueueUs, double cost,
                               int64_t now) {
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
  std::vector<int32_t>& index = nodes_[size_t(from)].links;
  if (index.size() <= size_t(to)) index.resize(nodes_.size(), -1);
  int32_t& slot = index[size_t(to)];
  if (slot < 0) {
    const uint64_t key = (uint64_t(uint32_t(from)) << 32) | uint32_t(to);
    Link l;
    auto own = ownConfigs_.find(key);
    l.config = own == ownConfigs_.end() ? &default_ : &own->second;
    slot = int32_t(links_.size());
    links_.push_back(l);
  }
  return links_[size_t(slot)];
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

void Network::joinGroup(int node, const Endpoint& group) {
  std::vector<int>& members = groups_[group];
  if (std::find(members.begin(), members.end(), node) == members.end()) members.push_back(node);
}

void Network::transmit(int from, int to, const uint8_t* data, size_t length) {
  NodeStats& stats = nodes_[size_t(from)].stats;
  if (filter_ && !filter_(from, to, data, length)) {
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
  bool lost = c.loss > 0 && uniform() < c.loss;
  if (c.burst.toBad > 0) {
    l.bad = l.bad ? !(uniform() < c.burst.toGood) : uniform() < c.burst.toBad;
    const double p = l.bad ? c.burst.lossBad : c.burst.lossGood;
    if (p > 0 && uniform() < p) lost = true;
  }
  if (lost) {
    ++stats.lost;
    return;
  }

  int64_t delay = c.delayUs;
  if (c.jitterUs > 0)
    delay += std::uniform_int_distribution<int64_t>(-c.jitterUs, c.jitterUs)(random_);
  int64_t arrival = departure + std::max<int64_t>(0, delay);
  if (c.keepOrder) arrival = std::max(arrival, l.lastArrival);
  l.lastArrival = std::max(l.lastArrival, arrival);

  uint32_t slot;
  if (freeSlots_.empty()) {
    slot = uint32_t(inFlight_.size());
    inFlight_.emplace_back();
  } else {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  }
  InFlight& datagram = inFlight_[slot];
  datagram.from = from;
  datagram.to = to;
  datagram.bytes.assign(data, data + length);
  // The call holds a plain pointer to the liveness cell (the queue keeps the
  // cell) and the slot: small enough for std::function to store in place.
  Network** self = self_.get();
  queue_->at(arrival, [self, slot] {
    if (Network* network = *self) network->deliver(slot);
  });
}

void Network::deliver(uint32_t slot) {
  // Moved out first: the receiver may send, which may reuse slots.
  std::vector<uint8_t> bytes = std::move(inFlight_[slot].bytes);
  const int from = inFlight_[slot].from;
  const int to = inFlight_[slot].to;
  Node& node = nodes_[size_t(to)];
  ++node.stats.datagramsReceived;
  node.stats.bytesReceived += bytes.size();
  if (observer_) observer_(from, to, bytes.data(), bytes.size());
  // Held for the call: the receiver may detach itself while handling it.
  std::shared_ptr<basis::net::UDPReceiver> receiver = node.receiver;
  if (receiver) receiver->onReceive(nodes_[size_t(from)].endpoint, bytes.data(), bytes.size());
  // The buffer goes back with its slot, for a later datagram.
  inFlight_[slot].bytes = std::move(bytes);
  freeSlots_.push_back(slot);
}

void Network::detachAll() {
  for (auto& node : nodes_) node.receiver.reset();
}

}  // namespace varno::sim
