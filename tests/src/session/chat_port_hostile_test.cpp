// Hostile clients on the streamer's chat port while a broadcast runs, with
// the real programs in a private network: session A takes ffmpeg's RTMP
// publication and runs its chat server on 31600, the tracker program joins
// A's transmitter and session B's viewer, and curl plays B's reply. The
// chat is read the way the pages read it, through GET "messages".
//   - a line in the streamer's or another viewer's name or app id is never
//     shown or relayed as theirs (another viewer's name goes out marked);
//   - texts that are not UTF-8 reach no page's JSON;
//   - floods are dropped and their connections closed, chat takes a small
//     share of the stream, and B keeps playing;
//   - idle connections do not shut a real client out.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_page_reader.h"
#include "src/chat/ChatTestSupport.h"
#include "streamer_test_support.h"
#include "session_node.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "varno/chat_frame.hpp"
#include "varno/chat_names.hpp"
#include "varno/headless_platform.hpp"
#include "varno/streamer_chat.hpp"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::WaitFor;

constexpr uint16_t kHostileChatPort = 31600;

struct hostile_node : session_node {
  hostile_node(const varno::test::TempDir& dir, const std::string& name, uint16_t rtmp_port)
      : session_node(dir, name, rtmp_port, true), app_id(s->db().read_ui_store("/uid").data) {}
  std::string app_id;
};

std::string hostile_frame(const std::string& username, const std::string& text,
                          const std::string& app_id, int kind = -1) {
  auto message = chat_test::Message(username, text, app_id);
  message.set_visible(true);
  if (kind >= 0) message.set_kind(uint32_t(kind));
  std::string frame;
  EXPECT_TRUE(encode_chat_frame(message, &frame));
  return frame;
}

long hostile_resident_mib() { return chat_test::ResidentKiB() / 1024; }

// The streamer writes `marker`; what B got up to it.
std::vector<live::proto::ChatMessage> hostile_until_marker(
    hostile_node& a, const std::shared_ptr<viewer_session>& viewer, const std::string& marker) {
  return chat_page::until_marker(a, a.app_id, viewer, marker);
}

TEST(ChatPortHostile, SpoofsBadTextFloodsAndIdleConnectionsAgainstALiveBroadcast) {
  for (const char* program : {"ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program;
  varno::test::RunInPrivateNetwork(
      [] {
        // Both ends of 1100 connections live in this process.
        rlimit limit{8192, 8192};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        varno::test::TempDir dir;
        auto tracker = streamer_test::start_tracker(dir);
        hostile_node a(dir, "a", 1935);
        hostile_node b(dir, "b", 1936);
        // The channel's user name, "streamer", is the streamer's chat name.
        const auto channel = streamer_test::store_channel(a.s->db(), 9);
        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 150),
                               dir.file("publish.log"));
        ASSERT_TRUE(WaitFor([&] { return a.s->streamer().is_chat_server_running(); }))
            << publisher.output();
        ASSERT_EQ(a.s->streamer().chat_port(), kHostileChatPort);

        const std::string reply_file = dir.file("reply.raw");
        ChildProcess player({"curl", "-s", "--raw", "-N", "--max-time", "150", "-o", reply_file,
                             b.api("stream/" + channel.stream_key + "?tracker_url=" +
                                   streamer_test::kTracker)},
                            dir.file("curl.log"));
        std::shared_ptr<viewer_session> viewer;
        ASSERT_TRUE(WaitFor([&] { return (viewer = b.current_viewer()) != nullptr; }));
        ASSERT_TRUE(WaitFor([&] { return viewer->is_chat_connected(); }));
        ASSERT_TRUE(WaitFor([&] { return viewer->is_streamer_online(); }, 60s));

        chat_page::reader streamer_page{a, "streamer"};
        chat_page::reader viewer_page{b, "viewer"};
        const std::string hostile_app(32, 'e');

        {
          SCOPED_TRACE("lines in the streamer's and another viewer's identity");
          live::proto::ChatMessage genuine;
          genuine.set_username("viewerB");
          genuine.set_message("genuine from B");
          genuine.set_app_id(b.app_id);
          genuine.set_visible(true);
          viewer->send_chat_message(genuine);
          ASSERT_TRUE(streamer_page.wait_for("genuine from B"));

          const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, 66);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(chat_test::SendAll(
              fd, hostile_frame("streamer", "spoof: streamer's name", hostile_app) +
                      hostile_frame(" Streamer", "spoof: streamer's name, other case", "") +
                      hostile_frame("fan", "spoof: streamer's app id", a.app_id) +
                      hostile_frame("viewerB", "marked: B's name", hostile_app) +
                      hostile_frame("streamer", "spoof: a tip as the streamer", hostile_app, 1) +
                      hostile_frame("mallory", "mallory's own line", hostile_app) +
                      hostile_frame("mallory", "spoof: switched app id", std::string(32, 'f')) +
                      hostile_frame("mallory", "5000", hostile_app, 1)));
          ASSERT_TRUE(streamer_page.wait_for("You have been sent the amount of: 5000"));
          // B's app id is public: from another address it is another sender.
          const int other = chat_test::ConnectLoopbackFrom(kHostileChatPort, 68);
          ASSERT_GE(other, 0);
          ASSERT_TRUE(chat_test::SendAll(
              other, hostile_frame("viewerB", "marked: B's name and app id", b.app_id)));
          ASSERT_TRUE(streamer_page.wait_for("marked: B's name and app id"));
          const auto relayed = hostile_until_marker(a, viewer, "after the identity lines");
          viewer_page.poll();
          ::close(fd);
          ::close(other);

          // The streamer saw the attacker's own line and its tip claim under
          // its own name, and nothing in another's name: the lines under B's
          // name (B holds it) went out under that name with a mark of their
          // sender, which no reader takes for B, each its own; the others
          // were refused.
          const auto* own = streamer_page.find("mallory's own line");
          ASSERT_NE(own, nullptr);
          EXPECT_EQ(own->value("username", ""), "mallory");
          const auto* tip = streamer_page.find("You have been sent the amount of: 5000");
          ASSERT_NE(tip, nullptr);
          EXPECT_EQ(tip->value("username", ""), "mallory");
          for (const auto* page : {&streamer_page, &viewer_page}) {
            for (const auto& line : page->lines) {
              const std::string text = line.value("message", "");
              if (text.rfind("marked: ", 0) == 0) {
                EXPECT_EQ(line.value("username", "").rfind("viewerB (", 0), 0u) << line.dump();
                EXPECT_FALSE(chat_names_alike(line.value("username", ""), "viewerB"));
                continue;
              }
              EXPECT_EQ(text.find("spoof"), std::string::npos)
                  << page->sender << " shows " << line.dump();
            }
          }
          // B got its own line back, the attacker's lines and the
          // streamer's, each under the name it was sent with or the marked
          // one.
          std::vector<std::string> texts;
          for (const auto& m : relayed) {
            texts.push_back(m.username() + ": " + m.message());
            EXPECT_EQ(m.message().find("spoof"), std::string::npos) << m.ShortDebugString();
          }
          ASSERT_NE(streamer_page.find("marked: B's name"), nullptr);
          ASSERT_NE(streamer_page.find("marked: B's name and app id"), nullptr);
          const std::string mark = streamer_page.find("marked: B's name")->value("username", "");
          const std::string other_mark =
              streamer_page.find("marked: B's name and app id")->value("username", "");
          EXPECT_NE(mark, other_mark);
          EXPECT_EQ(texts, (std::vector<std::string>{
                               "viewerB: genuine from B", mark + ": marked: B's name",
                               "mallory: mallory's own line",
                               other_mark + ": marked: B's name and app id",
                               "the streamer: after the identity lines"}));
          EXPECT_GE(a.s->streamer().chat_refused_lines(), 5u);
        }

        {
          SCOPED_TRACE("texts that are not UTF-8");
          const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, 67);
          ASSERT_GE(fd, 0);
          ASSERT_TRUE(chat_test::SendAll(
              fd, hostile_frame("\xff\xfe\xc0\xaf", "bad \xC0 text", std::string(32, 'u'))));
          // The streamer's own page may hand it anything too; B repairs what
          // the stream carries.
          live::proto::ChatMessage own;
          own.set_username("the streamer");
          own.set_message("own \xED\xA0\x80 line");
          a.s->streamer().send_chat_message(own);
          ASSERT_TRUE(streamer_page.wait_for("bad \xEF\xBF\xBD text"));
          ASSERT_TRUE(viewer_page.wait_for("bad \xEF\xBF\xBD text"));
          ASSERT_TRUE(viewer_page.wait_for("own \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD line"));
          EXPECT_EQ(streamer_page.find("bad \xEF\xBF\xBD text")->value("username", ""),
                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
          for (const auto* page : {&streamer_page, &viewer_page})
            EXPECT_TRUE(page->problems.empty()) << page->sender << ": " << page->problems[0];
          ::close(fd);
        }

        const long rss_before = hostile_resident_mib();
        {
          SCOPED_TRACE("one connection flooding 200-byte lines");
          const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, 68);
          ASSERT_GE(fd, 0);
          std::string burst;
          for (int i = 0; i < 1000; ++i)
            burst += hostile_frame("flood", std::string(180, 'f'), std::string(32, 'g'));
          // Up to 4 MB; the server closes the connection long before.
          for (int i = 0; i < 20 && chat_test::SendAll(fd, burst); ++i) {
          }
          EXPECT_TRUE(chat_test::WaitForPeerClose(fd)) << "the flooding connection stayed open";
          ::close(fd);
          size_t flood_lines = 0;
          for (const auto& m : hostile_until_marker(a, viewer, "after the flood"))
            flood_lines += m.username() == "flood";
          EXPECT_LE(flood_lines, 60u) << "lines of the flood relayed to B";
          EXPECT_GT(a.s->streamer().chat_over_budget_lines(), 0u);
        }
        {
          SCOPED_TRACE("eight connections within their own budgets, over chat's share");
          constexpr int kConnections = 8, kLines = 8;
          const std::string text(1950, 's');
          const uint64_t over_share_before = a.s->streamer().chat_over_share_lines();
          const auto begin = std::chrono::steady_clock::now();
          std::vector<int> fds;
          for (int c = 0; c < kConnections; ++c) {
            const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, uint8_t(70 + c));
            ASSERT_GE(fd, 0);
            std::string lines;
            for (int i = 0; i < kLines; ++i)
              lines += hostile_frame("share" + std::to_string(c), text,
                                     std::string(31, 'h') + char('a' + c));
            ASSERT_TRUE(chat_test::SendAll(fd, lines));
            fds.push_back(fd);
          }
          // Every line is either on the streamer's page or dropped over its
          // address's share of chat...
          size_t queued = 0;
          ASSERT_TRUE(WaitFor([&] {
            std::deque<live::proto::ChatMessage> out;
            a.s->streamer().pop_chat_messages(out, 0);
            for (const auto& m : out) queued += m.username().rfind("share", 0) == 0;
            return queued + (a.s->streamer().chat_over_share_lines() - over_share_before) ==
                   size_t(kConnections * kLines);
          }));
          const double seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
          // ...the stream carries what the page shows, no more than chat's
          // share.
          size_t relayed_bytes = 0, relayed = 0;
          for (const auto& m : hostile_until_marker(a, viewer, "after the share")) {
            if (m.username().rfind("share", 0) != 0) continue;
            ++relayed;
            relayed_bytes += m.ByteSizeLong() + streamer_chat::kChatRelayLineOverhead;
          }
          const double rate =
              std::max(streamer_chat::kChatRelayFloorBytesPerSecond,
                       double(a.s->streamer().get_bitrate() / 8 / streamer_chat::kChatRelayShareDivisor));
          const double allowed = streamer_chat::kChatRelayBurstBytes + rate * seconds + 2000;
          std::printf("chat share: %zu of %d lines relayed (%zu bytes; %.0f allowed in %.1f s)\n",
                      relayed, kConnections * kLines, relayed_bytes, allowed, seconds);
          EXPECT_LE(double(relayed_bytes), allowed);
          EXPECT_LT(relayed, size_t(kConnections * kLines));
          EXPECT_EQ(relayed, queued);
          for (int fd : fds) ::close(fd);
        }
        {
          SCOPED_TRACE("eight connections flooding 60 kB lines");
          std::vector<std::thread> flooders;
          std::atomic<int> closed{0};
          for (int c = 0; c < 8; ++c) {
            flooders.emplace_back([&, c] {
              const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, uint8_t(80 + c));
              if (fd < 0) return;
              const std::string line =
                  hostile_frame("big", std::string(60000, 'F'), std::string(32, 'i'));
              for (int i = 0; i < 200 && chat_test::SendAll(fd, line); ++i) {
              }
              closed += chat_test::WaitForPeerClose(fd);
              ::close(fd);
            });
          }
          for (auto& t : flooders) t.join();
          EXPECT_EQ(closed.load(), 8) << "flooding connections left open";
          size_t big = 0;
          for (const auto& m : hostile_until_marker(a, viewer, "after the big lines"))
            big += m.username() == "big";
          EXPECT_LE(big, 4u) << "60 kB lines relayed to B";
          // Printed only: the sanitizers' quarantine holds freed memory too.
          std::printf("resident memory around the floods: %ld MiB -> %ld MiB\n", rss_before,
                      hostile_resident_mib());
        }
        {
          SCOPED_TRACE("B keeps playing after the floods");
          const auto size_now = [&] {
            std::error_code error;
            const auto size = std::filesystem::file_size(reply_file, error);
            return error ? uintmax_t(0) : size;
          };
          const uintmax_t played = size_now();
          EXPECT_TRUE(WaitFor([&] { return size_now() > played + 100000; }, 60s))
              << "B's reply stopped growing at " << played << " bytes";
        }

        {
          SCOPED_TRACE("1100 idle connections, then a real client");
          // From one address: A keeps at most its share of connections.
          std::vector<int> idle;
          for (int i = 0; i < 300; ++i) {
            const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, 90);
            ASSERT_GE(fd, 0);
            idle.push_back(fd);
          }
          // The connections ended to make room count until their threads
          // have returned: a loaded machine may take a while.
          EXPECT_TRUE(WaitFor(
              [&] {
                return a.s->streamer().chat_connection_count() <=
                       streamer_chat::kMaxChatConnectionsPerAddress + 2;
              },
              120s))
              << a.s->streamer().chat_connection_count() << " chat connections";
          for (int fd : idle) ::close(fd);
          idle.clear();
          // From 44 addresses, 25 each: every slot taken.
          for (int i = 0; i < 1100; ++i) {
            const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, uint8_t(100 + i % 44));
            ASSERT_GE(fd, 0) << i;
            idle.push_back(fd);
          }
          // Every slot held by an idle connection, and nothing of the burst
          // left to accept or to wind down: the connections it ended (and
          // those refused while the ended ones still counted) are gone.
          ASSERT_TRUE(WaitFor(
              [&] {
                return a.s->streamer().chat_connection_count() ==
                       streamer_chat::kMaxChatConnections;
              },
              120s))
              << a.s->streamer().chat_connection_count();
          // As the program's chat client does, the real client connects
          // again when its line does not get through (a connection of the
          // burst may still be taking its place); it gets in within a few
          // tries, each on a new connection.
          std::vector<int> real;
          bool got_in = false;
          for (int attempt = 0; attempt < 6 && !got_in; ++attempt) {
            const int fd = chat_test::ConnectLoopbackFrom(kHostileChatPort, 99);
            ASSERT_GE(fd, 0);
            real.push_back(fd);
            const std::string text = "a real client gets in " + std::to_string(attempt);
            ASSERT_TRUE(chat_test::SendAll(fd, hostile_frame("late", text, "")));
            got_in = streamer_page.wait_for(text, 20s);
          }
          EXPECT_TRUE(got_in);
          for (size_t i = 0; i + 1 < real.size(); ++i) ::close(real[i]);
          const int fd = real.back();
          EXPECT_LE(a.s->streamer().chat_connection_count(),
                    streamer_chat::kMaxChatConnections + streamer_chat::kChatEvictionSlack);
          // B's connection, idle the longest, gave way; B gets back in when it
          // speaks again (its first lines may go into the ended connection).
          int tries = 0;
          EXPECT_TRUE(WaitFor([&] {
            live::proto::ChatMessage again;
            again.set_username("viewerB");
            again.set_message("B again " + std::to_string(tries++));
            again.set_app_id(b.app_id);
            viewer->send_chat_message(again);
            std::this_thread::sleep_for(100ms);
            streamer_page.poll();
            for (const auto& line : streamer_page.lines)
              if (line.value("message", "").rfind("B again", 0) == 0) return true;
            return false;
          })) << "B's chat never got back in";
          ::close(fd);
          for (int idle_fd : idle) ::close(idle_fd);
        }
        viewer.reset();
        publisher.stop();
      },
      300);
}

}  // namespace
