// With analytics on, a broadcast's start and stop reach a capture collector:
// the connection's start event, the publication's startup event, and at its
// end the stop report with three stop events; a stray connection during the
// broadcast adds its start event only.
#include "varno/streamer_session.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "analytics/support/CaptureCollector.h"
#include "analytics/support/TestParameters.h"
#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "varno/analytics_api.hpp"

namespace {

using varno::test::CaptureCollector;
using varno::test::WaitFor;

size_t streamer_report_count(const std::vector<std::string>& requests, const std::string& needle) {
  size_t n = 0;
  for (const auto& r : requests) n += r.find(needle) != std::string::npos;
  return n;
}

std::string streamer_report_body(const std::vector<std::string>& requests,
                                 const std::string& needle) {
  for (const auto& r : requests) {
    if (r.find(needle) == std::string::npos) continue;
    const size_t end = r.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : r.substr(end + 4);
  }
  return "";
}

TEST(StreamerSessionReportTest, ABroadcastsStartAndStopReachTheCollector) {
  ASSERT_TRUE(varno::test::ProgramExists("ffmpeg"))
      << "ffmpeg is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::ScopedPayloadParameters parameters(
            std::make_shared<varno::test::TestBenchParameters>(),
            std::make_shared<varno::test::TestGaParameters>());
        CaptureCollector collector(CaptureCollector::Reply::kOk);
        ASSERT_NE(collector.port(), 0);
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        http_report_options options;
        options.port = collector.port();
        auto analytics = std::make_unique<analytics_api>(io, options);
        std::thread io_thread([&] { io.run(); });
        analytics->set_enabled(true);
        analytics->set_environment_type("dev");
        analytics->set_id("00112233445566778899aabbccddeeff");

        varno::test::TempDir dir("varno-streamer-report");
        ASSERT_TRUE(dir.ok());
        {
          database db(dir.file("varno.db"));
          const auto channel = streamer_test::store_channel(db, 0x71);
          auto tracker = streamer_test::start_tracker(dir);
          streamer_session session(&db, analytics.get(), false);
          ASSERT_TRUE(session.start_rtmp_server());
          varno::test::ChildProcess publisher(streamer_test::publish_command(channel.stream_key, 3),
                                              dir.file("ffmpeg.log"));
          ASSERT_TRUE(WaitFor([&] { return session.live_publication_count() == 1; }));
          // A stray connection: its start is counted, it reports no stop.
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(1935);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
          ::close(fd);
          EXPECT_EQ(publisher.wait(std::chrono::milliseconds(30'000)), 0);
          EXPECT_TRUE(WaitFor([&] { return session.live_publication_count() == 0; }));
        }
        // Two connection starts, the startup, the stop report, three stop events.
        ASSERT_TRUE(collector.waitForRequests(7));
        // The session is gone, so every report it makes has been handed to the
        // I/O thread; that thread runs out of work once each was answered, and
        // then no further request can come.
        guard.reset();
        io_thread.join();
        const auto requests = collector.requests();
        EXPECT_EQ(requests.size(), 7u);
        EXPECT_EQ(streamer_report_count(requests, "ea=starting_up&ec=live_startup"), 2u);
        EXPECT_EQ(streamer_report_count(requests, "el=streamer_startup"), 2u);
        EXPECT_EQ(streamer_report_count(requests, "\"action\":\"streaming_session_startup\""), 1u);
        EXPECT_EQ(streamer_report_count(requests, "\"action\":\"streaming_session_stopped\""), 1u);
        for (const char* label :
             {"el=streamer_duration", "el=streamer_max_viewers", "el=streamer_bitrate"}) {
          EXPECT_EQ(streamer_report_count(requests, label), 1u) << label;
          EXPECT_EQ(streamer_report_count(requests,
                                          std::string("ea=streamer_stop&ec=live_startup&") + label),
                    1u)
              << label;
        }
        const auto stop = nlohmann::json::parse(
            streamer_report_body(requests, "streaming_session_stopped"), nullptr, false);
        ASSERT_TRUE(stop.is_object());
        ASSERT_TRUE(stop["duration"].is_number_integer()) << stop.dump();
        EXPECT_GE(stop["duration"].get<int64_t>(), 2);
        EXPECT_LE(stop["duration"].get<int64_t>(), 30);
        EXPECT_EQ(stop["max_viewers"], 0);
        EXPECT_TRUE(stop["bitrate"].is_number_unsigned());

        analytics.reset();
      },
      90);
}

}  // namespace
