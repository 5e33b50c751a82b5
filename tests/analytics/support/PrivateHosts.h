#pragma once
// Runs test code in a private network namespace (only loopback, nothing
// leaves it) in which /etc/hosts is the given text, so that collector names
// resolve to loopback addresses as the test wants and other names fail
// without a query reaching any name server.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "support/PrivateNetwork.h"

namespace varno::test {

inline void WithHostsFile(const std::string& hosts, const std::function<void()>& body) {
  char pattern[] = "/tmp/varno-report-hosts-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string path = pattern;
  std::ofstream(path) << hosts;
  RunInPrivateNetwork([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    body();
  });
  ::unlink(path.c_str());
}

}  // namespace varno::test
