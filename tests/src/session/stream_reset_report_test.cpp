// The viewer-session reset statistics as the page's player drives them: a
// streamer session takes ffmpeg's publication, a second session's stream
// route is asked for the player by curl, and the analytics reports reach a
// capture collector. The rules: the same key asked again after the streamer
// was online counts a reset (and sends the GA event "live_startup" /
// "webui" / "reset_viewer_session" / "1"); asking for another key reports
// the old key's statistics at that switch ("webui_reset_viewer_session");
// a DELETE that switches keys reports nothing while the longest time
// between resets is under a second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "analytics/support/CaptureCollector.h"
#include "analytics/support/TestParameters.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"
#include "session_node.h"

namespace {

using varno::test::ChildProcess;

struct reset_report_node : session_node {
  reset_report_node(const varno::test::TempDir& dir, const std::string& name,
                    uint16_t collector_port, uint16_t rtmp_port)
      : session_node(dir, name, rtmp_port, false, collector_port) {}
};

// The bodies of the bench reports "webui_reset_viewer_session" so far.
std::vector<std::string> reset_report_bodies(const varno::test::CaptureCollector& collector) {
  std::vector<std::string> bodies;
  for (const auto& request : collector.requests())
    if (request.find("\"webui_reset_viewer_session\"") != std::string::npos)
      bodies.push_back(request.substr(request.find("\r\n\r\n")));
  return bodies;
}

// The GA event hits of a counted reset so far.
size_t reset_report_events(const varno::test::CaptureCollector& collector) {
  size_t count = 0;
  for (const auto& request : collector.requests())
    if (request.find("el=reset_viewer_session") != std::string::npos &&
        request.find("ea=webui") != std::string::npos)
      ++count;
  return count;
}

size_t reset_report_count(const varno::test::CaptureCollector& collector, const std::string& text) {
  size_t count = 0;
  for (const auto& request : collector.requests())
    count += request.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A player: curl holding the stream route's endless reply.
std::unique_ptr<ChildProcess> reset_report_player(const varno::test::TempDir& dir,
                                                  const std::string& url, const std::string& name) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"curl", "-s", "-N", "--max-time", "120", "-o",
                               dir.file(name + ".mp4"), url},
      dir.file(name + ".log"));
}

TEST(StreamResetReport, SwitchReportsTheOldKeyAtOnceSameKeyCountsAndShortDeleteIsQuiet) {
  for (const char* program : {"ffmpeg", "curl"}) ASSERT_TRUE(varno::test::ProgramExists(program));
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir;
        varno::test::ScopedPayloadParameters parameters;
        varno::test::CaptureCollector collector(varno::test::CaptureCollector::Reply::kOk);
        ASSERT_NE(collector.port(), 0);
        app_settings::instance().bench_enabled = true;
        app_settings::instance().bench_environment = "test";
        auto tracker = streamer_test::start_tracker(dir);
        reset_report_node a(dir, "a", collector.port(), 1935);
        auto b = std::make_unique<reset_report_node>(dir, "b", collector.port(), 1936);
        const auto channel = streamer_test::store_channel(a.s->db(), 9);
        const std::string other_key = std::string(64, 'd');
        const std::string third_key = std::string(64, 'e');
        ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 120),
                               dir.file("publish.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return a.s->streamer().live_publication_count() == 1;
        })) << publisher.output();
        const std::string watch =
            "stream/" + channel.stream_key + "?tracker_url=" + streamer_test::kTracker;

        // The first request: nothing to report, the key is tracked.
        auto first = reset_report_player(dir, b->api(watch), "first");
        std::shared_ptr<viewer_session> viewer;
        ASSERT_TRUE(
            varno::test::WaitFor([&] { return (viewer = b->current_viewer()) != nullptr; }));
        ASSERT_TRUE(varno::test::WaitFor([&] { return viewer->is_streamer_online(); },
                                         std::chrono::seconds(60)));
        viewer.reset();

        // The same key again, the streamer online: one reset counted, its
        // GA event, no report.
        auto again = reset_report_player(dir, b->api(watch), "again");
        ASSERT_TRUE(varno::test::WaitFor([&] { return reset_report_events(collector) == 1; }))
            << reset_report_count(collector, "reset_viewer_session");
        EXPECT_EQ(b->s->run_on_session_thread([&] { return b->s->streams().reset_count(); }), 1);
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return (viewer = b->current_viewer()) != nullptr && viewer->is_streamer_online();
            },
            std::chrono::seconds(60)));
        viewer.reset();

        // Another key: the first key's statistics are reported at this
        // switch (one reset, the time between the requests), the new key is
        // tracked, and nothing more is counted for the first.
        auto other = reset_report_player(dir, b->api("stream/" + other_key), "other");
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return reset_report_bodies(collector).size() == 1;
        })) << "no report at the switch";
        const std::string report = reset_report_bodies(collector)[0];
        EXPECT_NE(report.find("\"reset_count\":1"), std::string::npos) << report;
        std::smatch duration;
        ASSERT_TRUE(std::regex_search(report, duration, std::regex("\"max_duration\":([0-9]+)")))
            << report;
        EXPECT_GE(std::stoi(duration[1].str()), 1) << report;
        EXPECT_EQ(reset_report_events(collector), 1u);
        EXPECT_EQ(b->s->run_on_session_thread([&] { return b->s->streams().tracked_stream_key(); }),
                  other_key);
        EXPECT_EQ(b->s->run_on_session_thread([&] { return b->s->streams().reset_count(); }), 0);

        // A DELETE naming a third key switches again, but the longest time
        // between resets of the tracked key is under a second: no report.
        EXPECT_EQ(varno::test::RunCommand("curl -s -o /dev/null -w '%{http_code}' -X DELETE "
                                          "-H 'Authorization: Bearer " +
                                          b->s->web().token() + "' '" +
                                          b->api("stream/" + third_key) + "'")
                      .output,
                  "200");
        EXPECT_EQ(b->s->run_on_session_thread([&] { return b->s->streams().tracked_stream_key(); }),
                  third_key);
        // The other key's viewer session went with the DELETE: its stop
        // report comes after anything the DELETE sent.
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return reset_report_count(collector, "\"viewer_session_stop\"") >= 3;
        })) << reset_report_count(collector, "\"viewer_session_stop\"");

        // Watching the first key again and then the other: the next report
        // is that switch's, with nothing counted in between.
        auto back = reset_report_player(dir, b->api(watch), "back");
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return b->s->run_on_session_thread(
                     [&] { return b->s->streams().tracked_stream_key(); }) == channel.stream_key;
        }));
        auto last = reset_report_player(dir, b->api("stream/" + other_key), "last");
        ASSERT_TRUE(
            varno::test::WaitFor([&] { return reset_report_bodies(collector).size() >= 2; }));
        const auto bodies = reset_report_bodies(collector);
        EXPECT_EQ(bodies.size(), 2u) << "the short DELETE reported";
        EXPECT_NE(bodies.back().find("\"reset_count\":0"), std::string::npos) << bodies.back();
        EXPECT_EQ(reset_report_events(collector), 1u);
        app_settings::instance().bench_enabled = false;
      },
      180);
}

}  // namespace
