#include "signal_hold.hpp"

#include <unistd.h>

#include <cstring>

namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler: set before it is installed, cleared after it is gone.
const char* volatile held_notice = nullptr;
volatile size_t held_notice_size = 0;
volatile sig_atomic_t held_signal = 0;

void signal_hold_on_signal(int number) {
  held_signal = number;
  const char* notice = held_notice;
  if (notice != nullptr) (void)!::write(STDERR_FILENO, notice, held_notice_size);
}

}  // namespace

signal_hold::signal_hold(const char* notice) {
  held_signal = 0;
  held_notice_size = std::strlen(notice);
  held_notice = notice;
  struct sigaction action {};
  action.sa_handler = signal_hold_on_signal;
  sigemptyset(&action.sa_mask);
  // A wait the signal interrupts goes on.
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < sizeof kHeldSignals / sizeof kHeldSignals[0]; ++i)
    sigaction(kHeldSignals[i], &action, &previous_[i]);
}

signal_hold::~signal_hold() {
  for (size_t i = 0; i < sizeof kHeldSignals / sizeof kHeldSignals[0]; ++i)
    sigaction(kHeldSignals[i], &previous_[i], nullptr);
  held_notice = nullptr;
}

int signal_hold::received() const { return held_signal; }
