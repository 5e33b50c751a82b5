#pragma once
// The limits of the streamer's chat server, whose port is open to the
// internet: what one connection may send, how many connections one address
// and all together may hold, which connection gives way when they are full,
// and how chat's share of the stream is split between addresses. Plain
// logic on microseconds that the caller passes in, so tests run it in
// virtual time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A token bucket measured in any unit (lines, bytes). It starts full. An
// item passes whenever the balance is positive, however large the item, and
// the balance may then go below zero: one long line can always pass, and the
// debt is paid back at `rate` before the next one. Over any long period what
// passes stays at most `capacity` + `rate` x time + one item.
class chat_token_bucket {
 public:
  chat_token_bucket(double rate_per_second, double capacity);

  // Takes `amount` when the balance at `now_us` is positive; false (and
  // nothing taken) otherwise.
  bool take(double amount, int64_t now_us);
  // A new rate from `now_us` on (what was earned before stays).
  void set_rate(double rate_per_second, int64_t now_us);
  double rate() const { return rate_; }
  double capacity() const { return capacity_; }
  double balance(int64_t now_us);

 private:
  void refill(int64_t now_us);

  double rate_;
  double capacity_;
  double balance_;
  int64_t last_us_ = 0;
  bool started_ = false;
};

// What one chat connection may send. A person types a line every few
// seconds at most; these rates are several times what the fastest real
// chat needs, bursts included (the chat client writes the lines a viewer
// typed before its connection stood all at once). A line over the budget is
// dropped; a connection that goes on sending well over it (its dropped
// excess, paid back at the same rates, passes the excess limits) is closed.
class chat_connection_budget {
 public:
  static constexpr double kLinesPerSecond = 5;
  static constexpr double kLineBurst = 30;
  static constexpr double kBytesPerSecond = 4096;
  static constexpr double kByteBurst = 16384;
  // Dropped lines tolerated before the connection is closed: ten seconds of
  // lines, or four of the longest lines a frame can carry.
  static constexpr double kExcessLines = 50;
  static constexpr double kExcessBytes = 4 * 65536;

  enum class verdict { pass, drop, close };

  chat_connection_budget();
  // One line of `bytes` (its frame's length) at `now_us`.
  verdict admit(size_t bytes, int64_t now_us);
  uint64_t dropped_lines() const { return dropped_lines_; }

 private:
  chat_token_bucket lines_;
  chat_token_bucket bytes_;
  double excess_lines_ = 0;
  double excess_bytes_ = 0;
  int64_t excess_us_ = 0;
  uint64_t dropped_lines_ = 0;
};

// Chat's share of the stream (a byte rate, with a burst), split fairly
// between the addresses that send lines: each address active in the last
// kActiveSeconds may use its part of the rate (the rate divided by the
// number of such addresses, with a burst of kAddressBurst) whenever the
// whole has room for the line, and what they leave unused goes to whoever
// asks, but only while that leaves kReserve of the burst for the addresses
// still within their part. No line takes the whole into debt (a line
// longer than its burst passes only when it is full), so one address's long
// line never holds up the others. So an
// address that floods, however many connections it holds, gets at most what
// the others leave, and the lines dropped are its own; an address alone gets
// the whole rate. Tracks at most kMaxAddresses addresses; one beyond them
// (after the idle ones are forgotten) gets only what is left over.
class chat_relay_share {
 public:
  static constexpr int64_t kActiveSeconds = 10;
  static constexpr double kAddressBurst = 16384;
  static constexpr double kReserve = 16384;
  static constexpr size_t kMaxAddresses = 4096;

  chat_relay_share(double rate_per_second, double burst);

  // A new total rate from `now_us` on.
  void set_rate(double rate_per_second, int64_t now_us);
  double rate() const { return total_.rate(); }
  // One line of `bytes` from `address` at `now_us`: true (and charged) when
  // it may go out.
  bool admit(const std::string& address, double bytes, int64_t now_us);
  // Addresses counted as active now.
  size_t active_addresses() const { return senders_.size(); }

 private:
  struct sender {
    chat_token_bucket part;
    int64_t last_us;
  };
  // Forgets the addresses idle for kActiveSeconds (at most once a second,
  // unless `now` is asked).
  void forget_idle(int64_t now_us, bool now);

  chat_token_bucket total_;
  std::unordered_map<std::string, sender> senders_;
  int64_t last_sweep_us_ = 0;
};

// Which connections hold the chat server's slots, from which address, and
// when each last sent a whole line (or connected). When a new connection
// finds its address at `max_per_address`, or all slots taken, the
// connection idle the longest (of that address, or of all) is ended so the
// new one always gets in: an idle connection costs a thread and a slot, and
// a real viewer's client sees its connection end and connects again at once
// when it has something to say (and by itself a while later).
class chat_slot_table {
 public:
  chat_slot_table(size_t max_total, size_t max_per_address);

  // Takes connection `id` (not 0) from `address` in at `now_us`; returns the ids
  // that must end to make room for it (they are no longer in the table).
  std::vector<uint64_t> admit(uint64_t id, const std::string& address, int64_t now_us);
  // Connection `id` sent a whole line at `now_us`.
  void touch(uint64_t id, int64_t now_us);
  // Connection `id` has ended (nothing when it is not in the table).
  void remove(uint64_t id);
  bool contains(uint64_t id) const { return entries_.count(id) != 0; }
  size_t size() const { return entries_.size(); }
  size_t count_from(const std::string& address) const;

 private:
  struct entry {
    std::string address;
    int64_t last_active_us = 0;
    uint64_t order = 0;  // admission order, to break ties
  };
  // The idle-longest entry (of `address`, or of all when it is null).
  uint64_t idlest(const std::string* address) const;
  void erase(uint64_t id);

  const size_t max_total_;
  const size_t max_per_address_;
  uint64_t admitted_ = 0;
  std::unordered_map<uint64_t, entry> entries_;
  std::unordered_map<std::string, size_t> per_address_;
};
