// The program's page in headless Chromium against the program `varno` run in
// the background in a private network namespace, read and driven through
// DevTools the way a person looks at it and clicks (support/devtools_page.h).
// One journey of a streamer who also watches: a watch link reaches the
// browser's page at load and from a later start; the end of a broadcast ends
// the streamer's preview, in its HTTP reply and on the page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "support/devtools_page.h"
#include "support/program_copy.h"
#include "support/program_pages.h"
#include "support/update_fixtures.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::program_copy;
using varno::test::update::Quote;
using varno::test::update::ReadFile;

const char* const kPageTracker = "127.0.0.1:3004";

std::string page_link(const std::string& key) {
  return "magnet:?xt=urn:nuvrel:" + key + "&tr=" + kPageTracker;
}

// Installed in the page: every text the notice line shows and the preview
// player's events, kept as they come (read back on a failure).
const char* const kPageRecorder =
    "(() => {"
    "  window.seenNotices = [];"
    "  const notice = document.getElementById('notice');"
    "  new MutationObserver(() => window.seenNotices.push(notice.textContent))"
    "      .observe(notice, {childList: true, characterData: true, subtree: true});"
    "  window.seenEvents = [];"
    "  const v = document.getElementById('preview');"
    "  for (const e of ['ended', 'error', 'emptied', 'stalled', 'playing'])"
    "    v.addEventListener(e, () => window.seenEvents.push(e + '@' + v.currentTime + ' ' +"
    "        v.getAttribute('src')));"
    "  return 'recording';"
    "})()";

TEST(ProgramPage, WatchLinksReachTheBrowsersPageAndTheBroadcastsEndEndsThePreview) {
  for (const char* program : {"chromium", "ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program;
  ASSERT_TRUE(varno::test::CanMakeNetworks()) << varno::test::WhyNoNetworks();
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-page");
        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kPageTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return tracker.output().find("listening") != std::string::npos; }));
        program_copy a(dir, "a", dir.file(""));
        const std::string first_key = std::string(32, 'a') + std::string(32, '4');
        const std::string second_key = std::string(32, 'f') + std::string(32, '5');
        auto running = a.start({"-b", "-kinfo", "-tr", kPageTracker, "-w", page_link(first_key)});
        const std::string port = a.wait_until_serving();
        ASSERT_FALSE(port.empty()) << running->output();
        const std::string origin = "http://127.0.0.1:" + port;
        const std::string token =
            nlohmann::json::parse(
                varno::test::RunCommand("curl -s " + origin + "/api/token").output, nullptr, false)
                .value("token", "");
        const auto made = nlohmann::json::parse(
            varno::test::RunCommand("curl -s -X POST -H " +
                                    Quote("Authorization: Bearer " + token) +
                                    " -H 'Content-Type: application/json' --data-binary "
                                    "'{\"name\": \"Preview\"}' " +
                                    origin + "/api/channels")
                .output,
            nullptr, false);
        const std::string key = made.is_object() ? made.value("stream_key", "") : "";
        ASSERT_EQ(key.size(), 64u) << made.dump();

        // The preview's HTTP reply: asked before the broadcast, it carries
        // the broadcast and then ends as a complete chunked body.
        ChildProcess preview(
            {"curl", "-s", "--raw", "-N", "--max-time", "90", "-D", dir.file("preview.header"),
             "-o", dir.file("preview.raw"), origin + "/api/stream/" + key + "?type=streamer"},
            dir.file("preview.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return ReadFile(dir.file("preview.header")).find("\r\n\r\n") != std::string::npos;
        }));
        {
          ChildProcess camera(program_pages::camera(key, 4), dir.file("ffmpeg-1.log"));
          EXPECT_EQ(camera.wait(60s), 0) << camera.output();
        }
        EXPECT_EQ(preview.wait(60s), 0) << "the preview's reply did not end";
        const std::string raw = ReadFile(dir.file("preview.raw"));
        EXPECT_GT(raw.size(), 20000u);
        EXPECT_TRUE(raw.size() >= 7 && raw.compare(raw.size() - 7, 7, "\r\n0\r\n\r\n") == 0)
            << "the reply's end is not the last chunk";

        // The address the program handed to the browser opener, opened in
        // the browser: the page shows the link's key on the watch tab.
        const std::string opened = a.opened_address();
        ASSERT_FALSE(opened.empty());
        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_chromium_command(profile, opened),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        EXPECT_EQ(page.wait_for("document.getElementById('watch-key').value", first_key),
                  first_key);
        EXPECT_EQ(page.wait_for("document.getElementById('watch').hidden", "false"), "false");
        EXPECT_EQ(page.wait_for("document.getElementById('watch-tracker').value", kPageTracker),
                  kPageTracker);

        // A later start hands another link over while the page is open.
        EXPECT_EQ(a.run({"-w", page_link(second_key)}), 0) << ReadFile(a.file("run.out"));
        EXPECT_EQ(page.wait_for("document.getElementById('watch-key').value", second_key),
                  second_key);

        // The user stops watching, goes to the Go live tab and shows the
        // preview; the broadcast ends while the preview plays (the publisher
        // goes), and the page says so.
        ASSERT_EQ(page.wait_for(kPageRecorder, "recording"), "recording");
        ASSERT_EQ(page.wait_for("(() => { document.getElementById('watch-stop').click();"
                                " document.getElementById('tab-live').click();"
                                " document.getElementById('preview-toggle').click();"
                                " return 'live tab'; })()",
                                "live tab"),
                  "live tab");
        ChildProcess camera(program_pages::camera(key, 60), dir.file("ffmpeg-2.log"));
        EXPECT_EQ(
            page.wait_for("document.getElementById('preview').currentTime > 0.5", "true", 90s),
            "true")
            << page.wait_for("JSON.stringify(window.seenEvents)", "", 1s);
        camera.stop();
        EXPECT_EQ(page.wait_for("window.seenNotices.includes('The broadcast has ended')", "true"),
                  "true")
            << page.wait_for("JSON.stringify(window.seenEvents)", "", 1s);
        EXPECT_EQ(page.wait_for("document.getElementById('live-status').textContent", "Offline"),
                  "Offline");

        browser.stop();
        running->signal(SIGTERM);
        EXPECT_EQ(running->wait(20s), 0);
      },
      240);
}

}  // namespace
