#include "basis/net/Socket.h"
#include "support/LoopbackSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(SocketHelpers, ConnectionSocketShutdownWakesABlockedReadConcurrently) {
  int client = -1, server = -1;
  TcpPair(&client, &server);
  basis::net::ConnectionSocket socket(server);
  ssize_t result = 1;
  std::thread reader([&] {
    char c;
    result = ::recv(socket.fd(), &c, 1, 0);
    socket.close();
  });
  std::this_thread::sleep_for(20ms);
  socket.shutdown();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(socket.isOpen());
  socket.shutdown();  // after close: a no-op, never a stray descriptor
  socket.close();
  ::close(client);
}

}  // namespace
