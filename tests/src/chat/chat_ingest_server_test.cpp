#include "varno/chat_ingest_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "basis/net/TCPAcceptor.h"
#include "src/chat/ChatTestSupport.h"
#include "support/PeerProgress.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"

namespace {

using namespace std::chrono_literals;
using chat_test::ConnectLoopback;
using chat_test::SendAll;
using chat_test::WaitForPeerClose;

std::string IngestFrameOf(const live::proto::ChatMessage& message) {
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

// A chat server on 127.0.0.1 with a port the system picks.
struct IngestServer {
  chat_test::RecordingReceiver receiver;
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> acceptor{&receiver};
  IngestServer() { EXPECT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), 0)); }
  int connect() { return ConnectLoopback(acceptor.port()); }
};

TEST(ChatIngestConnection, DeliversFramesInOrderAndForcesVisible) {
  IngestServer server;
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  auto hidden = chat_test::Message("ann", "first", "app-a");
  hidden.set_visible(false);
  const auto empty = live::proto::ChatMessage();
  const auto big = chat_test::MessageOfSize(200);
  // Two frames in one segment, then the third alone.
  ASSERT_TRUE(SendAll(fd, IngestFrameOf(hidden) + IngestFrameOf(empty)));
  ASSERT_TRUE(server.receiver.waitFor(2));
  ASSERT_TRUE(SendAll(fd, IngestFrameOf(big)));
  ASSERT_TRUE(server.receiver.waitFor(3));

  const auto got = server.receiver.messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].username(), "ann");
  EXPECT_EQ(got[0].message(), "first");
  EXPECT_EQ(got[0].app_id(), "app-a");
  // An empty message arrives as an empty message that is visible.
  EXPECT_FALSE(got[1].has_username());
  EXPECT_FALSE(got[1].has_message());
  EXPECT_EQ(got[2].username(), big.username());
  for (const auto& m : got) {
    EXPECT_TRUE(m.has_visible());
    EXPECT_TRUE(m.visible());
  }
  ::close(fd);
}

TEST(ChatIngestConnection, HostileFrameEndsTheConnectionUndelivered) {
  const std::string hostile[] = {
      std::string("\xff\xff\xff\x7f", 4),          // L = 0x0FFFFFFF
      std::string("\x80\x80\x80\x80\x01", 5),      // a five-byte length
      std::string("\x02\x0a\x00\x00\x00\x01", 6),  // padding that is not zero
  };
  IngestServer server;
  for (const auto& bytes : hostile) {
    const int fd = server.connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, bytes));
    EXPECT_TRUE(WaitForPeerClose(fd)) << "the server kept the connection";
    ::close(fd);
  }
  EXPECT_EQ(server.receiver.count(), 0u);
}

TEST(ChatIngestConnection, FrameCutShortByTheCloseIsNotDelivered) {
  IngestServer server;
  varno::test::ScopedRecordingLogger log;
  const std::string frame = IngestFrameOf(chat_test::Message("ann", "cut short"));
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, frame.substr(0, frame.size() - 2)));
  ::close(fd);
  EXPECT_TRUE(
      varno::test::WaitFor([&] { return log->contains("chat connection ended inside a frame"); }));
  EXPECT_EQ(server.receiver.count(), 0u);
}

TEST(ChatIngestConnection, PeerCloseBetweenFramesIsLogged) {
  IngestServer server;
  varno::test::ScopedRecordingLogger log;
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, IngestFrameOf(chat_test::Message("ann", "bye"))));
  ASSERT_TRUE(server.receiver.waitFor(1));
  ::close(fd);
  EXPECT_TRUE(varno::test::WaitFor(
      [&] { return log->contains("Error receiving data 0", basis::log::kDebug); }));
  EXPECT_TRUE(log->contains("Received message from ann : bye", basis::log::kDebug));
}

TEST(ChatIngestConnection, StopEndsAConnectionStalledInsideAFrame) {
  IngestServer server;
  const int fd = server.connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, std::string("\x0a\x0a\x03", 3)));  // 3 of 14 bytes
  ASSERT_TRUE(varno::test::WaitFor([&] { return server.acceptor.connectionCount() == 1; }));
  // The connection has taken the three bytes in and waits for the rest.
  ASSERT_TRUE(varno::test::WaitForPeerToReadAll(fd));
  const auto begin = std::chrono::steady_clock::now();
  server.acceptor.stop();
  const auto took = std::chrono::steady_clock::now() - begin;
  // Only a read that waits for the rest of the frame would take this long.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(WaitForPeerClose(fd, 5s));
  EXPECT_EQ(server.receiver.count(), 0u);
  ::close(fd);
}

TEST(ChatIngestConnection, CancelBeforeRunReturnsAtOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  chat_test::RecordingReceiver receiver;
  ChatIngestConnection connection(pair[0], &receiver);
  connection.cancel();
  connection.run();
  connection.cancel();
  ::close(pair[1]);
}

}  // namespace
