#include "p2p/Pacer.h"

#include <algorithm>

namespace p2p {

Pacer::Pacer(std::shared_ptr<Scheduler> scheduler, int64_t historyWindow)
    : scheduler_(std::move(scheduler)), historyWindow_(historyWindow) {}

void Pacer::addPayload(const SessionTag& /*tag*/, uint32_t sequence, double rate,
                       const std::string& chunk) {
  if (forgottenThrough_ != 0 && sequence <= forgottenThrough_) return;
  auto& history = clubs_[sequence % kClubCount];
  auto at = std::lower_bound(history.begin(), history.end(), sequence,
                             [](const HistoryEntry& e, uint32_t s) { return e.sequence < s; });
  if (at != history.end() && at->sequence == sequence) return;
  history.insert(at, HistoryEntry{sequence, scheduler_->now().count(), chunk});
  if (sequence >= highestSequence_) {
    highestSequence_ = sequence;
    rate_ = rate;
  }
}

void Pacer::maintain() {
  int64_t cutoff = scheduler_->now().count() - historyWindow_;
  for (auto& history : clubs_) {
    auto end = std::find_if(history.begin(), history.end(),
                            [cutoff](const HistoryEntry& e) { return e.arrivalTime >= cutoff; });
    for (auto it = history.begin(); it != end; ++it)
      forgottenThrough_ = std::max(forgottenThrough_, it->sequence);
    history.erase(history.begin(), end);
  }
}

uint64_t Pacer::estimatedMemoryUsage() const {
  uint64_t total = sizeof(Pacer);
  for (const auto& history : clubs_)
    for (const auto& e : history) total += sizeof(HistoryEntry) + e.chunk.capacity();
  return total;
}

}  // namespace p2p
