#include "basis/net/TCPAcceptor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/Socket.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"

namespace {

using varno::test::WaitFor;

using namespace std::chrono_literals;
using basis::net::ConnectionSocket;
using basis::net::TCPAcceptor;

struct Stats {
  std::atomic<int> constructed{0};
  std::atomic<int> running{0};
  std::atomic<int> peakRunning{0};
  std::atomic<int> ended{0};
  std::atomic<int> cancels{0};  // while `run` was running
  std::atomic<int> throwNext{0};
  std::atomic<int> nonBlockingHandles{0};
  std::atomic<int> inheritableHandles{0};
};

int CheckedFd(int fd, Stats* stats) {
  // Refuses before taking ownership, so the descriptor stays open for the acceptor to close.
  if (stats->throwNext.exchange(0) != 0) throw std::runtime_error("connection refused by test");
  return fd;
}

// Echoes every byte back until the peer closes or the connection is cancelled.
class EchoConnection {
 public:
  EchoConnection(int fd, Stats* stats, int tag) : socket_(CheckedFd(fd, stats)), stats_(stats) {
    (void)tag;
    if (::fcntl(fd, F_GETFL) & O_NONBLOCK) stats_->nonBlockingHandles++;
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) stats_->inheritableHandles++;
    stats_->constructed++;
  }
  void run() {
    const int running = ++stats_->running;
    for (int peak = stats_->peakRunning.load(); running > peak;) {
      if (stats_->peakRunning.compare_exchange_weak(peak, running)) break;
    }
    char buffer[256];
    for (;;) {
      ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (::send(socket_.fd(), buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    socket_.close();
    finished_ = true;
    stats_->running--;
    stats_->ended++;
  }
  void cancel() {
    if (!finished_.load()) stats_->cancels++;
    socket_.shutdown();
  }
  std::atomic<int> marks{0};

 private:
  ConnectionSocket socket_;
  Stats* stats_;
  std::atomic<bool> finished_{false};
};

using Acceptor = TCPAcceptor<EchoConnection, Stats*, int>;

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A blocking client socket with a 30 s receive timeout (a loaded machine may
// take seconds to schedule the connection's thread); -1 when it cannot connect.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one byte and expects it back.
bool Echoes(int fd) {
  char c = 'x';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
  char back = 0;
  return ::recv(fd, &back, 1, 0) == 1 && back == 'x';
}

// True when the server side closed the connection (EOF or reset) within 30 s.
bool ClosedByServer(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  ::closedir(dir);
  return count;
}

// A joined thread can still be listed for a moment: join returns once the
// thread has left user space, before the system has removed it. Counts are
// therefore compared once they have settled.
bool ThreadCountBecomes(int expected) {
  return WaitFor([&] { return ThreadCount() == expected; });
}

// Starts and joins a thread, then waits until it is gone from the list.
void StartAndJoinAThread() {
  std::atomic<pid_t> id{0};
  std::thread([&] { id = ::gettid(); }).join();
  const std::string path = "/proc/self/task/" + std::to_string(id.load());
  WaitFor([&] { return ::access(path.c_str(), F_OK) != 0; });
}

TEST(TCPAcceptor, ServesConnectionsAndReapsThemWhenThePeerHangsUp) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  Acceptor acceptor(&stats, 7);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  ASSERT_NE(acceptor.port(), 0);

  int a = Connect(acceptor.port());
  int b = Connect(acceptor.port());
  ASSERT_TRUE(Echoes(a));
  ASSERT_TRUE(Echoes(b));
  EXPECT_EQ(acceptor.connectionCount(), 2u);
  EXPECT_EQ(stats.nonBlockingHandles.load(), 0);  // plain blocking descriptors
  EXPECT_EQ(stats.inheritableHandles.load(), 0);

  ::close(a);
  EXPECT_TRUE(WaitFor([&] { return acceptor.connectionCount() == 1; }));
  EXPECT_EQ(stats.ended.load(), 1);
  EXPECT_TRUE(Echoes(b));

  acceptor.stop();
  EXPECT_TRUE(ClosedByServer(b));
  ::close(b);
  EXPECT_EQ(stats.ended.load(), 2);
  EXPECT_EQ(acceptor.connectionCount(), 0u);
  EXPECT_TRUE(logger->contains("starting tcp server worker thread", basis::log::kInfo));
  EXPECT_TRUE(logger->contains("exiting tcp server worker thread", basis::log::kInfo));
  for (const auto& record : logger->records()) {
    EXPECT_LT(record.level, basis::log::kError) << record.text;
    EXPECT_STREQ(record.file, "basis/include/basis/net/TCPAcceptor");
  }
}

TEST(TCPAcceptor, ListensOnIPv6) {
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(boost::asio::ip::make_address("::1"), 0));
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(acceptor.port());
  address.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(Echoes(fd));
  ::close(fd);
}

TEST(TCPAcceptor, StartTwiceStopsTheFirstAndListensAnew) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  const uint16_t port = acceptor.port();
  int first = Connect(port);
  ASSERT_TRUE(Echoes(first));

  ASSERT_TRUE(acceptor.start(kLoopback, port));
  EXPECT_EQ(stats.cancels.load(), 1);
  EXPECT_EQ(stats.ended.load(), 1);
  EXPECT_TRUE(ClosedByServer(first));
  ::close(first);

  int second = Connect(port);
  EXPECT_TRUE(Echoes(second));
  ::close(second);
  acceptor.stop();
  EXPECT_FALSE(logger->contains("error", basis::log::kError));
}

TEST(TCPAcceptor, BusyPortFailsWithOneLogLineAndALaterStartWorks) {
  varno::test::ScopedRecordingLogger logger;
  // Occupy a port with a listening socket.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t busy = ntohs(address.sin_port);

  const int threadsBefore = ThreadCount();
  Stats stats;
  Acceptor acceptor(&stats, 0);
  EXPECT_FALSE(acceptor.start(kLoopback, busy));
  EXPECT_TRUE(ThreadCountBecomes(threadsBefore))
      << ThreadCount() << " threads, " << threadsBefore << " before";
  auto records = logger->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, basis::log::kError);
  EXPECT_EQ(records[0].text.rfind("exception opening tcp server acceptor: ", 0), 0u)
      << records[0].text;
  EXPECT_NE(records[0].text.find("bind"), std::string::npos) << records[0].text;

  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  int client = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(client));
  ::close(client);
  ::close(holder);
}

TEST(TCPAcceptor, StopOnAnIdleAcceptorDoesNothing) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  {
    Acceptor acceptor(&stats, 0);
    acceptor.stop();
    acceptor.stop();
    EXPECT_EQ(acceptor.port(), 0);
  }
  EXPECT_TRUE(logger->records().empty());
}

TEST(TCPAcceptor, AConstructorExceptionClosesThatConnectionAndAcceptingGoesOn) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  stats.throwNext = 1;
  int refused = Connect(acceptor.port());
  EXPECT_TRUE(ClosedByServer(refused));
  ::close(refused);
  // The exception reaches the worker thread's catch, which logs it.
  EXPECT_TRUE(WaitFor([&] {
    return logger->contains("exception in tcp server worker thread: connection refused by test",
                            basis::log::kError);
  }));
  EXPECT_EQ(stats.constructed.load(), 0);

  int client = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(client));
  ::close(client);
}

// The descriptor of the acceptor's listening socket on `port`, found among
// the process's descriptors; -1 when there is none.
int ListeningDescriptor(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}

// Shutting a listening socket down makes every accept fail with EINVAL until
// it listens again: an error that is neither the shutdown of the acceptor nor
// a shortage, after which accepting must go on.
TEST(TCPAcceptor, AcceptingResumesAfterAnAcceptErrorOfAnyKind) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  Acceptor acceptor(&stats, 0);
  // A port of our choosing: the socket keeps it through the shutdown.
  uint16_t port = 0;
  for (int attempt = 0;
       attempt < 20 && !acceptor.start(kLoopback, port = varno::test::FreeLoopbackPort());
       ++attempt) {
  }
  ASSERT_NE(acceptor.port(), 0);
  const int listener = ListeningDescriptor(port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  ASSERT_TRUE(WaitFor(
      [&] { return logger->contains("tcp server error: Invalid argument", basis::log::kError); }));
  ASSERT_EQ(::listen(listener, 16), 0);

  int client = Connect(port);
  EXPECT_TRUE(Echoes(client));
  ::close(client);
  acceptor.stop();
}

// At the connection limit a new connection is closed at once and logged; once
// one ends, the next is served again.
TEST(TCPAcceptor, ConnectionsBeyondTheLimitAreRefused) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  basis::net::TCPAcceptorOptions options;
  options.maxConnections = 2;
  Acceptor acceptor(options, &stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  int a = Connect(acceptor.port());
  int b = Connect(acceptor.port());
  ASSERT_TRUE(Echoes(a));
  ASSERT_TRUE(Echoes(b));

  for (int i = 0; i < 3; ++i) {
    int refused = Connect(acceptor.port());
    EXPECT_TRUE(ClosedByServer(refused)) << i;
    ::close(refused);
  }
  EXPECT_EQ(stats.constructed.load(), 2);
  // The first refusal is logged at once, the others are counted into the next line.
  EXPECT_EQ(logger->count("tcp server refused 1 connection(s): 2 connections open, at most 2"), 1u);
  EXPECT_TRUE(Echoes(a));

  ::close(a);
  ASSERT_TRUE(WaitFor([&] { return acceptor.runningCount() == 1; }));
  int c = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(c));
  EXPECT_TRUE(Echoes(b));
  ::close(b);
  ::close(c);
}

// With a choice installed, a full acceptor ends the connection it names for
// a newcomer, which is served at once; a choice of none refuses as before.
TEST(TCPAcceptor, AFullAcceptorEndsTheChosenConnectionForANewcomer) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  basis::net::TCPAcceptorOptions options;
  options.maxConnections = 2;
  Acceptor acceptor(options, &stats, 0);
  std::atomic<bool> choose{true};
  std::atomic<size_t> offered{0};
  acceptor.setChooseConnectionToEnd(
      [&](const std::vector<std::shared_ptr<EchoConnection>>& oldestFirst) {
        offered = oldestFirst.size();
        return choose ? oldestFirst.front() : nullptr;
      });
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  int a = Connect(acceptor.port());
  ASSERT_TRUE(Echoes(a));
  int b = Connect(acceptor.port());
  ASSERT_TRUE(Echoes(b));

  int c = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(c));
  EXPECT_TRUE(ClosedByServer(a));
  EXPECT_EQ(offered.load(), 2u);
  EXPECT_TRUE(Echoes(b));
  EXPECT_EQ(logger->count("tcp server ended 1 connection(s) for newer ones: at most 2 open"), 1u);
  // a's thread has wound down, so the refusal below counts b and c alone.
  ASSERT_TRUE(WaitFor([&] { return acceptor.runningCount() == 2; }));

  choose = false;
  int d = Connect(acceptor.port());
  EXPECT_TRUE(ClosedByServer(d));
  EXPECT_EQ(offered.load(), 2u);  // b and c; a is gone
  EXPECT_EQ(logger->count("tcp server refused 1 connection(s): 2 connections open, at most 2"), 1u);
  EXPECT_TRUE(Echoes(b));
  EXPECT_TRUE(Echoes(c));
  EXPECT_EQ(stats.constructed.load(), 3);
  for (int fd : {a, b, c, d}) ::close(fd);
}

// Newcomers from many threads, each ending the oldest connection when the
// limit of 3 is reached: every client is served or closed, the connections
// chosen to end stop counting against the limit only until they have wound
// down, and afterwards the limit holds exactly as before.
TEST(TCPAcceptor, ConcurrentNewcomersEndingOlderConnectionsKeepTheCountRight) {
  Stats stats;
  basis::net::TCPAcceptorOptions options;
  options.maxConnections = 3;
  Acceptor acceptor(options, &stats, 0);
  std::atomic<bool> choose{true};
  acceptor.setChooseConnectionToEnd(
      [&](const std::vector<std::shared_ptr<EchoConnection>>& oldestFirst) {
        return choose && !oldestFirst.empty() ? oldestFirst.front() : nullptr;
      });
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        int fd = Connect(acceptor.port());
        if (fd < 0) continue;
        Echoes(fd);  // served, or ended for a newer client
        answered++;
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 8 * 25);
  // Running connections plus those winding down never exceed twice the limit.
  EXPECT_LE(stats.peakRunning.load(), 6);
  ASSERT_TRUE(WaitFor([&] { return acceptor.runningCount() == 0; }));

  choose = false;
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect(acceptor.port()));
    EXPECT_TRUE(Echoes(held.back())) << i;
  }
  int refused = Connect(acceptor.port());
  EXPECT_TRUE(ClosedByServer(refused));
  held.push_back(refused);
  for (int fd : held) ::close(fd);
}

// Makes chosen system calls of the threads it starts fail, counted: a
// seccomp filter hands every accept and every descriptor duplicate
// (fcntl F_DUPFD_CLOEXEC) of those threads to a supervising thread, which
// answers the next `fail...` of them with an error and lets the rest run. The
// threads of an acceptor started through `startInside` are such threads.
class TcpAcceptorFaults {
 public:
  TcpAcceptorFaults() : supervisor_([this] { supervise(); }) {}
  ~TcpAcceptorFaults() {
    stopping_ = true;
    supervisor_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // Runs `start` on a thread under the filter, so the threads it starts are
  // under it too; false when the filter cannot be installed.
  bool startInside(const std::function<void()>& start) {
    bool installed = false;
    std::thread([&] {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
      const int listener = InstallFilter();
      if (listener < 0) return;
      listener_ = listener;
      installed = true;
      start();
    }).join();
    return installed;
  }

  std::atomic<int> failAccepts{0};
  std::atomic<int> acceptErrno{0};
  std::atomic<int> failDuplicates{0};
  std::atomic<int> duplicateErrno{0};

 private:
  static int InstallFilter() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, F_DUPFD_CLOEXEC, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return int(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                         &program));
  }

  void supervise() {
    while (!stopping_) {
      const int listener = listener_.load();
      pollfd p{listener, POLLIN, 0};
      if (listener < 0 || ::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
        if (listener < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
      seccomp_notif_resp response{};
      response.id = request.id;
      const bool accept = request.data.nr != __NR_fcntl;
      std::atomic<int>& left = accept ? failAccepts : failDuplicates;
      int remaining = left.load();
      while (remaining > 0 && !left.compare_exchange_weak(remaining, remaining - 1)) {
      }
      if (remaining > 0)
        response.error = -(accept ? acceptErrno.load() : duplicateErrno.load());
      else
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> listener_{-1};
  std::thread supervisor_;
};

// Every accept error but the acceptor's own shutdown is logged and accepting
// resumes after a pause: shortages of descriptors or memory as much as errors
// of any other kind.
TEST(TCPAcceptor, AcceptingResumesAfterEveryKindOfAcceptError) {
  // (EPROTO and ECONNABORTED never reach the handler: Boost.Asio accepts again by itself.)
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, EINVAL}) {
    SCOPED_TRACE(std::strerror(error));
    varno::test::ScopedRecordingLogger logger;
    Stats stats;
    TcpAcceptorFaults faults;  // outlives the acceptor's threads
    Acceptor acceptor(&stats, 0);
    faults.acceptErrno = error;
    faults.failAccepts = 3;
    ASSERT_TRUE(faults.startInside([&] { ASSERT_TRUE(acceptor.start(kLoopback, 0)); }));
    int client = Connect(acceptor.port());
    EXPECT_TRUE(Echoes(client));
    ::close(client);
    EXPECT_EQ(faults.failAccepts.load(), 0);
    EXPECT_EQ(logger->count(std::string("tcp server error: ") + std::strerror(error)), 3u);
    acceptor.stop();
  }
}

// A connection whose descriptor cannot be duplicated (none left) is refused
// alone; the next one is served.
TEST(TCPAcceptor, AConnectionWithoutADescriptorOfItsOwnIsRefusedAlone) {
  varno::test::ScopedRecordingLogger logger;
  Stats stats;
  TcpAcceptorFaults faults;  // outlives the acceptor's threads
  Acceptor acceptor(&stats, 0);
  faults.duplicateErrno = EMFILE;
  faults.failDuplicates = 1;
  ASSERT_TRUE(faults.startInside([&] { ASSERT_TRUE(acceptor.start(kLoopback, 0)); }));
  int refused = Connect(acceptor.port());
  EXPECT_TRUE(ClosedByServer(refused));
  ::close(refused);
  // The line follows the close.
  EXPECT_TRUE(WaitFor([&] {
    return logger->contains("error duplicating socket handle (errno = 24)", basis::log::kError);
  }));
  EXPECT_EQ(stats.constructed.load(), 0);

  int next = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(next));
  ::close(next);
  EXPECT_EQ(stats.constructed.load(), 1);
  acceptor.stop();
}

TEST(TCPAcceptor, ForEachConnectionSeesOnlyLiveObjects) {
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  int a = Connect(acceptor.port());
  int b = Connect(acceptor.port());
  ASSERT_TRUE(Echoes(a));
  ASSERT_TRUE(Echoes(b));

  int seen = 0;
  acceptor.forEachConnection([&](const std::shared_ptr<EchoConnection>& connection) {
    connection->marks++;
    seen++;
  });
  EXPECT_EQ(seen, 2);

  ::close(a);
  ASSERT_TRUE(WaitFor([&] { return stats.ended.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] {
    int live = 0;
    acceptor.forEachConnection([&](std::shared_ptr<EchoConnection>) { live++; });
    return live == 1;
  }));
  ::close(b);
}

// Many short connections, then one that stays: the long-lived one must never
// be mistaken for a finished one (with entries keyed by object address a new
// object at a reused address was cancelled by the reaper).
TEST(TCPAcceptor, ConnectCloseStressLeavesTheNextLongLivedConnectionAlone) {
  // Sanitizers start a helper thread of their own with the first thread made.
  StartAndJoinAThread();
  const int threadsBefore = ThreadCount();
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  for (int i = 0; i < 1000; ++i) {
    int fd = Connect(acceptor.port());
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  int lasting = Connect(acceptor.port());
  // It is served after the thousand before it (a loaded machine, under a
  // sanitizer, takes longer than one receive time-out for those).
  ASSERT_TRUE(WaitFor([&] { return stats.constructed.load() == 1001; }, 180s));
  ASSERT_TRUE(Echoes(lasting));
  ASSERT_TRUE(WaitFor([&] { return stats.ended.load() == 1000; }, 180s));
  ASSERT_TRUE(WaitFor([&] { return acceptor.connectionCount() == 1; }, 180s));
  // Every short connection's thread has been reaped: the worker, the reaper
  // and the lasting connection's thread are left.
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore + 3; }, 180s))
      << ThreadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(stats.cancels.load(), 0);
  EXPECT_EQ(stats.running.load(), 1);
  EXPECT_TRUE(Echoes(lasting));
  EXPECT_EQ(stats.constructed.load(), 1001);

  acceptor.stop();
  EXPECT_EQ(stats.cancels.load(), 1);
  ::close(lasting);
}

// Clients connecting from many threads at once against a limit of 4: never
// more than 4 connections run, every client is either served or closed by
// the server, and all are served once the crowd is gone.
TEST(TCPAcceptor, ConcurrentClientsNeverExceedTheLimit) {
  Stats stats;
  basis::net::TCPAcceptorOptions options;
  options.maxConnections = 4;
  Acceptor acceptor(options, &stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        int fd = Connect(acceptor.port());
        if (fd < 0) continue;
        if (Echoes(fd))
          served++;
        else
          refused++;
        ::close(fd);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_LE(stats.peakRunning.load(), 4);
  EXPECT_EQ(served.load() + refused.load(), 12 * 30);
  EXPECT_GT(served.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return acceptor.runningCount() == 0; }));
  int last = Connect(acceptor.port());
  EXPECT_TRUE(Echoes(last));
  ::close(last);
}

// Idle clients never close by themselves: stop returns only because it
// cancels them. The bound on its time is generous for a loaded machine.
TEST(TCPAcceptor, ConcurrentIdleClientsAreCancelledAndStopDoesNotWaitForThem) {
  // Sanitizers start a helper thread of their own with the first thread made.
  StartAndJoinAThread();
  const int threadsBefore = ThreadCount();
  Stats stats;
  Acceptor acceptor(&stats, 0);
  ASSERT_TRUE(acceptor.start(kLoopback, 0));
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(acceptor.port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitFor([&] { return stats.running.load() == 200; }, 30s));
  EXPECT_EQ(ThreadCount(), threadsBefore + 2 + 200);

  auto began = std::chrono::steady_clock::now();
  acceptor.stop();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(stats.running.load(), 0);
  EXPECT_EQ(stats.ended.load(), 200);
  EXPECT_EQ(stats.cancels.load(), 200);
  EXPECT_TRUE(ThreadCountBecomes(threadsBefore))
      << ThreadCount() << " threads, " << threadsBefore << " before";
  for (int fd : clients) {
    EXPECT_TRUE(ClosedByServer(fd));
    ::close(fd);
  }
}

}  // namespace
