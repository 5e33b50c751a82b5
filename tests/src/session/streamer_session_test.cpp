// The streamer session's decisions on publications, the chat setting and the
// broadcast's figures, with ffmpeg publishing and the tracker program in a
// private network.
#include "varno/streamer_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/task/TaskThread.h"
#include "live/transmission/P2PTransmitter.h"
#include "live/viewer/PeerSource.h"
#include "varno/chat_frame.hpp"
#include "varno/database.hpp"
#include "src/chat/ChatTestSupport.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"

namespace {

using namespace std::chrono_literals;
using streamer_test::recording_media;
using varno::test::ChildProcess;
using varno::test::RunCommand;
using varno::test::WaitFor;

// Publishes to `key` for `seconds` and waits for ffmpeg; its exit code.
int streamer_publish_and_wait(const std::string& key, int seconds) {
  std::string command;
  for (const auto& arg : streamer_test::publish_command(key, seconds)) command += "'" + arg + "' ";
  return RunCommand(command).exitCode;
}

TEST(StreamerSessionTest, PublicationsWithoutAUsableChannelAreRefusedAndChangeNothing) {
  for (const char* tool : {"ffmpeg", "sqlite3"})
    ASSERT_TRUE(varno::test::ProgramExists(tool))
        << tool << " is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-streamer-refused");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto bad_seed = streamer_test::store_channel(db, 0x51);
        const auto sql =
            RunCommand("sqlite3 " + dir.file("varno.db") +
                       " \"update channels set swarm_key_seed = x'0102' where stream_key = '" +
                       bad_seed.stream_key + "'\"");
        ASSERT_EQ(sql.exitCode, 0) << sql.output;
        const auto unresolvable =
            streamer_test::store_channel(db, 0x52, "no-such-tracker.invalid:3004");
        auto tracker = streamer_test::start_tracker(dir);
        streamer_session session(&db, nullptr, true);
        ASSERT_TRUE(session.start_rtmp_server());

        struct Case {
          const char* name;
          std::string key;
          const char* log;
          int level;
        };
        const Case cases[] = {
            {"no stored channel", "nochannel", "no stored channel for the offered stream key",
             basis::log::kWarning},
            {"unparsable seed", bad_seed.stream_key, "Unable to process seed 0102",
             basis::log::kError},
            {"tracker that cannot be resolved", unresolvable.stream_key,
             "failed; publication refused", basis::log::kError},
        };
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          varno::test::ScopedRecordingLogger logger(basis::log::kWarning);
          EXPECT_NE(streamer_publish_and_wait(c.key, 2), 0) << "the publisher was not refused";
          EXPECT_EQ(session.get_stream_key(), c.key);
          EXPECT_TRUE(logger->contains(c.log, c.level));
          EXPECT_EQ(session.live_publication_count(), 0u);
          EXPECT_TRUE(session.transmitters().empty());
          EXPECT_EQ(session.get_viewers_count(), 0);
          EXPECT_EQ(session.get_bitrate(), 0u);
          EXPECT_FALSE(session.is_stopped()) << "no broadcast ended";
          EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
        }
      },
      90);
}

// The chat setting is the user's; a chat server runs during each broadcast
// while it is on. The figures refresh only with video and only once the
// statistics period has passed on the session's clock.
TEST(StreamerSessionTest, ChatSettingPerBroadcastAndFiguresOnTheSessionsClock) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-streamer-chat");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto channel = streamer_test::store_channel(db, 0x61);
        auto tracker = streamer_test::start_tracker(dir);
        std::atomic<int64_t> clock{1'800'000'000};
        streamer_session_options options;
        options.clock = [&clock] { return clock.load(); };
        streamer_session session(&db, nullptr, true, options);
        ASSERT_TRUE(session.start_rtmp_server());
        auto preview = std::make_shared<recording_media>();
        session.add_preview_receivers(preview, preview);

        // Long enough for the tracker to report the viewer below (the
        // transmitter asks for the count every 10 s).
        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 18),
                               dir.file("ffmpeg.log"));
        ASSERT_TRUE(WaitFor(
            [&] { return session.live_publication_count() == 1 && preview->video_frames() > 25; }));
        EXPECT_EQ(session.get_start_time(), 1'800'000'000);
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_EQ(session.get_bitrate(), 0u) << "no refresh before the period passed";

        basis::TaskThread tasks("viewer tasks");
        recording_media viewer;
        streamer_test::chat_server_recorder chat_info;
        live::viewer::PeerSource source(&tasks, &chat_info, nullptr, &viewer, &viewer, nullptr,
                                        &viewer);
        source.start(streamer_test::kTracker, channel.public_key,
                     streamer_session::transmitter_network());
        ASSERT_TRUE(WaitFor([&] { return session.get_viewers_count() >= 1; }));
        EXPECT_EQ(session.get_max_viewers(), 0u);
        clock += 11;
        EXPECT_TRUE(
            WaitFor([&] { return session.get_bitrate() > 0 && session.get_max_viewers() >= 1; }));
        session.update_bitrate();

        // Off: the running chat server stops at once.
        session.set_chat_server_enabled(false);
        EXPECT_FALSE(session.is_chat_server_running());
        EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 0; }));
        source.stop();
        // Figures are kept after the broadcast; the peak never goes down.
        EXPECT_GE(session.get_max_viewers(), 1u);
        EXPECT_GT(session.get_bitrate(), 0u);

        // A broadcast while chat is off runs no chat server, and shows no
        // bitrate before its own first refresh (not the last one's)...
        std::atomic<bool> chat_seen{false};
        std::atomic<uint64_t> bitrate_seen{0};
        std::thread watcher([&] {
          while (session.live_publication_count() == 0 && !chat_seen.load())
            std::this_thread::sleep_for(5ms);
          while (session.live_publication_count() > 0) {
            if (session.is_chat_server_running()) chat_seen.store(true);
            bitrate_seen.store(std::max(bitrate_seen.load(), session.get_bitrate()));
            std::this_thread::sleep_for(5ms);
          }
        });
        EXPECT_EQ(streamer_publish_and_wait(channel.stream_key, 2), 0);
        watcher.join();
        EXPECT_FALSE(chat_seen.load());
        EXPECT_EQ(bitrate_seen.load(), 0u);
        EXPECT_FALSE(session.is_chat_server_running());

        // ...and with chat on again, the next one does.
        session.set_chat_server_enabled(true);
        EXPECT_FALSE(session.is_chat_server_running())
            << "turning chat on waits for the next broadcast";
        ChildProcess again(streamer_test::publish_command(channel.stream_key, 3),
                           dir.file("ffmpeg3.log"));
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_EQ(session.chat_port(), 31600);
        EXPECT_EQ(again.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
      },
      120);
}

// A viewer may write under none of the names the streaming instance writes
// under, from the broadcast's start on (before the streamer's own first
// line): the channel's user name, the settings' name in chat (the default
// instance's), the instance's own name in chat (a named instance's, which its
// page keeps in the store), nor with its app id; for the default instance
// and a named one alike. Every way is a line on a connection of its own.
TEST(StreamerSessionTest, EveryNameTheStreamingInstanceWritesUnderIsRefusedFromItsStart) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        const struct {
          const char* instance;
          const char* app_id_path;
        } instances[] = {{"the default instance", "/uid"}, {"an instance named studio", "/uid/studio"}};
        for (const auto& instance : instances) {
          SCOPED_TRACE(instance.instance);
          varno::test::TempDir dir("varno-streamer-names");
          ASSERT_TRUE(dir.ok());
          auto tracker = streamer_test::start_tracker(dir);
          database db(dir.file("varno.db"));
          const auto channel = streamer_test::store_channel(db, 0x62);  // user name "streamer"
          db.update_settings("en", "Ana Lima", "false", "2026-12-13");
          const std::string app_id = "5eed0123456789abcdef0123456789ab";
          db.write_ui_store(instance.app_id_path, "", app_id);
          db.write_ui_store(std::string(kOwnChatNameStorePrefix) + app_id,
                            "text/plain; charset=utf-8", "Studio Sam");
          streamer_session_options options;
          options.app_id_path = instance.app_id_path;
          streamer_session session(&db, nullptr, true, options);
          ASSERT_TRUE(session.start_rtmp_server());
          ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 8),
                                 dir.file("ffmpeg.log"));
          ASSERT_TRUE(WaitFor([&] {
            return session.live_publication_count() == 1 && session.is_chat_server_running();
          })) << publisher.output();

          const struct {
            const char* way;
            std::string name;
            std::string app_id;
          } ways[] = {
              {"the channel's user name", "streamer", "app-1"},
              {"the settings' name in chat", "Ana Lima", "app-2"},
              {"the instance's own name in chat", "Studio Sam", "app-3"},
              {"that name as it reads", "STUDIO\u00A0 \u0405am", "app-4"},
              {"that name padded", "Studio Sam" + std::string(30, ' ') + "\u2800", "app-5"},
              {"the instance's app id", "fan", app_id},
          };
          std::vector<int> connections;
          uint8_t host = 30;
          for (const auto& w : ways) {
            std::string frame;
            ASSERT_TRUE(encode_chat_frame(chat_test::Message(w.name, w.way, w.app_id), &frame));
            connections.push_back(chat_test::ConnectLoopbackFrom(session.chat_port(), host++));
            ASSERT_TRUE(chat_test::SendAll(connections.back(), frame)) << w.way;
          }
          ASSERT_TRUE(WaitFor([&] { return session.chat_refused_lines() == std::size(ways); }))
              << session.chat_refused_lines() << " refused";
          // A name of its own passes.
          std::string frame;
          ASSERT_TRUE(encode_chat_frame(chat_test::Message("Zed", "a name of its own", "app-9"),
                                        &frame));
          connections.push_back(chat_test::ConnectLoopbackFrom(session.chat_port(), host++));
          ASSERT_TRUE(chat_test::SendAll(connections.back(), frame));
          std::deque<live::proto::ChatMessage> queued;
          ASSERT_TRUE(WaitFor([&] {
            session.pop_chat_messages(queued, 0);
            return !queued.empty();
          }));
          ASSERT_EQ(queued.size(), 1u);
          EXPECT_EQ(queued[0].username(), "Zed");
          EXPECT_EQ(session.chat_refused_lines(), std::size(ways));
          for (int fd : connections) ::close(fd);
          EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 0);
        }
      },
      120);
}

}  // namespace
