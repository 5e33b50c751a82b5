// The program's page through the life of two broadcasts, against two real
// instances of the program in one private network namespace (a tracker, a
// streamer instance with its chat server off, as by default, and a viewer
// instance), each page driven in its own headless Chromium by
// tests/src/shell/page_life_driver.html while ffmpeg publishes, stops and
// publishes again at a lower bitrate:
//   - both pages offer only the languages the page has files for;
//   - the streamer's page shows Offline before anything is published, Live
//     while a publication runs and Offline after it; no bitrate figure
//     until the program has measured the broadcast, then that broadcast's
//     own (not the last broadcast's, nor the few bytes of its start);
//   - the streamer's page says that viewers' messages cannot reach it; the
//     viewer's page keeps a message the streamer's chat cannot take and
//     says so;
//   - following twice keeps one follow of the channel, named as the watch
//     link names it, and a follow stored twice shows once;
//   - the viewer's page plays with sound where the browser lets it (here
//     autoplay is allowed), says that the stream has ended and plays again
//     when it returns;
//   - once the streamer's program has exited, its page says that the program
//     cannot be reached.
// The run takes about a minute: the program measures a broadcast's bitrate
// ten seconds after it starts, and the test sees two. Screenshots of both
// pages are kept beside the test program as pagelife_streamer.png and
// pagelife_viewer.png.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/PrivateNetwork.h"
#include "support/TestPattern.h"
#include "support/program_pages.h"

namespace {

const char* const kPageLifeTracker = "127.0.0.1:3004";
const char* const kPageLifeDriver = "pagelife-driver.html";
// A follow the viewer's database holds twice, as programs before one follow
// per channel could leave it.
const std::string kPageLifeTwinKey(64, 'd');

// ffmpeg publishing the test pattern to `key` at about `video_kbits` of
// video (constant rate) and `audio_kbits` of audio, until stopped.
std::vector<std::string> pagelife_camera(const std::string& key, int video_kbits, int audio_kbits) {
  varno::test::TestPattern camera;
  camera.target = "rtmp://127.0.0.1:1935/app/" + key;
  camera.rate = 25;
  camera.gop = 25;
  camera.zeroLatency = true;
  const std::string rate = std::to_string(video_kbits) + "k";
  camera.videoOptions = {"-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate};
  camera.audioOptions = {"-ac", "2", "-b:a", std::to_string(audio_kbits) + "k"};
  return camera.argv();
}

// "1234 kbit/s" -> 1234; -1 for anything else.
int pagelife_kbits(const std::string& text) {
  std::smatch match;
  return std::regex_match(text, match, std::regex("([0-9]+) kbit/s"))
             ? std::atoi(match[1].str().c_str())
             : -1;
}

TEST(PageLife, LiveStatusBitrateChatFollowsStreamEndAndProgramGone) {
  for (const char* program : {"chromium", "ffmpeg", "curl", "sqlite3"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();
  const std::string artifacts = PAGEPAIR_ARTIFACT_DIR;
  for (const char* name : {"pagelife_streamer.png", "pagelife_viewer.png"})
    std::filesystem::remove(artifacts + "/" + name);

  varno::test::RunInPrivateNetwork(
      [&] {
        using namespace std::chrono_literals;
        using program_pages::read_file;
        using program_pages::report_value;
        varno::test::TempDir dir("varno-pagelife");
        const std::string ui =
            program_pages::page_folder(dir, "page_life_driver.html", kPageLifeDriver);

        varno::test::ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kPageLifeTracker},
                                          dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return read_file(dir.file("tracker.log")).find("listening") != std::string::npos;
        })) << program_pages::tail(dir.file("tracker.log"));

        // The streamer first: the first instance gets the RTMP port.
        program_pages::instance streamer(dir, "streamer", ui, kPageLifeTracker, {});
        ASSERT_TRUE(streamer.wait_until_serving())
            << program_pages::tail(streamer.own_file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor([] { return program_pages::listening_on(1935); }, 90s))
            << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::instance viewer(dir, "viewer", ui, kPageLifeTracker, {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving()) << program_pages::tail(viewer.own_file("varno.log"));

        const std::string twin = "insert into follows (stream_key, tracker_url, name) values ('" +
                                 kPageLifeTwinKey + "', '" + kPageLifeTracker + "', 'Old twin');";
        const auto inserted = varno::test::RunCommand("sqlite3 " + viewer.file("varno.db") + " " +
                                                      program_pages::quote(twin + twin));
        ASSERT_EQ(inserted.exitCode, 0) << inserted.output;

        const std::vector<std::string> logs = {
            streamer.own_file("varno.log"),        viewer.own_file("varno.log"),
            dir.file("chromium-streamer.log"), dir.file("chromium-viewer.log"),
            dir.file("ffmpeg-1.log"),          dir.file("ffmpeg-2.log")};
        auto diagnose = [&] {
          std::string all;
          for (const auto& log : logs) all += program_pages::tail(log);
          return all + "streamer page: " + streamer.get("store/life-result-streamer") +
                 "\nviewer page: " + viewer.get("store/life-result-viewer");
        };
        // Waits until the role's page got to `phase` or failed.
        auto reach = [&](program_pages::instance& instance, const std::string& role,
                         const std::string& phase, std::chrono::seconds limit) {
          return varno::test::WaitFor(
                     [&] {
                       return instance.get("store/life-phase-" + role) == phase ||
                              !instance.get("store/life-result-" + role).empty();
                     },
                     limit) &&
                 instance.get("store/life-phase-" + role) == phase;
        };

        auto streamer_browser = program_pages::browser(dir, streamer, kPageLifeDriver, "streamer");
        auto viewer_browser = program_pages::browser(dir, viewer, kPageLifeDriver, "viewer");

        // Nothing published yet.
        ASSERT_TRUE(reach(streamer, "streamer", "offline", 120s)) << diagnose();
        const std::string channel = streamer.get("store/life-channel");
        const std::string key = report_value(channel, "key");
        const std::string link = report_value(channel, "link");
        ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << channel;

        // The first broadcast; the viewer watches it through the link.
        auto first = std::make_unique<varno::test::ChildProcess>(pagelife_camera(key, 1000, 128),
                                                                 dir.file("ffmpeg-1.log"));
        ASSERT_TRUE(viewer.put_store("life-watch", link));
        ASSERT_TRUE(reach(viewer, "viewer", "watched", 150s)) << diagnose();
        ASSERT_TRUE(reach(streamer, "streamer", "measured", 90s)) << diagnose();
        first.reset();
        ASSERT_TRUE(reach(streamer, "streamer", "ended", 90s)) << diagnose();
        ASSERT_TRUE(reach(viewer, "viewer", "ended", 120s)) << diagnose();

        // The second one, at about a quarter of the first one's bitrate.
        varno::test::ChildProcess second(pagelife_camera(key, 200, 64), dir.file("ffmpeg-2.log"));
        ASSERT_TRUE(reach(streamer, "streamer", "done", 120s)) << diagnose();
        ASSERT_TRUE(reach(viewer, "viewer", "done", 150s)) << diagnose();

        for (const char* role : {"streamer", "viewer"}) {
          const std::string png = artifacts + "/pagelife_" + role + ".png";
          EXPECT_EQ(program_pages::screenshot(dir.file(std::string("profile-") + role),
                                              kPageLifeDriver, png),
                    "")
              << role;
        }

        const std::string streamer_report = streamer.get("store/life-result-streamer");
        const std::string viewer_report = viewer.get("store/life-result-viewer");
        ASSERT_EQ(streamer_report.rfind("ok\n", 0), 0u) << streamer_report << "\n" << diagnose();
        ASSERT_EQ(viewer_report.rfind("ok\n", 0), 0u) << viewer_report << "\n" << diagnose();
        SCOPED_TRACE("streamer page:\n" + streamer_report + "\nviewer page:\n" + viewer_report);

        // Languages: English and the one translation the page has.
        EXPECT_EQ(report_value(streamer_report, "languages"), "en,de");
        EXPECT_EQ(report_value(viewer_report, "languages"), "en,de");

        // Live only while a publication runs.
        const std::string before = report_value(streamer_report, "before");
        EXPECT_EQ(before.find("Live"), std::string::npos) << before;
        EXPECT_NE(before.find("Offline"), std::string::npos) << before;
        EXPECT_EQ(report_value(streamer_report, "after1"), "Offline|-");

        // No figure until the broadcast's own first measurement.
        EXPECT_EQ(report_value(streamer_report, "before1"), "Measuring");
        EXPECT_EQ(report_value(streamer_report, "before2"), "Measuring");
        const int first_kbits = pagelife_kbits(report_value(streamer_report, "first1"));
        const int second_kbits = pagelife_kbits(report_value(streamer_report, "first2"));
        // About 1150 and 265 kbit/s are published (less where a loaded
        // machine slows ffmpeg down). Wide bounds, still far from a reading
        // of a broadcast's first messages (a few kbit/s) and from the other
        // broadcast's figure.
        EXPECT_GE(first_kbits, 300);
        EXPECT_LE(first_kbits, 3000);
        EXPECT_GE(second_kbits, 80);
        EXPECT_LE(second_kbits, 700);

        // Allowed to play with sound, the viewer's page does so and offers
        // nothing about it.
        EXPECT_EQ(report_value(viewer_report, "muted"), "false");
        EXPECT_EQ(report_value(viewer_report, "soundOffer"), "false");

        // Chat with the streamer's chat server off.
        EXPECT_EQ(report_value(streamer_report, "streamerChat"),
                  "Viewers' messages cannot reach you: the chat server is off (start the program "
                  "with -enablechatserver).");
        EXPECT_EQ(report_value(viewer_report, "chatNotice"),
                  "Your message waits until the streamer's chat can be reached");
        EXPECT_EQ(report_value(viewer_report, "chatInput"), "Hallo, h\xc3\xb6rt mich jemand?");
        EXPECT_EQ(report_value(viewer_report, "chatHint"),
                  "Messages cannot reach the streamer now: the streamer's chat is off or not "
                  "connected yet.");

        // Follows: one per channel, with the names the link gave.
        EXPECT_EQ(report_value(viewer_report, "followsBefore"), "Old twin (127.0.0.1:3004)");
        EXPECT_EQ(report_value(viewer_report, "follow1"), "Channel followed");
        EXPECT_EQ(report_value(viewer_report, "follow2"), "You already follow this channel");
        EXPECT_EQ(report_value(viewer_report, "followsAfter"),
                  "Old twin (127.0.0.1:3004) | N\xc3\xa4"
                  "chte live Ana L\xc3\xba"
                  "cia (127.0.0.1:3004)");
        EXPECT_EQ(varno::test::RunCommand(
                      "sqlite3 " + viewer.file("varno.db") +
                      " \"select name, username, tracker_url from follows where stream_key = '" +
                      key + "'\"")
                      .output,
                  "N\xc3\xa4"
                  "chte live|Ana L\xc3\xba"
                  "cia|127.0.0.1:3004\n");

        // The end of the stream, said, and its return.
        const std::string statuses = report_value(viewer_report, "statuses");
        const size_t ended = statuses.find("The stream has ended. Waiting for it to return");
        ASSERT_NE(ended, std::string::npos) << statuses;
        EXPECT_NE(statuses.find("Watching", ended), std::string::npos) << statuses;

        // The streamer's program exits: its page says that it cannot be
        // reached (in the driver's title, read through DevTools).
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        std::string title;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              title = program_pages::page_title(dir.file("profile-streamer"), kPageLifeDriver);
              return title.rfind("unreachable ", 0) == 0;
            },
            60s))
            << title;
        EXPECT_EQ(title, "unreachable The program cannot be reached. Is it still running?");

        streamer_browser.reset();
        viewer_browser.reset();
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        for (const auto* instance : {&streamer, &viewer}) {
          const std::string output = instance->output();
          for (const char* report : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
        }
      },
      280);
}

}  // namespace
