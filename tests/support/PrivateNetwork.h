#pragma once
// Runs test code inside a private network namespace of its own: only a
// loopback interface, up, with multicast on and 224.0.0.0/4 routed to it.
// Tests that bind well-known ports, use multicast or need several hosts run
// there, so they neither clash with the machine's services nor send anything
// beyond the namespace. Needs root (CI runs as root). When the namespace
// cannot be entered the test fails with the reason under CI (CI=true in the
// environment), and outside CI it is skipped with the reason.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/NetworkNamespace.h"

namespace varno::test {

// Forks; the child enters a private network namespace and runs `body`, then
// exits with 0 when no GoogleTest failure was recorded in it. The parent
// waits (at most `timeoutSeconds`) and records a failure when the child
// failed, crashed or hung. When the namespace cannot be entered, the calling
// test fails under CI and is skipped otherwise, with the reason either way.
// With `hostsFile`, the child also gets a mount namespace of its own in which
// that file stands in for /etc/hosts.
void RunInPrivateNetwork(const std::function<void()>& body, int timeoutSeconds = 120,
                         const std::string& hostsFile = "");

// Like RunInPrivateNetwork, but the child joins the existing named namespace
// `name` (made with `ip netns add`) instead of a new one. With `hostsFile`,
// the child also gets a mount namespace of its own in which that file stands
// in for /etc/hosts, so that names resolve as the test wants.
void RunInNamedNetwork(const std::string& name, const std::function<void()>& body,
                       int timeoutSeconds = 120, const std::string& hostsFile = "");

// True when this process may make network namespaces and the `ip` tool is there.
bool CanMakeNetworks();
// The reason CanMakeNetworks() is false; empty when it is true.
std::string WhyNoNetworks();

// True when the tests run under CI (CI=true in the environment): there a test
// that cannot set up its real component fails instead of being skipped.
bool UnderCI();

}  // namespace varno::test

// At the top of a test that makes namespaces itself (with `ip netns`): fails
// the test under CI and skips it otherwise when that is not possible here,
// saying why.
#define VARNO_REQUIRE_NETWORKS()                                                              \
  do {                                                                                        \
    if (!::varno::test::CanMakeNetworks()) {                                                  \
      if (::varno::test::UnderCI())                                                           \
        FAIL() << "cannot make network namespaces: " << ::varno::test::WhyNoNetworks();       \
      else                                                                                    \
        GTEST_SKIP() << "cannot make network namespaces: " << ::varno::test::WhyNoNetworks(); \
    }                                                                                         \
  } while (0)

namespace varno::test {}  // namespace varno::test
