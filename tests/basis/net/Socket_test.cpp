#include "basis/net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A connected pair of TCP sockets on loopback.
void TcpPair(int* client, int* server) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(*client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  *server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(*server, 0);
  ::close(listener);
}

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
