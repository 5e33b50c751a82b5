// Players that fall so far behind that the program drops the media queued
// for them, in headless Chromium against the real program. In a private
// network namespace: the tracker, a streamer instance with a channel made
// through its REST API, ffmpeg publishing to it at 4 Mbit/s, and a viewer
// instance. Two browsers drive the program's page
// (tests/src/shell/player_recovery_page_driver.html around it): the viewer's
// watches the channel, the streamer's shows its preview. Once both play, the
// test stops both browsers until each instance has purged its reply's queue
// (their debug lines), then lets them run again. The bytes each player then
// gets have a hole it cannot decode past, and the program reports the purge
// once, on the next status poll: each page must ask for its stream again and
// play on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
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

TEST(PlayerRecoveryPage, PlayersWhoseQueuedMediaWasDroppedAskAgainAndPlayOn) {
  for (const char* program : {"chromium", "ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();

  varno::test::RunInPrivateNetwork(
      [&] {
        using program_pages::read_file;
        using program_pages::tail;
        varno::test::TempDir dir("varno-recovery");
        const std::string ui = program_pages::page_folder(dir, "player_recovery_page_driver.html",
                                                          "recovery-driver.html");

        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kRecoveryTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return read_file(dir.file("tracker.log")).find("listening") != std::string::npos;
        })) << tail(dir.file("tracker.log"));

        // The streamer first: every instance tries port 1935, the first gets it.
        // Both instances write debug lines: the purge is one of them.
        program_pages::instance streamer(dir, "streamer", ui, kRecoveryTracker, {"-kdebug"});
        ASSERT_TRUE(streamer.wait_until_serving()) << tail(streamer.file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor([] { return program_pages::listening_on(1935); }, 90s))
            << tail(streamer.file("varno.log"));
        const auto channel = nlohmann::json::parse(
            streamer.post("channels", R"({"name":"Recovery"})"), nullptr, false);
        ASSERT_TRUE(channel.is_object() && channel.contains("stream_key")) << channel.dump();
        const std::string key = channel.value("stream_key", "");

        // 4 Mbit/s: a 64 KiB fragment every eighth of a second or so, so that
        // a reply's queue fills within seconds once its player stops reading.
        varno::test::TestPattern camera;
        camera.target = "rtmp://127.0.0.1:1935/app/" + key;
        camera.rate = 30;
        camera.gop = 30;
        camera.videoOptions = {"-b:v", "4000k", "-maxrate", "4000k", "-bufsize", "2000k"};
        ChildProcess publisher(camera.argv(), dir.file("ffmpeg.log"));

        program_pages::instance viewer(dir, "viewer", ui, kRecoveryTracker,
                                       {"-cn", "viewer", "-kdebug"});
        ASSERT_TRUE(viewer.wait_until_serving()) << tail(viewer.own_file("varno.log"));

        struct page {
          program_pages::instance& instance;
          std::string role;
          std::string log;
          std::unique_ptr<ChildProcess> browser;
          std::string phase() const { return instance.get("store/recovery-phase-" + role); }
        };
        page pages[] = {{viewer, "viewer", viewer.own_file("varno.log"), nullptr},
                        {streamer, "streamer", streamer.file("varno.log"), nullptr}};
        auto diagnose = [&] {
          std::string all;
          for (const auto& p : pages)
            all += p.role + " page: " + p.instance.get("store/recovery-result-" + p.role) + "\n" +
                   tail(dir.file("chromium-" + p.role + ".log")) + tail(p.log);
          return all + tail(dir.file("ffmpeg.log"));
        };
        for (auto& p : pages)
          p.browser = std::make_unique<ChildProcess>(
              varno::test::HeadlessChromiumCommand(
                  dir.file("profile-" + p.role),
                  p.instance.origin() + "/gui/recovery-driver.html?role=" + p.role + "&key=" +
                      key + "&tracker=" + kRecoveryTracker),
              dir.file("chromium-" + p.role + ".log"));
        for (auto& p : pages) {
          ASSERT_TRUE(varno::test::WaitFor(
              [&] { return p.phase() == "playing" || p.phase() == "done"; }, 240s))
              << diagnose();
          ASSERT_EQ(p.phase(), "playing") << diagnose();
        }

        // The browsers stop reading; the programs' queues for them fill up.
        size_t log_before[2];
        for (int i = 0; i < 2; ++i) {
          log_before[i] = read_file(pages[i].log).size();
          ASSERT_EQ(::kill(-pages[i].browser->pid(), SIGSTOP), 0);
        }
        const bool purged = varno::test::WaitFor(
            [&] {
              for (int i = 0; i < 2; ++i)
                if (read_file(pages[i].log).find(kPurgeLine, log_before[i]) == std::string::npos)
                  return false;
              return true;
            },
            240s);
        for (auto& p : pages) ::kill(-p.browser->pid(), SIGCONT);
        ASSERT_TRUE(purged) << "not every instance purged its reply's queue\n" << diagnose();
        for (auto& p : pages) ASSERT_TRUE(p.instance.put_store("recovery-resumed", "1"));

        for (auto& p : pages) {
          ASSERT_TRUE(varno::test::WaitFor([&] { return p.phase() == "done"; }, 240s))
              << diagnose();
          const std::string report = p.instance.get("store/recovery-result-" + p.role);
          EXPECT_EQ(report.rfind("ok\n", 0), 0u) << p.role << ":\n" << report << "\n" << diagnose();
          std::printf("%s page:\n%s\n", p.role.c_str(), report.c_str());
        }
        for (auto& p : pages) p.browser->stop();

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
