// The program's page against two real instances of the program in one
// private network namespace (only a loopback interface): a tracker, a
// streamer instance and a viewer instance, each page driven in its own
// headless Chromium by tests/src/shell/two_instance_page_driver.html. The
// streamer's page creates a channel and shows its key and server; ffmpeg
// publishes there with that key; the viewer's page watches the key until its
// <video> plays past 2.5 s; a chat message goes each way; the viewer's page
// follows the channel, and the follow row is read with the sqlite3 CLI and
// through the REST API. A screenshot of each page (taken through Chromium's
// DevTools endpoint while both still run) is kept beside the test program as
// pagepair_streamer.png and pagepair_viewer.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "media/support/HeadlessChromium.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kPagePairTracker = "127.0.0.1:3004";
// What the driver types: one text each way, both beyond ASCII.
const char* const kPagePairViewerText =
    "Gr\xc3\xbc\xc3\x9f"
    "e vom Zuschauer \xe2\x9c\x93";
const char* const kPagePairStreamerText =
    "Ol\xc3\xa1, \xd1\x81\xd0\xbf\xd0\xb0\xd1\x81\xd0\xb8\xd0\xb1\xd0\xbe!";

std::string pagepair_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string pagepair_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pagepair_tail(const std::string& path, int lines = 25) {
  // Chromium's complaints about the missing D-Bus say nothing here.
  return "--- " + path + "\n" +
         varno::test::RunCommand("grep -v dbus " + pagepair_quote(path) + " | tail -n " +
                                 std::to_string(lines))
             .output;
}

// The line "name=value" of a driver's report, or "".
std::string pagepair_value(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// One installation of the program: a copy of the binary in a folder of its
// own (its data folder: database, log, ".port"), run in the background (no
// display) with its own lock folder, no browser opener on its PATH and the
// page's folder `ui_dir`.
class pagepair_instance {
 public:
  pagepair_instance(const varno::test::TempDir& dir, const std::string& name,
                    const std::string& ui_dir, const std::vector<std::string>& args)
      : folder_(dir.file(name)) {
    std::filesystem::create_directories(folder_ + "/bin");
    std::filesystem::copy_file(VARNO_PROGRAM_BIN, folder_ + "/varno");
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-C",
                                     folder_,
                                     "PATH=" + folder_ + "/bin",
                                     "XDG_RUNTIME_DIR=" + folder_,
                                     "./varno",
                                     "-b",
                                     "-kinfo",
                                     "-ui",
                                     ui_dir,
                                     "-tr",
                                     kPagePairTracker};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, file("stdout"));
  }

  // Waits for the ".port" file and the API's answer; false when it never came.
  bool wait_until_serving() {
    const bool has_port =
        varno::test::WaitFor([&] { return !(port_ = pagepair_read(file(".port"))).empty(); }, 90s);
    return has_port &&
           varno::test::WaitFor(
               [&] {
                 return varno::test::RunCommand("curl -s -o /dev/null -w '%{http_code}' " +
                                                origin() + "/api/status")
                            .output == "200";
               },
               90s);
  }

  std::string origin() const { return "http://127.0.0.1:" + port_; }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  // GET of an API path with curl; "" when it is not there (404) or fails.
  std::string get(const std::string& path) const {
    const auto answer =
        varno::test::RunCommand("curl -s -f " + pagepair_quote(origin() + "/api/" + path));
    return answer.exitCode == 0 ? answer.output : "";
  }
  // PUT of a text into the page's store, with the instance's API token.
  bool put_store(const std::string& name, const std::string& text) const {
    const std::string token =
        nlohmann::json::parse(get("token"), nullptr, false).value("token", "");
    if (token.empty()) return false;
    return varno::test::RunCommand(
               "curl -s -f -X PUT -H " + pagepair_quote("Authorization: Bearer " + token) +
               " -H 'Content-Type: text/plain' --data-binary " + pagepair_quote(text) + " " +
               pagepair_quote(origin() + "/api/store/" + name))
               .exitCode == 0;
  }
  // Ends the instance with SIGTERM; its exit code (-1: a signal or a hang
  // of a minute ended it).
  int end() {
    process_->signal(SIGTERM);
    return process_->wait(60s);
  }

 private:
  std::string folder_;
  std::string port_;
  std::unique_ptr<ChildProcess> process_;
};

// Headless Chromium on the driver page of `instance` in `role`, with its
// DevTools endpoint on a port of its choosing.
std::unique_ptr<ChildProcess> pagepair_browser(const varno::test::TempDir& dir,
                                               const pagepair_instance& instance,
                                               const std::string& role) {
  auto command = varno::test::HeadlessChromiumCommand(
      dir.file("profile-" + role), instance.origin() + "/gui/pagepair-driver.html?role=" + role);
  command.insert(command.end() - 1, {"--window-size=1280,1000", "--remote-debugging-port=0"});
  return std::make_unique<ChildProcess>(command, dir.file("chromium-" + role + ".log"));
}

// Takes a PNG of the page the browser with profile `profile` shows, through
// its DevTools endpoint (the port is in "DevToolsActivePort" in the
// profile). Returns "" or what went wrong.
std::string pagepair_screenshot(const std::string& profile, const std::string& png) {
  namespace beast = boost::beast;
  std::string port;
  if (!varno::test::WaitFor([&] {
        std::istringstream(pagepair_read(profile + "/DevToolsActivePort")) >> port;
        return !port.empty();
      }))
    return "no DevToolsActivePort in " + profile;
  const auto targets = nlohmann::json::parse(
      varno::test::RunCommand("curl -s http://127.0.0.1:" + port + "/json/list").output, nullptr,
      false);
  std::string address;
  if (targets.is_array())
    for (const auto& target : targets)
      if (target.value("type", "") == "page" &&
          target.value("url", "").find("pagepair-driver.html") != std::string::npos)
        address = target.value("webSocketDebuggerUrl", "");
  const std::string prefix = "ws://127.0.0.1:" + port;
  if (address.rfind(prefix, 0) != 0) return "no page target: " + targets.dump();
  try {
    boost::asio::io_context io;
    beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    // A browser that stops answering ends the reads instead of hanging them.
    timeval limit{30, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.handshake("127.0.0.1:" + port, address.substr(prefix.size()));
    ws.write(boost::asio::buffer(
        std::string(R"({"id":1,"method":"Page.captureScreenshot","params":{"format":"png"}})")));
    for (int i = 0; i < 100; ++i) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      const auto reply =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!reply.is_object() || reply.value("id", 0) != 1) continue;
      const std::string data = reply.contains("result") ? reply["result"].value("data", "") : "";
      if (data.empty()) return "no screenshot: " + reply.dump();
      std::string bytes(beast::detail::base64::decoded_size(data.size()), '\0');
      bytes.resize(beast::detail::base64::decode(&bytes[0], data.data(), data.size()).first);
      std::ofstream(png, std::ios::binary | std::ios::trunc) << bytes;
      beast::error_code ignored;
      ws.close(beast::websocket::close_code::normal, ignored);
      return "";
    }
    return "no answer to the screenshot request";
  } catch (const std::exception& e) {
    return std::string("DevTools: ") + e.what();
  }
}

TEST(PagePair, StreamerAndViewerPagesPublishWatchChatAndFollow) {
  for (const char* program : {"chromium", "ffmpeg", "curl", "sqlite3"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  // Fails rather than skips when no namespace can be made.
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();
  const std::string artifacts = PAGEPAIR_ARTIFACT_DIR;
  for (const char* name : {"pagepair_streamer.png", "pagepair_viewer.png"})
    std::filesystem::remove(artifacts + "/" + name);

  varno::test::RunInPrivateNetwork(
      [&] {
        varno::test::TempDir dir("varno-pagepair");
        // The page's folder: the built page and the driver beside it.
        const std::string ui = dir.file("ui");
        std::filesystem::create_directories(ui);
        std::filesystem::copy(std::string(VARNO_PROGRAM_DIR) + "/webui", ui + "/webui",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(std::string(SHELL_TEST_DIR) + "/two_instance_page_driver.html",
                                   ui + "/webui/pagepair-driver.html");

        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kPagePairTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return pagepair_read(dir.file("tracker.log")).find("listening") != std::string::npos;
        })) << pagepair_tail(dir.file("tracker.log"));

        // Every instance opens the RTMP port 1935 at its start; the first
        // one gets it, so the viewer starts once the streamer listens.
        pagepair_instance streamer(dir, "streamer", ui, {"-enablechatserver"});
        ASSERT_TRUE(streamer.wait_until_serving()) << pagepair_tail(streamer.file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [] {
              // 1935 = 0x078F, state 0A = listening.
              return pagepair_read("/proc/net/tcp").find(":078F 00000000:0000 0A") !=
                     std::string::npos;
            },
            90s))
            << pagepair_tail(streamer.file("varno.log"));
        pagepair_instance viewer(dir, "viewer", ui, {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving()) << pagepair_tail(viewer.file("varno.log"));

        std::vector<std::string> logs = {streamer.file("varno.log"), viewer.file("varno.log"),
                                         dir.file("chromium-streamer.log"),
                                         dir.file("chromium-viewer.log"), dir.file("ffmpeg.log")};
        auto diagnose = [&] {
          std::string all;
          for (const auto& log : logs) all += pagepair_tail(log);
          return all + "streamer page: " + streamer.get("store/pagepair-result") +
                 "\nviewer page: " + viewer.get("store/pagepair-result");
        };

        auto streamer_browser = pagepair_browser(dir, streamer, "streamer");
        auto viewer_browser = pagepair_browser(dir, viewer, "viewer");

        // 1. The streamer's page made a channel and shows its key and server.
        std::string channel;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return !(channel = streamer.get("store/pagepair-channel")).empty() ||
                     !streamer.get("store/pagepair-result").empty();
            },
            90s))
            << diagnose();
        const std::string key = pagepair_value(channel, "key");
        const std::string rtmp = pagepair_value(channel, "rtmp");
        ASSERT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << channel << diagnose();
        ASSERT_EQ(rtmp, "rtmp://127.0.0.1:1935/app");
        const std::string rows = varno::test::RunCommand("sqlite3 " + streamer.file("varno.db") +
                                                         " 'select name, stream_key from channels'")
                                     .output;
        EXPECT_EQ(rows, "Pair night|" + key + "\n");

        // 2. ffmpeg publishes to the address and key the page showed.
        varno::test::TestPattern camera;
        camera.target = rtmp + "/" + key;
        camera.rate = 25;
        camera.seconds = 240;
        camera.zeroLatency = true;
        camera.gop = 25;
        ChildProcess publisher(camera.argv(), dir.file("ffmpeg.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return pagepair_read(streamer.file("varno.log")).find("starting transmission") !=
                     std::string::npos;
            },
            90s))
            << diagnose();

        // 3, 4, 5. The viewer's page gets the key as a person would be told
        // it, watches, chats with the streamer's page and follows.
        ASSERT_TRUE(viewer.put_store("pagepair-watch", key)) << diagnose();
        std::string streamer_report, viewer_report;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              streamer_report = streamer.get("store/pagepair-result");
              viewer_report = viewer.get("store/pagepair-result");
              return (!streamer_report.empty() && !viewer_report.empty()) ||
                     streamer_report.rfind("failed", 0) == 0 ||
                     viewer_report.rfind("failed", 0) == 0;
            },
            240s))
            << diagnose();

        // 6. Both pages as they are now, kept beside the test program.
        for (const char* role : {"streamer", "viewer"}) {
          const std::string png = artifacts + "/pagepair_" + role + ".png";
          const std::string failure =
              pagepair_screenshot(dir.file(std::string("profile-") + role), png);
          EXPECT_EQ(failure, "") << role;
          const std::string bytes = pagepair_read(png);
          EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n") << png;
          EXPECT_GT(bytes.size(), 10000u) << png;
        }

        ASSERT_EQ(streamer_report.rfind("ok\n", 0), 0u) << streamer_report << "\n" << diagnose();
        ASSERT_EQ(viewer_report.rfind("ok\n", 0), 0u) << viewer_report << "\n" << diagnose();
        EXPECT_EQ(pagepair_value(streamer_report, "key"), key);
        EXPECT_EQ(pagepair_value(streamer_report, "title"), "Pair night");
        EXPECT_EQ(pagepair_value(streamer_report, "viewers"), "1") << streamer_report;
        EXPECT_GT(std::stod(pagepair_value(viewer_report, "time")), 2.5) << viewer_report;
        EXPECT_EQ(pagepair_value(viewer_report, "width"), "640") << viewer_report;
        // Each page shows the other's text, byte for byte, under its name.
        EXPECT_NE(pagepair_value(streamer_report, "chat")
                      .find(std::string("Bruno") + kPagePairViewerText),
                  std::string::npos)
            << streamer_report;
        EXPECT_NE(
            pagepair_value(viewer_report, "chat").find(std::string("Ana") + kPagePairStreamerText),
            std::string::npos)
            << viewer_report;
        EXPECT_EQ(pagepair_value(viewer_report, "notice"), "Channel followed");

        // The follow is in the viewer's database and in its REST API.
        EXPECT_EQ(varno::test::RunCommand("sqlite3 " + viewer.file("varno.db") +
                                          " 'select stream_key, tracker_url from follows'")
                      .output,
                  key + "|" + kPagePairTracker + "\n");
        const auto follows = nlohmann::json::parse(viewer.get("follows"), nullptr, false);
        ASSERT_TRUE(follows.contains("data") && follows["data"].is_array()) << follows.dump();
        ASSERT_EQ(follows["data"].size(), 1u) << follows.dump();
        EXPECT_EQ(follows["data"][0].value("stream_key", ""), key);
        EXPECT_EQ(follows["data"][0].value("tracker_url", ""), kPagePairTracker);

        // Both end in order on SIGTERM while the broadcast and the watching
        // go on, with no sanitizer report (in the sanitized build).
        streamer_browser.reset();
        viewer_browser.reset();
        EXPECT_EQ(viewer.end(), 0) << pagepair_tail(viewer.file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << pagepair_tail(streamer.file("varno.log"));
        publisher.stop();
        for (const auto* instance : {&streamer, &viewer}) {
          const std::string output = pagepair_read(instance->file("stdout"));
          for (const char* report : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
        }
      },
      280);
}

}  // namespace
