// How far behind the live edge the program's page plays, in headless
// Chromium against the real program. In a private network namespace: the
// tracker, a streamer instance with a channel made through its REST API,
// ffmpeg publishing to it, and a viewer instance whose page
// (tests/src/shell/live_edge_page_driver.html around the program's page)
// watches the channel. Beside it a plain player, started with play() as
// Chromium plays a stream by itself, plays a correctly timed live MP4 of the
// same kind: ffmpeg's own fragmented output (same fragment options as the
// program's), started when the player asks and sent as the same endless
// chunked reply. After 12 s of playback each player's distance from its
// playhead to the end of what it has buffered is sampled for 6 s (the page's
// again, 6 s at a time, until it settles or has played 60 s: on a loaded
// machine stalls make it start catching up over again); the page's median
// may exceed the plain player's by at most 0.3 s and may not exceed 1.0 s.
// (A plain player stays where it started, 1-2 s behind.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/support/HeadlessChromium.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/program_pages.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using varno::test::ChildProcess;

const char* const kLiveEdgeTracker = "127.0.0.1:3004";
constexpr int kLiveEdgeRate = 30;

// The camera both streams show: 640x360, 30 fps, a key frame every 2 s,
// 1.5 Mbit/s (fragments of 64 KiB hold about 0.3 s), AAC.
varno::test::TestPattern liveedge_camera(const std::string& target, const std::string& format) {
  varno::test::TestPattern camera;
  camera.target = target;
  camera.rate = kLiveEdgeRate;
  camera.gop = 2 * kLiveEdgeRate;
  camera.videoOptions = {"-b:v", "1500k", "-maxrate", "1500k", "-bufsize", "750k"};
  camera.format = format;
  return camera;
}

// Serves GET /baseline.mp4 as the program serves a stream: an endless
// chunked "video/mp4" reply, here of a new ffmpeg that makes the camera's
// picture as fragmented MP4 from the moment the request came.
class liveedge_baseline_server {
 public:
  explicit liveedge_baseline_server(const varno::test::TempDir& dir) : dir_(dir) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~liveedge_baseline_server() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& worker : workers_) worker.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/baseline.mp4"; }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      const int n = requests_++;
      workers_.emplace_back([this, fd, n] { serve(fd, n); });
    }
  }

  void serve(int fd, int n) {
    std::string request;
    char buffer[65536];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, size_t(got));
    }
    if (request.rfind("GET /baseline.mp4", 0) != 0) {
      const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\nCache-Control: no-cache\r\n\r\n";
    bool ok = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) > 0;
    // ffmpeg writes into a FIFO, read here as it comes. It is open for
    // reading (and writing, so that the open does not wait for a writer)
    // before ffmpeg opens it: the spawn waits until then.
    const std::string fifo = dir_.file("baseline-" + std::to_string(n) + ".fifo");
    ::mkfifo(fifo.c_str(), 0600);
    const int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    varno::test::TestPattern camera = liveedge_camera("pipe:1", "mp4");
    camera.outputOptions = {"-movflags", "frag_keyframe+empty_moov", "-frag_size", "65536"};
    ChildProcess ffmpeg(camera.argv(), fifo, dir_.file("baseline-" + std::to_string(n) + ".log"));
    bool first = true;
    while (ok && !stop_ && in >= 0) {
      pollfd p[2] = {{in, POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) break;  // the player went away (or sent more)
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got <= 0) break;
      char size[32];
      const int length =
          std::snprintf(size, sizeof size, "%s%zx\r\n", first ? "" : "\r\n", size_t(got));
      first = false;
      ok = ::send(fd, size, size_t(length), MSG_NOSIGNAL) == length &&
           ::send(fd, buffer, size_t(got), MSG_NOSIGNAL) == got;
    }
    if (in >= 0) ::close(in);
    ::close(fd);
  }

  const varno::test::TempDir& dir_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  int requests_ = 0;
  std::vector<std::thread> workers_;
};

TEST(LiveEdgePage, ThePagesPlayerKeepsNearTheEndOfItsBuffer) {
  for (const char* program : {"chromium", "ffmpeg", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program << " is not installed";
  ASSERT_TRUE(varno::test::CanMakeNetworks())
      << "cannot make network namespaces: " << varno::test::WhyNoNetworks();

  varno::test::RunInPrivateNetwork(
      [&] {
        varno::test::TempDir dir("varno-liveedge");
        const std::string ui =
            program_pages::page_folder(dir, "live_edge_page_driver.html", "liveedge-driver.html");

        ChildProcess tracker({VARNO_TRACKER_PROGRAM, "--bind", kLiveEdgeTracker},
                             dir.file("tracker.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return program_pages::read_file(dir.file("tracker.log")).find("listening") !=
                 std::string::npos;
        })) << program_pages::tail(dir.file("tracker.log"));

        // The streamer first: every instance tries port 1935, the first gets it.
        program_pages::instance streamer(dir, "streamer", ui, kLiveEdgeTracker, {});
        ASSERT_TRUE(streamer.wait_until_serving())
            << program_pages::tail(streamer.file("varno.log"));
        ASSERT_TRUE(varno::test::WaitFor([] { return program_pages::listening_on(1935); }, 90s))
            << program_pages::tail(streamer.file("varno.log"));
        const auto channel = nlohmann::json::parse(
            streamer.post("channels", R"({"name":"Live edge"})"), nullptr, false);
        ASSERT_TRUE(channel.is_object() && channel.contains("stream_key")) << channel.dump();
        const std::string key = channel.value("stream_key", "");

        ChildProcess publisher(liveedge_camera("rtmp://127.0.0.1:1935/app/" + key, "flv").argv(),
                               dir.file("ffmpeg.log"));
        ASSERT_TRUE(varno::test::WaitFor(
            [&] {
              return program_pages::read_file(streamer.file("varno.log"))
                         .find("starting transmission") != std::string::npos;
            },
            90s))
            << program_pages::tail(dir.file("ffmpeg.log"))
            << program_pages::tail(streamer.file("varno.log"));

        program_pages::instance viewer(dir, "viewer", ui, kLiveEdgeTracker, {"-cn", "viewer"});
        ASSERT_TRUE(viewer.wait_until_serving())
            << program_pages::tail(viewer.own_file("varno.log"));
        liveedge_baseline_server baseline(dir);
        ASSERT_NE(baseline.port(), 0);

        ChildProcess browser(
            varno::test::HeadlessChromiumCommand(
                dir.file("profile"), viewer.origin() + "/gui/liveedge-driver.html?key=" + key +
                                         "&tracker=" + kLiveEdgeTracker +
                                         "&baseline=" + baseline.url()),
            dir.file("chromium.log"));
        std::string report;
        ASSERT_TRUE(varno::test::WaitFor(
            [&] { return !(report = viewer.get("store/liveedge-result")).empty(); }, 300s))
            << program_pages::tail(dir.file("chromium.log"))
            << program_pages::tail(viewer.own_file("varno.log"));
        browser.stop();
        ASSERT_EQ(report.rfind("ok\n", 0), 0u) << report << "\n"
                                               << program_pages::tail(dir.file("chromium.log"))
                                               << program_pages::tail(viewer.own_file("varno.log"));

        const double page = std::atof(program_pages::report_value(report, "page").c_str());
        const double plain = std::atof(program_pages::report_value(report, "baseline").c_str());
        std::printf(
            "behind the buffered end: the page's player %.3f s (from %s s of play), a plain "
            "player on ffmpeg's own stream %.3f s (after 12 s; page's rates: %s)\n",
            page, program_pages::report_value(report, "pageAfter").c_str(), plain,
            program_pages::report_value(report, "pageRates").c_str());
        SCOPED_TRACE(report);
        EXPECT_GT(page, 0.0);
        EXPECT_GT(plain, 0.0);
        EXPECT_LE(page, plain + 0.3);
        EXPECT_LE(page, 1.0);

        // Both end in order, with no sanitizer report (in the sanitized build).
        EXPECT_EQ(viewer.end(), 0) << program_pages::tail(viewer.own_file("varno.log"));
        EXPECT_EQ(streamer.end(), 0) << program_pages::tail(streamer.file("varno.log"));
        for (const auto* instance : {&streamer, &viewer}) {
          const std::string output = program_pages::read_file(instance->file("stdout"));
          for (const char* finding : {"Sanitizer", "runtime error"})
            EXPECT_EQ(output.find(finding), std::string::npos) << output.substr(0, 4000);
        }
      },
      400);
}

}  // namespace
