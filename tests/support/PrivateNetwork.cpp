#include "support/PrivateNetwork.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace varno::test {

bool EnterPrivateNetwork(std::string* why) {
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

namespace {
void RunInChild(const std::function<bool(std::string*)>& enter, const std::function<void()>& body,
                int timeoutSeconds) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    std::string why;
    if (!enter(&why)) {
      std::fprintf(stderr, "private network unavailable: %s\n", why.c_str());
      std::_Exit(77);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "test body in the private network timed out after " << timeoutSeconds << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "network namespaces are not available (needs root)";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "test body in the private network crashed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "test body in the private network failed";
}
}  // namespace

void RunInPrivateNetwork(const std::function<void()>& body, int timeoutSeconds) {
  RunInChild(EnterPrivateNetwork, body, timeoutSeconds);
}

void RunInNamedNetwork(const std::string& name, const std::function<void()>& body,
                       int timeoutSeconds, const std::string& hostsFile) {
  auto enter = [&name, &hostsFile](std::string* why) {
    const std::string path = "/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (why) *why = "joining " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    if (!hostsFile.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        if (why) *why = std::string("hosts file: ") + std::strerror(errno);
        return false;
      }
    }
    return true;
  };
  RunInChild(enter, body, timeoutSeconds);
}

bool CanMakeNetworks() {
  return ::geteuid() == 0 && std::system("ip -V >/dev/null 2>&1") == 0;
}

}  // namespace varno::test
