#pragma once
// Keeps the signals that ask a program to end (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) from ending this process while the object lives: each one that
// comes writes `notice` to standard error and is remembered. The earlier
// dispositions come back when the object goes. One at a time per process.
#include <csignal>

class signal_hold {
 public:
  // `notice` must outlive the object.
  explicit signal_hold(const char* notice);
  ~signal_hold();
  signal_hold(const signal_hold&) = delete;
  signal_hold& operator=(const signal_hold&) = delete;

  // The last signal that came, 0 when none did.
  int received() const;

 private:
  struct sigaction previous_[4];  // of SIGINT, SIGTERM, SIGHUP, SIGQUIT
};
