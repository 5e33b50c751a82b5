// The chat client driven from several threads at once, as the viewer session
// does: connect from the swarm's thread, send from the session thread and
// others, close and destroy from the owner.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/TCPAcceptor.h"
#include "src/chat/ChatTestSupport.h"
#include "support/Wait.h"
#include "varno/chat_ingest_server.hpp"
#include "varno/chat_session.hpp"

namespace {

TEST(ChatSessionConcurrent, SendersOnSeveralThreadsKeepTheirOwnOrder) {
  chat_test::RecordingReceiver receiver;
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> server(&receiver);
  ASSERT_TRUE(server.start(boost::asio::ip::address_v4::loopback(), 0));
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                server.port());

  constexpr int kSenders = 4;
  constexpr int kEach = 25;  // all fit the waiting queue, whenever the connect lands
  {
    chat_session session;
    std::thread connector([&] { session.connect(endpoint); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i)
          session.send(chat_test::Message("sender" + std::to_string(s), std::to_string(i)));
      });
    }
    bool seen_connected = false;
    std::thread watcher(
        [&] { seen_connected = varno::test::WaitFor([&] { return session.connected(); }); });
    connector.join();
    for (auto& t : senders) t.join();
    watcher.join();
    EXPECT_TRUE(seen_connected);
    ASSERT_TRUE(receiver.waitFor(kSenders * kEach));
    session.close();
  }
  std::map<std::string, int> next;
  for (const auto& m : receiver.messages())
    EXPECT_EQ(m.message(), std::to_string(next[m.username()]++)) << m.username();
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next["sender" + std::to_string(s)], kEach);
  server.stop();
}

TEST(ChatSessionConcurrent, DestroyedWhileWritingAndConnecting) {
  chat_test::RecordingReceiver receiver;
  basis::net::TCPAcceptor<ChatIngestConnection, live::ChatReceiverInterface*> server(&receiver);
  ASSERT_TRUE(server.start(boost::asio::ip::address_v4::loopback(), 0));
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(),
                                                server.port());
  for (int round = 0; round < 20; ++round) {
    chat_session session;
    session.connect(endpoint);
    for (int i = 0; i < 10; ++i) session.send(chat_test::MessageOfSize(2000));
    if (round % 2) session.close();
  }
  server.stop();
}

}  // namespace
