#include "swarm_sim/SimSwarm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "p2p/Messages.h"
#include "p2p/crypto/Chunk.h"

namespace varno::sim {
namespace {

void PutBig64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t GetBig64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The value below which `fraction` of the sorted values lie (nearest rank).
template <typename T>
int64_t Percentile(const std::vector<T>& sorted, double fraction) {
  if (sorted.empty()) return -1;
  size_t rank = size_t(fraction * double(sorted.size()));
  if (rank >= sorted.size()) rank = sorted.size() - 1;
  return int64_t(sorted[rank]);
}

// Sequence numbers beyond this are not tracked for duplicate counting.
constexpr uint32_t kMaxTrackedSequence = 1u << 24;

// A peer's searches for one club begin at least this far apart (each runs
// this long, and the next begins at the earliest when it ends).
constexpr int64_t kSearchDuration = 800'000;

}  // namespace

std::optional<uint32_t> ChunkSequenceOf(const uint8_t* datagram, size_t length) {
  if (length == 0 || datagram[0] != p2p::kPayload) return std::nullopt;
  p2p::Payload payload;
  if (!p2p::Decode(datagram, length, p2p::AddressFamily::kV4, payload)) return std::nullopt;
  auto header = p2p::crypto::readChunkHeader(payload.chunk.data, payload.chunk.size);
  if (!header) return std::nullopt;
  return header->chunkSequence();
}

void MakeStreamMessage(uint64_t k, int64_t sendTimeUs, std::vector<uint8_t>& out) {
  if (out.size() < 16) out.resize(16);
  PutBig64(out.data(), k);
  PutBig64(out.data() + 8, uint64_t(sendTimeUs) * 1000);
  for (size_t i = 16; i < out.size(); ++i) out[i] = uint8_t((k + i) & 0xFF);
}

void ViewerRecorder::messageReceived(const uint8_t* data, size_t length) {
  const int64_t now = queue_->now();
  ++deliveries;
  if (length < 16) {
    ++malformed;
    return;
  }
  const uint64_t k = GetBig64(data);
  const int64_t sent = int64_t(GetBig64(data + 8) / 1000);
  // Byte i is (k + i) mod 256: compared a block at a time against the
  // repeating pattern.
  static const std::array<uint8_t, 512> kPattern = [] {
    std::array<uint8_t, 512> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i);
    return p;
  }();
  for (size_t i = 16; i < length;) {
    const size_t n = std::min<size_t>(length - i, 256);
    if (std::memcmp(data + i, kPattern.data() + ((k + i) & 0xFF), n) != 0) {
      ++malformed;
      break;
    }
    i += n;
  }
  if (k >= (uint64_t(1) << 32)) {
    ++malformed;
    return;
  }
  if (delivered(k)) {
    ++duplicates;
    return;
  }
  if (seen_.size() <= k) seen_.resize(std::max<size_t>(k + 1, seen_.size() * 2), false);
  seen_[k] = true;
  latencies_.push_back(int32_t(std::min<int64_t>(now - sent, INT32_MAX)));
  lastDeliveryTime = now;
  if (firstDeliveryTime < 0) {
    firstDeliveryTime = now;
    firstK = lastK = k;
    return;
  }
  if (k < lastK) {
    ++outOfOrder;
    return;
  }
  if (k > lastK + 1) {
    missing += k - lastK - 1;
    gaps.push_back(Gap{lastK, k, now});
  }
  lastK = k;
}

uint64_t ViewerRecorder::deliveredBetween(uint64_t first, uint64_t last) const {
  uint64_t n = 0;
  for (uint64_t k = first; k <= last && k < seen_.size(); ++k) n += seen_[k] ? 1 : 0;
  return n;
}

SimSwarm::SimSwarm(SwarmConfig config)
    : config_(std::move(config)),
      queue_(std::make_shared<EventQueue>()),
      network_(std::make_unique<Network>(queue_, config_.seed, Network::Lanes::kPerNode)),
      random_(config_.seed * 0x9E3779B97F4A7C15ull + 1),
      churnRandom_(config_.seed * 0xD1B54A32D192ED03ull + 7) {
  network_->setDefaultLink(config_.link);
  queue_->setThreads(config_.threads);
  tracker::TrackerConfig trackerConfig = config_.tracker;
  if (trackerConfig.seed == 0) trackerConfig.seed = config_.seed + 17;
  tracker_ = SimTracker::attach(
      *network_, Endpoint(boost::asio::ip::make_address_v4("10.255.0.1"), 3478), trackerConfig);

  p2p::crypto::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(random_());
  key_ = p2p::crypto::SecretKey(seed);
  publicKey_.assign(key_.publicKeyData(), key_.publicKeyData() + 32);

  source_ = makeNode(SimEndpoint(nextAddress_++), std::make_shared<p2p::PeerDelegate>(), nullptr);
  // Shared address number -> (address index, ports taken).
  std::unordered_map<size_t, std::pair<size_t, uint16_t>> shared;
  for (size_t i = 0; i < config_.viewers; ++i) {
    auto recorder = std::make_shared<ViewerRecorder>(queue_);
    Endpoint endpoint;
    if (i < config_.viewerAddresses.size()) {
      auto it = shared.find(config_.viewerAddresses[i]);
      if (it == shared.end())
        it = shared.emplace(config_.viewerAddresses[i], std::make_pair(nextAddress_++, 0)).first;
      endpoint = SimEndpoint(it->second.first, uint16_t(7000 + it->second.second++));
    } else {
      endpoint = SimEndpoint(nextAddress_++);
    }
    viewers_.push_back(makeNode(endpoint, recorder, recorder));
  }
  growNodeRecords();
  network_->setObserver(
      [this](int, int to, const uint8_t* data, size_t length) { observe(to, data, length); });
  network_->setSendObserver([this](int from, int, const uint8_t* data, size_t length) {
    observeSent(from, data, length);
  });

  message_.assign(std::max<size_t>(config_.messageBytes, 16), 0);
  feedInterval_ = int64_t(double(message_.size()) * 8.0 / config_.bitrate * 1e9);
}

SimSwarm::Node SimSwarm::makeNode(const Endpoint& endpoint,
                                  std::shared_ptr<p2p::PeerDelegate> delegate,
                                  std::shared_ptr<ViewerRecorder> recorder) {
  Node n;
  n.node = network_->addNode(endpoint);
  int64_t offset = config_.clockOffsetBaseUs;
  if (config_.clockOffsetSpreadUs > 0)
    offset += std::uniform_int_distribution<int64_t>(0, config_.clockOffsetSpreadUs)(random_);
  n.scheduler = std::make_shared<NodeScheduler>(queue_, offset, network_->laneOf(n.node),
                                                config_.dateOriginUs);
  n.recorder = std::move(recorder);
  auto engine = std::make_shared<std::mt19937>(uint32_t(random_()));
  n.peer =
      std::make_shared<p2p::Peer>(network_->sender(n.node), n.scheduler, std::move(delegate),
                                  tracker_->endpoint(), [engine] { return uint32_t((*engine)()); });
  if (config_.localGroup.port() != 0) {
    n.peer->setLocalEndpoint(config_.localGroup);
    network_->joinGroup(n.node, config_.localGroup);
  }
  network_->setReceiver(n.node, n.peer);
  return n;
}

void SimSwarm::growNodeRecords() {
  const size_t nodes = network_->nodeCount();
  viewerNode_.resize(nodes, false);
  for (const Node& v : viewers_) viewerNode_[size_t(v.node)] = true;
  payloadSeen_.resize(nodes);
  payloadsReceived_.resize(nodes, 0);
  duplicatePayloads_.resize(nodes, 0);
  searches_.resize(nodes);
  typeCounts_.resize(nodes * 256, 0);
}

SimSwarm::~SimSwarm() {
  source_.peer->stop();
  for (auto& v : viewers_) v.peer->stop();
  for (auto& v : departed_)
    if (v.peer) v.peer->stop();
  network_->detachAll();
  queue_->clear();
}

int64_t SimSwarm::clockOffsetOf(int node) const {
  if (node == source_.node) return source_.scheduler->clockOffset();
  for (const auto& v : viewers_)
    if (v.node == node) return v.scheduler->clockOffset();
  return 0;
}

void SimSwarm::start() {
  const int64_t base = queue_->now();
  std::shared_ptr<p2p::Peer> source = source_.peer;
  p2p::crypto::SecretKey key = key_;
  queue_->atLane(source_.scheduler->lane(), base + config_.sourceStartUs, [source, key] {
    source->initAsSource(key, p2p::Endpoint(boost::asio::ip::address_v4::any(), 31600));
  });
  source->setBitrate(int(config_.bitrate));
  feedBase_ = base + config_.feedStartUs;
  if (config_.feedStream) queue_->atLane(source_.scheduler->lane(), feedBase_, [this] { feed(); });
  for (size_t i = 0; i < viewers_.size(); ++i)
    startViewer(viewers_[i],
                base + (i < config_.viewerStartsUs.size()
                            ? config_.viewerStartsUs[i]
                            : config_.viewerStartUs + int64_t(i) * config_.viewerSpacingUs));
  if (config_.churn.periodUs > 0 && config_.churn.startUs < config_.churn.endUs)
    queue_->at(base + config_.churn.startUs, [this] { churnTick(); });
}

void SimSwarm::startViewer(Node& v, int64_t at) {
  v.startTime = at;
  std::shared_ptr<p2p::Peer> peer = v.peer;
  const uint8_t* publicKey = publicKey_.data();
  const bool verify = config_.verifySignatures;
  queue_->atLane(v.scheduler->lane(), at, [peer, publicKey, verify] {
    peer->initAsViewer(publicKey);
    // The verifier exists from the init on.
    if (!verify) peer->disableVerification();
  });
}

void SimSwarm::churnTick() {
  if (viewers_.empty()) return;
  const size_t i = std::uniform_int_distribution<size_t>(0, viewers_.size() - 1)(churnRandom_);
  const bool abrupt =
      std::uniform_real_distribution<double>(0.0, 1.0)(churnRandom_) < config_.churn.abruptShare;
  replaceViewer(i, abrupt);
  if (queue_->now() + config_.churn.periodUs < config_.churn.endUs)
    queue_->after(config_.churn.periodUs, [this] { churnTick(); });
}

void SimSwarm::replaceViewer(size_t i, bool abrupt) {
  Node old = viewers_[i];
  old.leftAt = queue_->now();
  old.joinedWhenLeft = old.peer->isJoined();
  old.withheldWhenLeft = old.peer->answersWithheld();
  old.relaysUnpaidWhenLeft = old.peer->relaysUnpaid();
  // Stopped on the control thread, which runs while no lane does.
  if (abrupt) network_->takeDown(old.node);
  old.peer->stop();
  if (!abrupt) network_->setReceiver(old.node, nullptr);
  // The departed peer's figures stay; the Peer itself is released (its
  // scheduled calls hold it until they have run).
  old.peer.reset();
  departed_.push_back(std::move(old));
  payloadSeen_[size_t(departed_.back().node)] = {};

  auto recorder = std::make_shared<ViewerRecorder>(queue_);
  viewers_[i] = makeNode(SimEndpoint(nextAddress_++), recorder, recorder);
  growNodeRecords();
  startViewer(viewers_[i], queue_->now());
}

void SimSwarm::feed() {
  // Message times follow a fixed grid from the first one, so they do not drift.
  const int64_t now = queue_->now();
  p2p::Peer& source = *source_.peer;
  if (source.isJoined() && !source.hasLeft()) {
    const uint64_t k = sendTimes_.size();
    MakeStreamMessage(k, now, message_);
    sendTimes_.push_back(now);
    source.send(message_.data(), message_.size());
  }
  ++feedTicks_;
  const int64_t next = feedBase_ + (feedTicks_ * feedInterval_) / 1000;
  queue_->atLane(source_.scheduler->lane(), next, [this] { feed(); });
}

void SimSwarm::closeSearch(Searches& s, int club) {
  if (!s.open[size_t(club)]) return;
  s.open[size_t(club)] = false;
  ++s.count;
  if (s.answered[size_t(club)]) ++s.answeredCount;
}

void SimSwarm::observeSent(int from, const uint8_t* data, size_t length) {
  if (length == 0 || data[0] != p2p::kRequestPeers || size_t(from) >= searches_.size()) return;
  p2p::RequestPeers request;
  if (!p2p::Decode(data, length, p2p::AddressFamily::kV4, request) || request.club >= 6) return;
  Searches& s = searches_[size_t(from)];
  const int64_t now = queue_->now();
  const size_t c = request.club;
  if (s.open[c] && now < s.start[c] + kSearchDuration) return;  // the same search
  closeSearch(s, int(c));
  s.open[c] = true;
  s.start[c] = now;
  s.answered[c] = false;
}

void SimSwarm::observe(int to, const uint8_t* data, size_t length) {
  if (length == 0) return;
  ++typeCounts_[size_t(to) * 256 + data[0]];
  if (data[0] == p2p::kPong) {
    p2p::Pong pong;
    if (p2p::Decode(data, length, p2p::AddressFamily::kV4, pong) && pong.club < 6) {
      Searches& s = searches_[size_t(to)];
      if (s.open[pong.club] && queue_->now() <= s.start[pong.club] + kSearchDuration)
        s.answered[pong.club] = true;
    }
    return;
  }
  if (data[0] != p2p::kPayload) return;
  if (!viewerNode_[size_t(to)]) return;
  const size_t v = size_t(to);
  ++payloadsReceived_[v];
  const std::optional<uint32_t> sequence = ChunkSequenceOf(data, length);
  if (!sequence) return;
  const uint32_t s = *sequence;
  if (s >= kMaxTrackedSequence) return;
  auto& seen = payloadSeen_[v];
  if (seen.size() <= s) seen.resize(std::max<size_t>(size_t(s) + 1, seen.size() * 2), false);
  if (seen[s])
    ++duplicatePayloads_[v];
  else
    seen[s] = true;
}

int64_t SimSwarm::lastSentAtOrBefore(int64_t time) const {
  auto it = std::upper_bound(sendTimes_.begin(), sendTimes_.end(), time);
  return int64_t(it - sendTimes_.begin()) - 1;
}

SwarmSummary SimSwarm::summarize(int64_t tailUs) const {
  SwarmSummary s;
  s.viewers = viewers_.size();
  s.departed = departed_.size();
  s.messagesSent = sendTimes_.size();
  std::vector<int32_t> latencies;
  std::vector<int64_t> startups;
  std::vector<const Node*> all;
  for (const Node& n : viewers_) all.push_back(&n);
  for (const Node& n : departed_) all.push_back(&n);
  for (const Node* node : all) {
    const Node& n = *node;
    const ViewerRecorder& r = *n.recorder;
    const int64_t lastExpected =
        lastSentAtOrBefore((n.leftAt >= 0 ? n.leftAt : queue_->now()) - tailUs);
    if (n.leftAt >= 0 ? n.joinedWhenLeft : n.peer->isJoined() || n.peer->hasLeft()) ++s.joined;
    int64_t first;
    if (r.started()) {
      ++s.started;
      first = int64_t(r.firstK);
      startups.push_back(r.firstDeliveryTime - n.startTime);
    } else {
      first = lastSentAtOrBefore(n.startTime) + 1;
    }
    if (lastExpected >= first) {
      s.expected += uint64_t(lastExpected - first + 1);
      s.delivered += r.deliveredBetween(uint64_t(first), uint64_t(lastExpected));
    }
    latencies.insert(latencies.end(), r.latencies().begin(), r.latencies().end());
    s.viewerBytesReceived += network_->stats(n.node).bytesReceived;
    s.deliveries += r.deliveries;
    s.duplicates += r.duplicates;
    s.outOfOrder += r.outOfOrder;
    s.malformed += r.malformed;
    s.gaps += r.gaps.size();
    s.skips += r.skips;
    s.payloadsReceived += payloadsReceived_[size_t(n.node)];
    s.duplicatePayloads += duplicatePayloads_[size_t(n.node)];
    s.answersWithheld += n.peer ? n.peer->answersWithheld() : n.withheldWhenLeft;
    s.relaysUnpaid += n.peer ? n.peer->relaysUnpaid() : n.relaysUnpaidWhenLeft;
  }
  s.answersWithheld += source_.peer->answersWithheld();
  s.relaysUnpaid += source_.peer->relaysUnpaid();
  for (const Searches& searches : searches_) {
    s.searches += searches.count;
    s.searchesAnswered += searches.answeredCount;
    // Searches whose time is over count as ended, also when no later one
    // has begun.
    for (size_t c = 0; c < searches.open.size(); ++c) {
      if (!searches.open[c] || queue_->now() < searches.start[c] + kSearchDuration) continue;
      ++s.searches;
      if (searches.answered[c]) ++s.searchesAnswered;
    }
  }
  s.deliveryRatio = s.expected ? double(s.delivered) / double(s.expected) : 0;
  std::sort(latencies.begin(), latencies.end());
  s.latencyP50 = Percentile(latencies, 0.50);
  s.latencyP95 = Percentile(latencies, 0.95);
  s.latencyP99 = Percentile(latencies, 0.99);
  std::sort(startups.begin(), startups.end());
  s.startupP50 = Percentile(startups, 0.50);
  s.startupP95 = Percentile(startups, 0.95);
  s.startupMax = startups.empty() ? -1 : startups.back();
  s.sourceBytesSent = network_->stats(source_.node).bytesSent;
  s.sourceStreamBytes = source_.peer->streamCopyBytes();
  s.offload =
      s.viewerBytesReceived ? 1.0 - double(s.sourceBytesSent) / double(s.viewerBytesReceived) : 0;
  s.duplicateRatio =
      s.payloadsReceived ? double(s.duplicatePayloads) / double(s.payloadsReceived) : 0;
  return s;
}

}  // namespace varno::sim
