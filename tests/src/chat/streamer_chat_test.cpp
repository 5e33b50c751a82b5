#include "varno/streamer_chat.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

#include "p2p/PortForwarder.h"
#include "src/chat/ChatTestSupport.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/UpnpGateway.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_session.hpp"

namespace {

using chat_test::Message;
using chat_test::RecordingTransmitter;
using chat_test::SameMessage;
using varno::test::WaitFor;

// Two real message transmitters behind the walker the streamer session gives.
struct Streamer {
  RecordingTransmitter first, second;
  streamer_chat chat{[this](const streamer_chat::transmitter_visitor& visit) {
                       visit(first);
                       visit(second);
                     },
                     nullptr, true};

  std::deque<live::proto::ChatMessage> pop(int count) {
    std::deque<live::proto::ChatMessage> out;
    chat.pop_chat_messages(out, count);
    return out;
  }
};

live::proto::ChatMessage Tip(const std::string& amount, const std::string& app_id = "tipper") {
  auto m = Message("tom", amount, app_id);
  m.set_kind(1);
  return m;
}

TEST(StreamerChat, RulesForViewersMessages) {
  struct Case {
    const char* name;
    live::proto::ChatMessage in;
    bool relayed;
    live::proto::ChatMessage queued;
  };
  auto visible = Message("ann", "hi", "app-ann");
  visible.set_visible(true);
  auto blocked = Message("bob", "spam", "app-bob");
  blocked.set_visible(true);
  auto blocked_out = blocked;
  blocked_out.set_visible(false);
  auto kind_zero = Message("cat", "zero", "app-cat");
  kind_zero.set_kind(0);
  auto tip_out = Tip("You have been sent the amount of: 5");
  auto blocked_tip = Tip("7", "app-bob");
  auto blocked_tip_out = Tip("You have been sent the amount of: 7", "app-bob");
  blocked_tip_out.set_visible(false);
  const Case cases[] = {
      {"ordinary message, unchanged", visible, true, visible},
      {"no kind, no app id", Message("dan", "plain"), true, Message("dan", "plain")},
      {"kind 0 is not a tip", kind_zero, true, kind_zero},
      {"blocked sender: not visible", blocked, true, blocked_out},
      {"tip: notice, not relayed", Tip("5"), false, tip_out},
      {"blocked tip", blocked_tip, false, blocked_tip_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streamer s;
    s.chat.add_chat_server_block("app-bob");
    s.chat.receiveChatMessage(c.in);
    const auto queued = s.pop(0);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(SameMessage(queued[0], c.queued)) << queued[0].ShortDebugString();
    for (const RecordingTransmitter* t : {&s.first, &s.second}) {
      const auto relayed = t->chat();
      if (!c.relayed) {
        EXPECT_TRUE(relayed.empty());
        continue;
      }
      ASSERT_EQ(relayed.size(), 1u);
      EXPECT_TRUE(SameMessage(relayed[0], c.queued));
      // On the stream: type 7 and the message as it was queued.
      EXPECT_EQ(t->framed().back(), "\x07" + c.queued.SerializeAsString());
    }
  }
}

TEST(StreamerChat, StreamersOwnMessagesGoToEveryTransmitterUnchangedAndAreNotQueued) {
  Streamer s;
  s.chat.add_chat_server_block("me");
  auto own = Message("streamer", "welcome", "me");
  own.set_kind(1);  // not turned into a tip notice either
  s.chat.send_chat_message(own);
  for (const RecordingTransmitter* t : {&s.first, &s.second}) {
    ASSERT_EQ(t->chat().size(), 1u);
    EXPECT_TRUE(SameMessage(t->chat()[0], own));
  }
  EXPECT_TRUE(s.pop(0).empty());
}

TEST(StreamerChat, PopMovesFromTheFrontToTheBackOfTheOutput) {
  Streamer s;
  for (int i = 0; i < 5; ++i) s.chat.receiveChatMessage(Message("ann", std::to_string(i)));
  std::deque<live::proto::ChatMessage> out{Message("old", "x")};
  s.chat.pop_chat_messages(out, 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].message(), "x");
  EXPECT_EQ(out[1].message(), "0");
  EXPECT_EQ(out[2].message(), "1");
  const auto rest = s.pop(0);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].message(), "2");
  EXPECT_TRUE(s.pop(0).empty());
  s.chat.receiveChatMessage(Message("ann", "only"));
  EXPECT_EQ(s.pop(50).size(), 1u);
}

TEST(StreamerChat, FullQueueDropsTheOldestAndCountsThem) {
  Streamer s;
  varno::test::ScopedRecordingLogger log;
  const int total = int(streamer_chat::kMaxQueuedMessages) + 5;
  for (int i = 0; i < total; ++i) s.chat.receiveChatMessage(Message("ann", std::to_string(i)));
  EXPECT_EQ(s.chat.dropped_chat_messages(), 5u);
  const auto queued = s.pop(0);
  ASSERT_EQ(queued.size(), streamer_chat::kMaxQueuedMessages);
  EXPECT_EQ(queued.front().message(), "5");
  EXPECT_EQ(queued.back().message(), std::to_string(total - 1));
  // Every message was still relayed.
  EXPECT_EQ(s.first.chat().size(), size_t(total));
  EXPECT_EQ(log->count("chat queue full"), 1u);
}

TEST(StreamerChat, DisabledChatRunsNoServer) {
  streamer_chat chat(nullptr, nullptr, false);
  EXPECT_FALSE(chat.is_chat_server_enabled());
  EXPECT_FALSE(chat.start_chat_server());
  EXPECT_FALSE(chat.is_chat_server_running());
  EXPECT_EQ(chat.chat_port(), 0);
  chat.set_chat_server_enabled(true);
  EXPECT_TRUE(chat.is_chat_server_enabled());
}

TEST(StreamerChat, BlockListHashIsFnv1a) {
  EXPECT_EQ(uint64_t(fnv1a_hash()("")), 0xcbf29ce484222325ull);
  EXPECT_EQ(uint64_t(fnv1a_hash()("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(uint64_t(fnv1a_hash()("foobar")), 0x85944171f73967e8ull);
}

// A listener on 0.0.0.0:`port` that keeps the port taken. Address reuse lets
// it bind beside the closed connections of an earlier server on the port; it
// never lets a second listener in.
int TakePort(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port;
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

TEST(StreamerChat, ServerTakesTheFirstFreePortFrom31600AndMapsIt) {
  varno::test::RunInPrivateNetwork([] {
    auto gateway = std::make_shared<chat_test::ScriptedGateway>();
    PortForwarder forwarder("TCP", 600000, gateway);
    streamer_chat chat(nullptr, &forwarder, true);

    ASSERT_TRUE(chat.start_chat_server());
    EXPECT_EQ(chat.chat_port(), 31600);
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(31600) == 31600; }));
    EXPECT_EQ(gateway->protocol(), "TCP");
    const int viewer = chat_test::ConnectLoopback(31600);
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(WaitFor([&] { return chat.chat_connection_count() == 1; }));

    // Taken by someone else: the next port. A start while running restarts
    // the server, closing its connections.
    chat.stop_chat_server();
    EXPECT_EQ(chat.chat_port(), 31600);  // kept after a stop
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(31600) == 0; }));
    EXPECT_TRUE(chat_test::WaitForPeerClose(viewer));
    ::close(viewer);
    const int taken = TakePort(31600);
    ASSERT_TRUE(chat.start_chat_server());
    EXPECT_EQ(chat.chat_port(), 31601);
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(31601) == 31601; }));

    // Restarted while running, the search begins at 31600 again and the
    // running server's connections are closed.
    const int second_viewer = chat_test::ConnectLoopback(31601);
    ASSERT_GE(second_viewer, 0);
    ASSERT_TRUE(WaitFor([&] { return chat.chat_connection_count() == 1; }));
    ::close(taken);
    ASSERT_TRUE(chat.start_chat_server());
    EXPECT_EQ(chat.chat_port(), 31600);
    EXPECT_TRUE(chat_test::WaitForPeerClose(second_viewer));
    ::close(second_viewer);
    ASSERT_TRUE(WaitFor([&] {
      return forwarder.externalPortOf(31600) == 31600 && forwarder.externalPortOf(31601) == 0;
    }));
    chat.stop_chat_server();
    EXPECT_FALSE(chat.is_chat_server_running());
  });
}

TEST(StreamerChat, PortSearchEndsAfterAHundredPorts) {
  varno::test::RunInPrivateNetwork([] {
    std::vector<int> taken;
    for (uint16_t port = 31600; port < 31700; ++port) taken.push_back(TakePort(port));
    streamer_chat chat(nullptr, nullptr, true);
    EXPECT_FALSE(chat.start_chat_server());
    EXPECT_EQ(chat.chat_port(), 0);
    EXPECT_FALSE(chat.is_chat_server_running());
    ::close(taken.back());  // 31699, the last port tried
    EXPECT_TRUE(chat.start_chat_server());
    EXPECT_EQ(chat.chat_port(), 31699);
    for (int fd : taken) ::close(fd);
  });
}

TEST(StreamerChat, ChatPortIsMappedOnARealGatewayAndReachableOnTheLanAddress) {
  VARNO_REQUIRE_NETWORKS();
  varno::test::UpnpGateway gateway;
  ASSERT_TRUE(gateway.ok()) << "the miniupnpd gateway did not start";
  varno::test::RunInNamedNetwork(gateway.clientNamespace(), [&] {
    PortForwarder forwarder("TCP", 600000);
    RecordingTransmitter transmitter;
    streamer_chat chat([&](const streamer_chat::transmitter_visitor& visit) { visit(transmitter); },
                       &forwarder, true);
    ASSERT_TRUE(chat.start_chat_server());
    ASSERT_EQ(chat.chat_port(), 31600);
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(31600) == 31600; }));
    const std::string listed = gateway.listMappings();
    EXPECT_NE(listed.find("TCP 31600->" + std::string(varno::test::UpnpGateway::kClientAddress) +
                          ":31600"),
              std::string::npos)
        << listed;

    // The server listens on every interface, not only loopback.
    chat_session viewer;
    viewer.connect(
        {boost::asio::ip::make_address(varno::test::UpnpGateway::kClientAddress), 31600});
    viewer.send(Message("lan", "hello over the LAN"));
    ASSERT_TRUE(WaitFor([&] { return transmitter.chat().size() == 1; }));
    EXPECT_EQ(transmitter.chat()[0].message(), "hello over the LAN");

    chat.stop_chat_server();
    ASSERT_TRUE(WaitFor([&] { return forwarder.externalPortOf(31600) == 0; }));
    EXPECT_EQ(gateway.listMappings().find("31600->"), std::string::npos);
  });
}

}  // namespace
