#include "basis/net/Socket.h"
#include "support/LoopbackSockets.h"
#include "support/PeerProgress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using varno::test::TcpPair;

using namespace std::chrono_literals;

// A connected pair of TCP sockets on loopback.
TEST(SocketHelpers, SetNonBlockingSwitchesBothWaysAndFailsOnABadDescriptor) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(basis::net::SetNonBlocking(fd, true));
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(basis::net::SetNonBlocking(fd, false));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  basis::net::CloseSocket(fd);
  EXPECT_FALSE(basis::net::SetNonBlocking(fd, true));
  basis::net::CloseSocket(-1);
}

// A child process writes to a socket whose peer has closed: with SIGPIPE
// ignored the write fails with EPIPE and the child lives on (exit 0); with
// the default disposition the signal ends it.
TEST(SocketHelpers, IgnoreSigpipeTurnsAWriteToAClosedPeerIntoEpipe) {
  for (const bool ignore : {true, false}) {
    SCOPED_TRACE(ignore ? "ignored" : "default");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (ignore)
        basis::net::IgnoreSigpipe();
      else
        ::signal(SIGPIPE, SIG_DFL);
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(2);
      ::close(pair[1]);
      const char byte = 'x';
      const bool epipe = ::write(pair[0], &byte, 1) < 0 && errno == EPIPE;
      ::_exit(epipe ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (ignore) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    }
  }
}

TEST(SocketHelpers, ConnectionSocketShutdownWakesABlockedReadConcurrently) {
  int client = -1, server = -1;
  TcpPair(&client, &server);
  basis::net::ConnectionSocket socket(server);
  ssize_t result = 1;
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    readerId = varno::test::CurrentThreadId();
    char c;
    result = ::recv(socket.fd(), &c, 1, 0);
    socket.close();
  });
  EXPECT_TRUE(varno::test::WaitFor(
      [&] { return readerId.load() != 0 && varno::test::ThreadBlocked(readerId.load()); }));
  socket.shutdown();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(socket.isOpen());
  socket.shutdown();  // after close: a no-op, never a stray descriptor
  socket.close();
  ::close(client);
}

}  // namespace
