// The program's page of a streamer with two channels, in a browser with its
// default settings, against real instances of the program in a private
// network namespace (a tracker, the streamer's instance with its chat server
// switched on, a viewer instance whose player watches through the swarm)
// while ffmpeg publishes one channel, read and driven through DevTools. What
// it must show and do:
//   - every chat port the server may take is held by another program: live,
//     the chat card warns that viewers' messages cannot reach the streamer,
//     and the program does not call its chat connected;
//   - "Enable tipping" for the channel shown, while another channel is
//     live, leaves that broadcast's address alone; for the live channel it
//     reaches the viewer;
//   - the preview shown while live is gone once the broadcast ends.
// And a viewer's page given a watch link whose names are longer than a link
// carries (CJK characters, emoji) shows a whole prefix of each.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

const char* const kStreamerPageTracker = "127.0.0.1:3004";

std::string streamer_page_text(const std::string& id) {
  return "document.getElementById('" + id + "').textContent";
}

std::string streamer_page_shown(const std::string& id) {
  return "(() => { const e = document.getElementById('" + id +
         "'); return !e ? 'not there' : e.checkVisibility() ? e.textContent : 'not shown'; })()";
}

// How many times `needle` stands in the file at `path`.
size_t streamer_page_count(const std::string& path, const std::string& needle) {
  const std::string text = program_pages::read_file(path);
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

// Listening sockets on every port the chat server may take (31600 and the 99
// after it), held until destroyed.
class streamer_page_busy_ports {
 public:
  streamer_page_busy_ports() {
    for (int port = 31600; port < 31700; ++port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd, 1) == 0)
        ++held_;
      fds_.push_back(fd);
    }
  }
  ~streamer_page_busy_ports() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int held() const { return held_; }

 private:
  std::vector<int> fds_;
  int held_ = 0;
};

TEST(StreamerPage, NoChatPortTippingPerChannelAndThePreviewShowOnlyWhatIsTrue) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "ffmpeg", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        using program_pages::read_file;
        varno::test::TempDir dir("varno-streamerpage");
        streamer_page_busy_ports busy;
        ASSERT_EQ(busy.held(), 100);
        program_pages::stage stage(dir, kStreamerPageTracker, {"-enablechatserver"});
        ASSERT_EQ(stage.ready(), "");
        program_pages::instance& streamer = stage.streamer;
        program_pages::instance viewer(dir, "viewer", VARNO_PROGRAM_DIR, kStreamerPageTracker,
                                       {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving())
            << program_pages::tail(viewer.own_file("varno.log"));

        // Two channels: A goes live, B is the other one the page can show.
        auto make_channel = [&](const std::string& name) {
          const auto made = nlohmann::json::parse(
              streamer.post("channels", nlohmann::json{{"name", name},
                                                       {"username", "Ana"},
                                                       {"tracker_url", kStreamerPageTracker}}
                                            .dump()),
              nullptr, false);
          return made.is_object() ? made : nlohmann::json::object();
        };
        const auto channel_a = make_channel("Abendschau");
        const auto channel_b = make_channel("Zweitkanal");
        const std::string key_a = channel_a.value("stream_key", "");
        ASSERT_EQ(key_a.size(), 64u) << channel_a.dump();
        ASSERT_EQ(channel_b.value("stream_key", "").size(), 64u) << channel_b.dump();

        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_default_policy_chromium_command(
                                 profile, streamer.origin() + "/gui/index.html"),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        auto diagnose = [&] {
          return page.eval("JSON.stringify({live: " + streamer_page_text("live-status") +
                           ", chat: " + streamer_page_shown("streamer-chat-state") +
                           ", notices: window.recorded.notices, events: window.recorded.events})") +
                 "\n" + program_pages::tail(streamer.own_file("varno.log")) +
                 program_pages::tail(dir.file("chromium.log"));
        };
        ASSERT_TRUE(page.record()) << diagnose();
        EXPECT_EQ(page.wait_for("document.getElementById('stream-key').value", key_a), key_a);

        // A viewer watches A through the swarm; the wallet it is told.
        ChildProcess player(
            {"curl", "-s", "-N", "-o", "/dev/null",
             viewer.origin() + "/api/stream/" + key_a + "?tracker_url=" + kStreamerPageTracker},
            dir.file("player.log"));
        auto viewer_wallet = [&] {
          const auto answer =
              nlohmann::json::parse(viewer.get("get-wallet?sender=viewer"), nullptr, false);
          return answer.is_object() ? answer.value("wallet_address", "") : std::string("?");
        };

        // Live, the preview shown.
        EXPECT_EQ(page.eval("(() => { document.getElementById('preview-toggle').click();"
                            " return 'clicked'; })()"),
                  "clicked");
        auto camera =
            std::make_unique<ChildProcess>(program_pages::camera(key_a), dir.file("ffmpeg.log"));
        EXPECT_EQ(page.wait_for(streamer_page_text("live-status"), "Live", 90s), "Live")
            << diagnose();
        EXPECT_EQ(
            page.wait_for("document.getElementById('preview').currentTime > 0.5", "true", 90s),
            "true")
            << diagnose();
        EXPECT_EQ(page.eval("document.getElementById('preview').checkVisibility()"), "true");

        // No chat port was free: the program does not call the chat
        // connected, and the chat card says why viewers cannot reach the
        // streamer.
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return read_file(streamer.own_file("varno.log")).find("no free chat port") !=
                     std::string::npos;
            },
            60s))
            << program_pages::tail(streamer.own_file("varno.log"));
        const auto chat_state =
            nlohmann::json::parse(streamer.get("messages?sender=streamer&limit=0"), nullptr, false);
        EXPECT_EQ(chat_state.value("connected", ""), "false") << chat_state.dump();
        EXPECT_EQ(chat_state.value("enabled", ""), "true") << chat_state.dump();
        const std::string no_port =
            "Viewers' messages cannot reach you: the chat server found no free port to listen on "
            "(31600 and the 99 ports after it are taken).";
        EXPECT_EQ(page.wait_for(streamer_page_shown("streamer-chat-state"), no_port), no_port)
            << diagnose();

        // Tipping enabled for the other channel, shown in the page while A
        // is live: A's viewer is not told B's address.
        auto press_tipping = [&](const std::string& channel_id, const std::string& wallet) {
          const std::string before = page.eval("window.recorded.notices.length");
          page.eval(
              "(() => { const select = document.getElementById('channel-select');"
              " select.value = '" +
              channel_id +
              "'; select.dispatchEvent(new Event('change'));"
              " document.getElementById('wallet-address').value = '" +
              wallet +
              "'; document.querySelector('#tipping-form button[type=submit]').click();"
              " return 'pressed'; })()");
          const std::string said = "(() => { const n = window.recorded.notices.slice(" + before +
                                   "); return n.length ? n[n.length - 1] : ''; })()";
          return page.wait_for(said, "Tipping enabled", 30s);
        };
        // The tracker's answers to the viewer about the wallet, and the
        // reports the live broadcast's source sends the tracker (each names
        // the wallet it announces), as their logs list them.
        auto wallet_answers = [&] {
          return streamer_page_count(viewer.own_file("varno.log"), "for command 24");
        };
        auto source_reports = [&] {
          return streamer_page_count(streamer.own_file("varno.log"),
                                     "Streamer is sending the bitrate");
        };
        ASSERT_TRUE(varno::test::WaitFor([&] { return wallet_answers() >= 1; }, 90s))
            << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(press_tipping(channel_b.value("id", ""), "XMQ7walletOfB"), "Tipping enabled")
            << diagnose();
        const size_t reports = source_reports();
        EXPECT_TRUE(varno::test::WaitFor([&] { return source_reports() >= reports + 2; }, 90s))
            << program_pages::tail(streamer.own_file("varno.log"));
        const size_t answers = wallet_answers();
        EXPECT_TRUE(varno::test::WaitFor([&] { return wallet_answers() >= answers + 2; }, 90s))
            << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(read_file(streamer.own_file("varno.log")).find("XMQ7walletOfB"),
                  std::string::npos)
            << "the live broadcast of channel A announced channel B's wallet";
        EXPECT_EQ(viewer_wallet(), "");
        EXPECT_EQ(press_tipping(channel_a.value("id", ""), "XMQ7walletOfA"), "Tipping enabled")
            << diagnose();
        EXPECT_TRUE(varno::test::WaitFor([&] { return viewer_wallet() == "XMQ7walletOfA"; }, 90s))
            << viewer_wallet();

        // The broadcast ends: its preview is gone. (Back on A, the page
        // asked for the preview anew: it shows while the broadcast is live.)
        EXPECT_EQ(
            page.wait_for("document.getElementById('preview').checkVisibility()", "true", 60s),
            "true")
            << diagnose();
        camera.reset();
        EXPECT_EQ(page.wait_for(streamer_page_text("live-status"), "Offline", 120s), "Offline")
            << diagnose();
        EXPECT_EQ(page.wait_for("document.getElementById('preview').checkVisibility()", "false"),
                  "false")
            << diagnose();
        EXPECT_EQ(page.eval(streamer_page_text("preview-toggle")), "Show preview");

        browser.stop();
        player.stop();
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.own_file("varno.log"));
        program_pages::expect_no_sanitizer_report(streamer.output());
        program_pages::expect_no_sanitizer_report(viewer.output());
      },
      420);
}

// The percent-encoding of every byte of `text` (as a page that encodes all
// of it would write a link).
std::string streamer_page_encode(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WatchLinkPage, NamesLongerThanALinkCarriesShowAWholePrefix) {
  ASSERT_EQ(program_pages::missing_tools({"chromium", "curl"}), "");
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-linkpage");
        std::string cjk, emoji;
        for (int i = 0; i < 200; ++i) cjk += "\xe5\xb1\xb1";        // U+5C71
        for (int i = 0; i < 100; ++i) emoji += "\xf0\x9f\x98\x80";  // U+1F600
        const std::string key = std::string(32, 'd') + std::string(32, '9');
        const std::string link = "magnet:?xt=urn:nuvrel:" + key + "&tr=" + kStreamerPageTracker +
                                 "&dn=" + streamer_page_encode(cjk) +
                                 "&un=" + streamer_page_encode(emoji);
        // "varno -b -w <link>": the link waits for the page the program opens.
        varno::test::program_copy viewer(dir, "viewer", dir.file(""));
        auto running = viewer.start({"-b", "-kinfo", "-tr", kStreamerPageTracker, "-w", link});
        ASSERT_FALSE(viewer.wait_until_serving().empty()) << running->output();
        const std::string opened = viewer.opened_address();
        ASSERT_FALSE(opened.empty());
        const std::string profile = dir.file("profile");
        ChildProcess browser(varno::test::devtools_chromium_command(profile, opened),
                             dir.file("chromium.log"));
        const varno::test::devtools_page page(profile);
        ASSERT_TRUE(page.record()) << program_pages::tail(dir.file("chromium.log"));
        EXPECT_EQ(page.wait_for("document.getElementById('watch-key').value", key), key);

        // Followed, the channel is listed under the names the page got.
        EXPECT_EQ(page.eval("(() => { document.getElementById('watch-follow').click();"
                            " return 'followed'; })()"),
                  "followed");
        EXPECT_EQ(page.wait_for("window.recorded.notices.includes('Channel followed')", "true"),
                  "true");
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-follows').click();"
                            " return 'follows'; })()"),
                  "follows");
        const std::string names =
            "(() => { const item = document.querySelector('#follow-list li');"
            " return item ? JSON.stringify([item.querySelector('.follow-name').textContent,"
            " (item.querySelector('.follow-streamer') || {}).textContent || '']) : ''; })()";
        std::string shown;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return (shown = page.eval(names)).rfind("[", 0) == 0; }, 60s))
            << shown;
        const auto pair = nlohmann::json::parse(shown, nullptr, false);
        ASSERT_TRUE(pair.is_array() && pair.size() == 2) << shown;
        const std::string name = pair[0].get<std::string>();
        const std::string username = pair[1].get<std::string>();
        // A whole prefix of each: no replacement character, nothing cut.
        EXPECT_GE(name.size(), 3u * 50) << name;
        EXPECT_EQ(name.size() % 3, 0u) << name;
        EXPECT_EQ(cjk.compare(0, name.size(), name), 0) << name;
        EXPECT_GE(username.size(), 4u * 30) << username;
        EXPECT_EQ(username.size() % 4, 0u) << username;
        EXPECT_EQ(emoji.compare(0, username.size(), username), 0) << username;

        // A link pasted into the page, whose names the page alone cuts (at
        // 200 characters), where a pair of UTF-16 units straddles the cut:
        // followed under whole characters.
        std::string long_name = "a", long_username = "b";
        for (int i = 0; i < 150; ++i) long_name += "\xf0\x9f\x98\x80";
        for (int i = 0; i < 250; ++i) long_username += "\xf0\x9f\x98\x81";  // U+1F601
        const std::string pasted_key = std::string(32, 'e') + std::string(32, '8');
        const std::string pasted = "magnet:?xt=urn:nuvrel:" + pasted_key + "&tr=" +
                                   kStreamerPageTracker + "&dn=" +
                                   streamer_page_encode(long_name) +
                                   "&un=" + streamer_page_encode(long_username);
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-watch').click();"
                            " document.getElementById('watch-key').value = " +
                            nlohmann::json(pasted).dump() +
                            "; document.getElementById('watch-form').requestSubmit();"
                            " document.getElementById('watch-follow').click();"
                            " return 'followed'; })()"),
                  "followed");
        EXPECT_EQ(page.wait_for("window.recorded.notices.filter((n) => n === 'Channel followed')"
                                ".length",
                                "2"),
                  "2")
            << page.eval("JSON.stringify(window.recorded.notices)");
        EXPECT_EQ(page.eval("(() => { document.getElementById('tab-follows').click();"
                            " return 'follows'; })()"),
                  "follows");
        const std::string pasted_names =
            "(() => { const item = [...document.querySelectorAll('#follow-list li')].find("
            "(li) => li.querySelector('span').title === '" +
            pasted_key +
            "'); return item ? JSON.stringify([item.querySelector('.follow-name').textContent,"
            " (item.querySelector('.follow-streamer') || {}).textContent || '']) : ''; })()";
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return (shown = page.eval(pasted_names)).rfind("[", 0) == 0; }, 60s))
            << shown;
        const auto pasted_pair = nlohmann::json::parse(shown, nullptr, false);
        ASSERT_TRUE(pasted_pair.is_array() && pasted_pair.size() == 2) << shown;
        EXPECT_EQ(pasted_pair[0].get<std::string>(), long_name);
        EXPECT_EQ(pasted_pair[1].get<std::string>(), long_username.substr(0, 1 + 4 * 199));

        browser.stop();
        running->signal(SIGTERM);
        EXPECT_EQ(running->wait(30s), 0);
        program_pages::expect_no_sanitizer_report(running->output());
      },
      240);
}

}  // namespace
