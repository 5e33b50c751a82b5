#include "p2p/Clock.h"

namespace p2p {

std::chrono::microseconds Clock::now() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace p2p
