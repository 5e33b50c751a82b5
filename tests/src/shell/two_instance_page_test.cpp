// The program's page against two real instances of the program in one
// private network namespace (only a loopback interface): a tracker, a
// streamer instance and a viewer instance, each page driven in its own
// headless Chromium by tests/src/shell/two_instance_page_driver.html. The
// streamer's page creates a channel and shows its key and server; ffmpeg
// publishes there with that key; the viewer's page watches the key until its
// <video> plays past 2.5 s; a chat message goes each way; the viewer's page
// follows the channel, and the follow row is read with the sqlite3 CLI and
// through the REST API. A screenshot of each page (taken through Chromium's
// DevTools endpoint while both still run) is kept beside the test program as
// pagepair_streamer.png and pagepair_viewer.png.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/TestPattern.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kPagePairTracker = "127.0.0.1:3004";
// What the driver types: one text each way, both beyond ASCII.
const char* const kPagePairViewerText =
    "Gr\xc3\xbc\xc3\x9f"
    "e vom Zuschauer \xe2\x9c\x93";
const char* const kPagePairStreamerText =
    "Ol\xc3\xa1, \xd1\x81\xd0\xbf\xd0\xb0\xd1\x81\xd0\xb8\xd0\xb1\xd0\xbe!";
const char* const kPagePairDriver = "pagepair-driver.html";

TEST(PagePair, StreamerAndViewerPagesPublishWatchChatAndFollow) {
  for (const char* program : {"chromium", "ffmpeg", "curl", "sqlite3"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  // Fails rather than skips when no namespace can be made.
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();
  const std::string artifacts = PAGEPAIR_ARTIFACT_DIR;
  for (const char* name : {"pagepair_streamer.png", "pagepair_viewer.png"})
    std::filesystem::remove(artifacts + "/" + name);

  varno::test::RunInPrivateNetwork(
      [&] {
        varno::test::TempDir dir("varno-pagepair");
        const std::string ui =
            program_pages::page_folder(dir, "two_instance_page_driver.html", kPagePairDriver);

        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kPagePairTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return program_pages::read_file(dir.file("tracker.log")).find("listening") !=
                 std::string::npos;
        })) << program_pages::tail(dir.file("tracker.log"));

        // Every instance opens the RTMP port 1935 at its start; the first
        // one gets it, so the viewer starts once the streamer listens.
        program_pages::instance streamer(dir, "streamer", ui, kPagePairTracker,
                                         {"-enablechatserver"});
        ASSERT_TRUE(streamer.wait_until_serving())
            << program_pages::tail(streamer.own_file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor([] { return program_pages::listening_on(1935); }, 90s))
            << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::instance viewer(dir, "viewer", ui, kPagePairTracker, {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving()) << program_pages::tail(viewer.own_file("varno.log"));

        std::vector<std::string> logs = {streamer.own_file("varno.log"), viewer.own_file("varno.log"),
                                         dir.file("chromium-streamer.log"),
                                         dir.file("chromium-viewer.log"), dir.file("ffmpeg.log")};
        auto diagnose = [&] {
          std::string all;
          for (const auto& log : logs) all += program_pages::tail(log);
          return all + "streamer page: " + streamer.get("store/pagepair-result") +
                 "\nviewer page: " + viewer.get("store/pagepair-result");
        };

        auto streamer_browser = program_pages::browser(dir, streamer, kPagePairDriver, "streamer");
        auto viewer_browser = program_pages::browser(dir, viewer, kPagePairDriver, "viewer");

        // 1. The streamer's page made a channel and shows its key and server.
        std::string channel;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return !(channel = streamer.get("store/pagepair-channel")).empty() ||
                     !streamer.get("store/pagepair-result").empty();
            },
            90s))
            << diagnose();
        const std::string key = program_pages::report_value(channel, "key");
        const std::string rtmp = program_pages::report_value(channel, "rtmp");
        ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << channel << diagnose();
        ASSERT_EQ(rtmp, "rtmp://127.0.0.1:1935/app");
        const std::string rows = varno::test::RunCommand("sqlite3 " + streamer.file("varno.db") +
                                                         " 'select name, stream_key from channels'")
                                     .output;
        EXPECT_EQ(rows, "Pair night|" + key + "\n");

        // 2. ffmpeg publishes to the address and key the page showed.
        varno::test::TestPattern camera;
        camera.target = rtmp + "/" + key;
        camera.rate = 25;
        camera.seconds = 240;
        camera.zeroLatency = true;
        camera.gop = 25;
        ChildProcess publisher(camera.argv(), dir.file("ffmpeg.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return program_pages::read_file(streamer.own_file("varno.log"))
                         .find("starting transmission") != std::string::npos;
            },
            90s))
            << diagnose();

        // 3, 4, 5. The viewer's page gets the key as a person would be told
        // it, watches, chats with the streamer's page and follows.
        ASSERT_TRUE(viewer.put_store("pagepair-watch", key)) << diagnose();
        std::string streamer_report, viewer_report;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              streamer_report = streamer.get("store/pagepair-result");
              viewer_report = viewer.get("store/pagepair-result");
              return (!streamer_report.empty() && !viewer_report.empty()) ||
                     streamer_report.rfind("failed", 0) == 0 ||
                     viewer_report.rfind("failed", 0) == 0;
            },
            240s))
            << diagnose();

        // 6. Both pages as they are now, kept beside the test program.
        for (const char* role : {"streamer", "viewer"}) {
          const std::string png = artifacts + "/pagepair_" + role + ".png";
          const std::string failure = program_pages::screenshot(
              dir.file(std::string("profile-") + role), kPagePairDriver, png);
          EXPECT_EQ(failure, "") << role;
          const std::string bytes = program_pages::read_file(png);
          EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
          EXPECT_GT(bytes.size(), 10000u) << png;
        }

        ASSERT_EQ(streamer_report.rfind("ok\n", 0), 0u) << streamer_report << "\n" << diagnose();
        ASSERT_EQ(viewer_report.rfind("ok\n", 0), 0u) << viewer_report << "\n" << diagnose();
        EXPECT_EQ(program_pages::report_value(streamer_report, "key"), key);
        EXPECT_EQ(program_pages::report_value(streamer_report, "title"), "Pair night");
        EXPECT_EQ(program_pages::report_value(streamer_report, "viewers"), "1") << streamer_report;
        EXPECT_GT(std::stod(program_pages::report_value(viewer_report, "time")), 2.5)
            << viewer_report;
        EXPECT_EQ(program_pages::report_value(viewer_report, "width"), "640") << viewer_report;
        // Each page shows the other's text, byte for byte, under its name.
        EXPECT_NE(program_pages::report_value(streamer_report, "chat")
                      .find(std::string("Bruno") + kPagePairViewerText),
                  std::string::npos)
            << streamer_report;
        EXPECT_NE(program_pages::report_value(viewer_report, "chat")
                      .find(std::string("Ana") + kPagePairStreamerText),
                  std::string::npos)
            << viewer_report;
        EXPECT_EQ(program_pages::report_value(viewer_report, "notice"), "Channel followed");

        // The follow is in the viewer's database and in its REST API.
        EXPECT_EQ(varno::test::RunCommand("sqlite3 " + viewer.file("varno.db") +
                                          " 'select stream_key, tracker_url from follows'")
                      .output,
                  key + "|" + kPagePairTracker + "\n");
        const auto follows = nlohmann::json::parse(viewer.get("follows"), nullptr, false);
        ASSERT_TRUE(follows.contains("data") && follows["data"].is_array()) << follows.dump();
        ASSERT_EQ(follows["data"].size(), 1u) << follows.dump();
        EXPECT_EQ(follows["data"][0].value("stream_key", ""), key);
        EXPECT_EQ(follows["data"][0].value("tracker_url", ""), kPagePairTracker);

        // Both end in order on SIGTERM while the broadcast and the watching
        // go on, with no sanitizer report (in the sanitized build).
        streamer_browser.reset();
        viewer_browser.reset();
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        publisher.stop();
        for (auto* instance : {&streamer, &viewer}) {
          const std::string output = instance->output();
          for (const char* report : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
        }
      },
      280);
}

}  // namespace
