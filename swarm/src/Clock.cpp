#include "p2p/Clock.h"

#include "basis/log/Log.h"

namespace p2p {

std::chrono::microseconds Clock::now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

int64_t Clock::dateTicks() const { return basis::log::NowTicks(); }

}  // namespace p2p
