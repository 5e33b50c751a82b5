// The streamer session going live with real programs in a private network:
// ffmpeg publishes RTMP to 127.0.0.1:1935 with a stored channel's stream key,
// the varno-tracker program coordinates the swarm, and a peer source (the
// viewer's end) checks that media, the chat server's address and the
// streamer's chat arrive through the swarm, while the preview's receivers get
// the same media locally.
#include "varno/streamer_session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "basis/task/TaskThread.h"
#include "live/transmission/P2PTransmitter.h"
#include "live/viewer/PeerSource.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/TestPattern.h"
#include "varno/analytics_api.hpp"

namespace {

using namespace std::chrono_literals;
using streamer_test::recording_media;
using varno::test::ChildProcess;
using varno::test::WaitFor;

// Opens a TCP connection to 127.0.0.1:`port`, writes `bytes` and closes it.
// True when the connection was made.
bool streamer_live_touch(uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (connected && !bytes.empty()) (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return connected;
}

// Frames arrive at `media` beyond `count` within the wait.
bool streamer_live_more_frames(const recording_media& media, int count) {
  const int from = media.video_frames();
  return WaitFor([&] { return media.video_frames() >= from + count; });
}

TEST(StreamerSessionLiveTest,
     GoesLiveThroughTheSwarmSurvivesStrayConnectionsAndRunsChatEachBroadcast) {
  for (const char* tool : {"ffmpeg", VARNO_TRACKER_BIN})
    ASSERT_TRUE(varno::test::ProgramExists(tool))
        << tool << " is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-streamer-live");
        ASSERT_TRUE(dir.ok());
        database db(dir.file("varno.db"));
        const auto channel = streamer_test::store_channel(db, 0x21);
        boost::asio::io_context io;
        analytics_api analytics(io);
        auto tracker = streamer_test::start_tracker(dir);

        streamer_session session(&db, &analytics, true);
        ASSERT_TRUE(session.start_rtmp_server());
        EXPECT_EQ(session.rtmp_port(), 1935);
        EXPECT_FALSE(session.is_chat_server_running()) << "no chat server before a broadcast";

        // The publication must outlast the viewer's and the preview's start,
        // the stray connections, the refused publisher and the chat however
        // slow a loaded machine is: it runs until the test ends it.
        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 300),
                               dir.file("ffmpeg.log"));
        ASSERT_TRUE(publisher.started());
        ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }))
            << streamer_test::read_text(dir.file("ffmpeg.log"));
        EXPECT_EQ(session.get_stream_key(), channel.stream_key);
        EXPECT_FALSE(session.is_stopped());
        EXPECT_GT(session.get_start_time(), 0);
        // The chat server listens for this broadcast on the first chat port.
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_EQ(session.chat_port(), 31600);
        EXPECT_TRUE(streamer_live_touch(31600, ""));

        // A viewer joins the swarm of the channel's public key.
        basis::TaskThread tasks("viewer tasks");
        recording_media viewer;
        streamer_test::chat_server_recorder chat_info;
        live::viewer::PeerSource source(&tasks, &chat_info, nullptr, &viewer, &viewer, nullptr,
                                        &viewer);
        source.start(streamer_test::kTracker, channel.public_key,
                     streamer_session::transmitter_network());

        // The preview joins in the middle of the broadcast.
        auto preview = std::make_shared<recording_media>();
        std::atomic<int> preview_ends{0};
        session.add_preview_receivers(preview, preview, [&] { ++preview_ends; });
        EXPECT_EQ(session.preview_receiver_count(), 1u);

        ASSERT_TRUE(WaitFor([&] {
          return viewer.video_frames() > 25 && preview->video_frames() > 25;
        })) << "viewer "
            << viewer.video_frames() << ", preview " << preview->video_frames();

        // Stray connections to the RTMP port (a probe that says nothing, one
        // that sends garbage) end without touching the broadcast.
        EXPECT_TRUE(streamer_live_touch(1935, ""));
        EXPECT_TRUE(streamer_live_touch(1935, std::string(40, '\x55')));
        // A second publisher with a key that names no channel is refused.
        varno::test::TestPattern stranger;
        stranger.target = "rtmp://127.0.0.1:1935/app/unknownkey";
        stranger.size = "160x120";
        stranger.rate = 25;
        stranger.sampleRate = 0;
        stranger.seconds = 2;
        stranger.preset = "ultrafast";
        const auto refused = varno::test::RunCommand(stranger.shellCommand());
        EXPECT_NE(refused.exitCode, 0) << refused.output;
        EXPECT_EQ(session.get_stream_key(), "unknownkey");
        EXPECT_EQ(session.live_publication_count(), 1u);
        EXPECT_FALSE(session.is_stopped());
        ASSERT_EQ(session.transmitters().size(), 1u);
        EXPECT_TRUE(session.transmitters().front()->isTransmitting());
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_TRUE(streamer_live_more_frames(viewer, 25))
            << "the broadcast stopped reaching the viewer";
        EXPECT_TRUE(streamer_live_more_frames(*preview, 25))
            << "the broadcast stopped reaching the preview";

        // The transmitter announced the chat server; the streamer's chat
        // reaches the viewer through the swarm.
        EXPECT_TRUE(WaitFor([&] {
          const auto ports = chat_info.ports();
          return std::find(ports.begin(), ports.end(), 31600) != ports.end();
        }));
        live::proto::ChatMessage message;
        message.set_username("streamer");
        message.set_message("hello viewers");
        message.set_visible(true);
        session.send_chat_message(message);
        EXPECT_TRUE(WaitFor([&] {
          const auto chats = viewer.chats();
          return std::find(chats.begin(), chats.end(), "hello viewers") != chats.end();
        }));
        EXPECT_TRUE(WaitFor([&] { return session.get_viewers_count() >= 1; }));

        // The preview gets every frame after it joined: 12 s of them at 25
        // frames a second before the publication ends.
        EXPECT_TRUE(
            WaitFor([&] { return preview->video_frames() >= 12 * 25; }, std::chrono::seconds(120)))
            << "preview " << preview->video_frames();

        // The publisher ends: so does the broadcast, and its chat server.
        // ffmpeg ends its output cleanly on SIGINT and then exits with 255.
        publisher.signal(SIGINT);
        EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 255)
            << streamer_test::read_text(dir.file("ffmpeg.log"));
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 0; }));
        EXPECT_TRUE(session.is_stopped());
        EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
        EXPECT_TRUE(session.is_chat_server_enabled()) << "the setting outlives the broadcast";
        source.stop();
        // The broadcast's end ended its preview: removed, and told once.
        EXPECT_EQ(session.preview_receiver_count(), 0u);
        EXPECT_EQ(preview_ends.load(), 1);

        // The preview got the kept parameters before its first frame and packet.
        const auto order = preview->order();
        const auto first = [&](const char* what) {
          return std::find(order.begin(), order.end(), what) - order.begin();
        };
        EXPECT_LT(first("VP"), first("VF"));
        EXPECT_LT(first("AP"), first("AA"));
        EXPECT_EQ(preview->frames_before_parameters(), 0);
        EXPECT_EQ(preview->audio_before_parameters(), 0);
        EXPECT_TRUE(preview->last_codec() == media::kCodecAac ||
                    preview->last_codec() == media::kCodecAclc);
        // The swarm viewer joined a running broadcast: it may take up the
        // stream a few frames before the parameters come round again (they
        // repeat every second), never more than that.
        EXPECT_GT(viewer.video_parameters(), 0);
        EXPECT_LE(viewer.frames_before_parameters(), 2 * 25);
        EXPECT_EQ(viewer.frames_out_of_order(), 0);
        EXPECT_GT(viewer.audio_packets(), 100);
        EXPECT_GT(viewer.video_frames(), 150);

        // The next broadcast runs a chat server again. A preview that waits
        // for it (registered while nothing is live) gets it, parameters
        // first, and ends with it; one removed before gets no end.
        auto next_preview = std::make_shared<recording_media>();
        std::atomic<int> next_ends{0};
        session.add_preview_receivers(next_preview, next_preview, [&] { ++next_ends; });
        auto removed = std::make_shared<recording_media>();
        std::atomic<int> removed_ends{0};
        session.remove_preview_receivers(
            session.add_preview_receivers(removed, removed, [&] { ++removed_ends; }));
        ChildProcess second(streamer_test::publish_command(channel.stream_key, 3),
                            dir.file("ffmpeg2.log"));
        ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }))
            << streamer_test::read_text(dir.file("ffmpeg2.log"));
        EXPECT_FALSE(session.is_stopped());
        EXPECT_TRUE(session.is_chat_server_running());
        EXPECT_EQ(session.chat_port(), 31600);
        EXPECT_TRUE(streamer_live_more_frames(*next_preview, 10))
            << "the waiting preview did not get the next broadcast";
        EXPECT_EQ(next_preview->frames_before_parameters(), 0);
        EXPECT_EQ(preview_ends.load(), 1);
        EXPECT_EQ(second.wait(std::chrono::milliseconds(30'000)), 0);
        EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 0; }));
        EXPECT_TRUE(WaitFor([&] { return !session.is_chat_server_running(); }));
        EXPECT_EQ(next_ends.load(), 1);
        EXPECT_EQ(removed_ends.load(), 0);
        EXPECT_EQ(removed->video_frames(), 0);
        EXPECT_EQ(session.preview_receiver_count(), 0u);
        session.shutdown();
        EXPECT_EQ(session.rtmp_port(), 0);
      },
      150);
}

}  // namespace
