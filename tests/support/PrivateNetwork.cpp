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

bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string WhyNoNetworks() {
  if (::geteuid() != 0) return "not running as root";
  if (std::system("ip -V >/dev/null 2>&1") != 0) return "the ip tool (iproute2) is missing";
  return "";
}

namespace {
// Gives the calling process a mount namespace of its own in which `hostsFile`
// stands in for /etc/hosts.
bool UseHostsFile(const std::string& hostsFile, std::string* why) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    if (why) *why = "hosts file " + hostsFile + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
}  // namespace

namespace {
// The child reports why it could not enter the namespace through a pipe and
// exits with this status; the parent fails (under CI) or skips the test with
// that reason.
constexpr int kPrivateNetworkUnavailable = 77;

void RunInChild(const std::function<bool(std::string*)>& enter, const std::function<void()>& body,
                int timeoutSeconds) {
  int reasonPipe[2];
  ASSERT_EQ(::pipe2(reasonPipe, O_CLOEXEC), 0) << "pipe: " << std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(reasonPipe[0]);
    ::close(reasonPipe[1]);
    FAIL() << "fork: " << std::strerror(errno);
  }
  if (pid == 0) {
    ::close(reasonPipe[0]);
    std::string why;
    if (!enter(&why)) {
      std::fprintf(stderr, "private network unavailable: %s\n", why.c_str());
      if (::write(reasonPipe[1], why.data(), why.size()) < 0) {
      }
      std::_Exit(kPrivateNetworkUnavailable);
    }
    ::close(reasonPipe[1]);
    // The child inherits the failures its test recorded before the fork (an
    // earlier case of a table); only those of `body` count.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const ::testing::TestResult* result = test ? test->result() : nullptr;
    const int recordedBefore = result ? result->total_part_count() : 0;
    body();
    bool failed = result ? false : ::testing::Test::HasFailure();
    for (int i = recordedBefore; result && i < result->total_part_count(); ++i)
      failed = failed || result->GetTestPartResult(i).failed();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(failed ? 1 : 0);
  }
  ::close(reasonPipe[1]);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(reasonPipe[0]);
      FAIL() << "test body in the private network timed out after " << timeoutSeconds << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string why;
  char buffer[512];
  for (ssize_t n; (n = ::read(reasonPipe[0], buffer, sizeof buffer)) > 0;)
    why.append(buffer, size_t(n));
  ::close(reasonPipe[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kPrivateNetworkUnavailable && !why.empty()) {
    if (UnderCI()) FAIL() << "cannot enter a private network namespace: " << why;
    GTEST_SKIP() << "cannot enter a private network namespace: " << why;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "test body in the private network crashed (signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "test body in the private network failed";
}
}  // namespace

void RunInPrivateNetwork(const std::function<void()>& body, int timeoutSeconds,
                         const std::string& hostsFile) {
  auto enter = [&hostsFile](std::string* why) {
    return EnterPrivateNetwork(why) && (hostsFile.empty() || UseHostsFile(hostsFile, why));
  };
  RunInChild(enter, body, timeoutSeconds);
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
    return hostsFile.empty() || UseHostsFile(hostsFile, why);
  };
  RunInChild(enter, body, timeoutSeconds);
}

bool CanMakeNetworks() { return WhyNoNetworks().empty(); }

}  // namespace varno::test
