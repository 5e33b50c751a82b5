#include "p2p/Resequencer.h"

#include <algorithm>

#include "basis/log/Log.h"

namespace p2p {

bool Resequencer::has(uint32_t sequence) const {
  if (sequence <= lastDelivered_) return true;
  auto at = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                             [](const Entry& e, uint32_t q) { return e.sequence < q; });
  return at != entries_.end() && at->sequence == sequence;
}

bool Resequencer::add(uint32_t sequence, const uint8_t* data, size_t size) {
  if (sequence <= lastDelivered_) return false;
  auto at = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                             [](const Entry& e, uint32_t q) { return e.sequence < q; });
  if (at != entries_.end() && at->sequence == sequence) return false;
  // A spare buffer is used only when it is large enough (one too small is
  // dropped): growing a string doubles its capacity.
  std::string bytes;
  if (!spare_.empty()) {
    if (spare_.back().capacity() >= size) bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(reinterpret_cast<const char*>(data), size);
  entries_.insert(at, Entry{sequence, std::move(bytes)});
  return true;
}

namespace {
constexpr size_t kMaxSpareChunkBuffers = 16;
}  // namespace

bool Resequencer::isFlushEnd(const Entry& entry) {
  return entry.data.size() >= 2 && (static_cast<uint8_t>(entry.data[0]) & 0x80) != 0;
}

void Resequencer::deliverInOrder(Result& result) {
  size_t walked = 0;
  while (walked < entries_.size() && entries_[walked].sequence == lastDelivered_ + 1) {
    const std::string& data = entries_[walked].data;
    size_t d = 2;  // past the rate word
    while (d < data.size()) {
      if (remaining_ == 0) {
        const size_t take = std::min(3 - pending_.size(), data.size() - d);
        pending_.append(data, d, take);
        d += take;
        if (pending_.size() < 3) break;  // the length field goes on in the next chunk
        remaining_ = (uint64_t{static_cast<uint8_t>(pending_[0])} << 16) |
                     (uint64_t{static_cast<uint8_t>(pending_[1])} << 8) |
                     uint64_t{static_cast<uint8_t>(pending_[2])};
        pending_.clear();
        // A message that spans chunks grows once, not per chunk (up to a
        // bound: the length is only a promise until its bytes arrive).
        pending_.reserve(static_cast<size_t>(std::min<uint64_t>(remaining_, 64 * 1024)));
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size() - d, remaining_));
      pending_.append(data, d, take);
      remaining_ -= take;
      d += take;
      if (remaining_ == 0) {
        result.messages.push_back(std::move(pending_));
        pending_.clear();
        if (desperate_) {
          BASIS_LOG(basis::log::kDebug, "resequencer no longer desperate");
          desperateEnded_ = true;
        }
        desperate_ = false;
        playing_ = true;
      }
    }
    ++lastDelivered_;
    if (spare_.size() < kMaxSpareChunkBuffers) spare_.push_back(std::move(entries_[walked].data));
    ++walked;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(walked));
}

void Resequencer::logClubCounts() const {
  if (!basis::log::Enabled(basis::log::kDebug)) return;
  size_t counts[kClubs] = {};
  for (const Entry& e : entries_) ++counts[clubOf(e.sequence)];
  std::string text;
  for (int c = 0; c < kClubs; ++c) {
    if (c) text += ", ";
    text += std::to_string(counts[c]);
  }
  BASIS_LOGF(basis::log::kDebug, "attempting to begin playback [%s]", text.c_str());
}

size_t Resequencer::findStart() const {
  logClubCounts();
  const size_t n = entries_.size();
  size_t a = 0;
  while (a + 1 < n) {
    size_t start;
    if (entries_[a].sequence == kFirstSequence) {
      start = a;
    } else if (isFlushEnd(entries_[a]) && entries_[a + 1].sequence == entries_[a].sequence + 1) {
      start = a + 1;
    } else {
      ++a;
      continue;
    }
    // The start must lead, without a gap, to the end of a flush.
    size_t p = start + 1;
    while (p < n && entries_[p].sequence == entries_[p - 1].sequence + 1) {
      if (isFlushEnd(entries_[p])) return start;
      ++p;
    }
    if (p >= n) return n;
    a = p;
  }
  return n;
}

Resequencer::Result Resequencer::process() {
  Result result;
  if (playing_) deliverInOrder(result);
  desperateEnded_ = false;
  if (desperate_) {
    const size_t start = findStart();
    if (start < entries_.size()) {
      for (size_t i = 0; i < start; ++i)
        result.skipped |= uint8_t(1u << clubOf(entries_[i].sequence));
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(start));
      lastDelivered_ = entries_.front().sequence - 1;
      pending_.clear();
      remaining_ = 0;
      deliverInOrder(result);
    } else if (entries_.size() > kPurgeThreshold) {
      playing_ = false;
      lastDelivered_ = entries_.back().sequence;
      pending_.clear();
      remaining_ = 0;
      entries_.clear();
      result.skipped = kAllClubs;
      BASIS_LOG(basis::log::kDebug, "purging resequencer, resequencer has grown too big");
    }
  }
  return result;
}

void Resequencer::setDesperate() {
  if (desperate_) return;
  BASIS_LOG(basis::log::kDebug, "resequencer is now desperate");
  desperate_ = true;
}

Resequencer::Holdings Resequencer::holdings(int club) const {
  Holdings h;
  if (club < 0 || club >= kClubs) return h;
  const uint32_t c = static_cast<uint32_t>(club);
  for (const Entry& e : entries_)
    if (e.sequence % kClubs == c) h.held.push_back(e.sequence);
  if (lastDelivered_ != 0) {
    uint32_t next = lastDelivered_ - lastDelivered_ % kClubs + c;
    if (next <= lastDelivered_) next += kClubs;
    h.next = next;
  } else if (!entries_.empty()) {
    const uint32_t first = entries_.front().sequence;
    h.next = first - first % kClubs + c;
  } else {
    h.next = c;
  }
  return h;
}

uint64_t Resequencer::estimatedMemoryUsage() const {
  uint64_t total = 72 + pending_.capacity();
  for (const Entry& e : entries_) total += e.data.capacity() + 4;
  for (const std::string& b : spare_) total += b.capacity();
  return total;
}

}  // namespace p2p
