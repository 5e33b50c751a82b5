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
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/support/FlvReader.h"
#include "support/PrivateNetwork.h"
#include "support/TestPattern.h"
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
// `requests`: [request number, page time in ms] as each source came;
// `moves`: [page time in ms, request number, step in s] for each such step.
// `asked`: the status answers, once the player played, in which the program
// said that the reply cannot go on (error code 3: it ended at a change of the
// stream, or dropped media the player did not read; the page then asks
// again). Other error answers (the streamer offline) ask for nothing.
const char* const kContinuityRecorder = R"((() => {
  if (window.continuity) return 'recording';
  const all = window.continuity = {};
  const original = window.fetch;
  window.fetch = async (...args) => {
    const response = await original(...args);
    if (/^\/api\/stream\/[0-9a-f]+\/status/.test(String(args[0])))
      response.clone().json().then((answer) => {
        if (!answer || answer.error_code !== '3') return;
        for (const id in all) if (all[id].first !== null) all[id].asked += 1;
      }).catch(() => {});
    return response;
  };
  for (const id of ['player', 'preview']) {
    const video = document.getElementById(id);
    const r = all[id] = {sources: [], first: null, asked: 0, errors: [], widths: [], played: {},
                         requests: [], moves: []};
    // A source by its request number (the page numbers its requests).
    const source = () => (/[?&]n=(\d+)/.exec(video.getAttribute('src') || '') || [])[1];
    if (source()) {
      r.sources.push(source());
      r.requests.push([source(), Date.now()]);
    }
    let last = 0;
    video.addEventListener('loadstart', () => {
      last = 0;
      if (source() && source() !== r.sources[r.sources.length - 1]) {
        r.sources.push(source());
        r.requests.push([source(), Date.now()]);
      }
    });
    video.addEventListener('error', () => r.errors.push(video.error ? video.error.code : -1));
    video.addEventListener('timeupdate', () => {
      const step = video.currentTime - last;
      last = video.currentTime;
      if (!(step > 0 && step < 1) || !video.videoWidth) return;
      if (r.first === null) r.first = source();
      r.moves.push([Date.now(), source(), step]);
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
  // Request number -> page time of the request (ms); and every step of
  // the media time: page time (ms), request number, step (s).
  std::map<std::string, int64_t> requested;
  struct move {
    int64_t at;
    std::string source;
    double step;
  };
  std::vector<move> moves;
  // The requests from the first that played on that the page made after
  // its player had sat still for 10 s (the page asks again then, whatever
  // the cause: on a loaded machine a player can take that long to play on
  // after a stall).
  size_t still_requests = 0;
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
  for (const auto& request : json.value("requests", nlohmann::json::array()))
    if (request.is_array() && request.size() == 2 && request[0].is_string() &&
        request[1].is_number())
      record.requested[request[0].get<std::string>()] = request[1].get<int64_t>();
  for (const auto& m : json.value("moves", nlohmann::json::array()))
    if (m.is_array() && m.size() == 3 && m[0].is_number() && m[1].is_string() && m[2].is_number())
      record.moves.push_back({m[0].get<int64_t>(), m[1].get<std::string>(), m[2].get<double>()});
  std::vector<int64_t> times;  // of the requests from the first that played on
  for (size_t i = sources.size() - record.sources_playing; i < sources.size(); ++i)
    if (record.requested.count(sources[i])) times.push_back(record.requested.at(sources[i]));
  for (size_t i = 1; i < times.size(); ++i) {
    int64_t since = times[i - 1];
    for (const auto& m : record.moves)
      if (m.at < times[i]) since = std::max(since, m.at);
    if (times[i] - since >= 10000) ++record.still_requests;
  }
  return record;
}

// The page's clock (ms), in which the recorder notes its times.
int64_t continuity_page_now(const varno::test::devtools_page& page) {
  return std::atoll(page.eval("Date.now()").c_str());
}

// The longest time (ms) within [from, to] of the page's clock in which the
// player's media time did not move.
int64_t continuity_longest_still(const continuity_record& record, int64_t from, int64_t to) {
  int64_t longest = 0, last = from;
  for (const auto& m : record.moves) {
    if (m.at < from || m.at > to) continue;
    longest = std::max(longest, m.at - last);
    last = m.at;
  }
  return std::max(longest, to - last);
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
        EXPECT_EQ(record.sources_playing, 1u + record.still_requests) << record.text;
        std::printf("requests after a still player: %zu\n", record.still_requests);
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

// Writes "broadcast.flv" in `dir`: `count` parts of `seconds` each, 640x360
// Main profile and 320x240 High profile in turn, as an encoder whose
// settings change every `seconds`. Returns its path; "" when ffmpeg failed
// (`failure` then holds its output).
std::string continuity_changing_broadcast(const varno::test::TempDir& dir, int seconds, int count,
                                          std::string& failure) {
  const std::pair<const char*, const char*> kinds[] = {{"640x360", "main"}, {"320x240", "high"}};
  std::vector<std::string> kind_files;
  for (const auto& [size, profile] : kinds) {
    varno::test::TestPattern part;
    part.target = dir.file(std::string("part-") + profile + ".flv");
    part.size = size;
    part.profile = profile;
    part.rate = 25;
    part.gop = 25;
    part.seconds = seconds;
    part.realTime = false;
    part.overwrite = true;
    const auto made = varno::test::RunCommand(part.shellCommand());
    if (made.exitCode != 0) {
      failure = made.output;
      return "";
    }
    kind_files.push_back(part.target);
  }
  std::vector<std::string> parts;
  for (int i = 0; i < count; ++i) parts.push_back(kind_files[size_t(i % 2)]);
  const std::vector<uint8_t> joined = continuity_join(parts);
  const std::string broadcast = dir.file("broadcast.flv");
  std::ofstream(broadcast, std::ios::binary)
      .write(reinterpret_cast<const char*>(joined.data()), std::streamsize(joined.size()));
  return broadcast;
}

TEST(StreamContinuityPage, PlayersPlayEveryPartOfABroadcastWhoseVideoChanges) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        using program_pages::tail;
        varno::test::TempDir dir("varno-change-page");
        // Parts of 8 s: 640x360 Main profile and 320x240 High profile.
        std::string failure;
        const std::string broadcast = continuity_changing_broadcast(dir, 8, 16, failure);
        ASSERT_NE(broadcast, "") << failure;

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
          // read, says so, and the page asks again), and so may a player
          // that sat still for 10 s.
          const size_t changes = record.widths.empty() ? 0 : record.widths.size() - 1;
          const size_t more = record.asked > changes ? record.asked - changes : 0;
          EXPECT_LE(record.sources_playing, record.widths.size() + more + record.still_requests)
              << record.text;
          EXPECT_TRUE(record.errors.empty()) << record.text;
        }
        for (auto& p : pages) p.browser->stop();
        publisher.stop();
        EXPECT_EQ(viewer.end(), 0) << tail(viewer.own_file("varno.log"));
        EXPECT_EQ(stage.streamer.end(), 0) << tail(stage.streamer.own_file("varno.log"));
      },
      900);
}

// The stage of the tests below: a tracker and a streamer instance with a
// channel, a viewer instance, and the viewer's page in headless Chromium
// with its default autoplay policy, the recorder installed, watching the
// channel. `start` says what went wrong ("" when nothing did).
struct continuity_viewer {
  explicit continuity_viewer(const varno::test::TempDir& dir)
      : dir(dir), stage(dir, kContinuityTracker, {}), page(dir.file("profile")) {}

  std::string start(const std::string& channel) {
    // The viewer's instance starts once the streamer's holds the RTMP port.
    if (const std::string failed = stage.ready(); !failed.empty()) return failed;
    key = continuity_channel(stage.streamer, channel);
    if (key.size() != 64) return "no channel";
    viewer = std::make_unique<program_pages::instance>(dir, "viewer", VARNO_PROGRAM_DIR,
                                                       kContinuityTracker,
                                                       std::vector<std::string>{"-cn", "viewer"});
    if (!viewer->wait_until_serving()) return program_pages::tail(viewer->own_file("varno.log"));
    browser = std::make_unique<ChildProcess>(
        varno::test::devtools_default_policy_chromium_command(dir.file("profile"),
                                                              viewer->origin() + "/gui/index.html"),
        dir.file("chromium.log"));
    if (page.wait_for("document.body.dataset.ready", "true", std::chrono::seconds(120)) != "true")
      return program_pages::tail(dir.file("chromium.log"));
    if (page.eval(kContinuityRecorder) != "recording") return "no recorder";
    if (continuity_watch(page, key) != "watching") return "not watching";
    return "";
  }
  std::string diagnose() const {
    return page.eval(kContinuityPlayer) + "\n" + continuity_read(page, "player").text + "\n" +
           page.eval("document.getElementById('watch-status').textContent") + "\n" +
           program_pages::tail(viewer->own_file("varno.log")) +
           program_pages::tail(stage.streamer.own_file("varno.log"));
  }
  // Ends the browser and both programs, which must exit cleanly.
  void end() {
    browser.reset();
    EXPECT_EQ(viewer->end(), 0) << program_pages::tail(viewer->own_file("varno.log"));
    EXPECT_EQ(stage.streamer.end(), 0) << program_pages::tail(stage.streamer.own_file("varno.log"));
  }

  const varno::test::TempDir& dir;
  program_pages::stage stage;
  std::unique_ptr<program_pages::instance> viewer;
  varno::test::devtools_page page;
  std::unique_ptr<ChildProcess> browser;
  std::string key;
};

// A streamer who goes live again two seconds after each broadcast, with the
// same settings (OBS reconnecting after a dropped connection does the
// same): each broadcast comes to the viewer's player in a reply of its own,
// which the page asks for once the reply of the broadcast before has ended,
// and the picture moves in every broadcast. (One reply carried them all
// before, and Chromium stopped in it for good after a few broadcasts.)
TEST(StreamContinuityPage, EachBroadcastOfAStreamerWhoGoesLiveAgainPlaysInAReplyOfItsOwn) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-returns-page");
        continuity_viewer w(dir);
        ASSERT_EQ(w.start("Returns"), "");
        constexpr int kBroadcasts = 3;
        std::vector<int64_t> starts, ends;  // the page's clock, ms
        for (int b = 0; b < kBroadcasts; ++b) {
          if (b > 0) std::this_thread::sleep_for(2s);
          starts.push_back(continuity_page_now(w.page));
          ChildProcess camera(program_pages::camera(w.key, 12),
                              dir.file("ffmpeg-" + std::to_string(b) + ".log"));
          EXPECT_EQ(camera.wait(120s), 0) << camera.output();
          ends.push_back(continuity_page_now(w.page));
        }
        std::this_thread::sleep_for(3s);  // the last picture plays out
        const continuity_record record = continuity_read(w.page, "player");
        for (int b = 0; b < kBroadcasts; ++b) {
          SCOPED_TRACE("broadcast " + std::to_string(b + 1));
          const int64_t next = b + 1 < kBroadcasts ? starts[size_t(b) + 1] : INT64_MAX;
          // Seconds each request played while the broadcast ran (and its
          // last picture played out); the requests made during it.
          std::map<std::string, double> played;
          for (const auto& m : record.moves)
            if (m.at >= starts[size_t(b)] && m.at <= ends[size_t(b)] + 3000)
              played[m.source] += m.step;
          double own = 0;
          size_t requests = 0;
          std::string when;
          for (const auto& [source, at] : record.requested) {
            if (at >= starts[size_t(b)] && at < next) {
              ++requests;
              when +=
                  " " + std::to_string(double(at - starts[size_t(b)]) / 1000).substr(0, 4) + " s";
            }
            // Its own: asked for after it began (the first broadcast's may
            // have been asked for before it).
            if ((b == 0 || at >= starts[size_t(b)]) && at < next)
              own = std::max(own, played[source]);
          }
          EXPECT_GE(own, 2.0) << record.text << "\n" << w.diagnose();
          std::printf(
              "broadcast %d: %zu requests (after%s), %.1f s played in its own, longest still %.1f "
              "s\n",
              b + 1, requests, when.c_str(), own,
              double(continuity_longest_still(record, starts[size_t(b)], ends[size_t(b)])) / 1000);
        }
        EXPECT_LE(record.sources_playing, size_t(2 * kBroadcasts)) << record.text;
        // Chromium may report the end of a reply at which it had waited (its
        // broadcast over) as a read error, though the reply ends with a whole
        // fragment and its last chunk; the page then asks again as at the
        // reply's end, and the broadcast after it plays (checked above).
        std::printf("media errors: %zu\n", record.errors.size());
        w.end();
      },
      600);
}

// The broadcast stays live (the streamer's program goes on announcing it)
// while its encoder stops for 20 s: the player runs dry and sits still, and
// the page asks for the stream again after 10 s of that, as it does
// whatever made the player stop; once the encoder goes on, the picture
// plays again. (The page waited for ever before.)
TEST(StreamContinuityPage, APlayerThatSitsStillWhileTheStreamIsLiveIsAskedForAgain) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-still-page");
        continuity_viewer w(dir);
        ASSERT_EQ(w.start("Still"), "");
        ChildProcess camera(program_pages::camera(w.key), dir.file("ffmpeg.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return std::atof(w.page.eval(kContinuityPlayer).c_str()) > 3; }, 150s))
            << w.diagnose();
        const int64_t stopped = continuity_page_now(w.page);
        camera.signal(SIGSTOP);
        std::this_thread::sleep_for(20s);
        const int64_t resumed = continuity_page_now(w.page);
        camera.signal(SIGCONT);
        // The picture moves again, in a request made while it sat still.
        continuity_record record;
        const bool plays = varno::test::WaitFor(
            [&] {
              record = continuity_read(w.page, "player");
              double played = 0;
              for (const auto& m : record.moves)
                if (m.at > resumed && record.requested[m.source] > stopped) played += m.step;
              return played > 2;
            },
            120s);
        EXPECT_TRUE(plays) << record.text << "\n" << w.diagnose();
        int64_t lastMove = stopped, asked = 0;
        for (const auto& m : record.moves)
          if (m.at <= stopped + 5000) lastMove = std::max(lastMove, m.at);
        for (const auto& [source, at] : record.requested)
          if (at > stopped && at < resumed && asked == 0) asked = at;
        ASSERT_NE(asked, 0) << "no request while the player sat still\n" << record.text;
        std::printf("the picture stopped %.1f s after the encoder; asked again %.1f s later\n",
                    double(lastMove - stopped) / 1000, double(asked - lastMove) / 1000);
        // Not before it sat still for 10 s.
        EXPECT_GE(asked - lastMove, 10000) << record.text;
        EXPECT_TRUE(record.errors.empty()) << record.text;
        camera.stop();
        w.end();
      },
      600);
}

// A streamer whose encoder changes its settings every second: each change
// ends the viewer's reply, and the page asks again after a pause that
// doubles from 0.5 s while no reply plays 5 s, up to 8 s, so that it does
// not rejoin the swarm and reconnect its chat every second or two. (It
// asked again at once before.)
TEST(StreamContinuityPage, AStreamerChangingSettingsEverySecondIsAskedForAfterGrowingPauses) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-switching-page");
        // Parts of 1 s, 40 s.
        std::string failure;
        const std::string broadcast = continuity_changing_broadcast(dir, 1, 40, failure);
        ASSERT_NE(broadcast, "") << failure;
        continuity_viewer w(dir);
        ASSERT_EQ(w.start("Switching"), "");
        ChildProcess publisher(
            {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", broadcast,
             "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:1935/app/" + w.key},
            dir.file("ffmpeg.log"));
        EXPECT_EQ(publisher.wait(180s), 0) << publisher.output();
        const continuity_record record = continuity_read(w.page, "player");
        std::printf("player: %s\n", record.text.c_str());
        // In the order the page asked: each request waited at least the
        // pause its place in the row gives (no reply played 5 s here).
        std::vector<int64_t> times;
        for (int n = 1; record.requested.count(std::to_string(n)); ++n)
          times.push_back(record.requested.at(std::to_string(n)));
        ASSERT_GE(times.size(), 4u) << record.text << "\n" << w.diagnose();
        std::string gaps;
        for (size_t k = 1; k < times.size(); ++k) {
          const int64_t pause = std::min<int64_t>(8000, int64_t(500) << std::min<size_t>(k - 1, 5));
          gaps += std::to_string(times[k] - times[k - 1]) + " ms ";
          EXPECT_GE(times[k] - times[k - 1], pause - 100) << "request " << k + 1;
        }
        std::printf("gaps between requests: %s\n", gaps.c_str());
        EXPECT_TRUE(record.errors.empty()) << record.text;
        w.end();
      },
      600);
}

}  // namespace
