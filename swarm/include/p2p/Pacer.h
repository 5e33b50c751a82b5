#pragma once
// The upload side of a Peer: per club, the chunks produced (source) or
// received (club member) within a time window, ready to be paced out to the
// club's upload connections; and the session tag of the stream the swarm is
// on. This holds the history and the session; the paced sending to
// connections builds on it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/Messages.h"
#include "p2p/Scheduler.h"

namespace p2p {

class Pacer {
 public:
  struct HistoryEntry {
    uint32_t sequence = 0;
    int64_t arrivalTime = 0;
    std::string chunk;
  };

  // `historyWindow`: how long, in microseconds, a chunk stays in the history.
  Pacer(std::shared_ptr<Scheduler> scheduler, int64_t historyWindow);

  const SessionTag& sessionTag() const { return sessionTag_; }
  void setSession(const SessionTag& tag) { sessionTag_ = tag; }

  // Adds one chunk of stream sequence number `sequence` (club sequence mod 6)
  // with the stream's rate in chunks per second; a number already held, or one
  // already forgotten, is ignored.
  void addPayload(const SessionTag& tag, uint32_t sequence, double rate, const std::string& chunk);

  // Forgets chunks older than the window.
  void maintain();

  double rate() const { return rate_; }
  int64_t historyWindow() const { return historyWindow_; }
  uint32_t highestSequence() const { return highestSequence_; }
  const std::vector<HistoryEntry>& history(int club) const { return clubs_[club]; }
  // Microseconds the queued sends would take at the current rate; nothing is
  // queued yet.
  int64_t drainTime() const { return 0; }
  uint64_t estimatedMemoryUsage() const;

 private:
  std::shared_ptr<Scheduler> scheduler_;
  int64_t historyWindow_;
  SessionTag sessionTag_{};
  std::array<std::vector<HistoryEntry>, kClubCount> clubs_;
  double rate_ = 0;
  uint32_t highestSequence_ = 0;
  uint32_t forgottenThrough_ = 0;
};

}  // namespace p2p
