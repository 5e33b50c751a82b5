// Many viewers' chat connections feeding the streamer's chat at once, while
// the page drains the queue and the streamer blocks viewers and writes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/TCPAcceptor.h"
#include "src/chat/ChatTestSupport.h"
#include "support/Wait.h"
#include "varno/chat_ingest_server.hpp"
#include "varno/chat_session.hpp"
#include "varno/streamer_chat.hpp"

namespace {

constexpr int kViewers = 8;
constexpr int kMessagesEach = 100;

TEST(StreamerChatConcurrent, ViewersWriteWhileThePageDrainsAndTheStreamerBlocks) {
  chat_test::RecordingTransmitter first, second;
  streamer_chat chat(
      [&](const streamer_chat::transmitter_visitor& visit) {
        visit(first);
        visit(second);
      },
      nullptr, true);
  // The streamer's chat as the receiver of a real chat server on a port the
  // system picks (the fixed chat ports are for the private-network tests).
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> server(&chat);
  ASSERT_TRUE(server.start(boost::asio::ip::address_v4::loopback(), 0));
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                server.port());

  std::vector<std::unique_ptr<chat_session>> viewers;
  for (int v = 0; v < kViewers; ++v) {
    viewers.push_back(std::make_unique<chat_session>());
    viewers.back()->connect(endpoint);
  }

  std::vector<live::proto::ChatMessage> drained;
  std::atomic<bool> done{false};
  std::thread page([&] {
    while (!done.load()) {
      std::deque<live::proto::ChatMessage> out;
      chat.pop_chat_messages(out, 50);
      drained.insert(drained.end(), out.begin(), out.end());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread streamer([&] {
    for (int i = 0; i < 50; ++i) {
      chat.add_chat_server_block("blocked-" + std::to_string(i));
      chat.send_chat_message(chat_test::Message("streamer", "own " + std::to_string(i)));
    }
  });
  std::vector<std::thread> writers;
  for (int v = 0; v < kViewers; ++v) {
    writers.emplace_back([&, v] {
      for (int i = 0; i < kMessagesEach; ++i) {
        viewers[v]->send(chat_test::Message("viewer" + std::to_string(v), std::to_string(i),
                                            v == 0 ? "blocked-3" : "app-" + std::to_string(v)));
      }
    });
  }
  for (auto& t : writers) t.join();
  streamer.join();

  const size_t total = size_t(kViewers) * kMessagesEach;
  ASSERT_TRUE(varno::test::WaitFor([&] { return first.chat().size() == total + 50; }));
  done = true;
  page.join();
  std::deque<live::proto::ChatMessage> rest;
  chat.pop_chat_messages(rest, 0);
  drained.insert(drained.end(), rest.begin(), rest.end());

  // Each viewer's messages arrive complete and in its order, in the queue
  // and on both streams; the block takes effect at one point and holds.
  EXPECT_EQ(second.chat().size(), total + 50);
  ASSERT_EQ(drained.size(), total);
  const std::vector<live::proto::ChatMessage> relayed = first.chat();
  const std::vector<live::proto::ChatMessage>* lists[] = {&drained, &relayed};
  for (const auto* list : lists) {
    std::map<std::string, int> next;
    bool blocked_seen = false;
    for (const auto& m : *list) {
      if (m.username() == "streamer") continue;
      EXPECT_EQ(m.message(), std::to_string(next[m.username()]++)) << m.username();
      ASSERT_TRUE(m.has_visible());
      if (m.app_id() != "blocked-3") {
        EXPECT_TRUE(m.visible());
      } else if (!m.visible()) {
        blocked_seen = true;
      } else {
        EXPECT_FALSE(blocked_seen) << "visible again after the block";
      }
    }
    for (int v = 0; v < kViewers; ++v) EXPECT_EQ(next["viewer" + std::to_string(v)], kMessagesEach);
  }
  viewers.clear();
  server.stop();
}

}  // namespace
