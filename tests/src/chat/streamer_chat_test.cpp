#include "varno/streamer_chat.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cctype>
#include <chrono>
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
#include "varno/chat_names.hpp"
#include "varno/chat_session.hpp"
#include "varno/chat_text.hpp"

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

TEST(StreamerChat, LinesUnderLookAlikesOfTheStreamersNameAreRefusedAndOrdinaryNamesPass) {
  Streamer s;
  const std::string streamer_app = "5eed0123456789abcdef0123456789ab";
  s.chat.add_streamer_identity(streamer_app, "streamer");
  s.chat.add_streamer_identity("", "The Streamer");
  const char* const look_alikes[] = {
      "stream\u200Ber",                // zero-width space
      "\u00A0streamer\u00A0",          // no-break spaces
      "\u0455tr\u0435\u0430m\u0435r",  // Cyrillic s, e, a
      "\u0405TREAMER",                 // Cyrillic capital dze
      "\uFF53treamer",                 // a fullwidth letter
      "strea\u00ADmer",                // a soft hyphen
      "the  STREAMER",                 // other case, doubled blanks
      "THE\u3000\u200BSTREA\u041CER",  // ideographic space, Cyrillic em
      "strearner",                     // rn for m
      "\u2066streamer\u2069",          // direction isolates
      "",                              // no name: shown as the app id's start
      "\u200B",                        // no visible name either
  };
  int sent = 0;
  for (const char* name : look_alikes) {
    // A nameless line is shown as its app id's start: here the streamer's.
    s.chat.receiveChatMessage(
        Message(name, "look-alike " + std::to_string(sent++), streamer_app.substr(0, 8) + "ffff"));
  }
  EXPECT_TRUE(s.pop(0).empty());
  EXPECT_TRUE(s.first.chat().empty());
  EXPECT_EQ(s.chat.refused_chat_lines(), uint64_t(sent));

  const std::vector<std::string> ordinary = {"Jos\u00E9",
                                             "\u5C71\u7530",
                                             "\u0412\u043B\u0430\u0434\u0438\u043C\u0438\u0440",
                                             "\U0001F600 fan",
                                             "stream er",
                                             "streamer2",
                                             "Zo\u00EB",
                                             ""};
  for (size_t i = 0; i < ordinary.size(); ++i)
    s.chat.receiveChatMessage(Message(ordinary[i], "ordinary", "app-" + std::to_string(i)));
  const auto queued = s.pop(0);
  ASSERT_EQ(queued.size(), ordinary.size());
  for (size_t i = 0; i < ordinary.size(); ++i) EXPECT_EQ(queued[i].username(), ordinary[i]);
  EXPECT_EQ(s.first.chat().size(), ordinary.size());
  EXPECT_EQ(s.chat.refused_chat_lines(), uint64_t(sent));
}

// Frames of `lines` on a connection from 127.0.0.`host`; the descriptor.
int StreamerChatSpeak(uint16_t port, uint8_t host,
                      const std::vector<live::proto::ChatMessage>& lines) {
  const int fd = chat_test::ConnectLoopbackFrom(port, host);
  EXPECT_GE(fd, 0);
  std::string frames;
  for (const auto& line : lines) {
    std::string frame;
    EXPECT_TRUE(encode_chat_frame(line, &frame));
    frames += frame;
  }
  EXPECT_TRUE(chat_test::SendAll(fd, frames));
  return fd;
}

// The mark in a name "<name> (<mark>)"; "" when there is none.
std::string StreamerChatMarkOf(const std::string& shown, const std::string& name) {
  if (shown.size() < name.size() + 3 || shown.compare(0, name.size() + 2, name + " (") != 0 ||
      shown.back() != ')')
    return "";
  const std::string mark = shown.substr(name.size() + 2, shown.size() - name.size() - 3);
  return mark.find_first_not_of("0123456789abcdef") == std::string::npos ? mark : "";
}

// One frame of `line` on the connection `fd`.
void StreamerChatSay(int fd, const live::proto::ChatMessage& line) {
  std::string frame;
  ASSERT_TRUE(encode_chat_frame(line, &frame));
  ASSERT_TRUE(chat_test::SendAll(fd, frame));
}

// The user name the line `text` went out under on the stream ("" when none did).
std::string StreamerChatShownAs(const Streamer& s, const std::string& text) {
  for (const auto& m : s.first.chat())
    if (m.message() == text) return m.username();
  return "";
}

// The name a page shows for the line `text` on the stream: its user name,
// or the start of its app id ("" when no such line went out).
std::string StreamerChatPageName(const Streamer& s, const std::string& text) {
  for (const auto& m : s.first.chat())
    if (m.message() == text)
      return !m.username().empty() ? m.username()
                                   : m.app_id().empty() ? "?" : chat_app_id_shown(m.app_id());
  return "";
}

TEST(StreamerChat, ALineUnderANameAnotherSenderHoldsArrivesMarkedAndTheHolderKeepsIt) {
  varno::test::RunInPrivateNetwork([] {
    Streamer s;
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t port = s.chat.chat_port();
    const int ann = StreamerChatSpeak(port, 11, {Message("Ann Lee", "I am Ann", "app-ann")});
    ASSERT_TRUE(WaitFor([&] { return s.first.chat().size() == 1; }));
    // Another connection, from another address, under names that read as
    // Ann's: each line arrives, under the name with one mark of its sender,
    // which no reader takes for Ann. Its own name passes as it is.
    std::string padded = "Ann Lee";
    for (int i = 0; i < 190; ++i) padded += "\u2800";  // braille blanks
    const std::vector<std::string> alike = {"\u0410nn Lee", "ANN  LEE", "Ann\u00A0L\u0435e\u200B",
                                            padded, "Ann Lee"};
    // As shown: what shows nothing is gone, blanks are one space, so the
    // mark stands right after what a reader sees of the name.
    const std::vector<std::string> shown_as = {"\u0410nn Lee", "ANN LEE", "Ann L\u0435e",
                                               "Ann Lee", "Ann Lee"};
    std::vector<live::proto::ChatMessage> lines;
    for (size_t i = 0; i < alike.size(); ++i)
      lines.push_back(Message(alike[i], "other " + std::to_string(i), "app-other"));
    lines.push_back(Message("Bea", "I am Bea", "app-other"));
    const int other = StreamerChatSpeak(port, 12, lines);
    ASSERT_TRUE(WaitFor([&] { return s.first.chat().size() == 1 + lines.size(); }))
        << s.first.chat().size() << " lines arrived";
    const std::string mark = StreamerChatMarkOf(StreamerChatShownAs(s, "other 0"), alike[0]);
    EXPECT_EQ(mark.size(), 6u) << StreamerChatShownAs(s, "other 0");
    for (size_t i = 0; i < alike.size(); ++i) {
      const std::string shown = StreamerChatShownAs(s, "other " + std::to_string(i));
      EXPECT_EQ(shown, shown_as[i] + " (" + mark + ")");
      EXPECT_FALSE(chat_names_alike(shown, "Ann Lee")) << shown;
    }
    EXPECT_EQ(StreamerChatShownAs(s, "I am Bea"), "Bea");
    EXPECT_EQ(s.chat.refused_chat_lines(), 0u);
    EXPECT_EQ(s.chat.marked_chat_lines(), alike.size());
    // Ann's next line keeps her name.
    StreamerChatSay(ann, Message("Ann Lee", "still Ann", "app-ann"));
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatShownAs(s, "still Ann").empty(); }));
    EXPECT_EQ(StreamerChatShownAs(s, "still Ann"), "Ann Lee");
    // Once Ann's connection has ended her name stays hers for a while (her
    // player may be asking for the stream again): others are still marked,
    // and so is the marked name itself.
    ::close(ann);
    ASSERT_TRUE(WaitFor([&] { return s.chat.chat_connection_count() == 1; }));
    StreamerChatSay(other, Message("\u0410nn Lee", "while Ann is away", "app-other"));
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatShownAs(s, "while Ann is away").empty(); }));
    EXPECT_EQ(StreamerChatShownAs(s, "while Ann is away"), "\u0410nn Lee (" + mark + ")");
    const int third = StreamerChatSpeak(
        port, 13, {Message("Ann Lee (" + mark + ")", "I am not the other", "app-third")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatShownAs(s, "I am not the other").empty(); }));
    const std::string third_mark =
        StreamerChatMarkOf(StreamerChatShownAs(s, "I am not the other"), "Ann Lee (" + mark + ")");
    EXPECT_EQ(third_mark.size(), 6u) << StreamerChatShownAs(s, "I am not the other");
    EXPECT_NE(third_mark, mark);
    const int ann_again = StreamerChatSpeak(port, 11, {Message("Ann Lee", "back", "app-ann")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatShownAs(s, "back").empty(); }));
    EXPECT_EQ(StreamerChatShownAs(s, "back"), "Ann Lee");
    // What the streamer's page shows is what the stream carried.
    for (const auto& queued : s.pop(0))
      EXPECT_EQ(queued.username(), StreamerChatShownAs(s, queued.message())) << queued.message();
    EXPECT_EQ(s.chat.refused_chat_lines(), 0u);
    for (int fd : {other, third, ann_again}) ::close(fd);
  });
}

// A viewer's name as readers see it, marked or not, and a name it holds
// without one, are its own against a connection from any other address,
// whatever app id that claims and however it writes the name, also while
// the viewer's connection is gone and across a restart of the chat server;
// and the viewer's own lines arrive when it is back. A connection from the
// viewer's own address with its app id is the viewer as far as the server
// can tell.
TEST(StreamerChat, AViewersShownNameAndMarkCannotBeTakenFromAnotherAddress) {
  varno::test::RunInPrivateNetwork([] {
    Streamer s;
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t port = s.chat.chat_port();
    const int holder = StreamerChatSpeak(port, 11, {Message("Ann Lee", "H is Ann", "app-h")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "H is Ann").empty(); }));
    int b = StreamerChatSpeak(port, 12,
                              {Message("Ann Lee", "B as Ann", "app-b"), Message("Bea", "B", "app-b"),
                               Message("", "B without a name", "app-b")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "B without a name").empty(); }));
    const std::string b_marked = StreamerChatPageName(s, "B as Ann");
    const std::string mark = StreamerChatMarkOf(b_marked, "Ann Lee");
    ASSERT_EQ(mark.size(), 6u) << b_marked;
    EXPECT_EQ(StreamerChatPageName(s, "B"), "Bea");
    const std::vector<std::string> b_names = {b_marked, "Bea", "app-b"};
    ::close(b);
    ASSERT_TRUE(WaitFor([&] { return s.chat.chat_connection_count() == 1; }));

    // The mark written with look-alikes of its digits and letters.
    std::string alike_mark;
    for (const char c : mark) {
      const char* look = c == '0' ? "O" : c == '1' ? "l" : c == 'a' ? "\u0430" : c == 'c' ? "\u0441"
                         : c == 'e' ? "\u0435" : c == 'b' ? "\u042C" : nullptr;
      alike_mark += look ? std::string(look) : std::string(1, c);
    }
    std::string upper_mark = mark;
    for (char& c : upper_mark) c = char(std::toupper(static_cast<unsigned char>(c)));
    const struct {
      const char* way;
      std::string name;
      std::string app_id;
    } ways[] = {
        {"B's app id and name", "Ann Lee", "app-b"},
        {"B's app id and marked name", b_marked, "app-b"},
        {"its own app id, B's marked name", b_marked, "app-x"},
        {"the mark in capitals", "Ann Lee (" + upper_mark + ")", "app-x"},
        {"the mark in look-alikes", "Ann Lee (" + alike_mark + ")", "app-x"},
        {"fullwidth brackets, no space", "Ann Lee\uFF08" + mark + "\uFF09", "app-x"},
        {"a zero-width space in the mark", "Ann Lee (" + mark.substr(0, 3) + "\u200B" +
                                               mark.substr(3) + ")", "app-x"},
        {"B's app id and the name B holds unmarked", "Bea", "app-b"},
        {"its own app id, that name", "BEA", "app-y"},
        {"B's app id without a name", "", "app-b"},
        {"B's app id, a name that shows nothing", "\u2060\u3164", "app-b"},
    };
    std::vector<int> connections;
    uint8_t host = 20;
    for (const auto& w : ways) {
      SCOPED_TRACE(w.way);
      const std::string text = std::string("taking: ") + w.way;
      connections.push_back(StreamerChatSpeak(port, host++, {Message(w.name, text, w.app_id)}));
      ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, text).empty(); }))
          << "the line was not relayed";
      const std::string shown = StreamerChatPageName(s, text);
      for (const auto& own : b_names)
        EXPECT_FALSE(chat_names_alike(shown, own)) << shown << " reads as B's " << own;
    }

    // From B's own address with B's app id: B, as far as anyone can tell.
    const int same = StreamerChatSpeak(port, 12, {Message("Ann Lee", "same address", "app-b")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "same address").empty(); }));
    EXPECT_EQ(StreamerChatPageName(s, "same address"), b_marked);
    ::close(same);

    // B is back: its lines arrive, under the names it had.
    b = StreamerChatSpeak(port, 12,
                          {Message("Ann Lee", "B back as Ann", "app-b"),
                           Message("Bea", "B back", "app-b"),
                           Message("", "B back without a name", "app-b")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "B back without a name").empty(); }));
    EXPECT_EQ(StreamerChatPageName(s, "B back as Ann"), b_marked);
    EXPECT_EQ(StreamerChatPageName(s, "B back"), "Bea");

    // The broadcast ends and starts again (its chat server with it): B's
    // names and mark are still its own.
    s.chat.stop_chat_server();
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t again = s.chat.chat_port();
    connections.push_back(
        StreamerChatSpeak(again, 40, {Message("Bea", "taking after the restart", "app-b")}));
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "taking after the restart").empty(); }));
    EXPECT_FALSE(chat_names_alike(StreamerChatPageName(s, "taking after the restart"), "Bea"));
    ::close(b);
    b = StreamerChatSpeak(again, 12,
                          {Message("Ann Lee", "B after the restart as Ann", "app-b"),
                           Message("Bea", "B after the restart", "app-b")});
    ASSERT_TRUE(WaitFor([&] { return !StreamerChatPageName(s, "B after the restart").empty(); }));
    EXPECT_EQ(StreamerChatPageName(s, "B after the restart as Ann"), b_marked);
    EXPECT_EQ(StreamerChatPageName(s, "B after the restart"), "Bea");

    EXPECT_EQ(s.chat.refused_chat_lines(), 0u);
    for (const auto& queued : s.pop(0))
      EXPECT_EQ(queued.username(), StreamerChatShownAs(s, queued.message())) << queued.message();
    for (int fd : connections) ::close(fd);
    ::close(b);
    ::close(holder);
  });
}

TEST(StreamerChat, NamesAndAppIdsOverTheirLimitAreDroppedBeforeAnyWork) {
  varno::test::RunInPrivateNetwork([] {
    varno::test::ScopedRecordingLogger log;
    Streamer s;
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "\u5C71";  // 600 bytes: as long as the page lets a name be
    std::string fdfa;
    for (int i = 0; i < 21820; ++i) fdfa += "\uFDFA";  // the attack's name
    const struct {
      const char* what;
      std::string name;
      std::string app_id;
      bool passes;
    } cases[] = {
        {"200 CJK characters", cjk, "app-1", true},
        {"one byte more", cjk + "x", "app-2", false},
        {"the attack's name", fdfa, "app-3", false},
        {"an app id of 128 bytes", "Ann", std::string(128, 'a'), true},
        {"an app id of 129 bytes", "Bea", std::string(129, 'b'), false},
    };
    int sent = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      s.chat.receiveChatMessage(Message(c.name, "line " + std::to_string(sent++), c.app_id));
      EXPECT_EQ(s.pop(0).size(), c.passes ? 1u : 0u);
    }
    EXPECT_EQ(s.first.chat().size(), 2u);
    EXPECT_EQ(s.chat.long_name_chat_lines(), 3u);

    // On the chat server's connections: each line goes, and each connection
    // is logged once, however many it sends.
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t port = s.chat.chat_port();
    std::vector<int> connections;
    for (uint8_t host : {21, 22}) {
      std::vector<live::proto::ChatMessage> lines;
      for (int i = 0; i < 3; ++i) lines.push_back(Message(fdfa.substr(0, 3 * 201), "long", "app"));
      lines.push_back(
          Message("short " + std::to_string(host), "short", "app-" + std::to_string(host)));
      connections.push_back(StreamerChatSpeak(port, host, lines));
    }
    ASSERT_TRUE(WaitFor([&] { return s.first.chat().size() == 4; }));
    for (const auto& m : s.first.chat()) EXPECT_NE(m.message(), "long");
    EXPECT_EQ(s.chat.long_name_chat_lines(), 3u + 6u);
    EXPECT_EQ(log->count("chat lines with a name over 600 bytes"), 2u);
    for (int fd : connections) ::close(fd);
  });
}

TEST(StreamerChat, NamesAndAppIdsAreShownWithoutWhatShowsNothingAsTheyWereCompared) {
  Streamer s;
  const std::string streamer_app = "5eed0123456789abcdef0123456789ab";
  s.chat.add_streamer_identity(streamer_app, "streamer");
  struct Case {
    const char* what;
    std::string name;
    std::string app_id;
    const char* shown;  // the name on the stream; null: refused as the streamer's
  };
  std::string braille_blanks, ideographic_spaces;
  for (int i = 0; i < 190; ++i) braille_blanks += "\u2800";
  for (int i = 0; i < 40; ++i) ideographic_spaces += "\u3000";
  const Case cases[] = {
      {"the streamer's name backwards after an override", "\u202Eremaerts\u202C", "app-1",
       "remaerts"},
      {"the same without the pop", "\u202Eremaerts", "app-2", "remaerts"},
      {"the same in a first-strong isolate", "\u2068\u202Eremaerts\u202C\u2069", "app-3",
       "remaerts"},
      {"in embeddings", "\u202B\u202Eremaerts\u202C\u202C", "app-4", "remaerts"},
      {"a left-to-right override around the name", "\u202Dstreamer\u202C", "app-5", nullptr},
      {"a left-to-right isolate around the name", "\u2066streamer\u2069", "app-6", nullptr},
      {"a mark before it", "\u200Estreamer", "app-7", nullptr},
      {"a mark after it", "streamer\u200F", "app-8", nullptr},
      {"backwards in a right-to-left isolate", "\u2067remaerts\u2069", "app-9", "remaerts"},
      {"no name, an app id of the streamer's start after an override", "",
       "\u202E" + streamer_app.substr(0, 8) + "ffff", nullptr},
      {"the streamer's app id after an override", "Zed", "\u202E" + streamer_app, nullptr},
      {"an override inside an app id of its own", "", "\u202Eabc\u202Cdefgh", "abcdefgh"},
      {"an Arabic name", "\u0645\u062D\u0645\u062F", "app-10", "\u0645\u062D\u0645\u062F"},
      {"a Hebrew name", "\u05D3\u05D5\u05D3", "app-11", "\u05D3\u05D5\u05D3"},
      {"an Arabic name with a letter mark", "\u0645\u062D\u061C\u0645\u062F", "app-12",
       "\u0645\u062D\u0645\u062F"},
      {"a name padded with braille blanks", "Ann" + braille_blanks, "app-13", "Ann"},
      {"the streamer's name padded so", "streamer" + braille_blanks, "app-14", nullptr},
      {"a word joiner alone: the start of the app id shows", "\u2060", "app-15", "app-15"},
      {"a Hangul filler alone", "\u3164", "app-16", "app-16"},
      {"ideographic spaces inside", "Ann" + ideographic_spaces + "Lee", "app-17", "Ann Lee"},
      {"Hangul fillers before the name", "\u115F\u1160Zed", "app-18", "Zed"},
      {"tabs, new lines and a soft hyphen", "\tMa\u00ADry\n Lee ", "app-19", "Mary Lee"},
      {"a zero-width space inside an app id of its own", "", "app-\u200B20", "app-20"},
  };
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "bidi " + std::to_string(sent++);
    s.chat.receiveChatMessage(Message(c.name, text, c.app_id));
    const auto queued = s.pop(0);
    if (!c.shown) {
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(StreamerChatShownAs(s, text), "");
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    const std::string shown =
        queued[0].username().empty() ? queued[0].app_id().substr(0, 8) : queued[0].username();
    std::string clean = shown;
    EXPECT_FALSE(remove_bidi_controls(clean)) << "controls left in " << shown;
    std::string app = queued[0].app_id();
    EXPECT_FALSE(remove_bidi_controls(app)) << "controls left in the app id " << app;
    EXPECT_EQ(chat_name_shown(queued[0].username()), queued[0].username());
    EXPECT_EQ(chat_name_shown(app), app);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(StreamerChatShownAs(s, text), queued[0].username());
  }
}

TEST(StreamerChat, AViewersLineAfterIdleConnectionsFromItsAddressPushedItOutArrives) {
  varno::test::RunInPrivateNetwork([] {
    Streamer s;
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t port = s.chat.chat_port();
    chat_session viewer;
    viewer.connect({boost::asio::ip::address_v4::loopback(), port});
    viewer.send(Message("viewer", "before", "app-viewer"));
    ASSERT_TRUE(WaitFor([&] { return s.first.chat().size() == 1; }));
    // Known to have arrived (a connection ended right after a line may
    // bring it twice).
    ASSERT_TRUE(WaitFor([&] { return viewer.sent_messages() == 1; }));
    ASSERT_TRUE(viewer.connected());

    // 40 idle connections from the viewer's address: the server keeps 32
    // and ends the idlest, the viewer's among them.
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(chat_test::ConnectLoopbackFrom(port, 1));
      ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return !viewer.connected(); })) << "the viewer says it is connected";
    viewer.send(Message("viewer", "after", "app-viewer"));
    ASSERT_TRUE(WaitFor([&] { return s.first.chat().size() == 2; }));
    EXPECT_EQ(s.first.chat()[1].message(), "after");
    EXPECT_TRUE(viewer.connected());
    // The connections ended to make room count until their threads have
    // returned, which a loaded machine may take a while to get to.
    EXPECT_TRUE(WaitFor(
        [&] {
          return s.chat.chat_connection_count() <= streamer_chat::kMaxChatConnectionsPerAddress + 1;
        },
        std::chrono::seconds(120)))
        << s.chat.chat_connection_count() << " connections";
    for (int fd : idle) ::close(fd);
  });
}

TEST(StreamerChat, AFloodingAddressLosesItsOwnLinesNotTheOthers) {
  varno::test::RunInPrivateNetwork([] {
    Streamer s;
    ASSERT_TRUE(s.chat.start_chat_server());
    const uint16_t port = s.chat.chat_port();
    // 32 connections from one address, each a burst within its own budget
    // (16 lines of 800 bytes), far beyond chat's share of the stream.
    std::vector<int> flood;
    for (int c = 0; c < 32; ++c) {
      std::vector<live::proto::ChatMessage> lines;
      for (int i = 0; i < 16; ++i)
        lines.push_back(Message("flood" + std::to_string(c), std::string(800, 'f'),
                                "flood-app-" + std::to_string(c)));
      flood.push_back(StreamerChatSpeak(port, 20, lines));
    }
    ASSERT_TRUE(WaitFor([&] { return s.chat.over_share_chat_lines() > 0; }));
    // Then another address speaks.
    std::vector<live::proto::ChatMessage> others;
    for (int i = 0; i < 5; ++i)
      others.push_back(Message("other", "other " + std::to_string(i), "other-app"));
    const int other = StreamerChatSpeak(port, 21, others);
    ASSERT_TRUE(WaitFor([&] {
      size_t n = 0;
      for (const auto& m : s.first.chat()) n += m.username() == "other";
      return n == 5;
    })) << "the other address's lines did not all get through";
    // Every flood line is either relayed or dropped over its share, and the
    // dropped ones are on neither the stream nor the streamer's page.
    size_t relayed_flood = 0;
    ASSERT_TRUE(WaitFor([&] {
      relayed_flood = 0;
      for (const auto& m : s.first.chat()) relayed_flood += m.username() != "other";
      return s.chat.over_share_chat_lines() + relayed_flood == uint64_t(32 * 16);
    }));
    EXPECT_LT(relayed_flood, size_t(32 * 16));
    EXPECT_EQ(s.pop(0).size(), relayed_flood + 5);
    for (int fd : flood) ::close(fd);
    ::close(other);
  });
}

}  // namespace
