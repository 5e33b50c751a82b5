// The programs as a user runs them, in a private network: varno-tracker,
// ffmpeg publishing to varno-ingest --tracker, and three varno-watch viewers.
// Headless Chromium plays the one that serves --http; ffprobe and ffmpeg read
// the files the other two write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/support/HeadlessChromium.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestPattern.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::RunCommand;

const char* const kSeedHex = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// Reports once playback has reached 3 s (however long a loaded machine takes
// to get there), or the first error.
const char* const kWatchPage = R"(<!doctype html>
<html><body>
<video id="v" src="http://127.0.0.1:8080/" autoplay muted playsinline></video>
<script>
const v = document.getElementById('v');
let reported = false;
function report(extra) {
  if (reported) return;
  reported = true;
  fetch('/result?t=' + v.currentTime + '&w=' + v.videoWidth + '&h=' + v.videoHeight +
        '&paused=' + v.paused + extra);
}
v.addEventListener('error', () => report('&error=' + (v.error ? v.error.code : 'unknown')));
v.addEventListener('playing', () => {
  const poll = setInterval(() => { if (v.currentTime >= 3) { clearInterval(poll); report(''); } }, 100);
}, {once: true});
v.play().catch(e => report('&playError=' + encodeURIComponent(String(e))));
setTimeout(() => report('&timeout=1'), 150000);
</script>
</body></html>
)";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "key": in the last line of `text` that has it; -1 when none.
long long LastJsonNumber(const std::string& text, const std::string& key) {
  const size_t at = text.rfind("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size() + 3);
}

// The "videoFrames" numbers of the last two statistics lines of `text`;
// -1 for a line that is missing.
std::pair<long long, long long> VideoFramesOfLastLines(const std::string& text) {
  const std::string key = "\"videoFrames\":";
  const size_t last = text.rfind(key);
  if (last == std::string::npos || last == 0) return {-1, -1};
  const size_t before = text.rfind(key, last - 1);
  return {std::atoll(text.c_str() + last + key.size()),
          before == std::string::npos ? -1 : std::atoll(text.c_str() + before + key.size())};
}

std::string Tail(const std::string& path) { return RunCommand("tail -c 2000 " + path).output; }

TEST(WatchProgramsTest, PublisherToThreeViewersThroughTheSwarm) {
  for (const char* tool : {"ffmpeg", "ffprobe", "chromium"})
    ASSERT_TRUE(varno::test::ProgramExists(tool))
        << tool << " is not installed (scripts/setup.sh installs it)";
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-watch");
        ASSERT_TRUE(dir.ok());
        ChildProcess tracker({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:3004"},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return ReadText(dir.file("tracker.log")).find("listening") != std::string::npos;
        })) << Tail(dir.file("tracker.log"));
        // A shell reports the ingest's exit code in its log.
        ChildProcess ingest(
            {"sh", "-c", "\"$0\" \"$@\"; echo \"ingest exit $?\"", VARNO_INGEST_BIN, "--listen",
             "127.0.0.1:1935", "--key", "live", "--tracker", "127.0.0.1:3004", "--seed", kSeedHex},
            dir.file("ingest.log"));
        std::string key;
        ASSERT_TRUE(varno::test::WaitFor([&] {
          const std::string log = ReadText(dir.file("ingest.log"));
          const size_t at = log.find("{\"public_key\":\"");
          if (at == std::string::npos || log.size() < at + 15 + 64) return false;
          key = log.substr(at + 15, 64);
          return true;
        })) << Tail(dir.file("ingest.log"));

        std::vector<std::unique_ptr<ChildProcess>> watchers;
        for (int i = 0; i < 2; ++i) {
          const std::string n = std::to_string(i);
          watchers.push_back(std::make_unique<ChildProcess>(
              std::vector<std::string>{VARNO_WATCH_BIN, "--tracker", "127.0.0.1:3004", "--key", key,
                                       "--out", dir.file("watch" + n + ".mp4"), "--seconds", "100"},
              dir.file("watch" + n + ".log")));
        }
        watchers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{VARNO_WATCH_BIN, "--tracker", "127.0.0.1:3004", "--key", key,
                                     "--http", "127.0.0.1:8080", "--seconds", "100"},
            dir.file("watch2.log")));
        for (auto& w : watchers) ASSERT_TRUE(w->started());

        // Chromium starts before the publication, once the serving viewer
        // listens (it prints its first statistics line after that): a loaded
        // machine may take many seconds to start it, and the publication
        // lasts only 20 s. The player waits for the stream's first key frame.
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return LastJsonNumber(ReadText(dir.file("watch2.log")), "seconds") >= 0;
        })) << Tail(dir.file("watch2.log"));
        varno::test::TestHttpServer page(kWatchPage, "");
        ASSERT_NE(page.port(), 0);
        ChildProcess browser(varno::test::HeadlessChromiumCommand(dir.file("profile"), page.url("/")),
                             dir.file("chromium.log"));
        ASSERT_TRUE(browser.started());

        std::thread publisher([&] {
          varno::test::TestPattern camera;
          camera.target = "rtmp://127.0.0.1:1935/app/live";
          camera.seconds = 20;
          camera.gop = 60;
          camera.videoOptions = {"-keyint_min", "60", "-sc_threshold", "0"};
          const auto result = RunCommand(camera.shellCommand());
          EXPECT_EQ(result.exitCode, 0) << result.output;
        });
        {
          const auto result = page.waitForResult(std::chrono::seconds(160));
          EXPECT_TRUE(result.has_value())
              << "no report from the page; " << Tail(dir.file("chromium.log"));
          if (result) {
            SCOPED_TRACE(*result);
            auto values = varno::test::ExpectPagePlayed(*result);
            EXPECT_EQ(values["w"], "640");
            EXPECT_EQ(values["h"], "360");
            EXPECT_EQ(values["paused"], "false");
          }
          browser.stop();
        }
        // Joined on every path: a thread left running would end the process.
        publisher.join();
        // The publication is over: the ingest ends by itself, successfully.
        EXPECT_TRUE(varno::test::WaitFor([&] {
          return ReadText(dir.file("ingest.log")).find("ingest exit 0") != std::string::npos;
        })) << Tail(dir.file("ingest.log"));
        // Let the viewers take the last messages in: their video frame count
        // stays the same over two statistics lines (a second apart). Then end
        // them (they write their last fragment on SIGTERM).
        for (int i = 0; i < 3; ++i) {
          const std::string log = dir.file("watch" + std::to_string(i) + ".log");
          EXPECT_TRUE(varno::test::WaitFor(
              [&] {
                const auto frames = VideoFramesOfLastLines(ReadText(log));
                return frames.first > 0 && frames.first == frames.second;
              },
              60s))
              << Tail(log);
        }
        for (auto& w : watchers) w->stop();

        for (int i = 0; i < 2; ++i) {
          SCOPED_TRACE("viewer " + std::to_string(i));
          const std::string mp4 = dir.file("watch" + std::to_string(i) + ".mp4");
          const auto probe = RunCommand(
              "ffprobe -v error -show_entries stream=codec_name,width,height -of "
              "default=noprint_wrappers=1 " +
              mp4);
          EXPECT_EQ(probe.exitCode, 0) << probe.output;
          EXPECT_NE(probe.output.find("codec_name=h264\nwidth=640\nheight=360"), std::string::npos)
              << probe.output;
          EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
          const auto decode = RunCommand("ffmpeg -nostdin -v error -i " + mp4 + " -f null -");
          EXPECT_EQ(decode.exitCode, 0);
          EXPECT_EQ(decode.output, "");
          // Most of the 20 s arrived (the viewers joined before it began).
          const auto frames = RunCommand(
              "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
              "stream=nb_read_frames"
              " -of default=noprint_wrappers=1:nokey=1 " +
              mp4);
          EXPECT_GE(std::atoi(frames.output.c_str()), 450) << frames.output;
          const std::string log = ReadText(dir.file("watch" + std::to_string(i) + ".log"));
          EXPECT_GT(LastJsonNumber(log, "downloadedBytes"), 1'000'000) << log;
        }
      },
      280);
}

}  // namespace
