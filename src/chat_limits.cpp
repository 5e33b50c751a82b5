#include "varno/chat_limits.hpp"

#include <algorithm>

chat_token_bucket::chat_token_bucket(double rate_per_second, double capacity)
    : rate_(rate_per_second), capacity_(capacity), balance_(capacity) {}

void chat_token_bucket::refill(int64_t now_us) {
  if (!started_) {
    started_ = true;
    last_us_ = now_us;
    return;
  }
  // A clock that steps back earns nothing and does not go back with it.
  if (now_us <= last_us_) return;
  balance_ = std::min(capacity_, balance_ + rate_ * double(now_us - last_us_) / 1e6);
  last_us_ = now_us;
}

bool chat_token_bucket::take(double amount, int64_t now_us) {
  refill(now_us);
  if (!(balance_ > 0)) return false;
  balance_ -= amount;
  return true;
}

void chat_token_bucket::set_rate(double rate_per_second, int64_t now_us) {
  refill(now_us);
  rate_ = rate_per_second;
}

double chat_token_bucket::balance(int64_t now_us) {
  refill(now_us);
  return balance_;
}

chat_connection_budget::chat_connection_budget()
    : lines_(kLinesPerSecond, kLineBurst), bytes_(kBytesPerSecond, kByteBurst) {}

chat_connection_budget::verdict chat_connection_budget::admit(size_t bytes, int64_t now_us) {
  // Both buckets must have room; neither is charged for a dropped line.
  if (lines_.balance(now_us) > 0 && bytes_.balance(now_us) > 0) {
    lines_.take(1, now_us);
    bytes_.take(double(bytes), now_us);
    return verdict::pass;
  }
  ++dropped_lines_;
  if (now_us > excess_us_) {
    const double seconds = double(now_us - excess_us_) / 1e6;
    excess_lines_ = std::max(0.0, excess_lines_ - kLinesPerSecond * seconds);
    excess_bytes_ = std::max(0.0, excess_bytes_ - kBytesPerSecond * seconds);
    excess_us_ = now_us;
  }
  excess_lines_ += 1;
  excess_bytes_ += double(bytes);
  if (excess_lines_ > kExcessLines || excess_bytes_ > kExcessBytes) return verdict::close;
  return verdict::drop;
}

chat_relay_share::chat_relay_share(double rate_per_second, double burst)
    : total_(rate_per_second, burst) {}

void chat_relay_share::set_rate(double rate_per_second, int64_t now_us) {
  total_.set_rate(rate_per_second, now_us);
}

void chat_relay_share::forget_idle(int64_t now_us, bool now) {
  if (!now && now_us - last_sweep_us_ < 1000000 && now_us >= last_sweep_us_) return;
  last_sweep_us_ = now_us;
  const int64_t horizon = now_us - kActiveSeconds * 1000000;
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (it->second.last_us < horizon)
      it = senders_.erase(it);
    else
      ++it;
  }
}

bool chat_relay_share::admit(const std::string& address, double bytes, int64_t now_us) {
  forget_idle(now_us, false);
  auto it = senders_.find(address);
  if (it == senders_.end() && senders_.size() >= kMaxAddresses) forget_idle(now_us, true);
  if (it == senders_.end() && senders_.size() < kMaxAddresses)
    it = senders_.emplace(address, sender{chat_token_bucket(0, kAddressBurst), now_us}).first;
  const double balance = total_.balance(now_us);
  if (it != senders_.end()) {
    sender& s = it->second;
    s.last_us = std::max(s.last_us, now_us);
    // Each address's part follows the number of addresses active now. A
    // line within it needs room in the whole (a line longer than the whole
    // burst, a full one), so no line leaves a debt that others would pay.
    s.part.set_rate(total_.rate() / double(senders_.size()), now_us);
    if (balance >= std::min(bytes, total_.capacity()) && s.part.take(bytes, now_us)) {
      total_.take(bytes, now_us);
      return true;
    }
  }
  // Over its part: only what the others leave unused.
  if (balance - bytes < kReserve) return false;
  total_.take(bytes, now_us);
  return true;
}

chat_slot_table::chat_slot_table(size_t max_total, size_t max_per_address)
    : max_total_(std::max<size_t>(1, max_total)),
      max_per_address_(std::max<size_t>(1, max_per_address)) {}

size_t chat_slot_table::count_from(const std::string& address) const {
  const auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

uint64_t chat_slot_table::idlest(const std::string* address) const {
  uint64_t best = 0;
  const entry* best_entry = nullptr;
  for (const auto& [id, e] : entries_) {
    if (address && e.address != *address) continue;
    if (!best_entry || e.last_active_us < best_entry->last_active_us ||
        (e.last_active_us == best_entry->last_active_us && e.order < best_entry->order)) {
      best = id;
      best_entry = &e;
    }
  }
  return best;
}

void chat_slot_table::erase(uint64_t id) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const auto count = per_address_.find(it->second.address);
  if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
  entries_.erase(it);
}

std::vector<uint64_t> chat_slot_table::admit(uint64_t id, const std::string& address,
                                             int64_t now_us) {
  std::vector<uint64_t> evicted;
  erase(id);
  while (count_from(address) >= max_per_address_) {
    const uint64_t victim = idlest(&address);
    if (victim == 0) break;
    erase(victim);
    evicted.push_back(victim);
  }
  while (entries_.size() >= max_total_) {
    const uint64_t victim = idlest(nullptr);
    if (victim == 0) break;
    erase(victim);
    evicted.push_back(victim);
  }
  entries_[id] = entry{address, now_us, ++admitted_};
  ++per_address_[address];
  return evicted;
}

void chat_slot_table::touch(uint64_t id, int64_t now_us) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) it->second.last_active_us = std::max(it->second.last_active_us, now_us);
}

void chat_slot_table::remove(uint64_t id) { erase(id); }
