// Going live and watching under two sessions in a private network, with the
// real programs: session A holds a stored channel and takes ffmpeg's RTMP
// publication on 127.0.0.1:1935, the tracker program joins A's transmitter
// and session B's viewer, and B answers the page's player request through
// the swarm. curl captures B's reply, ffprobe and ffmpeg read it, headless
// Chromium plays it and A's preview; chat travels both ways; analytics
// reports reach a capture collector.
// Chat is read the way the pages read it: GET "messages" on each session.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/support/CaptureCollector.h"
#include "analytics/support/TestParameters.h"
#include "media/support/HeadlessChromium.h"
#include "session_node.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"
#include "viewer_test_support.h"

namespace {

using varno::test::ChildProcess;

// Plays `src` and reports the playback position once it has reached 3 s
// (however long a loaded machine takes to get there), or the first error, to
// `report` (a test server's address). The page is served by the program
// whose stream it plays: the stream route answers no page of another port.
std::string golive_page(const std::string& src, const std::string& report) {
  return R"(<!doctype html>
<html><body>
<video id="v" src=")" +
         src + R"(" autoplay muted playsinline></video>
<script>
const v = document.getElementById('v');
let reported = false;
function report(extra) {
  if (reported) return;
  reported = true;
  fetch(')" + report + R"(/result?t=' + v.currentTime + '&w=' + v.videoWidth + '&h=' +
        v.videoHeight + extra, {mode: 'no-cors'});
}
v.addEventListener('error', () => report('&error=' + (v.error ? v.error.code : 'unknown')));
v.addEventListener('playing', () => {
  const poll = setInterval(() => { if (v.currentTime >= 3) { clearInterval(poll); report(''); } }, 100);
}, {once: true});
v.play().catch(e => report('&playError=' + encodeURIComponent(String(e))));
setTimeout(() => report('&timeout=1'), 45000);
</script>
</body></html>
)";
}

struct golive_node : session_node {
  golive_node(const varno::test::TempDir& dir, const std::string& name, uint16_t collector_port,
              uint16_t rtmp_port)
      : session_node(dir, name, rtmp_port, true, collector_port) {}
  // Serves `html` as the page file `name` of this node's program.
  std::string page(const std::string& name, const std::string& html) const {
    std::ofstream(folder + "/ui/webui/" + name, std::ios::binary) << html;
    return "http://127.0.0.1:" + std::to_string(s->web_port()) + "/gui/" + name;
  }
};

std::string golive_read(const std::string& path) { return streamer_test::read_text(path); }

void golive_write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The body of every request the collector got, joined.
std::string golive_reports(varno::test::CaptureCollector& collector) {
  std::string all;
  for (const auto& request : collector.requests()) all += request + "\n";
  return all;
}

TEST(GoLiveSession, PublishWatchPreviewChatAndReportsAcrossTwoSessions) {
  for (const char* program : {"ffmpeg", "ffprobe", "curl", "chromium"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program;
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir;
        varno::test::ScopedPayloadParameters parameters;
        varno::test::CaptureCollector collector(varno::test::CaptureCollector::Reply::kOk);
        ASSERT_NE(collector.port(), 0);
        app_settings::instance().bench_enabled = true;
        app_settings::instance().bench_environment = "test";
        auto tracker = streamer_test::start_tracker(dir);

        golive_node a(dir, "a", collector.port(), 1935);
        // B cannot have 1935 too; it never broadcasts here.
        golive_node b(dir, "b", collector.port(), 1936);
        const auto channel = streamer_test::store_channel(a.s->db(), 7);
        EXPECT_EQ(golive_read(a.folder + "/.port"), std::to_string(a.s->web_port()));

        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 90),
                               dir.file("publish.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return a.s->streamer().live_publication_count() == 1;
        })) << publisher.output();

        // A stray connection and a publication with an unknown key change
        // nothing of the broadcast.
        {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(1935);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          ::close(fd);
          ChildProcess stranger(streamer_test::publish_command(std::string(64, 'e'), 3),
                                dir.file("stranger.log"));
          EXPECT_NE(stranger.wait(std::chrono::seconds(30)), 0);
        }
        EXPECT_EQ(a.s->streamer().live_publication_count(), 1u);
        EXPECT_FALSE(a.s->streamer().is_stopped());

        // curl captures 15 s of B's reply, chunk framing included.
        const std::string stream_url =
            b.api("stream/" + channel.stream_key + "?tracker_url=" + streamer_test::kTracker);
        ChildProcess curl({"curl", "-s", "--raw", "-N", "--max-time", "15", "-D",
                           dir.file("reply.header"), "-o", dir.file("reply.raw"), stream_url},
                          dir.file("curl.log"));
        // Chat both ways while it plays: B's viewer reaches A's chat server
        // (learnt from the swarm), A's message reaches B inside the stream.
        std::shared_ptr<viewer_session> viewer;
        ASSERT_TRUE(varno::test::WaitFor([&] { return (viewer = b.current_viewer()) != nullptr; }));
        EXPECT_EQ(viewer->get_stream_key(), channel.stream_key);
        ASSERT_TRUE(varno::test::WaitFor([&] { return viewer->is_chat_connected(); }))
            << "chat never connected";
        live::proto::ChatMessage from_viewer;
        from_viewer.set_username("viewer-b");
        from_viewer.set_message("hello streamer");
        viewer->send_chat_message(from_viewer);
        // The streamer's page reads it from A's messages route.
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return varno::test::RunCommand("curl -s '" + a.api("messages?sender=streamer") + "'")
                     .output.find("hello streamer") != std::string::npos;
        }));
        // Stream messages count for a viewer once its receiver is in step
        // with the stream (its first media went out to the player).
        ASSERT_TRUE(varno::test::WaitFor([&] { return viewer->is_streamer_online(); }));
        live::proto::ChatMessage from_streamer;
        from_streamer.set_username("streamer-a");
        from_streamer.set_message("hello viewer");
        a.s->streamer().send_chat_message(from_streamer);
        // The viewer's page reads it from B's messages route.
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return varno::test::RunCommand("curl -s '" + b.api("messages?sender=viewer") + "'")
                     .output.find("hello viewer") != std::string::npos;
        }));
        viewer.reset();

        curl.wait(std::chrono::seconds(40));
        const std::string header = golive_read(dir.file("reply.header"));
        EXPECT_EQ(header, viewer_session::response_header);
        const auto reply =
            viewer_test::parse_chunked_reply(header + golive_read(dir.file("reply.raw")));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_GT(reply.chunks, 10u);
        ASSERT_GT(reply.data.size(), 50000u);
        golive_write(dir.file("reply.mp4"), reply.data);
        const auto streams = varno::test::RunCommand(
            "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
            dir.file("reply.mp4"));
        EXPECT_NE(streams.output.find("h264"), std::string::npos) << streams.output;
        EXPECT_NE(streams.output.find("aac"), std::string::npos) << streams.output;
        // Decoded up to the last whole fragment: no error line.
        const auto decode = varno::test::RunCommand("ffmpeg -nostdin -v error -i " +
                                                    dir.file("reply.mp4") + " -f null -");
        EXPECT_EQ(decode.output, "") << decode.output.substr(0, 2000);

        // The status route of B while the remote session is current.
        const auto status =
            varno::test::RunCommand("curl -s " + b.api("stream/" + channel.stream_key + "/status"));
        EXPECT_NE(status.output.find("\"error\""), std::string::npos) << status.output;

        // Chromium plays B's reply and A's preview, side by side, each from
        // a page of its own program.
        varno::test::TestHttpServer remote_report("");
        varno::test::TestHttpServer preview_report("");
        const std::string remote_page =
            b.page("player.html", golive_page(stream_url, remote_report.url("")));
        const std::string preview_page = a.page(
            "player.html", golive_page(a.api("stream/" + channel.stream_key + "?type=streamer"),
                                       preview_report.url("")));
        {
          ChildProcess remote_browser(
              varno::test::HeadlessChromiumCommand(dir.file("profile-b"), remote_page),
              dir.file("chromium-b.log"));
          ChildProcess preview_browser(
              varno::test::HeadlessChromiumCommand(dir.file("profile-a"), preview_page),
              dir.file("chromium-a.log"));
          for (auto* page : {&remote_report, &preview_report}) {
            const auto result = page->waitForResult(std::chrono::seconds(150));
            ASSERT_TRUE(result.has_value()) << "no report from a page";
            SCOPED_TRACE(*result);
            auto values = varno::test::ExpectPagePlayed(*result);
            EXPECT_EQ(values["w"], "320");
          }
        }
        // A's status in the streamer's view reports the broadcast's figures.
        const auto preview_status =
            varno::test::RunCommand("curl -s " + a.api("stream/" + channel.stream_key + "/status"));
        EXPECT_NE(preview_status.output.find("\"start_time\""), std::string::npos)
            << preview_status.output;

        // The broadcast ends: the stop report and the GA events go out, and
        // B's viewer session reports its stop when it goes.
        publisher.stop();
        EXPECT_TRUE(varno::test::WaitFor([&] { return a.s->streamer().is_stopped(); }));
        EXPECT_TRUE(varno::test::WaitFor([&] {
          const std::string all = golive_reports(collector);
          return all.find("streaming_session_stopped") != std::string::npos &&
                 all.find("streamer_bitrate") != std::string::npos;
        })) << golive_reports(collector);
        b.s->run_on_session_thread([&] { b.s->streams().reset_viewer_session(1); });
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return golive_reports(collector).find("viewer_session_stop") != std::string::npos;
        }));
        const std::string all = golive_reports(collector);
        EXPECT_NE(all.find("viewer_session_startup"), std::string::npos);
        EXPECT_NE(all.find("streamer_stop"), std::string::npos);
        app_settings::instance().bench_enabled = false;
      },
      240);
}

}  // namespace
