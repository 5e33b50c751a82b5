// The program's page of a streamer in a browser with its default settings,
// against real instances of the program in a private network namespace (a
// tracker, the streamer's instance with its chat server on, a viewer
// instance watching through the swarm) while ffmpeg publishes, read and
// driven through DevTools. What it must show is only what is true:
//   - on a fresh start, no "Channel" label above "No channel yet";
//   - while offline, the chat card says that the chat server runs only
//     while live;
//   - tipping is said to be enabled or disabled only once the program stored
//     it (another process holding the database makes the program give up
//     after 100 ms), and turning it off says that it stops from the next
//     broadcast;
//   - the Go live figures do not stay frozen on "Live" while the page watches
//     another stream and the broadcast ends;
//   - the end of a broadcast is said in the page's language.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/devtools_page.h"
#include "support/program_pages.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kGoLiveTracker = "127.0.0.1:3004";
const char* const kGoLiveWallet = "XMQ7wallet0fa5c1de";

std::string golive_text(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

// Clicks the element `id` in the page; "clicked" when it was there.
std::string golive_click(const varno::test::devtools_page& page, const std::string& id) {
  return page.eval("(() => { document.getElementById('" + id +
                   "').click(); return 'clicked'; })()");
}

// The stored wallet of the page's channel ("" for none), read with the sqlite3 CLI.
std::string golive_stored_wallet(const program_pages::instance& streamer) {
  return varno::test::RunCommand(
             "sqlite3 " + streamer.file("varno.db") + " " +
             program_pages::quote(
                 "select ifnull(wallet_address, '') from channels where name = 'Abendschau'"))
      .output;
}

// Another process holding the program's database until it is destroyed.
std::unique_ptr<ChildProcess> golive_hold_database(const varno::test::TempDir& dir,
                                                   const program_pages::instance& streamer) {
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sqlite3", streamer.file("varno.db"), "BEGIN EXCLUSIVE;",
                               ".shell echo held", ".shell sleep 120"},
      dir.file("holder.out"));
  EXPECT_TRUE(
      varno::test::WaitFor([&] { return holder->output().find("held") != std::string::npos; }));
  return holder;
}

TEST(GoLivePage, FiguresTippingChatAndTextsShowOnlyWhatIsTrue) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl", "sqlite3"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        varno::test::TempDir dir("varno-golivepage");
        program_pages::stage stage(dir, kGoLiveTracker, {"-enablechatserver"});
        ASSERT_EQ(stage.ready(), "");
        program_pages::instance& streamer = stage.streamer;
        program_pages::instance viewer(dir, "viewer", VARNO_PROGRAM_DIR, kGoLiveTracker,
                                       {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving())
            << program_pages::tail(viewer.own_file("varno.log"));

        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_default_policy_chromium_command(
                                 profile, streamer.origin() + "/gui/index.html"),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        auto diagnose = [&] {
          return page.eval(
                     "JSON.stringify({live: [" + golive_text("live-status") + ", " +
                     golive_text("live-viewers") + ", " + golive_text("live-bitrate") +
                     "], notices: window.recorded.notices, events: window.recorded.events})") +
                 "\n" + program_pages::tail(streamer.own_file("varno.log")) +
                 program_pages::tail(dir.file("chromium.log"));
        };
        ASSERT_TRUE(page.record()) << diagnose();

        // 8. A fresh start: "No channel yet", and no channel label above it.
        EXPECT_EQ(page.eval("!document.getElementById('no-channels').hidden"), "true");
        EXPECT_EQ(
            page.eval("document.querySelector('label[for=channel-select]').checkVisibility()"),
            "false");
        EXPECT_EQ(page.eval("(() => { document.getElementById('channel-name').value = 'Abendschau';"
                            " document.getElementById('channel-username').value = 'Ana';"
                            " document.getElementById('channel-create').click();"
                            " return 'created'; })()"),
                  "created");
        std::string stream_key;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              stream_key = page.eval("document.getElementById('stream-key').value");
              return stream_key.size() == 64;
            },
            60s))
            << diagnose();
        EXPECT_EQ(
            page.eval("document.querySelector('label[for=channel-select]').checkVisibility()"),
            "true");
        // Another channel of the streamer, to watch.
        const auto other = nlohmann::json::parse(
            streamer.post("channels", R"({"name": "Zweitkanal"})"), nullptr, false);
        const std::string other_key = other.is_object() ? other.value("stream_key", "") : "";
        ASSERT_EQ(other_key.size(), 64u);

        // 8. Offline, with the chat server switched on: the chat card says
        // that it runs only while live.
        const std::string offline_chat =
            "The chat server runs only while you are live: viewers' messages reach you once your "
            "broadcast has started.";
        EXPECT_EQ(page.wait_for("(() => { const h = document.getElementById('streamer-chat-state');"
                                " return h.hidden ? 'no hint' : h.textContent; })()",
                                offline_chat),
                  offline_chat);

        // 5. Tipping while another process holds the database: the program
        // cannot store it, and the page does not say it is enabled.
        // Presses "Enable tipping" with `wallet` in the field; what the
        // notice line says then (a notice and its detail are set in one go,
        // so the recorder sees them as one text).
        auto press_tipping = [&](const std::string& wallet) {
          const std::string before = page.eval("window.recorded.notices.length");
          page.eval("(() => { document.getElementById('wallet-address').value = '" + wallet +
                    "'; document.querySelector('#tipping-form button[type=submit]').click();"
                    " return 'pressed'; })()");
          const std::string said = "(() => { const n = window.recorded.notices.slice(" + before +
                                   "); return n.length ? n[n.length - 1] : ''; })()";
          std::string text;
          varno::test::WaitFor(
              [&] {
                text = page.eval(said);
                return !text.empty() && text != "(no answer)";
              },
              30s);
          return text;
        };
        {
          auto holder = golive_hold_database(dir, streamer);
          const std::string said = press_tipping(kGoLiveWallet);
          EXPECT_EQ(said.rfind("Tipping could not be enabled", 0), 0u) << said;
          EXPECT_NE(said.find("database is locked"), std::string::npos) << said;
        }
        EXPECT_EQ(golive_stored_wallet(streamer), "\n");
        EXPECT_EQ(page.eval("window.recorded.notices.includes('Tipping enabled')"), "false");
        EXPECT_EQ(press_tipping(kGoLiveWallet), "Tipping enabled");
        EXPECT_EQ(golive_stored_wallet(streamer), std::string(kGoLiveWallet) + "\n");
        {
          auto holder = golive_hold_database(dir, streamer);
          const std::string said = press_tipping("");
          EXPECT_EQ(said.rfind("Tipping could not be disabled", 0), 0u) << said;
        }
        EXPECT_EQ(golive_stored_wallet(streamer), std::string(kGoLiveWallet) + "\n");
        EXPECT_EQ(press_tipping(""),
                  "Tipping disabled: viewers no longer see the address from your next broadcast "
                  "on");
        EXPECT_EQ(golive_stored_wallet(streamer), "\n");

        // 2. Live, with a viewer watching through the swarm: the figures.
        auto camera = std::make_unique<ChildProcess>(program_pages::camera(stream_key),
                                                     dir.file("ffmpeg-1.log"));
        ChildProcess watcher(
            {"curl", "-s", "-N", "-o", "/dev/null",
             viewer.origin() + "/api/stream/" + stream_key + "?tracker_url=" + kGoLiveTracker},
            dir.file("watcher.log"));
        EXPECT_EQ(page.wait_for(golive_text("live-status"), "Live", 90s), "Live") << diagnose();
        EXPECT_EQ(page.wait_for("Number(" + golive_text("live-viewers") + ") >= 1", "true", 90s),
                  "true")
            << diagnose();
        EXPECT_EQ(page.wait_for("/kbit/.test(" + golive_text("live-bitrate") + ")", "true", 90s),
                  "true")
            << diagnose();
        // While live the chat server runs: nothing to say.
        EXPECT_EQ(page.wait_for("document.getElementById('streamer-chat-state').hidden", "true"),
                  "true");

        // The streamer watches another stream, comes back to Go live, and
        // the broadcast ends there: the figures are not left saying "Live".
        EXPECT_EQ(golive_click(page, "tab-watch"), "clicked");
        EXPECT_EQ(
            page.eval("(() => { document.getElementById('watch-key').value = '" + other_key +
                      "'; document.getElementById('watch-tracker').value = '" + kGoLiveTracker +
                      "'; document.getElementById('watch-form').requestSubmit();"
                      " return 'watching'; })()"),
            "watching");
        EXPECT_EQ(golive_click(page, "tab-live"), "clicked");
        camera.reset();
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return read_file(streamer.own_file("varno.log")).find("Streamer session stopped") !=
                     std::string::npos;
            },
            60s))
            << program_pages::tail(streamer.own_file("varno.log"));
        const std::string figures = "[" + golive_text("live-status") + ", " +
                                    golive_text("live-viewers") + ", " +
                                    golive_text("live-bitrate") + "].join(' | ')";
        EXPECT_EQ(page.wait_for(figures, "Not shown while you watch a stream | - | -", 60s),
                  "Not shown while you watch a stream | - | -")
            << diagnose();
        // Stopped watching, the page shows what the program says: offline.
        EXPECT_EQ(golive_click(page, "tab-watch"), "clicked");
        EXPECT_EQ(golive_click(page, "watch-stop"), "clicked");
        EXPECT_EQ(golive_click(page, "tab-live"), "clicked");
        EXPECT_EQ(page.wait_for(figures, "Offline | 0 | -", 60s), "Offline | 0 | -") << diagnose();

        // 8. In German, the end of a broadcast the preview showed is said in
        // German.
        EXPECT_EQ(golive_click(page, "tab-settings"), "clicked");
        EXPECT_EQ(page.eval("(() => { document.getElementById('locale').value = 'de';"
                            " document.getElementById('settings-form').requestSubmit();"
                            " return 'saved'; })()"),
                  "saved");
        EXPECT_EQ(page.wait_for(golive_text("tab-live"), "Live gehen"), "Live gehen");
        EXPECT_EQ(golive_click(page, "tab-live"), "clicked");
        EXPECT_EQ(golive_click(page, "preview-toggle"), "clicked");
        camera = std::make_unique<ChildProcess>(program_pages::camera(stream_key),
                                                dir.file("ffmpeg-2.log"));
        EXPECT_EQ(
            page.wait_for("document.getElementById('preview').currentTime > 0.5", "true", 90s),
            "true")
            << diagnose();
        camera.reset();
        const std::string ended_de =
            "Die \xc3\x9c"
            "bertragung ist beendet";
        EXPECT_EQ(page.wait_for("window.recorded.notices.includes('" + ended_de + "')", "true"),
                  "true")
            << diagnose();

        browser.stop();
        watcher.stop();
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::expect_no_sanitizer_report(streamer.output());
        program_pages::expect_no_sanitizer_report(viewer.output());
      },
      420);
}

}  // namespace
