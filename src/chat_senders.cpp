#include "varno/chat_senders.hpp"

#include <algorithm>

chat_sender_table::chat_sender_table(size_t max_names, size_t max_away_per_address,
                                     size_t max_away, int64_t away_hold_us)
    : max_names_(max_names),
      max_away_per_address_(max_away_per_address),
      max_away_(max_away),
      away_hold_us_(away_hold_us) {}

void chat_sender_table::join(const std::string& sender, const std::string& address, bool stays,
                             int64_t now_us) {
  forget_expired(now_us);
  auto [it, added] = senders_.try_emplace(sender);
  sender_state& state = it->second;
  if (added) {
    state.id = ++last_id_;
    state.address = address;
    state.stays = stays;
  } else if (state.away) {
    forget_away(state);
  }
  ++state.connections;
}

void chat_sender_table::leave(const std::string& sender, int64_t now_us) {
  const auto it = senders_.find(sender);
  if (it == senders_.end() || it->second.connections == 0) return;
  sender_state& state = it->second;
  if (--state.connections > 0) return;
  if (!state.stays || state.names.empty() || max_away_ == 0 || max_away_per_address_ == 0) {
    release(sender);
    return;
  }
  // Room for one more away: first within its address, then in all.
  const auto per_address = away_per_address_.find(state.address);
  if (per_address != away_per_address_.end() && per_address->second >= max_away_per_address_)
    release(oldest_away_from(state.address));
  if (away_.size() >= max_away_) {
    const auto most = std::max_element(
        away_per_address_.begin(), away_per_address_.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    release(oldest_away_from(most->first));
  }
  state.away = true;
  state.left_us = now_us;
  state.away_at = away_.insert(away_.end(), sender);
  ++away_per_address_[state.address];
}

bool chat_sender_table::held_by_another(const std::vector<std::string>& keys,
                                        const std::string& sender, int64_t now_us) {
  forget_expired(now_us);
  const auto it = senders_.find(sender);
  const uint64_t id = it == senders_.end() ? 0 : it->second.id;
  for (const auto& key : keys) {
    const auto holder = holders_.find(key);
    if (holder != holders_.end() && holder->second != id) return true;
  }
  return false;
}

void chat_sender_table::hold(const std::string& sender, const std::vector<std::string>& keys) {
  const auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  sender_state& state = it->second;
  std::vector<std::string> fresh;
  for (const auto& key : keys)
    if (holders_.emplace(key, state.id).second) fresh.push_back(key);
  if (fresh.empty()) return;
  if (state.names.size() >= max_names_) {
    for (const auto& key : state.names.front()) holders_.erase(key);
    state.names.pop_front();
  }
  state.names.push_back(std::move(fresh));
}

void chat_sender_table::forget_expired(int64_t now_us) {
  // away_ is in the order the senders left, so the expired ones lead it.
  while (!away_.empty() && now_us - senders_.at(away_.front()).left_us >= away_hold_us_)
    release(std::string(away_.front()));
}

void chat_sender_table::forget_away(sender_state& state) {
  away_.erase(state.away_at);
  const auto per_address = away_per_address_.find(state.address);
  if (--per_address->second == 0) away_per_address_.erase(per_address);
  state.away = false;
}

void chat_sender_table::release(const std::string& sender) {
  const auto it = senders_.find(sender);
  if (it == senders_.end()) return;
  for (const auto& name : it->second.names)
    for (const auto& key : name) holders_.erase(key);
  if (it->second.away) forget_away(it->second);
  senders_.erase(it);
}

std::string chat_sender_table::oldest_away_from(const std::string& address) const {
  const auto it = std::find_if(away_.begin(), away_.end(), [&](const std::string& sender) {
    return senders_.at(sender).address == address;
  });
  return it == away_.end() ? std::string() : *it;
}
