#pragma once
// Entering a private network namespace: only a loopback interface, up, with
// multicast on and 224.0.0.0/4 routed to it. Header only and free of the test
// framework, so benchmarks that run processes on fixed ports use it too.
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varno::test {

// Moves the calling process into a new network namespace and sets up its
// loopback interface. Returns false with a reason when that is not possible.
// Call it only from a single-threaded process (a forked child, or a
// benchmark's main before it starts threads). Needs root.
inline bool EnterPrivateNetwork(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const char* setup =
      "ip link set lo up && ip link set lo multicast on && "
      "ip route add 224.0.0.0/4 dev lo";
  if (std::system(setup) != 0) {
    if (why) *why = "setting up the loopback interface failed";
    return false;
  }
  return true;
}

}  // namespace varno::test
