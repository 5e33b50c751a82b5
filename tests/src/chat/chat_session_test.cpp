#include "varno/chat_session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/TCPAcceptor.h"
#include "src/chat/ChatTestSupport.h"
#include "support/LoopbackSockets.h"
#include "support/RecordingLogger.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_ingest_server.hpp"

namespace {

using namespace std::chrono_literals;
using chat_test::Message;
using chat_test::MessageOfSize;
using varno::test::WaitFor;

boost::asio::ip::tcp::endpoint Loopback(uint16_t port) {
  return {boost::asio::ip::address_v4::loopback(), port};
}

// The real chat server on 127.0.0.1, port chosen by the system.
struct SessionTestServer {
  chat_test::RecordingReceiver receiver;
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> acceptor{&receiver};
  uint16_t port = 0;
  // On `on_port`, or on one the system picks.
  explicit SessionTestServer(uint16_t on_port = 0) {
    EXPECT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), on_port));
    port = acceptor.port();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : receiver.messages()) out.push_back(m.message());
    return out;
  }
};

// Pauses short enough for a test to see the client connect again by itself.
chat_session_timing ChatSessionQuickReconnects() {
  chat_session_timing timing;
  timing.reconnect_pause = 50ms;
  timing.idle_reconnect = 200ms;
  return timing;
}

std::string ChatSessionFrameOf(const live::proto::ChatMessage& message) {
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

// A plain listener that keeps the bytes written to it.
class CaptureListener {
 public:
  CaptureListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~CaptureListener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void accept() { peer_ = ::accept(listener_, nullptr, nullptr); }
  // Ends the accepted connection, as a server making room does.
  void drop() {
    ::close(peer_);
    peer_ = -1;
  }
  // True when the accepted connection has bytes to read within `limit`.
  bool wait_readable(std::chrono::milliseconds limit) {
    pollfd poller{peer_, POLLIN, 0};
    return ::poll(&poller, 1, int(limit.count())) == 1;
  }
  // True when a connection waits to be accepted within `limit`.
  bool pending(std::chrono::milliseconds limit) {
    pollfd poller{listener_, POLLIN, 0};
    return ::poll(&poller, 1, int(limit.count())) == 1;
  }
  // Reads until `size` bytes have arrived (or 30 s pass).
  std::string read(size_t size) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd poller{peer_, POLLIN, 0};
      if (::poll(&poller, 1, 100) != 1) continue;
      const ssize_t n = ::recv(peer_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

TEST(ChatSession, ThreeQuickMessagesAreThreeFramesOnTheWireByteForByte) {
  CaptureListener listener;
  chat_session session;
  session.connect(Loopback(listener.port()));
  listener.accept();
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));

  const auto ten = MessageOfSize(10);
  const auto two_hundred = MessageOfSize(200);
  const live::proto::ChatMessage empty;
  session.send(ten);
  session.send(two_hundred);
  session.send(empty);

  const std::string expected = std::string("\x0a") + ten.SerializeAsString() +
                               std::string(3, '\0') + std::string("\xc8\x01") +
                               two_hundred.SerializeAsString() + std::string(2, '\0') +
                               std::string(4, '\0');
  ASSERT_EQ(expected.size(), 14u + 204u + 4u);
  EXPECT_EQ(listener.read(expected.size()), expected);
}

TEST(ChatSession, RoundTripThroughTheChatServerKeepsOrder) {
  SessionTestServer server;
  chat_session session;
  session.connect(Loopback(server.port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  const live::proto::ChatMessage sent[] = {Message("ann", "one"), MessageOfSize(200),
                                           live::proto::ChatMessage()};
  for (const auto& m : sent) session.send(m);
  ASSERT_TRUE(server.receiver.waitFor(3));
  const auto got = server.receiver.messages();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto expected = sent[i];
    expected.set_visible(true);
    EXPECT_TRUE(chat_test::SameMessage(got[i], expected)) << i;
  }
}

TEST(ChatSession, MessagesSentBeforeTheConnectionAreWrittenOnceItStands) {
  SessionTestServer server;
  chat_session session;
  session.send(Message("ann", "early 1"));
  session.send(Message("ann", "early 2"));
  session.connect(Loopback(server.port));
  session.send(Message("ann", "while connecting"));
  ASSERT_TRUE(server.receiver.waitFor(3));
  const auto got = server.receiver.messages();
  EXPECT_EQ(got[0].message(), "early 1");
  EXPECT_EQ(got[1].message(), "early 2");
  EXPECT_EQ(got[2].message(), "while connecting");
}

TEST(ChatSession, WaitingQueueKeepsTheNewestHundred) {
  SessionTestServer server;
  chat_session session;
  const int total = int(chat_session::kMaxQueuedMessages) + 5;
  for (int i = 0; i < total; ++i) session.send(Message("ann", std::to_string(i)));
  ASSERT_TRUE(WaitFor([&] { return session.dropped_messages() == 5; }));
  session.connect(Loopback(server.port));
  ASSERT_TRUE(server.receiver.waitFor(chat_session::kMaxQueuedMessages));
  const auto got = server.receiver.messages();
  EXPECT_EQ(got.front().message(), "5");
  EXPECT_EQ(got.back().message(), std::to_string(total - 1));
}

TEST(ChatSession, MessageTooLongForAnyServerIsDroppedAndTheRestFlow) {
  SessionTestServer server;
  chat_session session;
  session.connect(Loopback(server.port));
  session.send(MessageOfSize(kMaxChatMessageBytes + 1));
  session.send(MessageOfSize(kMaxChatMessageBytes));
  session.send(Message("ann", "after"));
  ASSERT_TRUE(server.receiver.waitFor(2));
  EXPECT_EQ(session.dropped_messages(), 1u);
  EXPECT_EQ(server.receiver.messages()[1].message(), "after");
}

TEST(ChatSession, FailedConnectKeepsTheQueueForTheNextConnect) {
  varno::test::ScopedRecordingLogger log;
  chat_session session;
  session.connect(Loopback(varno::test::FreeLoopbackPort()));
  ASSERT_TRUE(WaitFor([&] { return log->contains("chat session connect failed, error: "); }));
  session.send(Message("ann", "kept"));
  EXPECT_FALSE(session.connected());

  SessionTestServer server;
  session.connect(Loopback(server.port));
  ASSERT_TRUE(server.receiver.waitFor(1));
  EXPECT_EQ(server.receiver.messages()[0].message(), "kept");
  EXPECT_TRUE(log->contains("Successfully connected to streamer chat server", basis::log::kInfo));
}

TEST(ChatSession, ConnectWhileConnectedIsRefusedAndChangesNothing) {
  varno::test::ScopedRecordingLogger log;
  SessionTestServer server;
  chat_session session;
  session.connect(Loopback(server.port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  session.connect(Loopback(server.port));
  ASSERT_TRUE(WaitFor([&] { return log->contains("chat session connect failed, error: "); }));
  EXPECT_TRUE(session.connected());
  session.send(Message("ann", "still here"));
  ASSERT_TRUE(server.receiver.waitFor(1));
  EXPECT_EQ(server.acceptor.connectionCount(), 1u);
}

// The streamer's program started its chat server again on another port while
// the old one still holds the viewer's connection (or a connect to it hangs):
// a connect to the new endpoint moves the client there at once, and the lines
// that follow arrive there, not at the old one.
TEST(ChatSession, ConnectToAnotherEndpointMovesTheClientThere) {
  SessionTestServer old_server;
  SessionTestServer new_server;
  chat_session session;
  session.connect(Loopback(old_server.port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  session.send(Message("ann", "before"));
  ASSERT_TRUE(old_server.receiver.waitFor(1));
  ASSERT_TRUE(WaitFor([&] { return session.sent_messages() == 1; }));

  session.connect(Loopback(new_server.port));
  session.send(Message("ann", "after"));
  ASSERT_TRUE(new_server.receiver.waitFor(1));
  EXPECT_EQ(new_server.texts(), std::vector<std::string>{"after"});
  EXPECT_EQ(old_server.texts(), std::vector<std::string>{"before"});
  EXPECT_EQ(session.connections_made(), 2u);
  EXPECT_TRUE(session.connected());
}

TEST(ChatSession, ServerStopIsSeenAtOnceAndNoLineIsLost) {
  auto first = std::make_unique<SessionTestServer>();
  chat_session session;
  session.connect(Loopback(first->port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  first.reset();  // the streamer's chat server goes away

  // Without a line written: the client sees the end and says so.
  ASSERT_TRUE(WaitFor([&] { return !session.connected(); }));
  for (int i = 0; i < 5; ++i) session.send(Message("ann", "while away " + std::to_string(i)));

  SessionTestServer second;
  session.connect(Loopback(second.port));
  ASSERT_TRUE(second.receiver.waitFor(5));
  EXPECT_EQ(second.texts(),
            (std::vector<std::string>{"while away 0", "while away 1", "while away 2",
                                      "while away 3", "while away 4"}));
  EXPECT_TRUE(session.connected());
}

TEST(ChatSession, ALineAfterTheServerEndedTheConnectionArrivesOnANewOne) {
  CaptureListener listener;
  chat_session session;
  session.connect(Loopback(listener.port()));
  listener.accept();
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  // The server ends the idle connection to make room for another.
  listener.drop();
  ASSERT_TRUE(WaitFor([&] { return !session.connected(); }));

  // The viewer's next lines connect again, and all of them arrive there, in
  // order.
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    session.send(Message("ann", "after " + std::to_string(i)));
    expected += ChatSessionFrameOf(Message("ann", "after " + std::to_string(i)));
  }
  ASSERT_TRUE(listener.pending(30s)) << "no new connection";
  listener.accept();
  EXPECT_EQ(listener.read(expected.size()), expected);
  ASSERT_TRUE(WaitFor([&] { return session.sent_messages() == 3; }));
  EXPECT_EQ(session.connections_made(), 2u);
}

// A chat server that takes a connection, waits until the first bytes have
// arrived (so its end has acknowledged them) and then ends the connection
// without reading them: as when the server ends a connection to make room
// just as a line arrives on it, or a restarted program resets a connection
// it no longer knows.
TEST(ChatSession, LinesWrittenIntoAConnectionThatThenEndedAreWrittenAgain) {
  CaptureListener listener;
  chat_session_timing timing;
  timing.confirm_hold = 60s;  // the end always comes within the hold
  chat_session session(timing);
  session.connect(Loopback(listener.port()));
  listener.accept();
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  session.send(Message("ann", "one"));
  session.send(Message("ann", "two"));
  const std::string expected =
      ChatSessionFrameOf(Message("ann", "one")) + ChatSessionFrameOf(Message("ann", "two"));
  ASSERT_TRUE(listener.wait_readable(30s));
  listener.drop();  // unread bytes: the client's connection is reset

  ASSERT_TRUE(listener.pending(30s)) << "no new connection";
  listener.accept();
  EXPECT_EQ(listener.read(expected.size()), expected);
  EXPECT_EQ(session.sent_messages(), 0u);
}

TEST(ChatSession, ConnectsByItselfWhenTheServerIsBackAndSaysSo) {
  auto server = std::make_unique<SessionTestServer>();
  const uint16_t port = server->port;
  chat_session session(ChatSessionQuickReconnects());
  session.connect(Loopback(port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  const uint64_t made = session.connections_made();

  // The broadcast ends: the chat server goes, and the client's connects are
  // refused for a while.
  varno::test::ScopedRecordingLogger log;
  server.reset();
  ASSERT_TRUE(WaitFor([&] { return !session.connected(); }));
  ASSERT_TRUE(WaitFor([&] { return log->contains("chat session connect failed, error: "); }));
  EXPECT_FALSE(session.connected());

  // The next broadcast's chat server on the same port: the client is back
  // without a line having to wait, and says so.
  server = std::make_unique<SessionTestServer>(port);
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  EXPECT_GT(session.connections_made(), made);
  session.send(Message("ann", "back"));
  ASSERT_TRUE(server->receiver.waitFor(1));
  EXPECT_EQ(server->texts(), std::vector<std::string>{"back"});
}

TEST(ChatSession, CloseStopsWritingAndKeepsTheQueue) {
  SessionTestServer server;
  chat_session session;
  session.connect(Loopback(server.port));
  ASSERT_TRUE(WaitFor([&] { return session.connected(); }));
  session.close();
  ASSERT_TRUE(WaitFor([&] { return !session.connected(); }));
  session.send(Message("ann", "after close"));
  session.connect(Loopback(server.port));
  ASSERT_TRUE(server.receiver.waitFor(1));
  EXPECT_EQ(server.receiver.messages()[0].message(), "after close");
}

}  // namespace
