#include "p2p/Pacer.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "basis/log/Log.h"

namespace p2p {
namespace {

bool Contains(const std::vector<uint32_t>& sorted, uint32_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Inserts `value` unless present; a number is never queued twice, so a
// payload put back more than once is still sent once.
bool InsertUnique(std::vector<uint32_t>& sorted, uint32_t value) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), value);
  if (at != sorted.end() && *at == value) return false;
  sorted.insert(at, value);
  return true;
}

// Removes every number below `limit`.
void EraseBelow(std::vector<uint32_t>& sorted, uint32_t limit) {
  sorted.erase(sorted.begin(), std::lower_bound(sorted.begin(), sorted.end(), limit));
}

// Sets from the wire may come in any order and with repeats.
void Normalize(std::vector<uint32_t>& numbers) {
  if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
}

// Fixed parts of the memory estimate: the Pacer itself, one connection, one
// history entry, one ready-list entry.
constexpr uint64_t kPacerBytes = 824;
constexpr uint64_t kConnectionBytes = 168;
constexpr uint64_t kHistoryEntryBytes = 48;
constexpr uint64_t kReadyEntryBytes = 8;

// Pruned history buffers kept for reuse: about what one club gains in a
// maintenance period at a few Mbit/s.
constexpr size_t kMaxSpareHistoryBuffers = 128;

}  // namespace

// ---- ready lists ----

std::list<Pacer::ReadyEntry>::iterator Pacer::ReadyList::insert(ReadyEntry entry) {
  if (entries.empty()) {
    entries.push_back(entry);
    cursor = entries.begin();
    return cursor;
  }
  return entries.insert(cursor, entry);
}

void Pacer::ReadyList::erase(std::list<ReadyEntry>::iterator it) {
  bool wasCursor = it == cursor;
  auto next = entries.erase(it);
  if (wasCursor) cursor = next == entries.end() ? entries.begin() : next;
}

void Pacer::ReadyList::advance() {
  if (entries.size() <= 1) return;
  if (++cursor == entries.end()) cursor = entries.begin();
}

void Pacer::ReadyList::clear() {
  entries.clear();
  cursor = entries.end();
}

Pacer::ReadyList& Pacer::listOf(const Connection& connection) {
  return connection.downloaderInClub ? inClubReady_ : otherReady_;
}

void Pacer::leaveReadyList(Connection& connection) {
  if (!connection.inReadyList) return;
  listOf(connection).erase(connection.readyEntry);
  connection.inReadyList = false;
}

void Pacer::updateReadyList(int club, Connection& connection) {
  if (connection.inReadyList && connection.toSend.empty()) {
    leaveReadyList(connection);
  } else if (!connection.inReadyList && !connection.toSend.empty()) {
    connection.readyEntry =
        listOf(connection).insert(ReadyEntry{uint8_t(club), connection.connectionId});
    connection.inReadyList = true;
  }
}

// ---- construction, session, payloads ----

Pacer::Pacer(std::shared_ptr<Clock> clock, int64_t historyWindow)
    : clock_(std::move(clock)), historyWindow_(historyWindow) {}

Pacer::~Pacer() = default;

int64_t Pacer::now() const { return clock_->now().count(); }

void Pacer::setSession(const SessionTag& tag) {
  sessionTag_ = tag;
  forgottenThrough_ = 0;
  rate_ = 0;
  highestSequence_ = 0;
  queued_ = 0;
  inClubReady_.clear();
  otherReady_.clear();
  for (int c = 0; c < kClubCount; ++c) {
    auto& club = clubs_[c];
    for (auto& [id, connection] : club.connections) {
      connection.received.clear();
      connection.toSend.clear();
      connection.inFlight.clear();
      connection.lastAckCounter = 0;
      connection.nextNeeded = uint32_t(c);
      connection.inReadyList = false;
    }
    club.history.clear();
    club.held.clear();
  }
}

void Pacer::addPayload(const SessionTag& tag, uint32_t sequence, double rate,
                       const std::string& chunk) {
  addPayload(tag, sequence, rate,
             ByteView{reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()});
}

void Pacer::addPayload(const SessionTag& tag, uint32_t sequence, double rate, ByteView chunk) {
  int64_t t = now();
  if (!started_) {
    lastTick_ = t;
    started_ = true;
  }
  if (tag < sessionTag_ || chunk.size == 0 || sequence <= forgottenThrough_) return;
  int c = int(sequence % kClubCount);
  auto& club = clubs_[c];
  auto heldAt = std::lower_bound(club.held.begin(), club.held.end(), sequence);
  if (heldAt != club.held.end() && *heldAt == sequence) return;
  if (sequence > highestSequence_) {
    rate_ = rate;
    highestSequence_ = sequence;
  }
  auto historyAt = club.history.begin() + (heldAt - club.held.begin());
  club.held.insert(heldAt, sequence);
  // A spare buffer is used only when it is large enough (one too small is
  // dropped): growing a string doubles its capacity, which would ratchet up
  // the history's memory.
  std::string bytes;
  if (!spare_.empty()) {
    if (spare_.back().capacity() >= chunk.size) bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(reinterpret_cast<const char*>(chunk.data), chunk.size);
  club.history.insert(historyAt, HistoryEntry{sequence, t, std::move(bytes)});
  for (auto& [id, connection] : club.connections) {
    if (connection.nextNeeded > sequence || Contains(connection.received, sequence)) continue;
    if (InsertUnique(connection.toSend, sequence)) ++queued_;
    updateReadyList(c, connection);
  }
}

const Pacer::HistoryEntry* Pacer::findHistory(uint32_t sequence) const {
  const auto& history = clubs_[sequence % kClubCount].history;
  auto at = std::lower_bound(history.begin(), history.end(), sequence,
                             [](const HistoryEntry& e, uint32_t s) { return e.sequence < s; });
  if (at == history.end() || at->sequence != sequence) return nullptr;
  return &*at;
}

uint32_t Pacer::liveEdge(int club) const { return clubs_[club].held.back() + kClubCount; }

// ---- connections ----

void Pacer::addConnection(const SessionTag& tag, const Endpoint& endpoint, uint32_t connectionId,
                          bool inClub, uint32_t nextNeeded, std::vector<uint32_t> received) {
  int c = int(nextNeeded % kClubCount);
  auto& club = clubs_[c];
  Normalize(received);
  auto [it, created] = club.connections.try_emplace(connectionId);
  Connection& connection = it->second;
  if (created) {
    connection.lastActivity = now();
  } else {
    // A renewed connection keeps its queue and sends in flight; its flag may
    // move it to the other ready list.
    queued_ -= connection.toSend.size();
    if (connection.downloaderInClub != inClub) leaveReadyList(connection);
  }
  connection.endpoint = endpoint;
  connection.connectionId = connectionId;
  connection.nextNeeded = nextNeeded;
  connection.downloaderInClub = inClub;
  if (tag < sessionTag_) {
    connection.nextNeeded = uint32_t(c);
    received.clear();
  }
  if (connection.nextNeeded == uint32_t(c) && !club.held.empty()) {
    connection.nextNeeded = liveEdge(c);
  } else {
    auto from = std::lower_bound(club.held.begin(), club.held.end(), connection.nextNeeded);
    for (auto h = from; h != club.held.end(); ++h)
      if (!Contains(received, *h)) InsertUnique(connection.toSend, *h);
  }
  BASIS_LOG(basis::log::kDebug,
            "adding connection {} (club = {}, next needed = {}, payloads had = {}, payloads to "
            "send = {})",
            connectionId, c, connection.nextNeeded, received.size(), connection.toSend.size());
  queued_ += connection.toSend.size();
  if (created) ++connectionCount_;
  acknowledge(tag, c, connectionId, std::move(received), connection.nextNeeded, 0);
}

void Pacer::acknowledge(const SessionTag& tag, int club, uint32_t connectionId,
                        std::vector<uint32_t> received, uint32_t nextNeeded, uint32_t ackCounter) {
  if (club < 0 || club >= kClubCount) return;
  auto& clubRecord = clubs_[club];
  auto it = clubRecord.connections.find(connectionId);
  if (it == clubRecord.connections.end()) return;
  Connection& connection = it->second;
  if (ackCounter != 0 && ackCounter <= connection.lastAckCounter) return;
  // The downloader cannot have seen a counter this Peer has not sent yet:
  // such an Ack was made up, and taking it would make every genuine one
  // after it look stale.
  if (ackCounter > connection.sendCounter) return;
  int64_t t = now();
  connection.lastAckTime = t;
  connection.lastAckCounter = ackCounter;

  const uint32_t previousNext = connection.nextNeeded;
  if (tag < sessionTag_) {
    connection.nextNeeded = uint32_t(club);
  } else if (sessionTag_ < tag) {
    connection.nextNeeded = kNothingNeeded;
  } else {
    Normalize(received);
    connection.nextNeeded = nextNeeded;
    connection.received = std::move(received);
  }
  if (connection.nextNeeded == uint32_t(club) && !clubRecord.held.empty())
    connection.nextNeeded = liveEdge(club);

  queued_ -= connection.toSend.size();
  // A downloader's next needed number only grows within a session. Had an
  // Ack in its name (a copy with other bytes) moved it further than the
  // downloader is, the payloads in between were dropped from the queue: an
  // Ack that moves it back queues them again, unless had or on their way.
  if (connection.nextNeeded < previousNext && !(tag < sessionTag_) && !(sessionTag_ < tag)) {
    const auto& held = clubRecord.held;
    for (auto h = std::lower_bound(held.begin(), held.end(), connection.nextNeeded);
         h != held.end() && *h < previousNext; ++h) {
      if (Contains(connection.received, *h)) continue;
      const uint32_t sequence = *h;
      if (std::any_of(connection.inFlight.begin(), connection.inFlight.end(),
                      [sequence](const InFlight& f) { return f.sequence == sequence; }))
        continue;
      InsertUnique(connection.toSend, sequence);
    }
  }
  EraseBelow(connection.received, connection.nextNeeded);
  EraseBelow(connection.toSend, connection.nextNeeded);
  if (!connection.received.empty() && !connection.toSend.empty()) {
    std::vector<uint32_t> lacking;
    lacking.reserve(connection.toSend.size());
    std::set_difference(connection.toSend.begin(), connection.toSend.end(),
                        connection.received.begin(), connection.received.end(),
                        std::back_inserter(lacking));
    connection.toSend.swap(lacking);
  }

  auto& inFlight = connection.inFlight;
  uint32_t next = connection.nextNeeded;
  const auto& had = connection.received;
  inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                [next, &had](const InFlight& f) {
                                  return f.sequence < next || Contains(had, f.sequence);
                                }),
                 inFlight.end());
  // Sends up to the acknowledged one that are still missing: lost once they
  // are older than the loss delay; younger ones may still be on the way.
  for (auto f = inFlight.begin(); f != inFlight.end() && f->sendCounter <= ackCounter;) {
    if (f->sendTime + kLossDelay < t) {
      InsertUnique(connection.toSend, f->sequence);
      f = inFlight.erase(f);
    } else {
      ++f;
    }
  }
  queued_ += connection.toSend.size();
  updateReadyList(club, connection);
}

void Pacer::removeConnection(int club, uint32_t connectionId) {
  if (club < 0 || club >= kClubCount) return;
  auto& connections = clubs_[club].connections;
  auto it = connections.find(connectionId);
  if (it == connections.end()) return;
  --connectionCount_;
  queued_ -= it->second.toSend.size();
  leaveReadyList(it->second);
  connections.erase(it);
}

bool Pacer::hasConnection(int club, uint32_t connectionId) const {
  if (club < 0 || club >= kClubCount) return false;
  return clubs_[club].connections.count(connectionId) != 0;
}

std::vector<uint32_t> Pacer::queueOf(int club, uint32_t connectionId) const {
  if (club < 0 || club >= kClubCount) return {};
  auto it = clubs_[club].connections.find(connectionId);
  return it == clubs_[club].connections.end() ? std::vector<uint32_t>{} : it->second.toSend;
}

uint32_t Pacer::nextNeededOf(int club, uint32_t connectionId) const {
  if (club < 0 || club >= kClubCount) return 0;
  auto it = clubs_[club].connections.find(connectionId);
  return it == clubs_[club].connections.end() ? 0 : it->second.nextNeeded;
}

// ---- timers ----

double Pacer::uploadRate() const {
  double base = double(connectionCount_) * rate_ / kClubCount;
  if (base <= 0) return 0;
  return std::min(double(queued_) / base + 1, 1.25) * base;
}

int64_t Pacer::drainTime() const {
  double budget = uploadRate();
  if (budget <= 0) return 0;
  double us = double(queued_) / budget * 1'000'000;
  // A vanishing rate must not overflow the conversion.
  if (us >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return int64_t(us);
}

void Pacer::takeSends(int64_t period, const SendCallback& send) {
  int64_t t = now();
  double budget = uploadRate();
  int64_t elapsed = t - lastTick_;
  int64_t lag = elapsed > period ? elapsed - period : 0;
  credit_ += double(elapsed) / 1'000'000 * budget;
  lastTick_ = t;
  bool first = true;
  while (credit_ > 1.0) {
    ReadyList* list;
    if (inClubReady_.entries.empty()) {
      if (otherReady_.entries.empty()) break;
      list = &otherReady_;
      inClubStreak_ = 0;
    } else if (inClubStreak_ > 8 && !otherReady_.entries.empty()) {
      list = &otherReady_;
      inClubStreak_ = 0;
    } else {
      list = &inClubReady_;
      ++inClubStreak_;
    }
    ReadyEntry entry = *list->cursor;
    Connection& connection = clubs_[entry.club].connections.at(entry.connectionId);
    uint32_t sequence = connection.toSend.front();
    ++connection.sendCounter;
    connection.inFlight.push_back(InFlight{connection.sendCounter, sequence, t});
    connection.toSend.erase(connection.toSend.begin());
    if (connection.toSend.empty()) {
      list->erase(list->cursor);
      connection.inReadyList = false;
    } else {
      list->advance();
    }
    connection.lastActivity = t;
    --queued_;
    credit_ -= 1.0;
    // Queued numbers are always held: prune drops them with the history.
    const HistoryEntry* history = findHistory(sequence);
    if (history == nullptr) continue;
    bytesSent_ += history->chunk.size();
    PaceSend out;
    out.endpoint = connection.endpoint;
    out.connectionId = connection.connectionId;
    out.sendCounter = connection.sendCounter;
    out.chunk =
        ByteView{reinterpret_cast<const uint8_t*>(history->chunk.data()), history->chunk.size()};
    out.sendTime = first ? t - lag : t;
    first = false;
    send(out);
  }
  if (credit_ > 1.0) credit_ = 1.0;
}

std::vector<std::pair<PaceSend, std::string>> Pacer::takeSends(int64_t period) {
  std::vector<std::pair<PaceSend, std::string>> sends;
  takeSends(period, [&sends](const PaceSend& send) {
    sends.emplace_back(
        send, std::string(reinterpret_cast<const char*>(send.chunk.data), send.chunk.size));
    sends.back().first.chunk = ByteView{};
  });
  return sends;
}

void Pacer::prune() {
  int64_t t = now();
  for (const auto& club : clubs_)
    for (const auto& entry : club.history)
      if (entry.sequence > forgottenThrough_ && entry.arrivalTime + historyWindow_ < t)
        forgottenThrough_ = entry.sequence;
  uint32_t limit = forgottenThrough_;
  if (limit == 0) return;
  for (auto& club : clubs_) {
    auto keep = std::upper_bound(club.history.begin(), club.history.end(), limit,
                                 [](uint32_t s, const HistoryEntry& e) { return s < e.sequence; });
    for (auto e = club.history.begin(); e != keep && spare_.size() < kMaxSpareHistoryBuffers; ++e)
      spare_.push_back(std::move(e->chunk));
    club.history.erase(club.history.begin(), keep);
    club.held.clear();
    for (const auto& entry : club.history) club.held.push_back(entry.sequence);
    for (auto& [id, connection] : club.connections) {
      queued_ -= connection.toSend.size();
      EraseBelow(connection.received, limit + 1);
      EraseBelow(connection.toSend, limit + 1);
      auto& inFlight = connection.inFlight;
      inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                    [limit](const InFlight& f) { return f.sequence <= limit; }),
                     inFlight.end());
      queued_ += connection.toSend.size();
      if (connection.inReadyList && connection.toSend.empty()) leaveReadyList(connection);
    }
  }
}

std::vector<StaleConnection> Pacer::staleConnections(int64_t ackTimeout, int64_t activityTimeout) {
  int64_t t = now();
  std::vector<StaleConnection> stale;
  for (int c = 0; c < kClubCount; ++c) {
    for (auto& [id, connection] : clubs_[c].connections) {
      if (t < connection.lastAckTime + ackTimeout && t < connection.lastActivity + activityTimeout)
        continue;
      ++connection.sendCounter;
      stale.push_back(StaleConnection{connection.endpoint, connection.connectionId,
                                      connection.sendCounter, uint8_t(c)});
      connection.lastActivity = t;
    }
  }
  return stale;
}

// ---- observers ----

PacerHoldings Pacer::holdings(int club) const {
  PacerHoldings out;
  out.sessionTag = sessionTag_;
  if (club < 0 || club >= kClubCount) return out;
  out.held = clubs_[club].held;
  if (forgottenThrough_ == 0) {
    out.nextNeeded = out.held.empty() ? uint32_t(club) : out.held.front();
  } else {
    uint32_t next = forgottenThrough_ / kClubCount * kClubCount + uint32_t(club);
    if (next <= forgottenThrough_) next += kClubCount;
    out.nextNeeded = next;
  }
  return out;
}

uint64_t Pacer::estimatedMemoryUsage() const {
  uint64_t total = kPacerBytes;
  for (const auto& club : clubs_) {
    for (const auto& [id, connection] : club.connections)
      total += kConnectionBytes + 4 * (connection.toSend.size() + connection.received.size() +
                                       4 * connection.inFlight.size());
    for (const auto& entry : club.history) total += kHistoryEntryBytes + entry.chunk.capacity();
    total += 4 * club.held.capacity();
  }
  total += kReadyEntryBytes * (inClubReady_.entries.size() + otherReady_.entries.size());
  for (const std::string& b : spare_) total += b.capacity();
  return total;
}

}  // namespace p2p
