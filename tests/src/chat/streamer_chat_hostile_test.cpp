// Hostile viewers against the real chat server in a private network: the
// server keeps answering, its memory stays bounded and it stops promptly.
#include "varno/streamer_chat.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "src/chat/ChatTestSupport.h"
#include "support/PrivateNetwork.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_session.hpp"

namespace {

using namespace std::chrono_literals;
using chat_test::ConnectLoopback;
using chat_test::SendAll;
using chat_test::WaitForPeerClose;
using varno::test::WaitFor;

constexpr int kIdleConnections = 500;

std::string HostileFrameOf(const live::proto::ChatMessage& message) {
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

TEST(StreamerChatHostile, ServerKeepsAnsweringWithBoundedMemoryAndStopsPromptly) {
  varno::test::RunInPrivateNetwork(
      [] {
        // Room for both ends of every connection, and descriptors past 1024
        // on the server's side (a select-based reader could not wait on them).
        rlimit limit{8192, 8192};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> filler;
        for (int i = 0; i < 200; ++i) filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));

        chat_test::RecordingTransmitter transmitter;
        streamer_chat chat(
            [&](const streamer_chat::transmitter_visitor& visit) { visit(transmitter); }, nullptr,
            true);
        ASSERT_TRUE(chat.start_chat_server());
        const uint16_t port = chat.chat_port();
        ASSERT_EQ(port, 31600);
        const long rss_before = chat_test::ResidentKiB();

        // From twenty addresses, each within the per-address limit.
        std::vector<int> idle;
        for (int i = 0; i < kIdleConnections; ++i) {
          const int fd = chat_test::ConnectLoopbackFrom(port, uint8_t(10 + i % 20));
          ASSERT_GE(fd, 0) << i;
          idle.push_back(fd);
        }
        ASSERT_TRUE(
            WaitFor([&] { return chat.chat_connection_count() >= size_t(kIdleConnections); }));

        // Refused at once: a length of 0x0FFFFFFF and a five-byte length.
        for (const std::string& bytes :
             {std::string("\xff\xff\xff\x7f", 4), std::string("\x80\x80\x80\x80\x01", 5)}) {
          const int fd = ConnectLoopback(port);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(SendAll(fd, bytes));
          EXPECT_TRUE(WaitForPeerClose(fd)) << "a hostile length was not refused";
          ::close(fd);
        }

        // Half a frame, then silence: held open until the server stops.
        const std::string half = HostileFrameOf(chat_test::Message("half", "never finished"));
        const int stalled = ConnectLoopback(port);
        ASSERT_GE(stalled, 0);
        ASSERT_TRUE(SendAll(stalled, half.substr(0, half.size() / 2)));

        // A valid frame, one byte every 100 ms.
        std::thread trickler([&] {
          const std::string frame = HostileFrameOf(chat_test::Message("slow", "drip"));
          const int fd = ConnectLoopback(port);
          if (fd < 0) return;
          for (char byte : frame) {
            if (!SendAll(fd, std::string(1, byte))) break;
            std::this_thread::sleep_for(100ms);
          }
          WaitForPeerClose(fd);
          ::close(fd);
        });

        // Meanwhile an honest viewer still gets through, over a descriptor
        // well past 1024 on the server's side.
        {
          chat_session viewer;
          viewer.connect({boost::asio::ip::address_v4::loopback(), port});
          viewer.send(chat_test::Message("honest", "still answering"));
          ASSERT_TRUE(WaitFor([&] { return !transmitter.chat().empty(); }));
          EXPECT_EQ(transmitter.chat()[0].message(), "still answering");
        }
        ASSERT_TRUE(WaitFor([&] { return transmitter.chat().size() == 2; }));
        EXPECT_EQ(transmitter.chat()[1].message(), "drip");

        const long rss_loaded = chat_test::ResidentKiB();
        const size_t connections = chat.chat_connection_count();
        const long threads = chat_test::ThreadCount();
        const auto begin = std::chrono::steady_clock::now();
        chat.stop_chat_server();
        const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - begin)
                                 .count();
        std::printf(
            "chat server under hostile load: %zu connections, %ld threads, RSS %ld KiB before, %ld "
            "KiB "
            "loaded (+%ld KiB); stop took %lld ms\n",
            connections, threads, rss_before, rss_loaded, rss_loaded - rss_before,
            (long long)stop_ms);
        std::fflush(stdout);
        // A reader that believed a hostile length would hold 256 MiB; the
        // bound also covers the sanitizers' bookkeeping for 500 threads.
        EXPECT_LT(rss_loaded - rss_before, 192 * 1024);
        // Only a read waiting for the rest of a frame would take this long.
        EXPECT_LT(stop_ms, 5000);

        EXPECT_TRUE(WaitForPeerClose(stalled, 5s));
        for (int fd : idle) EXPECT_TRUE(WaitForPeerClose(fd, 5s));
        trickler.join();
        ::close(stalled);
        for (int fd : idle) ::close(fd);
        for (int fd : filler) ::close(fd);
        // Nothing from the half frame or the refused ones reached the stream.
        EXPECT_EQ(transmitter.chat().size(), 2u);
        std::deque<live::proto::ChatMessage> queued;
        chat.pop_chat_messages(queued, 0);
        EXPECT_EQ(queued.size(), 2u);
      },
      180);
}

}  // namespace
