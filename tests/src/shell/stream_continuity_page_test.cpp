// The program's players across what happens to a live stream on its way,
// in headless Chromium with its own autoplay policy against real instances
// of the program in a private network namespace (a tracker, a streamer
// instance with a channel, ffmpeg publishing to it, a viewer instance), the
// pages read and driven through DevTools:
//   - the viewer's process stops three times for 5 s, so that its swarm
//     skips ahead to catch up: the player plays on in the same reply after
//     each stop, with no media error;
//   - a broadcast whose video changes (picture size and profile, so another
//     SPS and PPS) every few seconds: the watching player and the
//     streamer's preview play every part, each asking for its stream again
//     at most once per change, with no media error.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/support/FlvReader.h"
#include "support/PrivateNetwork.h"
#include "support/devtools_page.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kContinuityTracker = "127.0.0.1:3004";

// Installed in the program's page: per player ("player", "preview") the
// sources it was given (the numbers of its requests of the stream, the one
// it has now included), the first of them that played, its media errors,
// and the seconds it played at each picture width, in the order the widths
// came; played time counts only steps of the media time below a second.
// `asked`: the status answers, once the player played, in which the program
// said its stream cannot go on as it is (the page may then ask again).
const char* const kContinuityRecorder = R"((() => {
  if (window.continuity) return 'recording';
  const all = window.continuity = {};
  const original = window.fetch;
  window.fetch = async (...args) => {
    const response = await original(...args);
    if (/^\/api\/stream\/[0-9a-f]+\/status/.test(String(args[0])))
      response.clone().json().then((answer) => {
        if (!answer || answer.error !== 'true') return;
        for (const id in all) if (all[id].first !== null) all[id].asked += 1;
      }).catch(() => {});
    return response;
  };
  for (const id of ['player', 'preview']) {
    const video = document.getElementById(id);
    const r = all[id] = {sources: [], first: null, asked: 0, errors: [], widths: [], played: {}};
    // A source by its request number (the page numbers its requests).
    const source = () => (/[?&]n=(\d+)/.exec(video.getAttribute('src') || '') || [])[1];
    if (source()) r.sources.push(source());
    let last = 0;
    video.addEventListener('loadstart', () => {
      last = 0;
      if (source() && source() !== r.sources[r.sources.length - 1]) r.sources.push(source());
    });
    video.addEventListener('error', () => r.errors.push(video.error ? video.error.code : -1));
    video.addEventListener('timeupdate', () => {
      const step = video.currentTime - last;
      last = video.currentTime;
      if (!(step > 0 && step < 1) || !video.videoWidth) return;
      if (r.first === null) r.first = source();
      const width = String(video.videoWidth);
      if (r.widths[r.widths.length - 1] !== width) r.widths.push(width);
      r.played[width] = (r.played[width] || 0) + step;
    });
  }
  return 'recording';
})())";

// What a player did so far, read from the recorder.
struct continuity_record {
  size_t sources = 0;
  // The sources from the first that played on (the player may have asked
  // before the broadcast was live, and again while it was not).
  size_t sources_playing = 0;
  size_t asked = 0;
  std::vector<int> errors;
  std::vector<std::string> widths;
  nlohmann::json played;
  std::string text;  // as read, for messages
};

continuity_record continuity_read(const varno::test::devtools_page& page,
                                  const std::string& player) {
  continuity_record record;
  record.text = page.eval("JSON.stringify(window.continuity['" + player + "'])");
  const auto json = nlohmann::json::parse(record.text, nullptr, false);
  if (!json.is_object()) return record;
  const auto sources = json.value("sources", std::vector<std::string>{});
  record.sources = sources.size();
  if (json.contains("first") && json["first"].is_string()) {
    const auto first = std::find(sources.begin(), sources.end(), json["first"].get<std::string>());
    record.sources_playing = size_t(sources.end() - first);
  }
  record.asked = json.value("asked", size_t{0});
  record.errors = json.value("errors", std::vector<int>{});
  record.widths = json.value("widths", std::vector<std::string>{});
  record.played = json.value("played", nlohmann::json::object());
  return record;
}

// The page's player state: "<media time> <decoded frames> <paused>".
const char* const kContinuityPlayer =
    "(() => { const p = document.getElementById('player');"
    " return p.currentTime + ' ' + p.getVideoPlaybackQuality().totalVideoFrames + ' ' +"
    " p.paused; })()";

size_t continuity_count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The stream key of a channel `name` made through the streamer's API; ""
// when none was made.
std::string continuity_channel(const program_pages::instance& streamer, const std::string& name) {
  const auto channel = nlohmann::json::parse(
      streamer.post("channels", nlohmann::json{{"name", name}}.dump()), nullptr, false);
  return channel.is_object() ? channel.value("stream_key", "") : "";
}

// Starts watching `key` in the page, as a person fills in the Watch form.
std::string continuity_watch(const varno::test::devtools_page& page, const std::string& key) {
  return page.eval(
      "(() => { document.getElementById('tab-watch').click();"
      " document.getElementById('watch-key').value = '" +
      key + "'; document.getElementById('watch-tracker').value = '" + kContinuityTracker +
      "'; document.getElementById('watch-form').requestSubmit(); return 'watching'; })()");
}

TEST(StreamContinuityPage, AViewerWhoseSwarmSkipsAheadPlaysOnInTheSameReply) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        using program_pages::tail;
        varno::test::TempDir dir("varno-skip-page");
        program_pages::stage stage(dir, kContinuityTracker, {});
        ASSERT_EQ(stage.ready(), "");
        const std::string key = continuity_channel(stage.streamer, "Skips");
        ASSERT_EQ(key.size(), 64u);
        ChildProcess camera(program_pages::camera(key), dir.file("ffmpeg.log"));

        program_pages::instance viewer(dir, "viewer", VARNO_PROGRAM_DIR, kContinuityTracker,
                                       {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving()) << tail(viewer.own_file("varno.log"));
        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_default_policy_chromium_command(
                                 profile, viewer.origin() + "/gui/index.html"),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        auto diagnose = [&] {
          return page.eval(kContinuityPlayer) + "\n" + continuity_read(page, "player").text + "\n" +
                 page.eval("document.getElementById('watch-status').textContent") + "\n" +
                 tail(viewer.own_file("varno.log")) + tail(stage.streamer.own_file("varno.log")) +
                 tail(dir.file("chromium.log"));
        };
        ASSERT_EQ(page.wait_for("document.body.dataset.ready", "true", 120s), "true") << diagnose();
        ASSERT_EQ(page.eval(kContinuityRecorder), "recording");
        ASSERT_EQ(continuity_watch(page, key), "watching");
        auto media_time = [&] { return std::atof(page.eval(kContinuityPlayer).c_str()); };
        ASSERT_TRUE(varno::test::WaitFor([&] { return media_time() > 2; }, 150s)) << diagnose();

        const std::string log = viewer.own_file("varno.log");
        for (int stop = 1; stop <= 3; ++stop) {
          SCOPED_TRACE("stop " + std::to_string(stop));
          const size_t skips_before = continuity_count(read_file(log), "skipped data to catch up");
          viewer.signal(SIGSTOP);
          std::this_thread::sleep_for(5s);
          viewer.signal(SIGCONT);
          // The picture moves on: 2 s more media time and 25 more frames
          // than when the program ran again.
          const std::string at_start = page.eval(kContinuityPlayer);
          const double time = std::atof(at_start.c_str());
          const long frames = std::atol(at_start.substr(at_start.find(' ') + 1).c_str());
          std::string now;
          const bool moved = varno::test::WaitFor(
              [&] {
                now = page.eval(kContinuityPlayer);
                return std::atof(now.c_str()) > time + 2 &&
                       std::atol(now.substr(now.find(' ') + 1).c_str()) > frames + 25;
              },
              90s);
          EXPECT_TRUE(moved) << "at the stop's end: " << at_start << "\n" << diagnose();
          std::printf("stop %d: %zu skips; player at the stop's end %s, then %s\n", stop,
                      continuity_count(read_file(log), "skipped data to catch up") - skips_before,
                      at_start.c_str(), now.c_str());
          if (!moved) break;
        }
        // The stops made the swarm skip ahead, and the player played on in
        // the one reply it asked for, without a media error.
        EXPECT_GE(continuity_count(read_file(log), "skipped data to catch up"), 1u) << diagnose();
        const continuity_record record = continuity_read(page, "player");
        EXPECT_EQ(record.sources_playing, 1u) << record.text;
        EXPECT_TRUE(record.errors.empty()) << record.text;
        EXPECT_EQ(page.eval("String(document.getElementById('player').error)"), "null");
        browser.stop();
        EXPECT_EQ(viewer.end(), 0) << tail(log);
        EXPECT_EQ(stage.streamer.end(), 0) << tail(stage.streamer.own_file("varno.log"));
      },
      900);
}

// An FLV of `parts` (files made by ffmpeg) played one after the other, as a
// broadcast whose encoder changes its settings between them: each part
// brings its own sequence headers, its times continue the part before.
std::vector<uint8_t> continuity_join(const std::vector<std::string>& parts) {
  std::vector<varno::test::FlvTag> joined;
  uint32_t base = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint32_t last = 0;
    for (auto& tag : varno::test::ReadFlvTags(varno::test::ReadFileBytes(parts[i]))) {
      if (tag.type == 18 && i > 0) continue;  // one metadata tag, the first part's
      last = std::max(last, tag.timestamp);
      tag.timestamp += base;
      joined.push_back(std::move(tag));
    }
    base += last + 40;  // one frame after the part's last
  }
  return varno::test::MakeFlv(joined);
}

TEST(StreamContinuityPage, PlayersPlayEveryPartOfABroadcastWhoseVideoChanges) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        using program_pages::tail;
        varno::test::TempDir dir("varno-change-page");
        // Parts of 8 s: 640x360 Main profile and 320x240 High profile.
        const std::pair<const char*, const char*> kinds[] = {{"640x360", "main"},
                                                             {"320x240", "high"}};
        std::vector<std::string> kind_files;
        for (const auto& [size, profile] : kinds) {
          varno::test::TestPattern part;
          part.target = dir.file(std::string("part-") + profile + ".flv");
          part.size = size;
          part.profile = profile;
          part.rate = 25;
          part.gop = 25;
          part.seconds = 8;
          part.realTime = false;
          part.overwrite = true;
          const auto made = varno::test::RunCommand(part.shellCommand());
          ASSERT_EQ(made.exitCode, 0) << made.output;
          kind_files.push_back(part.target);
        }
        std::vector<std::string> parts;
        for (int i = 0; i < 16; ++i) parts.push_back(kind_files[size_t(i % 2)]);
        const std::vector<uint8_t> joined = continuity_join(parts);
        const std::string broadcast = dir.file("broadcast.flv");
        std::ofstream(broadcast, std::ios::binary)
            .write(reinterpret_cast<const char*>(joined.data()), std::streamsize(joined.size()));

        program_pages::stage stage(dir, kContinuityTracker, {});
        ASSERT_EQ(stage.ready(), "");
        const std::string key = continuity_channel(stage.streamer, "Changes");
        ASSERT_EQ(key.size(), 64u);
        program_pages::instance viewer(dir, "viewer", VARNO_PROGRAM_DIR, kContinuityTracker,
                                       {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving()) << tail(viewer.own_file("varno.log"));

        // The streamer's page (its preview) and the viewer's page (watching).
        struct page_under_test {
          const program_pages::instance& instance;
          std::string role;
          std::string player;
          std::string profile;
          std::unique_ptr<ChildProcess> browser;
        };
        page_under_test pages[] = {
            {stage.streamer, "streamer", "preview", dir.file("profile-s"), {}},
            {viewer, "viewer", "player", dir.file("profile-v"), {}}};
        for (auto& p : pages) {
          p.browser = std::make_unique<ChildProcess>(
              varno::test::devtools_default_policy_chromium_command(
                  p.profile, p.instance.origin() + "/gui/index.html"),
              dir.file("chromium-" + p.role + ".log"));
          const varno::test::devtools_page page(p.profile);
          ASSERT_EQ(page.wait_for("document.body.dataset.ready", "true", 120s), "true")
              << tail(dir.file("chromium-" + p.role + ".log"));
          ASSERT_EQ(page.eval(kContinuityRecorder), "recording");
        }
        // The preview asked for, as the streamer asks to watch the broadcast
        // (it shows once the broadcast is live).
        ASSERT_EQ(varno::test::devtools_page(pages[0].profile)
                      .eval("(() => { document.getElementById('preview-toggle').click();"
                            " return document.getElementById('preview-toggle').textContent; })()"),
                  "Hide preview");
        ASSERT_EQ(continuity_watch(varno::test::devtools_page(pages[1].profile), key), "watching");
        ChildProcess publisher(
            {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", broadcast,
             "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:1935/app/" + key},
            dir.file("ffmpeg.log"));

        // Every player plays both pictures for 3 s, and keeps at it until it
        // has also played the first one again after the second: two changes.
        for (auto& p : pages) {
          SCOPED_TRACE(p.role);
          const varno::test::devtools_page page(p.profile);
          continuity_record record;
          const bool played = varno::test::WaitFor(
              [&] {
                record = continuity_read(page, p.player);
                return record.widths.size() >= 3 && record.played.value("640", 0.0) > 3 &&
                       record.played.value("320", 0.0) > 3;
              },
              240s);
          EXPECT_TRUE(played) << record.text << "\n"
                              << tail(p.instance.own_file("varno.log"))
                              << tail(dir.file("ffmpeg.log"));
          std::printf("%s: %s\n", p.role.c_str(), record.text.c_str());
          // One request per picture at most, from the first that played
          // on; no media error. Each change of picture brings one status
          // answer that the stream cannot go on as it is; each further such
          // answer may bring one more request (on a loaded machine the
          // starved browser falls behind, the program drops what it did not
          // read, says so, and the page asks again).
          const size_t changes = record.widths.empty() ? 0 : record.widths.size() - 1;
          const size_t more = record.asked > changes ? record.asked - changes : 0;
          EXPECT_LE(record.sources_playing, record.widths.size() + more) << record.text;
          EXPECT_TRUE(record.errors.empty()) << record.text;
        }
        for (auto& p : pages) p.browser->stop();
        publisher.stop();
        EXPECT_EQ(viewer.end(), 0) << tail(viewer.own_file("varno.log"));
        EXPECT_EQ(stage.streamer.end(), 0) << tail(stage.streamer.own_file("varno.log"));
      },
      900);
}

}  // namespace
