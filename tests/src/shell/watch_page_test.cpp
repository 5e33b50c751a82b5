// The program's page of a viewer in a browser with its default settings
// (Chromium's own autoplay policy: no sound before the person's first click),
// against real instances of the program in a private network namespace: a
// tracker, a streamer instance (named, so that the viewer's is the default
// one) publishing two channels from ffmpeg (one with a wallet for tips, one
// without; its chat server on), and a viewer instance started with
// "varno -b -w <link>", whose printed page is opened as a person would open
// it; a second "varno -b -w <link>" hands that page another stream. The page is read and driven through
// DevTools. What it must show is only what is true:
//   - the printed page, and the same page after a second start hands it
//     another stream, play (muted, offering the sound) or say that a click
//     starts them; never "Connecting" for ever;
//   - the wallet shown is the one the program names, none when it names
//     none, and none after Stop;
//   - the viewer count is cleared once the stream has ended and while a
//     followed channel is offline;
//   - a chat line that cannot reach the streamer yet says what it waits
//     for, also after the passing notice has gone, and is said to be sent
//     only once the program took it (and the streamer got it);
//   - a follow made after a hand-off is listed by the channel's name from
//     the link, not by its key.
// The times from a new stream to playback are printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/devtools_page.h"
#include "support/program_copy.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kWatchTracker = "127.0.0.1:3004";
const char* const kWatchWallet = "XMQ7wallet0f0a11ce";
const char* const kWatchEnded = "The stream has ended. Waiting for it to return";
// What the viewer types while the streamer's chat cannot take it.
const char* const kWatchLine = "Hallo vom Zuschauer";
const char* const kWatchOfflineLine = "Jemand da?";

std::string watch_percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The watch link as the streamer's page gives it: key, tracker and the
// channel's names.
std::string watch_link(const std::string& key, const std::string& name,
                       const std::string& username) {
  return "magnet:?xt=urn:nuvrel:" + key + "&tr=" + kWatchTracker +
         "&dn=" + watch_percent_encode(name) + "&un=" + watch_percent_encode(username);
}

// In the page: "playing" once the player plays on (its time past `after`
// seconds, not paused), "prompt" when the page asks for a click to start it,
// else what the status line says.
std::string watch_playback(double after) {
  return "(() => { const p = document.getElementById('player');"
         " const prompt = document.getElementById('player-sound');"
         " if (p.currentTime > " +
         std::to_string(after) +
         " && !p.paused) return 'playing';"
         " if (prompt && !prompt.hidden && p.paused) return 'prompt';"
         " return document.getElementById('watch-status').textContent; })()";
}

// "<a> <b>": ms since the page's start at which its player's newest source
// started and at which it first played after that (-1 when it has not
// played since). A source the page started before the recorder came counts
// from the page's first answer to GET "context" (the link it watches).
const char* const kWatchStartToPlay =
    "(() => { const context = performance.getEntriesByType('resource')"
    ".find((e) => e.name.endsWith('/api/context'));"
    " let start = context ? Math.round(context.responseEnd) : -1, played = -1;"
    " for (const x of window.recorded.events.filter((e) => e[0] === 'player')) {"
    " if (x[1] === 'loadstart') { start = x[2]; played = -1; }"
    " else if (x[1] === 'playing' && played < 0) played = x[2]; }"
    " return start + ' ' + played; })()";

std::string watch_text(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

TEST(WatchPage, UnderTheDefaultAutoplayPolicyAndAcrossHandOffsShowsOnlyWhatIsTrue) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl", "sqlite3"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        varno::test::TempDir dir("varno-watchpage");

        // The tracker and the streamer, with two channels: A with a wallet,
        // B without.
        program_pages::stage stage(dir, kWatchTracker, {"-cn", "streamer", "-enablechatserver"});
        ASSERT_EQ(stage.ready(), "");
        program_pages::instance& streamer = stage.streamer;
        const std::string name_a =
            "N\xc3\xa4"
            "chte live";
        const std::string name_b = "Morgen fr\xc3\xbch";
        auto make_channel = [&](const nlohmann::json& body) {
          const auto made =
              nlohmann::json::parse(streamer.post("channels", body.dump()), nullptr, false);
          return made.is_object() ? made.value("stream_key", "") : "";
        };
        const std::string key_a =
            make_channel({{"name", name_a}, {"username", "Ana"}, {"wallet_address", kWatchWallet}});
        const std::string key_b = make_channel({{"name", name_b}, {"username", "Bea"}});
        ASSERT_EQ(key_a.size(), 64u);
        ASSERT_EQ(key_b.size(), 64u);
        auto camera_a =
            std::make_unique<ChildProcess>(program_pages::camera(key_a), dir.file("ffmpeg-a.log"));
        auto camera_b =
            std::make_unique<ChildProcess>(program_pages::camera(key_b), dir.file("ffmpeg-b.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              const std::string log = read_file(streamer.own_file("varno.log"));
              return log.find("live on " + key_a) != std::string::npos &&
                     log.find("live on " + key_b) != std::string::npos;
            },
            90s))
            << program_pages::tail(streamer.own_file("varno.log"))
            << program_pages::tail(dir.file("ffmpeg-a.log"));

        // The viewer: "varno -b -w <link>" prints its page's address (here
        // handed to the stand-in browser opener), which is opened.
        varno::test::program_copy viewer(dir, "viewer", dir.file(""));
        auto running = viewer.start(
            {"-b", "-kinfo", "-tr", kWatchTracker, "-w", watch_link(key_a, name_a, "Ana")},
            "stdout");
        ASSERT_FALSE(viewer.wait_until_serving().empty()) << running->output();
        const std::string opened = viewer.opened_address();
        ASSERT_FALSE(opened.empty());
        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_default_policy_chromium_command(profile, opened),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        auto diagnose = [&] {
          return page.eval("JSON.stringify({status: " + watch_text("watch-status") +
                           ", events: window.recorded.events, notices: window.recorded.notices})") +
                 "\n" + program_pages::tail(viewer.file("varno.log")) +
                 program_pages::tail(streamer.own_file("varno.log")) +
                 program_pages::tail(dir.file("chromium.log"));
        };
        ASSERT_TRUE(page.record()) << diagnose();

        // 1. The printed page plays, muted, and offers the sound (or asks
        // for the click that starts it).
        EXPECT_EQ(page.wait_for("document.getElementById('watch-key').value", key_a), key_a);
        std::string shown = page.wait_for(watch_playback(1), "playing", 90s);
        EXPECT_EQ(shown, "playing") << diagnose();
        if (shown == "playing") {
          std::printf(
              "printed page: source started, first played (ms since the page's start): %s\n",
              page.eval(kWatchStartToPlay).c_str());
          EXPECT_EQ(page.eval("document.getElementById('player').muted ? "
                              "!document.getElementById('player-sound').hidden : 'sound on'"),
                    "true")
              << "muted playback without an offer to turn the sound on";
        }
        // The wallet the program names for this stream.
        EXPECT_EQ(page.wait_for(watch_text("watch-wallet"), kWatchWallet), kWatchWallet);

        // 6. A line typed before the streamer's chat can take it (a new
        // watch of the stream connects the chat anew): it waits and the page
        // says for what; it is said to be sent once the program took it, and
        // the streamer gets it.
        EXPECT_EQ(page.eval("(() => { document.getElementById('watch-key').value = '" +
                            watch_link(key_a, name_a, "Ana") +
                            "'; document.getElementById('watch-form').requestSubmit();"
                            " document.getElementById('viewer-chat-text').value = '" +
                            kWatchLine +
                            "'; document.getElementById('viewer-chat-form').requestSubmit();"
                            " const p = document.getElementById('viewer-chat-pending');"
                            " return p && !p.hidden ? p.textContent : 'no word on the line'; })()"),
                  "Your message waits until the streamer's chat can be reached. It is sent once "
                  "the chat connects, unless you change it.");
        EXPECT_EQ(page.wait_for("window.recorded.notices.includes('Your message was sent')", "true",
                                120s),
                  "true")
            << diagnose();
        EXPECT_EQ(page.eval("document.getElementById('viewer-chat-text').value"), "");
        std::string streamer_lines;
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              streamer_lines += streamer.get("messages?sender=streamer");
              return streamer_lines.find(kWatchLine) != std::string::npos;
            },
            60s))
            << streamer_lines;

        // 1 again. A second start hands the viewer another stream (with
        // its channel's names): the page plays it too, or asks for a click.
        EXPECT_EQ(page.wait_for(watch_playback(1), "playing", 90s), "playing") << diagnose();
        const int wallets_before = page.answers("/get-wallet");
        EXPECT_EQ(viewer.run({"-b", "-w", watch_link(key_b, name_b, "Bea")}), 0)
            << read_file(viewer.file("run.out"));
        EXPECT_EQ(page.wait_for("document.getElementById('watch-key').value", key_b), key_b);
        shown = page.wait_for(watch_playback(1), "playing", 90s);
        EXPECT_EQ(shown, "playing") << diagnose();
        if (shown == "playing") {
          std::printf("hand-off: source started, first played (ms since the page's start): %s\n",
                      page.eval(kWatchStartToPlay).c_str());
          EXPECT_EQ(page.eval("document.getElementById('player').muted ? "
                              "!document.getElementById('player-sound').hidden : 'sound on'"),
                    "true");
          // The person takes the offer: a click turns the sound on and the
          // stream plays on.
          EXPECT_EQ(page.eval("(() => { document.getElementById('player-unmute').click();"
                              " return 'clicked'; })()",
                              true),
                    "clicked");
          EXPECT_EQ(page.wait_for("(() => { const p = document.getElementById('player');"
                                  " return !p.muted && !p.paused &&"
                                  " document.getElementById('player-sound').hidden; })()",
                                  "true", 30s),
                    "true")
              << diagnose();
        }

        // 4. This stream has no wallet: once the page heard that, it shows
        // none (not the last stream's).
        EXPECT_TRUE(varno::test::WaitFor(
            [&] { return page.answers("/get-wallet") >= wallets_before + 3; }, 60s));
        EXPECT_EQ(page.eval(watch_text("watch-wallet")), "-");

        // 7. A follow made now keeps the channel's name from the link.
        EXPECT_EQ(page.eval("(() => { document.getElementById('watch-follow').click();"
                            " return 'followed'; })()"),
                  "followed");
        EXPECT_EQ(page.wait_for("window.recorded.notices.includes('Channel followed')", "true"),
                  "true")
            << diagnose();
        EXPECT_EQ(page.eval("document.getElementById('tab-follows').click()"), "undefined");
        const std::string listed =
            "(() => { const item = Array.from(document.getElementById('follow-list').children)"
            ".find((i) => i.firstChild.title === '" +
            key_b + "'); return item ? item.firstChild.textContent : 'not listed'; })()";
        const std::string expected_entry = name_b + " Bea (" + kWatchTracker + ")";
        EXPECT_EQ(page.wait_for(listed, expected_entry), expected_entry);
        EXPECT_EQ(varno::test::RunCommand("sqlite3 " + viewer.file("varno.db") +
                                          " \"select name, username from follows where "
                                          "stream_key = '" +
                                          key_b + "'\"")
                      .output,
                  name_b + "|Bea\n");
        EXPECT_EQ(page.eval("document.getElementById('tab-watch').click()"), "undefined");

        // 3. The stream ends: the page says so and shows no viewer count.
        camera_b.reset();
        EXPECT_EQ(page.wait_for(watch_text("watch-status"), kWatchEnded, 120s), kWatchEnded)
            << diagnose();
        EXPECT_EQ(page.wait_for(watch_text("watch-viewers"), "-", 30s), "-");

        // 3. Back to the channel with the wallet, now with sound (the person
        // clicked before), then Stop: neither its wallet nor a viewer count
        // stays.
        EXPECT_EQ(page.eval("(() => { document.getElementById('watch-key').value = '" + key_a +
                            "'; document.getElementById('watch-form').requestSubmit();"
                            " return 'watching'; })()"),
                  "watching");
        EXPECT_EQ(page.wait_for(watch_playback(1), "playing", 120s), "playing") << diagnose();
        EXPECT_EQ(page.eval("document.getElementById('player').muted"), "false");
        EXPECT_EQ(page.wait_for(watch_text("watch-wallet"), kWatchWallet), kWatchWallet);
        EXPECT_EQ(page.eval("document.getElementById('watch-stop').click()"), "undefined");
        EXPECT_TRUE(page.wait_for_answers("/context", 3));
        EXPECT_EQ(page.eval(watch_text("watch-wallet")), "-");
        EXPECT_EQ(page.eval(watch_text("watch-viewers")), "-");
        EXPECT_EQ(page.eval(watch_text("watch-status")), "Not watching");

        // 1. A browser that refuses any playback before a click (some let
        // people block autoplay altogether; Chromium's own policy always
        // lets muted video play, so the refusal is made in the page): the
        // page says that pressing play starts the stream, and the click
        // does.
        EXPECT_EQ(
            page.eval("(() => { const play = HTMLMediaElement.prototype.play;"
                      " window.restorePlay = () => { HTMLMediaElement.prototype.play = play; };"
                      " HTMLMediaElement.prototype.play = () =>"
                      " Promise.reject(new DOMException('refused', 'NotAllowedError'));"
                      " document.getElementById('watch-form').requestSubmit();"
                      " return 'refusing'; })()"),
            "refusing");
        EXPECT_EQ(
            page.wait_for("[" + watch_text("watch-status") + ", " +
                              watch_text("player-sound-text") + ", " + watch_text("player-unmute") +
                              ", document.getElementById('player-sound').hidden].join(' | ')",
                          "Press play to start watching | Your browser did not start the "
                          "stream. | Play | false"),
            "Press play to start watching | Your browser did not start the stream. | Play | "
            "false");
        EXPECT_EQ(page.eval("(() => { window.restorePlay();"
                            " document.getElementById('player-unmute').click();"
                            " return 'clicked'; })()",
                            true),
                  "clicked");
        EXPECT_EQ(page.wait_for(watch_playback(1), "playing", 90s), "playing") << diagnose();
        EXPECT_EQ(page.eval("document.getElementById('player').muted"), "false");

        // Both broadcasts over: the streamer's chat server stops with the
        // last one, so nothing can take a viewer's line any more.
        camera_a.reset();
        EXPECT_TRUE(varno::test::WaitFor(
            [&] {
              return read_file(streamer.own_file("varno.log"))
                         .find("Streamer session stopped, stopping chat server") !=
                     std::string::npos;
            },
            60s))
            << program_pages::tail(streamer.own_file("varno.log"));

        // 3 and 6. The followed channel, offline, watched from the follow
        // list: no viewer count; a line typed now waits, and the page still
        // says for what once the passing notice has gone.
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-follows').click(); return "
                            "'follows'; })()"),
                  "follows");
        const std::string watch_button =
            "(() => { const item = Array.from(document.getElementById('follow-list').children)"
            ".find((i) => i.firstChild.title === '" +
            key_b +
            "'); if (!item) return 'not listed'; item.querySelector('button').click();"
            " return 'watching'; })()";
        EXPECT_EQ(page.wait_for(watch_button, "watching"), "watching");
        EXPECT_TRUE(page.wait_for_answers("/status", 4));
        EXPECT_EQ(page.eval(watch_text("watch-viewers")), "-");
        EXPECT_EQ(page.eval("(() => { document.getElementById('viewer-chat-text').value = '" +
                            std::string(kWatchOfflineLine) +
                            "'; document.getElementById('viewer-chat-form').requestSubmit();"
                            " return 'typed'; })()"),
                  "typed");
        EXPECT_EQ(page.wait_for(watch_text("notice"), "", 60s), "");
        EXPECT_TRUE(page.wait_for_answers("/messages", 3));
        EXPECT_EQ(page.eval("(() => { const p = document.getElementById('viewer-chat-pending');"
                            " return p && !p.hidden ? p.textContent : 'no word on the line'; })()"),
                  "Your message waits until the streamer's chat can be reached. It is sent once "
                  "the chat connects, unless you change it.");
        EXPECT_EQ(page.eval("document.getElementById('viewer-chat-text').value"),
                  kWatchOfflineLine);
        EXPECT_EQ(page.eval(watch_text("watch-viewers")), "-");

        browser.stop();
        running->signal(SIGTERM);
        EXPECT_EQ(running->wait(30s), 0) << program_pages::tail(viewer.file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::expect_no_sanitizer_report(running->output());
        program_pages::expect_no_sanitizer_report(streamer.output());
      },
      600);
}

}  // namespace
