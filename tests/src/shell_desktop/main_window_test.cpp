// The window on a virtual display (Xvfb) under a private session bus: it shows
// the page, a page's "open" message reaches xdg-open (a recording stand-in on
// PATH), a text posted from another thread reaches the page (UTF-8 intact),
// and closing the window or choosing the tray's exit posts
// { "exitClient": true } to the page and ends the program with 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestHttpServer.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// A page filling the window with one colour (#7b2ff7) under its title. On
// load it asks the program to open a URL that carries its title; every
// message it receives it hands back the same way; the exit message it
// reports to the server with a synchronous request, so the report is made
// before the program can end.
const char* const kProbePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Varno probe page</title>
<style>html,body{margin:0;height:100%;background:#7b2ff7;color:#fff;font:40px sans-serif}</style></head>
<body><h1>Varno probe page</h1><script>
function openUrl(path) { window.chrome.webview.postMessage({event: 'open', target: location.origin + path}); }
window.chrome.webview.addEventListener('message', function (e) {
  var text = JSON.stringify(e.data);
  if (e.data && e.data.exitClient === true) {
    var request = new XMLHttpRequest();
    request.open('GET', '/result?exit=' + encodeURIComponent(text), false);
    request.send();
    return;
  }
  openUrl('/echo?' + encodeURIComponent(text));
});
openUrl('/opened?title=' + encodeURIComponent(document.title));
</script></body></html>
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Xvfb on the first free display, a recording xdg-open on PATH, the page
// server and the probe run by dbus-run-session.
class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(varno::test::ProgramExists("Xvfb"))
        << "Xvfb is not installed (scripts/setup.sh installs xvfb)";
    ASSERT_TRUE(varno::test::ProgramExists("dbus-run-session"))
        << "dbus-run-session is not installed";
    ASSERT_TRUE(varno::test::ProgramExists("ffmpeg")) << "ffmpeg is not installed";
    xvfb_ = std::make_unique<varno::test::ChildProcess>(
        std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
            std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24"},
        dir_.file("xvfb.out"), dir_.file("xvfb.err"));
    ASSERT_TRUE(xvfb_->started());
    ASSERT_TRUE(varno::test::WaitFor(
        [&] { return ReadFile(dir_.file("xvfb.out")).find('\n') != std::string::npos; }, 30s))
        << ReadFile(dir_.file("xvfb.err"));
    std::string number = ReadFile(dir_.file("xvfb.out"));
    number = number.substr(0, number.find('\n'));
    display_ = ":" + number;

    ::mkdir(dir_.file("bin").c_str(), 0755);
    ::mkdir(dir_.file("control").c_str(), 0755);
    opened_ = dir_.file("opened.txt");
    {
      std::ofstream opener(dir_.file("bin/xdg-open"));
      opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_ << "'\n";
    }
    ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
  }

  // Starts the probe showing the page with `context` to post.
  void StartProbe(const std::string& context) {
    const std::string path = dir_.file("bin") + ":" + std::getenv("PATH");
    probe_ = std::make_unique<varno::test::ChildProcess>(
        std::vector<std::string>{"env", "DISPLAY=" + display_, "PATH=" + path, "NO_AT_BRIDGE=1",
                                 "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0",
                                 std::string("UBSAN_OPTIONS=print_stacktrace=1:suppressions=") +
                                     DESKTOP_UBSAN_SUPPRESSIONS,
                                 "dbus-run-session", "--", DESKTOP_WINDOW_PROBE, server_.url("/"),
                                 dir_.file("control"), context},
        dir_.file("probe.out"), dir_.file("probe.err"));
    ASSERT_TRUE(probe_->started());
  }

  std::string Diagnostics() {
    return "probe output:\n" + ReadFile(dir_.file("probe.out")) + "\nprobe errors:\n" +
           ReadFile(dir_.file("probe.err")).substr(0, 4000) + "\nopened:\n" + ReadFile(opened_);
  }

  bool WaitForOpened(const std::string& needle) {
    // A web view under the sanitizers on a busy machine can take a minute
    // to start; a passing run takes a few seconds.
    return varno::test::WaitFor([&] { return ReadFile(opened_).find(needle) != std::string::npos; },
                                90s);
  }

  void Control(const std::string& name) { std::ofstream(dir_.file("control/" + name)) << "x"; }

  varno::test::TempDir dir_;
  varno::test::TestHttpServer server_{kProbePage};
  std::unique_ptr<varno::test::ChildProcess> xvfb_;
  std::unique_ptr<varno::test::ChildProcess> probe_;
  std::string display_;
  std::string opened_;
};

// The share of pixels of the page's colour in an RGB24 frame, and the number
// of distinct colours seen.
struct FrameFigures {
  double page_share = 0;
  size_t colours = 0;
};

FrameFigures MeasureFrame(const std::string& rgb) {
  FrameFigures figures;
  size_t page = 0;
  std::vector<bool> seen(1 << 15, false);
  const size_t pixels = rgb.size() / 3;
  for (size_t i = 0; i < pixels; ++i) {
    const auto r = static_cast<unsigned char>(rgb[3 * i]);
    const auto g = static_cast<unsigned char>(rgb[3 * i + 1]);
    const auto b = static_cast<unsigned char>(rgb[3 * i + 2]);
    if (std::abs(r - 0x7b) < 8 && std::abs(g - 0x2f) < 8 && std::abs(b - 0xf7) < 8) ++page;
    const size_t key = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    if (!seen[key]) {
      seen[key] = true;
      ++figures.colours;
    }
  }
  figures.page_share = pixels == 0 ? 0 : static_cast<double>(page) / static_cast<double>(pixels);
  return figures;
}

TEST_F(DesktopWindowTest, ShowsThePageCarriesMessagesBothWaysAndClosesWithExitClient) {
  const std::string context = "{\n    \"stream_key\": \"" + std::string(64, 'a') +
                              "\",\n    \"tracker_ip\": \"127.0.0.1:3004\",\n    \"name\": "
                              "\"caf\xc3\xa9 \xe2\x98\x83\"\n}\n";
  StartProbe(context);

  // The page's "open" message reached xdg-open, with the page's title.
  ASSERT_TRUE(WaitForOpened(server_.url("/opened?title=Varno%20probe%20page"))) << Diagnostics();
  // The text from the other thread reached the page whole; "{oops" did not.
  ASSERT_TRUE(WaitForOpened("/echo?")) << Diagnostics();
  const std::string opened = ReadFile(opened_);
  EXPECT_NE(opened.find("%22stream_key%22%3A%22" + std::string(64, 'a') + "%22"), std::string::npos)
      << opened;
  EXPECT_NE(opened.find("%22name%22%3A%22caf%C3%A9%20%E2%98%83%22"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("oops"), std::string::npos) << opened;

  // What the display shows: the window, mostly the page's colour (taken
  // again until the web view has painted).
  const std::string screenshot = std::string(DESKTOP_TEST_ARTIFACTS) + "/desktop_window.png";
  FrameFigures figures;
  std::string failure;
  varno::test::WaitFor(
      [&] {
        const auto png = varno::test::RunCommand("ffmpeg -v error -y -f x11grab -video_size " +
                                                 std::to_string(kScreenWidth) + "x" +
                                                 std::to_string(kScreenHeight) + " -i " + display_ +
                                                 " -frames:v 1 '" + screenshot + "'");
        const auto raw =
            varno::test::RunCommand("ffmpeg -v error -y -i '" + screenshot +
                                    "' -f rawvideo -pix_fmt rgb24 '" + dir_.file("shot.rgb") + "'");
        failure = png.output + raw.output;
        if (png.exitCode != 0 || raw.exitCode != 0) return false;
        figures = MeasureFrame(ReadFile(dir_.file("shot.rgb")));
        return figures.page_share > 0.5;
      },
      90s);
  // The 1440 x 900 window on a 1600 x 1000 screen, less its title text.
  EXPECT_GT(figures.page_share, 0.5) << "screenshot: " << screenshot << "\n" << failure;
  EXPECT_GT(figures.colours, 4u) << "screenshot: " << screenshot;

  Control("close");
  const auto exit = server_.waitForResult(60s);
  ASSERT_TRUE(exit.has_value()) << Diagnostics();
  EXPECT_EQ(*exit, "exit=%7B%22exitClient%22%3Atrue%7D");
  EXPECT_EQ(probe_->wait(30000ms), 0) << Diagnostics();
  const std::string out = ReadFile(dir_.file("probe.out"));
  EXPECT_NE(out.find("shutdown event"), std::string::npos) << out;
  EXPECT_NE(out.find("tray icon removed"), std::string::npos) << out;
  EXPECT_NE(out.find("exit 0"), std::string::npos) << out;
}

TEST_F(DesktopWindowTest, TheTrayExitItemTakesTheSameRoad) {
  StartProbe("{\"stream_key\": \"x\"}");
  ASSERT_TRUE(WaitForOpened("/echo?")) << Diagnostics();
  Control("tray-exit");
  const auto exit = server_.waitForResult(60s);
  ASSERT_TRUE(exit.has_value()) << Diagnostics();
  EXPECT_EQ(*exit, "exit=%7B%22exitClient%22%3Atrue%7D");
  EXPECT_EQ(probe_->wait(30000ms), 0) << Diagnostics();
  const std::string out = ReadFile(dir_.file("probe.out"));
  EXPECT_NE(out.find("tray exit"), std::string::npos) << out;
  EXPECT_NE(out.find("shutdown event"), std::string::npos) << out;
  EXPECT_NE(out.find("tray icon removed"), std::string::npos) << out;
}

}  // namespace
