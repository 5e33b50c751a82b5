#pragma once
// A simulated IPv4 network in virtual time: nodes with their own endpoints
// (addresses that exist only here; no socket is ever opened), a UDPSender
// per node, and per directed link a delay with jitter, independent random
// loss, burst loss (a Gilbert-Elliott chain) and a token-bucket rate with a
// bounded queue. A datagram that survives is handed to the destination's
// UDPReceiver at its virtual arrival time, as a socket's service would.
//
// Deterministic: every random draw comes from the sending node's generator,
// seeded from the owner's seed, and the event queue runs equal deadlines
// first-in first-out.
//
// With per-node lanes, each node's datagrams and its receiver's calls run on
// the node's lane of the event queue, and a datagram travels to another lane
// through its sender's outbox, handed over between windows (in node order,
// then send order). The queue's lookahead follows the shortest delay any link
// can give.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "swarm_sim/EventQueue.h"
#include "basis/net/UDPReceiver.h"
#include "basis/net/UDPSender.h"
#include "p2p/EncodedEndpoint.h"

namespace varno::sim {

using Endpoint = boost::asio::ip::udp::endpoint;

// Two-state burst loss: each datagram first moves the chain (good -> bad
// with `toBad`, bad -> good with `toGood`), then is lost with the loss
// probability of the state it is in. Off while `toBad` is 0.
struct BurstLoss {
  double toBad = 0;
  double toGood = 1;
  double lossGood = 0;
  double lossBad = 1;
};

struct LinkConfig {
  int64_t delayUs = 0;
  // Each datagram's delay is delayUs plus a uniform draw in [-jitterUs,
  // +jitterUs], never below 0. Datagrams may overtake each other unless
  // `keepOrder` holds them behind the previous arrival on the link.
  int64_t jitterUs = 0;
  bool keepOrder = false;
  double loss = 0;  // independent per datagram
  BurstLoss burst;
  // Token bucket: `rateBitsPerSecond` (0: unlimited) refills a bucket of
  // `bucketBytes`; a datagram without enough tokens waits for them in the
  // link's queue, and one that would wait longer than `maxQueueUs` is dropped
  // (tail drop). Each datagram costs its length plus `overheadBytes`.
  double rateBitsPerSecond = 0;
  double bucketBytes = 16'000;
  int64_t maxQueueUs = 250'000;
  size_t overheadBytes = 28;  // IPv4 + UDP headers
};

// A node's access link: one token bucket shared by everything the node
// sends, in front of the per-link ones (an upload capacity).
struct UplinkConfig {
  double rateBitsPerSecond = 0;  // 0: unlimited
  double bucketBytes = 16'000;
  int64_t maxQueueUs = 250'000;
  size_t overheadBytes = 28;
};

struct NodeStats {
  uint64_t datagramsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t datagramsReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t lost = 0;        // dropped by random or burst loss on its way out
  uint64_t queueDrops = 0;  // dropped by a full token-bucket queue on its way out
  uint64_t filtered = 0;    // dropped by the test filter on its way out
  uint64_t unroutable = 0;  // sent to an endpoint no node has
};

class Network {
 public:
  // Sees every datagram that reaches a node, just before the node does (on
  // the receiving node's lane).
  using Observer = std::function<void(int from, int to, const uint8_t* data, size_t length)>;
  // Returns false to drop the datagram (counted as filtered); runs at send
  // time (on the sending node's lane).
  using Filter = std::function<bool(int from, int to, const uint8_t* data, size_t length)>;
  // Sees every datagram a node sends, to a node or to a group, at send time
  // (on the sending node's lane), before the filter and any loss; `to` is -1
  // when nothing is at the destination.
  using SendObserver = std::function<void(int from, int to, const uint8_t* data, size_t length)>;

  enum class Lanes { kNone, kPerNode };
  // kPerNode: every node added gets a lane of the queue of its own.
  Network(std::shared_ptr<EventQueue> queue, uint64_t seed, Lanes lanes = Lanes::kNone);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Adds a node at `endpoint` (unique); returns its index. The receiver may
  // be set later (datagrams for a node without one are counted and dropped).
  int addNode(const Endpoint& endpoint);
  // The node's lane in the queue, -1 without lanes.
  int laneOf(int node) const { return nodes_[size_t(node)].lane; }
  void setReceiver(int node, std::shared_ptr<basis::net::UDPReceiver> receiver);
  // The node's sender; it stays valid (and harmless) after the network is gone.
  std::shared_ptr<basis::net::UDPSender> sender(int node);

  // The configuration of every link without one of its own; applies to links
  // already used, too.
  void setDefaultLink(const LinkConfig& config);
  // The configuration of the link from `from` to `to` only.
  void setLink(int from, int to, const LinkConfig& config);
  // Both directions between `node` and every other node.
  void setLinksOf(int node, const LinkConfig& config);
  void setUplink(int node, const UplinkConfig& config);
  // Makes `node` a member of the multicast group at `group`: a datagram sent
  // to the group reaches every member but its sender, each over its own link.
  void joinGroup(int node, const Endpoint& group);
  void setFilter(Filter filter) { filter_ = std::move(filter); }
  void setObserver(Observer observer) { observer_ = std::move(observer); }
  void setSendObserver(SendObserver observer) { sendObserver_ = std::move(observer); }
  // Takes `node` off the network for good, as a host that crashed or lost
  // its link: what it sends is dropped (counted as filtered) and what is
  // sent to it reaches no receiver. Not from a lane's call.
  void takeDown(int node);

  // Sends one datagram as `from`; false only when `from` is unknown.
  bool send(int from, const Endpoint& to, const uint8_t* data, size_t length);
  // Sends one datagram from `from` over its links, with the source address
  // of node `shownAs` on it (what a host that can forge source addresses
  // does): the receiver sees it as coming from `shownAs`; the observer, the
  // filter and the statistics see its real sender. Unicast only.
  bool sendAs(int from, int shownAs, const Endpoint& to, const uint8_t* data, size_t length);

  int nodeOf(const Endpoint& endpoint) const;  // -1 when unknown
  const Endpoint& endpointOf(int node) const { return nodes_[size_t(node)].endpoint; }
  size_t nodeCount() const { return nodes_.size(); }
  const NodeStats& stats(int node) const { return nodes_[size_t(node)].stats; }
  EventQueue& queue() { return *queue_; }

  // Releases every receiver (they may hold the network's senders).
  void detachAll();

 private:
  // A token bucket with a queue bounded in waiting time.
  struct Bucket {
    double tokens = 0;
    int64_t lastRefill = 0;
    bool started = false;
    // The departure time of `cost` bytes offered at `now`, or -1 when it
    // would wait longer than `maxQueueUs`.
    int64_t admit(double rateBitsPerSecond, double bucketBytes, int64_t maxQueueUs, double cost,
                  int64_t now);
  };
  struct Link {
    const LinkConfig* config = nullptr;  // the default or one of ownConfigs_
    bool bad = false;                    // burst-loss state
    Bucket bucket;
    int64_t lastArrival = 0;
  };
  // A datagram on its way: its arrival call holds only the slot's number.
  struct InFlight {
    int from = -1;
    int shownAs = -1;  // the source the receiver sees; -1: `from`
    std::vector<uint8_t> bytes;
  };
  // A datagram sent to another lane, waiting in its sender's outbox.
  struct Outgoing {
    int64_t arrival = 0;
    int to = -1;
    int shownAs = -1;
    std::vector<uint8_t> bytes;
  };
  // What only the node's own lane touches: its sending side (links, buckets,
  // random draws, outbox) and its receiving side (datagrams in flight to it).
  struct Node {
    Endpoint endpoint;
    int lane = -1;
    bool down = false;
    std::shared_ptr<basis::net::UDPReceiver> receiver;
    NodeStats stats;
    UplinkConfig uplink;
    Bucket uplinkBucket;
    std::mt19937_64 random;
    std::vector<int32_t> linkIndex;  // destination node -> index in links, -1 if unused
    std::vector<Link> links;
    std::vector<Outgoing> outbox;  // the first outboxUsed entries are waiting
    size_t outboxUsed = 0;
    std::vector<InFlight> inFlight;
    std::vector<uint32_t> freeSlots;  // of inFlight; their buffers are kept for reuse
  };
  Link& link(int from, int to);
  void transmit(int from, int to, const uint8_t* data, size_t length, int shownAs = -1);
  static double uniform(Node& node) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(node.random);
  }
  // A free slot of `to`'s datagrams in flight.
  uint32_t takeSlot(int to);
  // Queues the delivery of slot `slot` of `to` at `arrival`.
  void scheduleDelivery(int to, uint32_t slot, int64_t arrival);
  void deliver(int to, uint32_t slot);
  // Hands every outbox's datagrams to their destinations' lanes.
  void flushOutboxes();
  void updateLookahead();

  std::shared_ptr<EventQueue> queue_;
  uint64_t seed_;
  Lanes lanes_;
  std::vector<Node> nodes_;
  std::unordered_map<Endpoint, int, p2p::EndpointHash> byEndpoint_;
  std::unordered_map<Endpoint, std::vector<int>, p2p::EndpointHash> groups_;
  std::unordered_map<uint64_t, LinkConfig> ownConfigs_;  // node addresses stay put
  LinkConfig default_;
  Filter filter_;
  Observer observer_;
  SendObserver sendObserver_;
  // Shared with the senders and kept by the queue (the arrival calls point
  // at it), cleared on destruction.
  std::shared_ptr<Network*> self_;

 public:
  ~Network();
};

// The addresses of a simulation: 10.0.x.y with x, y in 1..250.
Endpoint SimEndpoint(size_t index, uint16_t port = 7000);

}  // namespace varno::sim
