// A player that falls so far behind that the program drops the media queued
// for it, in headless Chromium against the real program. In a private network
// namespace: the tracker, a streamer instance with a channel made through its
// REST API, ffmpeg publishing to it at 4 Mbit/s, and a viewer instance whose
// page (tests/src/shell/player_recovery_page_driver.html around the program's
// page) watches the channel. Once the page plays, the test stops the whole
// browser until the viewer instance has purged the reply's queue (its debug
// line), then lets it run again. The bytes the player then gets have a hole
// it cannot decode past, and the program reports the purge once, on the next
// status poll: the page must ask for the stream again and play on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "media/support/HeadlessChromium.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kRecoveryTracker = "127.0.0.1:3004";
const char* const kPurgeLine = "too large. Purging.";

TEST(PlayerRecoveryPage, APlayerWhoseQueuedMediaWasDroppedAsksAgainAndPlaysOn) {
  for (const char* program : {"chromium", "ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();

  varno::test::RunInPrivateNetwork(
      [&] {
        using program_pages::read_file;
        using program_pages::tail;
        varno::test::TempDir dir("varno-recovery");
        const std::string ui = dir.file("ui");
        std::filesystem::create_directories(ui);
        std::filesystem::copy(std::string(VARNO_PROGRAM_DIR) + "/webui", ui + "/webui",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(
            std::string(SHELL_TEST_DIR) + "/player_recovery_page_driver.html",
            ui + "/webui/recovery-driver.html");

        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kRecoveryTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return read_file(dir.file("tracker.log")).find("listening") != std::string::npos;
        })) << tail(dir.file("tracker.log"));

        // The streamer first: every instance tries port 1935, the first gets it.
        program_pages::instance streamer(dir, "streamer", ui, kRecoveryTracker, {});
        ASSERT_TRUE(streamer.wait_until_serving()) << tail(streamer.file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor([] { return program_pages::listening_on(1935); }, 90s))
            << tail(streamer.file("varno.log"));
        const auto channel = nlohmann::json::parse(
            streamer.post("channels", R"({"name":"Recovery"})"), nullptr, false);
        ASSERT_TRUE(channel.is_object() && channel.contains("stream_key")) << channel.dump();
        const std::string key = channel.value("stream_key", "");

        // 4 Mbit/s: a 64 KiB fragment every eighth of a second or so, so that
        // the reply's queue fills within seconds once the player stops reading.
        varno::test::TestPattern camera;
        camera.target = "rtmp://127.0.0.1:1935/app/" + key;
        camera.rate = 30;
        camera.gop = 30;
        camera.videoOptions = {"-b:v", "4000k", "-maxrate", "4000k", "-bufsize", "2000k"};
        ChildProcess publisher(camera.argv(), dir.file("ffmpeg.log"));

        // The viewer writes debug lines: the purge is one of them.
        program_pages::instance viewer(dir, "viewer", ui, kRecoveryTracker,
                                       {"-cn", "viewer", "-kdebug"});
        ASSERT_TRUE(viewer.wait_until_serving()) << tail(viewer.own_file("varno.log"));
        auto diagnose = [&] {
          return "viewer page: " + viewer.get("store/recovery-result") + "\n" +
                 tail(dir.file("chromium.log")) + tail(dir.file("ffmpeg.log")) +
                 tail(streamer.file("varno.log"));
        };

        ChildProcess browser(
            varno::test::HeadlessChromiumCommand(
                dir.file("profile"), viewer.origin() + "/gui/recovery-driver.html?key=" + key +
                                         "&tracker=" + kRecoveryTracker),
            dir.file("chromium.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              const std::string phase = viewer.get("store/recovery-phase");
              return phase == "playing" || phase == "done";
            },
            240s))
            << diagnose();
        ASSERT_EQ(viewer.get("store/recovery-phase"), "playing") << diagnose();

        // The browser stops reading; the program's queue for it fills up.
        const size_t log_before = read_file(viewer.own_file("varno.log")).size();
        ASSERT_EQ(::kill(-browser.pid(), SIGSTOP), 0);
        const bool purged = varno::test::WaitFor(
            [&] {
              return read_file(viewer.own_file("varno.log")).find(kPurgeLine, log_before) !=
                     std::string::npos;
            },
            240s);
        ::kill(-browser.pid(), SIGCONT);
        ASSERT_TRUE(purged) << "the viewer never purged the reply's queue\n" << diagnose();
        ASSERT_TRUE(viewer.put_store("recovery-resumed", "1"));

        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return viewer.get("store/recovery-phase") == "done"; }, 240s))
            << diagnose();
        const std::string report = viewer.get("store/recovery-result");
        EXPECT_EQ(report.rfind("ok\n", 0), 0u) << report << "\n" << diagnose();
        std::printf("%s\n", report.c_str());
        browser.stop();

        // Both end in order, with no sanitizer report (in the sanitized build).
        EXPECT_EQ(viewer.end(), 0) << tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << tail(streamer.file("varno.log"));
        for (const auto* instance : {&streamer, &viewer}) {
          const std::string output = read_file(instance->file("stdout"));
          for (const char* finding : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(finding), std::string::npos) << output.substr(0, 4000);
        }
      },
      900);
}

}  // namespace
