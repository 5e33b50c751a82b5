#pragma once
// A whole swarm in one process and in virtual time: one tracker (the
// varno-tracker core), one source and N viewers, each a real p2p::Peer on its
// own node of a simulated network, with its own clock offset and its own
// seeded random source. Every node has its own lane of the event queue, so a
// run may use several threads; it gives the same result with any number.
//
// The source is fed like varno-swarmnode's: message k is k (8 bytes,
// big-endian), the send time (8 bytes, big-endian; here the global virtual
// time in nanoseconds), then bytes i = (k + i) mod 256 up to the message
// size. Every viewer records what it delivers through a ViewerRecorder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "swarm_sim/EventQueue.h"
#include "swarm_sim/SimNetwork.h"
#include "swarm_sim/SimTracker.h"
#include "p2p/Peer.h"
#include "p2p/PeerDelegate.h"
#include "p2p/crypto/Keys.h"

namespace varno::sim {

// The stream sequence number of the chunk a Payload datagram carries (from
// the chunk's header; the Payload's own sequence number is the connection's
// send counter); empty for any other datagram.
std::optional<uint32_t> ChunkSequenceOf(const uint8_t* datagram, size_t length);

// Writes message k of the test stream into `out` (at least 16 bytes).
void MakeStreamMessage(uint64_t k, int64_t sendTimeUs, std::vector<uint8_t>& out);

// Records one viewer's deliveries: order, duplicates, gaps, padding,
// latency (global delivery time minus the source's send time) and the time
// of the first delivery.
class ViewerRecorder : public p2p::PeerDelegate {
 public:
  struct Gap {
    uint64_t after = 0;    // last k delivered before the gap
    uint64_t resumed = 0;  // first k delivered after it
    int64_t time = 0;      // global time of the resuming delivery
  };

  explicit ViewerRecorder(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  void swarmAborted() override { ++aborted; }
  void sessionStarted() override { ++sessions; }
  void dataSkipped() override { ++skips; }
  void messageReceived(const uint8_t* data, size_t length) override;

  bool started() const { return deliveries > 0; }
  bool delivered(uint64_t k) const { return k < seen_.size() && seen_[k]; }
  // Distinct messages delivered with first <= k <= last.
  uint64_t deliveredBetween(uint64_t first, uint64_t last) const;
  const std::vector<int32_t>& latencies() const { return latencies_; }

  uint64_t deliveries = 0;  // every messageReceived call
  uint64_t duplicates = 0;  // a k delivered before
  uint64_t outOfOrder = 0;  // a new k below the highest delivered
  uint64_t malformed = 0;   // shorter than 16 bytes or wrong padding
  uint64_t missing = 0;     // k skipped over by gaps
  uint64_t firstK = 0;
  uint64_t lastK = 0;              // the highest k delivered
  int64_t firstDeliveryTime = -1;  // global virtual time
  int64_t lastDeliveryTime = -1;
  std::vector<Gap> gaps;
  uint64_t skips = 0;
  uint64_t sessions = 0;
  uint64_t aborted = 0;

 private:
  std::shared_ptr<EventQueue> queue_;
  std::vector<bool> seen_;
  std::vector<int32_t> latencies_;  // microseconds
};

// Viewers leaving and joining while the swarm runs: from `startUs` to
// `endUs` (global time), every `periodUs` one viewer drawn at random leaves
// and a new viewer, at an address no node had before, takes its place and
// starts at once. A share of the leaves is abrupt (the host vanishes: it
// tells nobody), the rest graceful (the Peer stops, telling the tracker and
// its connections). Off while `periodUs` is 0.
struct ChurnConfig {
  int64_t periodUs = 0;
  int64_t startUs = 0;
  int64_t endUs = INT64_MAX;
  double abruptShare = 0.5;
};

struct SwarmConfig {
  size_t viewers = 30;
  uint64_t seed = 1;
  double bitrate = 2'500'000;  // bits per second of stream messages
  size_t messageBytes = 1000;
  LinkConfig link;  // every link, the tracker's included
  // Node i's clock reads the global time plus base + a uniform draw in
  // [0, spread]: large and varied, so the 32-bit clocks peers exchange wrap
  // differently on every link.
  int64_t clockOffsetBaseUs = 1'000'000'000;
  int64_t clockOffsetSpreadUs = int64_t(1) << 32;
  // Node i's date reads this plus its clock (see NodeScheduler): the source
  // stamps its session with it.
  int64_t dateOriginUs = kSimDateOriginUs;
  int64_t sourceStartUs = 0;      // the source's init call
  int64_t feedStartUs = 500'000;  // first message (sent once the source is joined)
  int64_t viewerStartUs = 1'000'000;
  int64_t viewerSpacingUs = 20'000;  // between successive viewers' init calls
  // When not empty, viewer i's init comes at viewerStartsUs[i] (from start())
  // instead; viewers beyond the list keep the spacing above.
  std::vector<int64_t> viewerStartsUs;
  // When not empty, viewers given the same number here share one address,
  // each at a port of its own (hosts behind one NAT); a number seen first
  // takes an address no node had before. Viewers beyond the list, and those
  // that join later, get addresses of their own.
  std::vector<size_t> viewerAddresses;
  bool verifySignatures = true;
  // Threads that run the nodes' calls. A network filter or observer set by
  // the test runs on them too: with more than one, it must only touch what
  // belongs to the node it is called for.
  size_t threads = 1;
  bool feedStream = true;  // false: the source joins but is given no messages
  // When set (a port other than 0), every peer's local multicast endpoint,
  // and every node a member of that group: all peers share one local network.
  Endpoint localGroup;
  tracker::TrackerConfig tracker;
  ChurnConfig churn;
};

// Figures of a run. Times are microseconds; -1 when there is nothing to measure.
struct SwarmSummary {
  size_t viewers = 0;
  size_t departed = 0;  // viewers that left (counted in what follows as well)
  size_t joined = 0;
  size_t started = 0;  // viewers that delivered at least one message
  uint64_t messagesSent = 0;
  uint64_t expected = 0;  // see SimSwarm::summarize
  uint64_t delivered = 0;
  double deliveryRatio = 0;
  int64_t latencyP50 = -1, latencyP95 = -1, latencyP99 = -1;
  int64_t startupP50 = -1, startupP95 = -1, startupMax = -1;
  uint64_t sourceBytesSent = 0;
  // One copy of the stream as the source's Payloads carry it (see
  // p2p::Peer::streamCopyBytes); sourceBytesSent / this is the source's
  // upload in copies of the stream.
  uint64_t sourceStreamBytes = 0;
  uint64_t viewerBytesReceived = 0;
  double offload = 0;  // 1 - source bytes sent / viewer bytes received
  uint64_t deliveries = 0;
  uint64_t duplicates = 0;  // deliveries of a message delivered before
  uint64_t outOfOrder = 0;
  uint64_t malformed = 0;
  uint64_t gaps = 0;
  uint64_t skips = 0;
  uint64_t payloadsReceived = 0;   // Payload datagrams reaching viewers
  uint64_t duplicatePayloads = 0;  // of a chunk the viewer had received before
  double duplicateRatio = 0;       // duplicatePayloads / payloadsReceived
  // Peer searches of every peer, the source's included, that asked someone
  // (a peer's RequestPeers for a club, 800 ms apart) and had ended by now,
  // and those among them that some member answered with a Pong during the
  // search.
  uint64_t searches = 0;
  uint64_t searchesAnswered = 0;
  // Answers that the peers' reply budgets held back, and Relays not sent
  // because their requesters had not paid for the Pongs they would bring.
  uint64_t answersWithheld = 0;
  uint64_t relaysUnpaid = 0;
};

class SimSwarm {
 public:
  explicit SimSwarm(SwarmConfig config);
  // Stops every Peer and drops what is still queued.
  ~SimSwarm();
  SimSwarm(const SimSwarm&) = delete;
  SimSwarm& operator=(const SimSwarm&) = delete;

  // Schedules the source's init, the feed, every viewer's init and the churn.
  void start();
  void runFor(int64_t us) { queue_->runFor(us); }
  void runUntil(int64_t us) { queue_->runUntil(us); }
  int64_t now() const { return queue_->now(); }

  EventQueue& queue() { return *queue_; }
  Network& network() { return *network_; }
  SimTracker& tracker() { return *tracker_; }
  p2p::Peer& source() { return *source_.peer; }
  p2p::Peer& viewer(size_t i) { return *viewers_[i].peer; }
  ViewerRecorder& recorder(size_t i) { return *viewers_[i].recorder; }
  size_t viewerCount() const { return viewers_.size(); }
  int sourceNode() const { return source_.node; }
  int viewerNode(size_t i) const { return viewers_[i].node; }
  int64_t viewerStartTime(size_t i) const { return viewers_[i].startTime; }
  int64_t clockOffsetOf(int node) const;
  const std::vector<uint8_t>& publicKey() const { return publicKey_; }

  // Datagrams whose first byte (the message type) is `type` that reached `node`.
  uint64_t receivedOfType(int node, uint8_t type) const {
    return typeCounts_[size_t(node) * 256 + type];
  }

  // Messages the source has been given, and when (global time).
  uint64_t messagesSent() const { return sendTimes_.size(); }
  int64_t sendTime(uint64_t k) const { return sendTimes_[k]; }
  // The highest k sent at or before `time`; -1 when none.
  int64_t lastSentAtOrBefore(int64_t time) const;

  // Viewer `i` leaves now, abruptly or gracefully (see ChurnConfig), and a
  // new viewer at a new address takes index `i` and starts at once. Only from
  // the driving thread between runs or from a control call (queue().at).
  void replaceViewer(size_t i, bool abrupt);
  // Viewers that have left, in the order they left.
  size_t departedCount() const { return departed_.size(); }

  // Per viewer, the expected messages are those from its first delivered k
  // (or, if it delivered nothing, the first sent after its init) through the
  // last sent `tailUs` before now, or before it left.
  SwarmSummary summarize(int64_t tailUs = 2'000'000) const;

 private:
  struct Node {
    int node = -1;
    int64_t startTime = 0;
    int64_t leftAt = -1;  // a departed viewer's leave time
    // A departed viewer's state when it left.
    bool joinedWhenLeft = false;
    uint64_t withheldWhenLeft = 0;
    uint64_t relaysUnpaidWhenLeft = 0;
    std::shared_ptr<NodeScheduler> scheduler;
    std::shared_ptr<ViewerRecorder> recorder;
    std::shared_ptr<p2p::Peer> peer;
  };
  // What the network shows of one node's peer searches (touched only on
  // the node's lane).
  struct Searches {
    std::array<int64_t, 6> start{};  // of each club's latest search
    std::array<bool, 6> open{};
    std::array<bool, 6> answered{};
    uint64_t count = 0;  // ended
    uint64_t answeredCount = 0;
  };
  Node makeNode(const Endpoint& endpoint, std::shared_ptr<p2p::PeerDelegate> delegate,
                std::shared_ptr<ViewerRecorder> recorder);
  // Sizes the per-node records for the nodes added so far.
  void growNodeRecords();
  void startViewer(Node& v, int64_t at);
  void churnTick();
  void feed();
  void observe(int to, const uint8_t* data, size_t length);
  void observeSent(int from, const uint8_t* data, size_t length);
  static void closeSearch(Searches& s, int club);

  SwarmConfig config_;
  std::shared_ptr<EventQueue> queue_;
  std::unique_ptr<Network> network_;
  std::shared_ptr<SimTracker> tracker_;
  std::mt19937_64 random_;
  p2p::crypto::SecretKey key_;
  std::vector<uint8_t> publicKey_;
  Node source_;
  std::vector<Node> viewers_;
  std::vector<Node> departed_;
  size_t nextAddress_ = 0;  // SimEndpoint index of the next node
  std::mt19937_64 churnRandom_;
  // Per node.
  std::vector<bool> viewerNode_;
  std::vector<std::vector<bool>> payloadSeen_;  // by sequence number
  std::vector<uint64_t> payloadsReceived_, duplicatePayloads_;
  std::vector<Searches> searches_;
  std::vector<uint64_t> typeCounts_;  // node x 256
  std::vector<int64_t> sendTimes_;
  std::vector<uint8_t> message_;
  int64_t feedInterval_ = 0;  // nanoseconds
  int64_t feedBase_ = 0;
  int64_t feedTicks_ = 0;
};

}  // namespace varno::sim
