// Viewers' chat against a live broadcast, with the real programs in a
// private network: session A takes ffmpeg's publication and runs its chat
// server on 31600, the tracker program joins A's transmitter and the
// viewers' peers, session B watches from the start and session C starts
// watching while the channel is offline. The chat is read and written the
// way the pages do it, through GET and POST "messages".
//   - look-alikes of the streamer's name reach no page; ordinary names do,
//     unchanged;
//   - when the server ends B's connection to make room (40 idle connections
//     from B's address), B says it is not connected, and its next line
//     arrives;
//   - 32 connections of one address, each within its own budget, leave
//     another address's lines their way to B;
//   - the broadcast ends and starts again: B says it is not connected while
//     the chat server is away and its first line afterwards reaches the
//     streamer; C, which began watching while the channel was offline,
//     connects by itself and chats.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat_page_reader.h"
#include "session_node.h"
#include "src/chat/ChatTestSupport.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"
#include "varno/streamer_chat.hpp"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::WaitFor;

constexpr uint16_t kViewerLiveChatPort = 31600;

std::string viewer_live_frame(const std::string& username, const std::string& text,
                              const std::string& app_id) {
  auto message = chat_test::Message(username, text, app_id);
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

// curl playing `node`'s reply for the channel `key` into `file`.
std::unique_ptr<ChildProcess> viewer_live_watch(const varno::test::TempDir& dir,
                                                const session_node& node, const std::string& key,
                                                const std::string& name) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "curl", "-s", "--raw", "-N", "--max-time", "280", "-o", dir.file(name + ".raw"),
          node.api("stream/" + key + "?tracker_url=" + streamer_test::kTracker)},
      dir.file(name + "-curl.log"));
}

TEST(ChatViewerLive, LinesReachTheStreamerAcrossEvictionsFloodsAndRestarts) {
  for (const char* program : {"ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program;
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir;
        auto tracker = streamer_test::start_tracker(dir);
        session_node a(dir, "a", 1935, true);
        session_node b(dir, "b", 1936, false);
        session_node c(dir, "c", 1937, false);
        const std::string streamer_app = a.s->uid();
        // The channel's user name, "streamer", is the streamer's chat name.
        const auto channel = streamer_test::store_channel(a.s->db(), 0x41);
        auto publisher = std::make_unique<ChildProcess>(
            streamer_test::publish_command(channel.stream_key, 240), dir.file("publish-1.log"));
        ASSERT_TRUE(WaitFor([&] { return a.s->streamer().is_chat_server_running(); }))
            << publisher->output();
        ASSERT_EQ(a.s->streamer().chat_port(), kViewerLiveChatPort);

        auto b_player = viewer_live_watch(dir, b, channel.stream_key, "b");
        std::shared_ptr<viewer_session> viewer;
        ASSERT_TRUE(WaitFor([&] { return (viewer = b.current_viewer()) != nullptr; }));
        ASSERT_TRUE(WaitFor([&] { return viewer->is_streamer_online(); }, 60s));
        ASSERT_TRUE(WaitFor([&] { return chat_page::viewer_connected(b) == "true"; }, 60s))
            << chat_page::viewer_connected(b);
        chat_page::reader streamer_page{a, "streamer"};
        chat_page::reader viewer_page{b, "viewer"};

        {
          SCOPED_TRACE("look-alikes of the streamer's name and ordinary names");
          const std::vector<std::string> look_alikes = {
              "stream\u200Ber",    "\u00A0streamer\u00A0", "\u0455tr\u0435\u0430m\u0435r",
              "\uFF53treamer",     "strea\u00ADmer",       "  STREAMER ",
              "\u0405TREA\u041CER"};
          const std::vector<std::string> ordinary = {"Jos\u00E9", "\u5C71\u7530", "\U0001F600 fan",
                                                     "streamer2"};
          // One connection, one app id (a connection keeps its first).
          const std::string app(32, 'd');
          std::string frames;
          for (size_t i = 0; i < look_alikes.size(); ++i)
            frames += viewer_live_frame(look_alikes[i], "look-alike " + std::to_string(i), app);
          for (size_t i = 0; i < ordinary.size(); ++i)
            frames += viewer_live_frame(ordinary[i], "ordinary " + std::to_string(i), app);
          const int fd = chat_test::ConnectLoopbackFrom(kViewerLiveChatPort, 66);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(chat_test::SendAll(fd, frames));
          ASSERT_TRUE(streamer_page.wait_for("ordinary " + std::to_string(ordinary.size() - 1)));
          const auto relayed = chat_page::until_marker(a, streamer_app, viewer, "after the names");
          ::close(fd);
          std::vector<std::string> shown;
          for (const auto& m : relayed)
            if (m.message() != "after the names")
              shown.push_back(m.username() + ": " + m.message());
          EXPECT_EQ(shown, (std::vector<std::string>{
                               "Jos\u00E9: ordinary 0", "\u5C71\u7530: ordinary 1",
                               "\U0001F600 fan: ordinary 2", "streamer2: ordinary 3"}));
          for (const auto& line : streamer_page.lines)
            EXPECT_EQ(line.value("message", "").rfind("look-alike", 0), std::string::npos)
                << line.dump();
          EXPECT_EQ(a.s->streamer().chat_refused_lines(), look_alikes.size());
        }

        {
          SCOPED_TRACE("40 idle connections from the viewer's address, then one line");
          std::vector<int> idle;
          for (int i = 0; i < 40; ++i) {
            idle.push_back(chat_test::ConnectLoopbackFrom(kViewerLiveChatPort, 1));
            ASSERT_GE(idle.back(), 0);
          }
          EXPECT_TRUE(WaitFor([&] { return chat_page::viewer_connected(b) == "false"; }))
              << "B's page is told it is connected after its connection was ended";
          EXPECT_EQ(chat_page::post_viewer_line(b, "the one line after the eviction", "viewerB"),
                    201);
          EXPECT_TRUE(streamer_page.wait_for("the one line after the eviction"));
          EXPECT_EQ(chat_page::viewer_connected(b), "true");
          for (int fd : idle) ::close(fd);
        }

        {
          SCOPED_TRACE("32 connections of one address within their budgets; another speaks");
          std::atomic<bool> stop{false};
          std::atomic<int> flood_sent{0};
          std::vector<std::thread> flooders;
          for (int i = 0; i < 32; ++i) {
            flooders.emplace_back([&, i] {
              const int fd = chat_test::ConnectLoopbackFrom(kViewerLiveChatPort, 77);
              if (fd < 0) return;
              char name[16];
              std::snprintf(name, sizeof name, "flood%02d", i);
              const std::string app = "f100d" + std::to_string(100 + i) + std::string(24, 'f');
              // Five 780-byte lines a second: within one connection's budget.
              for (int k = 0; !stop.load(); ++k) {
                if (!chat_test::SendAll(fd, viewer_live_frame(name, std::string(780, 'x'), app)))
                  break;
                ++flood_sent;
                std::this_thread::sleep_for(200ms);
              }
              ::close(fd);
            });
          }
          // The flood has filled chat's share of the stream.
          ASSERT_TRUE(WaitFor([&] { return flood_sent.load() >= 320; }));
          const int fd = chat_test::ConnectLoopbackFrom(kViewerLiveChatPort, 78);
          ASSERT_GE(fd, 0);
          for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(
                chat_test::SendAll(fd, viewer_live_frame("other", "other line " + std::to_string(i),
                                                         std::string(32, 'b'))));
            std::this_thread::sleep_for(1s);
          }
          int reached = 0;
          WaitFor(
              [&] {
                viewer_page.poll();
                reached = 0;
                for (int i = 0; i < 5; ++i)
                  reached += viewer_page.has("other line " + std::to_string(i));
                return reached == 5;
              },
              30s);
          stop = true;
          for (auto& t : flooders) t.join();
          ::close(fd);
          size_t flood_lines = 0;
          for (const auto& line : viewer_page.lines)
            flood_lines += line.value("username", "").rfind("flood", 0) == 0;
          std::printf(
              "relay share: %d of 5 lines of the other address reached B; %zu of %d flood "
              "lines did\n",
              reached, flood_lines, flood_sent.load());
          EXPECT_GE(reached, 4);
        }

        {
          SCOPED_TRACE("the broadcast ends and starts again; C began watching offline");
          publisher.reset();
          ASSERT_TRUE(WaitFor([&] { return !a.s->streamer().is_chat_server_running(); }, 60s));
          EXPECT_TRUE(WaitFor([&] { return chat_page::viewer_connected(b) == "false"; }))
              << "B's page is told it is connected while the chat server is away";

          auto c_player = viewer_live_watch(dir, c, channel.stream_key, "c");
          ASSERT_TRUE(WaitFor([&] { return c.current_viewer() != nullptr; }));
          EXPECT_EQ(chat_page::viewer_connected(c), "false");

          publisher = std::make_unique<ChildProcess>(
              streamer_test::publish_command(channel.stream_key, 240), dir.file("publish-2.log"));
          ASSERT_TRUE(WaitFor([&] { return a.s->streamer().is_chat_server_running(); }, 60s))
              << publisher->output();
          EXPECT_EQ(chat_page::post_viewer_line(b, "the first line after the restart", "viewerB"),
                    201);
          EXPECT_TRUE(streamer_page.wait_for("the first line after the restart", 60s));

          EXPECT_TRUE(WaitFor([&] { return chat_page::viewer_connected(c) == "true"; }, 120s))
              << "C, which began watching offline, never connected";
          EXPECT_EQ(
              chat_page::post_viewer_line(c, "C chats after watching from offline", "viewerC"),
              201);
          EXPECT_TRUE(streamer_page.wait_for("C chats after watching from offline", 60s));
          EXPECT_NE(streamer_page.find("C chats after watching from offline")->value("app_id", ""),
                    streamer_app);
        }
        for (const auto* page : {&streamer_page, &viewer_page})
          EXPECT_TRUE(page->problems.empty()) << page->sender << ": " << page->problems[0];
        viewer.reset();
        publisher.reset();
      },
      400);
}

}  // namespace
