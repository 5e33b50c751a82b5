#pragma once
// Who holds which chat name on the streamer's chat server. A sender is a
// viewer as the server can tell viewers apart: one app id at one address
// (an app id is public, so the same app id from another address is another
// sender), or a connection that gave no app id, which is a sender of its
// own. A sender holds the names it wrote under (their key digests,
// varno/chat_names.hpp) while any of its connections is open, and keeps
// them for `away_hold` after its last one ended: a viewer's chat connection
// closes whenever its player asks for the stream again, and the server
// itself ends idle connections to make room, so a name must not fall to
// whoever writes first in that gap.
//
// What strangers can make it keep is bounded: senders with an open
// connection are at most the chat server's connections; senders away (no
// connection) at most `max_away_per_address` per address, the oldest of
// that address giving way, and `max_away` in all, where the oldest of the
// address that has the most away gives way (so an address with a few
// viewers away keeps them while another churns through identities); each
// sender holds at most `max_names` names, its oldest giving way. Plain
// logic on microseconds that the caller passes in; not thread-safe (the
// chat server calls it under its lock).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class chat_sender_table {
 public:
  chat_sender_table(size_t max_names, size_t max_away_per_address, size_t max_away,
                    int64_t away_hold_us);

  // A connection of `sender` from `address` starts writing as it. A sender
  // that was away has its names back. `stays` false: the sender's names go
  // as soon as its last connection ends.
  void join(const std::string& sender, const std::string& address, bool stays, int64_t now_us);
  // One connection of `sender` (joined) has ended.
  void leave(const std::string& sender, int64_t now_us);

  // True when a sender other than `sender` holds one of `keys`.
  bool held_by_another(const std::vector<std::string>& keys, const std::string& sender,
                       int64_t now_us);
  // `sender` (joined) holds `keys`, the keys of one name, from now on; none
  // of them is another sender's (held_by_another is false).
  void hold(const std::string& sender, const std::vector<std::string>& keys);

  size_t senders() const { return senders_.size(); }
  size_t away() const { return away_.size(); }
  size_t held_keys() const { return holders_.size(); }

 private:
  struct sender_state {
    uint64_t id = 0;  // what holders_ names it by
    std::string address;
    size_t connections = 0;
    bool stays = true;
    std::deque<std::vector<std::string>> names;  // the keys of each name, oldest first
    bool away = false;             // no connection open; in away_
    int64_t left_us = 0;           // when its last connection ended, while away
    std::list<std::string>::iterator away_at;
  };

  // Releases the senders away longer than away_hold.
  void forget_expired(int64_t now_us);
  // Releases `sender` and every key it holds.
  void release(const std::string& sender);
  // Takes `state` off the senders away.
  void forget_away(sender_state& state);
  // The oldest sender away from `address` ("" for none).
  std::string oldest_away_from(const std::string& address) const;

  const size_t max_names_;
  const size_t max_away_per_address_;
  const size_t max_away_;
  const int64_t away_hold_us_;
  uint64_t last_id_ = 0;
  std::unordered_map<std::string, sender_state> senders_;
  std::unordered_map<std::string, uint64_t> holders_;  // key digest -> its sender's id
  std::list<std::string> away_;                           // senders away, oldest first
  std::unordered_map<std::string, size_t> away_per_address_;
};
