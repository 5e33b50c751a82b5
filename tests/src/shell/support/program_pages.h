#pragma once
// The program's page against real instances of the program, for the page
// tests of this folder: an installation of the program in a folder of its
// own run in the background, headless Chromium on a driver page beside the
// program's page (its DevTools endpoint open), and what the tests read back:
// files, the driver's reports in the instance's store, the page's title and
// a screenshot through DevTools; a tracker, a streamer ready to publish and
// ffmpeg as its camera.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "program_copy.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"

namespace program_pages {

using namespace std::chrono_literals;

inline std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string tail(const std::string& path, int lines = 25) {
  // Chromium's complaints about the missing D-Bus say nothing here.
  return "--- " + path + "\n" +
         varno::test::RunCommand("grep -v dbus " + quote(path) + " | tail -n " +
                                 std::to_string(lines))
             .output;
}

// The line "name=value" of a driver's report, or "".
inline std::string report_value(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

// A page folder for the instances under `dir`: the built page ("webui/")
// with the test's driver `driver` (a file beside the shell tests) beside it
// as `as`. Returns the folder, for the instances' -ui.
inline std::string page_folder(const varno::test::TempDir& dir, const std::string& driver,
                               const std::string& as) {
  const std::string ui = dir.file("ui");
  std::filesystem::create_directories(ui);
  std::filesystem::copy(std::string(VARNO_PROGRAM_DIR) + "/webui", ui + "/webui",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(std::string(SHELL_TEST_DIR) + "/" + driver, ui + "/webui/" + as);
  return ui;
}

// True once a process listens on TCP port `port` of this network namespace.
inline bool listening_on(int port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  // State 0A = listening.
  return read_file("/proc/net/tcp").find(std::string(":") + hex + " 00000000:0000 0A") !=
         std::string::npos;
}

// One installation of the program: a copy of the binary in a folder of its
// own (its data folder: database, log, ".port"), run in the background (no
// display) with its own lock folder, no browser opener on its PATH, the
// page's folder `ui_dir` and the tracker `tracker`. A named instance
// ("-cn NAME") may run in the folder of another instance (the same `name`):
// it shares that installation and prints into "stdout-NAME" there.
class instance {
 public:
  instance(const varno::test::TempDir& dir, const std::string& name, const std::string& ui_dir,
           const std::string& tracker, const std::vector<std::string>& args)
      : folder_(dir.file(name)) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-cn") own_ = args[i + 1];
    std::filesystem::create_directories(folder_ + "/bin");
    beside_ = std::filesystem::exists(folder_ + "/varno");
    if (!beside_) std::filesystem::copy_file(VARNO_PROGRAM_BIN, folder_ + "/varno");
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
                                     tracker};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<varno::test::ChildProcess>(argv, file(stdout_name()));
  }

  // Waits for the ".port" file and the API's answer; false when it never came.
  bool wait_until_serving() {
    const bool has_port =
        varno::test::WaitFor([&] { return !(port_ = read_file(own_file(".port"))).empty(); }, 90s);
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
  // A file of the instance itself (".port", the log): a named instance
  // ("-cn NAME") keeps them in the folder NAME when the program separates
  // named instances, beside the shared database otherwise. One beside
  // another instance always reads its own folder (the other's files are not
  // its own).
  std::string own_file(const std::string& name) const {
    if (!own_.empty() && (beside_ || std::filesystem::exists(file(own_ + "/" + name))))
      return file(own_ + "/" + name);
    return file(name);
  }
  // GET of an API path with curl; "" when it is not there (404) or fails.
  std::string get(const std::string& path) const {
    const auto answer = varno::test::RunCommand("curl -s -f " + quote(origin() + "/api/" + path));
    return answer.exitCode == 0 ? answer.output : "";
  }
  // POST of a JSON body with the instance's API token; the answer's body.
  std::string post(const std::string& path, const std::string& body) const {
    const std::string token =
        nlohmann::json::parse(get("token"), nullptr, false).value("token", "");
    return varno::test::RunCommand("curl -s -X POST -H " + quote("Authorization: Bearer " + token) +
                                   " -H 'Content-Type: application/json' --data-binary " +
                                   quote(body) + " " + quote(origin() + "/api/" + path))
        .output;
  }
  // PUT of a text into the page's store, with the instance's API token.
  bool put_store(const std::string& name, const std::string& text) const {
    const std::string token =
        nlohmann::json::parse(get("token"), nullptr, false).value("token", "");
    if (token.empty()) return false;
    return varno::test::RunCommand("curl -s -f -X PUT -H " +
                                   quote("Authorization: Bearer " + token) +
                                   " -H 'Content-Type: text/plain' --data-binary " + quote(text) +
                                   " " + quote(origin() + "/api/store/" + name))
               .exitCode == 0;
  }
  // Ends the instance with SIGTERM; its exit code (-1: a signal or a hang
  // of a minute ended it).
  int end() {
    process_->signal(SIGTERM);
    return process_->wait(60s);
  }
  // Sends `number` to the instance's process (SIGSTOP stops it, SIGCONT lets
  // it run on).
  void signal(int number) { process_->signal(number); }
  // What the instance printed, for sanitizer reports.
  std::string output() const { return read_file(file(stdout_name())); }

 private:
  std::string stdout_name() const { return beside_ ? "stdout-" + own_ : "stdout"; }

  std::string folder_;
  std::string own_;
  // Started in the folder of another instance.
  bool beside_ = false;
  std::string port_;
  std::unique_ptr<varno::test::ChildProcess> process_;
};

// Headless Chromium on the driver page `driver` (a file beside the program's
// page) of `instance` with "?role=ROLE", its profile "profile-ROLE" in `dir`
// and its DevTools endpoint on a port of its choosing.
inline std::unique_ptr<varno::test::ChildProcess> browser(const varno::test::TempDir& dir,
                                                          const instance& instance,
                                                          const std::string& driver,
                                                          const std::string& role) {
  auto command = varno::test::HeadlessChromiumCommand(
      dir.file("profile-" + role), instance.origin() + "/gui/" + driver + "?role=" + role);
  command.insert(command.end() - 1, {"--window-size=1280,1000", "--remote-debugging-port=0"});
  return std::make_unique<varno::test::ChildProcess>(command,
                                                     dir.file("chromium-" + role + ".log"));
}

// The DevTools port of the browser with profile `profile`; "" until it is known.
inline std::string devtools_port(const std::string& profile) {
  std::string port;
  std::istringstream(read_file(profile + "/DevToolsActivePort")) >> port;
  return port;
}

// The DevTools description of the page target whose address holds `page`
// (null when there is none).
inline nlohmann::json devtools_target(const std::string& port, const std::string& page) {
  const auto targets = nlohmann::json::parse(
      varno::test::RunCommand("curl -s -m 10 http://127.0.0.1:" + port + "/json/list").output,
      nullptr, false);
  if (targets.is_array())
    for (const auto& target : targets)
      if (target.value("type", "") == "page" &&
          target.value("url", "").find(page) != std::string::npos)
        return target;
  return nullptr;
}

// The title of the page `page` that the browser with profile `profile` shows
// now; "" when it cannot be read. Read without the page's server, so it
// serves after that server has gone.
inline std::string page_title(const std::string& profile, const std::string& page) {
  const std::string port = devtools_port(profile);
  if (port.empty()) return "";
  const auto target = devtools_target(port, page);
  return target.is_object() ? target.value("title", "") : "";
}

// Takes a PNG of the page `page` that the browser with profile `profile`
// shows, through its DevTools endpoint. Returns "" or what went wrong.
inline std::string screenshot(const std::string& profile, const std::string& page,
                              const std::string& png) {
  namespace beast = boost::beast;
  std::string port;
  if (!varno::test::WaitFor([&] { return !(port = devtools_port(profile)).empty(); }))
    return "no DevToolsActivePort in " + profile;
  const auto target = devtools_target(port, page);
  const std::string address = target.is_object() ? target.value("webSocketDebuggerUrl", "") : "";
  const std::string prefix = "ws://127.0.0.1:" + port;
  if (address.rfind(prefix, 0) != 0) return "no page target for " + page;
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

// ffmpeg publishing a small test picture with sound to `key` on the
// program's RTMP port, for `seconds` (0: until stopped).
inline std::vector<std::string> camera(const std::string& key, int seconds = 0) {
  return varno::test::program_camera(key, seconds);
}

// "" when the programs a page test runs are installed and private network
// namespaces can be made; else what is missing (the test then fails).
inline std::string missing_tools(const std::vector<std::string>& programs) {
  for (const auto& program : programs)
    if (!varno::test::ProgramExists(program)) return program + " is not installed";
  if (!varno::test::CanMakeNetworks())
    return "cannot make network namespaces: " + varno::test::WhyNoNetworks();
  return "";
}

// The stage of a page test in its private network: a tracker on `address`
// (its log "tracker.log" in `dir`) and the streamer's instance "streamer"
// with `streamer_args`, started first so that it holds the RTMP port (every
// instance opens it at its start; the first one gets it).
struct stage {
  stage(const varno::test::TempDir& dir, const std::string& address,
        const std::vector<std::string>& streamer_args)
      : tracker_log(dir.file("tracker.log")),
        tracker({VARNO_TRACKER_PROGRAM, "--bind", address}, tracker_log),
        streamer(dir, "streamer", VARNO_PROGRAM_DIR, address, streamer_args) {}

  // "" once the tracker listens and the streamer serves its API and holds
  // the RTMP port; else the end of the log that says why not.
  std::string ready() {
    if (!varno::test::WaitFor(
            [&] { return read_file(tracker_log).find("listening") != std::string::npos; }))
      return tail(tracker_log);
    if (streamer.wait_until_serving() &&
        varno::test::WaitFor([] { return listening_on(1935); }, std::chrono::seconds(90)))
      return "";
    return tail(streamer.own_file("varno.log"));
  }

  std::string tracker_log;
  varno::test::ChildProcess tracker;
  instance streamer;
};

// Expects no sanitizer report in what a program printed (the sanitized
// build's programs print them there).
inline void expect_no_sanitizer_report(const std::string& output) {
  for (const char* report : {"Sanitizer", "runtime error"})
    EXPECT_EQ(output.find(report), std::string::npos) << output.substr(0, 4000);
}

}  // namespace program_pages
