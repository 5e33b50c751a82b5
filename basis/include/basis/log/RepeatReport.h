#pragma once
// Keeps a repeated failure from flooding the log: the first occurrence is
// logged at once, later ones at most once per period, and each line that is
// written carries how many occurrences went unlogged since the previous one.
// Not thread-safe: its owner serialises the calls (a socket does so under its
// own mutex). Times are the caller's, in nanoseconds of a steady clock.
#include <cstdint>
#include <optional>

namespace basis::log {

class RepeatReport {
 public:
  static constexpr int64_t kDefaultPeriod = 1'000'000'000;

  explicit RepeatReport(int64_t periodNs = kDefaultPeriod) : period_(periodNs) {}

  // One occurrence at `now`. When it is to be logged, returns how many
  // earlier occurrences were not (0 for the first, or after a quiet period);
  // otherwise counts it and returns nothing.
  std::optional<uint64_t> occurred(int64_t now) {
    if (logged_ && now - lastLogged_ < period_ && now >= lastLogged_) {
      ++unlogged_;
      return std::nullopt;
    }
    logged_ = true;
    lastLogged_ = now;
    const uint64_t skipped = unlogged_;
    unlogged_ = 0;
    return skipped;
  }

  // Occurrences counted but not yet reported.
  uint64_t unlogged() const { return unlogged_; }

 private:
  int64_t period_;
  bool logged_ = false;
  int64_t lastLogged_ = 0;
  uint64_t unlogged_ = 0;
};

}  // namespace basis::log
