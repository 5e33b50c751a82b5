#pragma once
// The upload side of a Peer. Per club it keeps the chunks ("payloads") that
// the peer produced (source) or received as a club member (viewer) within a
// time window; per upload connection it keeps the sorted queue of held
// payloads that the downloader still lacks. Each send tick hands out payloads
// at a budget derived from the stream's rate and the number of connections,
// one per connection in turn, connections of club members first (nine to one
// when both kinds wait). Acks prune the queues and put payloads that were
// evidently lost back into them.
//
// The Pacer does no I/O and reads no clock but the one it is given: every
// operation reads `clock->now()` once. Sends and AckRequests come out through
// a callback or a result list; the Peer turns them into datagrams. It has no
// lock: the Peer calls it under its own mutex.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/Clock.h"
#include "p2p/EncodedEndpoint.h"
#include "p2p/Messages.h"
#include "p2p/ReceivedSet.h"

namespace p2p {

// One payload to send: a Payload message {sendTime (low 32 bits),
// connectionId, sequenceNumber = sendCounter, chunk} to `endpoint`. `chunk`
// points into the Pacer's history and is valid only during the callback.
struct PaceSend {
  Endpoint endpoint;
  uint32_t connectionId = 0;
  uint32_t sendCounter = 0;
  ByteView chunk;
  int64_t sendTime = 0;
};

// One AckRequest to send: {club, connectionId, sequenceNumber = sendCounter}.
struct StaleConnection {
  Endpoint endpoint;
  uint32_t connectionId = 0;
  uint32_t sendCounter = 0;
  uint8_t club = 0;
};

// What the peer holds of one club, for its Ack and Receiving messages.
struct PacerHoldings {
  SessionTag sessionTag{};
  std::vector<uint32_t> held;  // ascending
  uint32_t nextNeeded = 0;
};

class Pacer {
 public:
  struct HistoryEntry {
    uint32_t sequence = 0;
    int64_t arrivalTime = 0;
    std::string chunk;
  };

  using SendCallback = std::function<void(const PaceSend&)>;

  // A `nextNeeded` meaning "send nothing" (the downloader is on a newer
  // session than ours).
  static constexpr uint32_t kNothingNeeded = 0xFFFFFFFF;
  // An in-flight payload not acknowledged this long after it was sent, while
  // a later one was, counts as lost and is queued again.
  static constexpr int64_t kLossDelay = 40'000;

  // `historyWindow`: how long, in microseconds, a payload stays in the
  // history. `clock` is read once per operation; a Scheduler will do.
  Pacer(std::shared_ptr<Clock> clock, int64_t historyWindow);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // ---- session and payloads ----

  const SessionTag& sessionTag() const { return sessionTag_; }
  // Starts a new stream session: forgets every payload and every queue; the
  // connections stay, each restarting at its club index.
  void setSession(const SessionTag& tag);

  // Adds the payload `sequence` (club sequence mod 6) of session `tag`;
  // `rate` is the stream's rate in chunks per second. Ignored for an older
  // session, an empty chunk, a forgotten or an already held number. Queued
  // for every connection of the club that lacks it.
  void addPayload(const SessionTag& tag, uint32_t sequence, double rate, const std::string& chunk);
  void addPayload(const SessionTag& tag, uint32_t sequence, double rate, ByteView chunk);

  // ---- upload connections ----

  // Adds (or renews) the upload connection `connectionId` of club
  // `nextNeeded` mod 6 to `endpoint`, from a Receiving message: the
  // downloader's session tag, whether it is a member of the club, the first
  // number it lacks and the numbers above that it has (any order). A
  // downloader that holds nothing starts at the live edge without backlog.
  void addConnection(const SessionTag& tag, const Endpoint& endpoint, uint32_t connectionId,
                     bool inClub, uint32_t nextNeeded, std::vector<uint32_t> received);
  void addConnection(const SessionTag& tag, const Endpoint& endpoint, uint32_t connectionId,
                     bool inClub, ReceivedSet received) {
    addConnection(tag, endpoint, connectionId, inClub, received.base, std::move(received.numbers));
  }

  // Applies an acknowledgement of connection `connectionId` of `club`:
  // `ackCounter` is the Ack's maxReceived (the highest sendCounter the
  // downloader saw; 0 always applies, otherwise it must grow). Unknown
  // connections and stale counters are ignored.
  void acknowledge(const SessionTag& tag, int club, uint32_t connectionId,
                   std::vector<uint32_t> received, uint32_t nextNeeded, uint32_t ackCounter);
  // The Ack message form: club = base mod 6, next needed = the set's base.
  void acknowledge(const SessionTag& tag, uint32_t connectionId, ReceivedSet received,
                   uint32_t ackCounter) {
    int club = int(received.base % kClubCount);
    uint32_t next = received.base;
    acknowledge(tag, club, connectionId, std::move(received.numbers), next, ackCounter);
  }

  // Ends an upload connection; unknown ones are ignored.
  void removeConnection(int club, uint32_t connectionId);
  bool hasConnection(int club, uint32_t connectionId) const;

  // ---- timers ----

  // The send tick, run every `period` microseconds: hands each payload the
  // budget allows to `send`, in order. A tick that runs late stamps its first
  // send with the time it was due. `send` must not call back into the Pacer.
  void takeSends(int64_t period, const SendCallback& send);
  // The same, collected (chunks copied); for tests and tools.
  std::vector<std::pair<PaceSend, std::string>> takeSends(int64_t period);

  // The 1 s maintenance: forgets payloads older than the history window and
  // every number at or below the highest one forgotten.
  void prune();
  void maintain() { prune(); }

  // Connections not acknowledged for `ackTimeout` or without a send or
  // AckRequest for `activityTimeout` (microseconds); each result counts as
  // that connection's activity and uses up one sendCounter value.
  std::vector<StaleConnection> staleConnections(int64_t ackTimeout, int64_t activityTimeout);

  // ---- observers ----

  PacerHoldings holdings(int club) const;
  // The send budget in payloads per second.
  double uploadRate() const;
  // Microseconds to send every queued payload at the current budget.
  int64_t drainTime() const;
  uint64_t estimatedMemoryUsage() const;

  double rate() const { return rate_; }
  int64_t historyWindow() const { return historyWindow_; }
  uint32_t highestSequence() const { return highestSequence_; }
  uint32_t forgottenThrough() const { return forgottenThrough_; }
  uint64_t bytesSent() const { return bytesSent_; }
  uint64_t connectionCount() const { return connectionCount_; }
  uint64_t queued() const { return queued_; }
  double credit() const { return credit_; }
  const std::vector<HistoryEntry>& history(int club) const { return clubs_[club].history; }
  // A connection's queue and next needed number; empty / 0 when unknown.
  std::vector<uint32_t> queueOf(int club, uint32_t connectionId) const;
  uint32_t nextNeededOf(int club, uint32_t connectionId) const;

 private:
  struct ReadyEntry {
    uint8_t club = 0;
    uint32_t connectionId = 0;
  };
  // A round-robin list: `cursor` is the entry served next; new entries go
  // just before it, so they wait behind every entry already there.
  struct ReadyList {
    std::list<ReadyEntry> entries;
    std::list<ReadyEntry>::iterator cursor = entries.end();
    std::list<ReadyEntry>::iterator insert(ReadyEntry entry);
    void erase(std::list<ReadyEntry>::iterator it);
    void advance();
    void clear();
  };
  struct InFlight {
    uint32_t sendCounter = 0;
    uint32_t sequence = 0;
    int64_t sendTime = 0;
  };
  struct Connection {
    Endpoint endpoint;
    uint32_t connectionId = 0;
    std::vector<uint32_t> received;  // ascending, all >= nextNeeded
    uint32_t nextNeeded = 0;
    std::vector<uint32_t> toSend;  // ascending, no duplicates
    bool inReadyList = false;
    bool downloaderInClub = false;
    std::list<ReadyEntry>::iterator readyEntry;
    int64_t lastActivity = 0;
    uint32_t sendCounter = 0;
    uint32_t lastAckCounter = 0;
    int64_t lastAckTime = 0;
    std::deque<InFlight> inFlight;
  };
  struct Club {
    std::vector<HistoryEntry> history;  // ascending by sequence
    std::vector<uint32_t> held;         // the sequences of `history`
    std::unordered_map<uint32_t, Connection> connections;
  };

  int64_t now() const;
  ReadyList& listOf(const Connection& connection);
  void updateReadyList(int club, Connection& connection);
  void leaveReadyList(Connection& connection);
  const HistoryEntry* findHistory(uint32_t sequence) const;
  uint32_t liveEdge(int club) const;

  std::shared_ptr<Clock> clock_;
  int64_t historyWindow_;
  bool started_ = false;
  SessionTag sessionTag_{};
  uint32_t forgottenThrough_ = 0;
  std::array<Club, kClubCount> clubs_;
  // Buffers of pruned history entries, reused for later payloads.
  std::vector<std::string> spare_;
  double rate_ = 0;
  uint32_t highestSequence_ = 0;
  uint64_t queued_ = 0;
  uint64_t connectionCount_ = 0;
  ReadyList inClubReady_;
  ReadyList otherReady_;
  double credit_ = 0;
  int64_t lastTick_ = 0;
  uint64_t bytesSent_ = 0;
  uint64_t inClubStreak_ = 0;
};

}  // namespace p2p
