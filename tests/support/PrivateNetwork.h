#pragma once
// Runs test code inside a private network namespace of its own: only a
// loopback interface, up, with multicast on and 224.0.0.0/4 routed to it.
// Tests that bind well-known ports, use multicast or need several hosts run
// there, so they neither clash with the machine's services nor send anything
// beyond the namespace. Needs root (CI runs as root); without it the test is
// skipped.
#include <functional>
#include <string>

namespace varno::test {

// Moves the calling process into a new network namespace and sets up its
// loopback interface. Returns false with a reason when that is not possible.
// Call it only from a single-threaded process (a forked child).
bool EnterPrivateNetwork(std::string* why);

// Forks; the child enters a private network namespace and runs `body`, then
// exits with 0 when no GoogleTest failure was recorded in it. The parent
// waits (at most `timeoutSeconds`) and records a failure when the child
// failed, crashed or hung. Skips the calling test when namespaces are not
// available.
void RunInPrivateNetwork(const std::function<void()>& body, int timeoutSeconds = 120);

// Like RunInPrivateNetwork, but the child joins the existing named namespace
// `name` (made with `ip netns add`) instead of a new one. With `hostsFile`,
// the child also gets a mount namespace of its own in which that file stands
// in for /etc/hosts, so that names resolve as the test wants.
void RunInNamedNetwork(const std::string& name, const std::function<void()>& body,
                       int timeoutSeconds = 120, const std::string& hostsFile = "");

// True when this process may make network namespaces and the `ip` tool is there.
bool CanMakeNetworks();

}  // namespace varno::test
