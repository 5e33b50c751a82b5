// The varno-ingest program, run as a user would: ffmpeg publishes to it, it
// writes the publication as fragmented MP4 and exits 0; a refused
// publication makes it exit 1 with the reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Subprocess.h"
#include "media/support/Process.h"
#include "support/LoopbackSockets.h"

namespace {

using varno::test::FreeLoopbackPort;

using namespace std::chrono_literals;
using varno::test::Subprocess;

// The tool next to this test binary in the build tree.
std::string toolPath() {
  char self[PATH_MAX] = {0};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return "";
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));  // .../tests/media
  const std::string path = dir + "/../../tools/varno-ingest/varno-ingest";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

bool listening(uint16_t port) {
  char command[128];
  std::snprintf(command, sizeof command, "grep -qi ':%04X 00000000:0000 0A' /proc/net/tcp", port);
  return std::system(command) == 0;
}

struct Case {
  const char* name;
  const char* path;  // app/key
  int exitCode;
  const char* stderrText;
};

TEST(IngestTool, WritesThePublicationOrExplainsTheRefusal) {
  const std::string tool = toolPath();
  if (tool.empty()) GTEST_SKIP() << "varno-ingest is not built";
  const Case cases[] = {
      {"accepted", "app/k1", 0, ""},
      {"wrong app", "live/k1", 1, "invalid rtmp app"},
      {"wrong key", "app/other", 1, "stream key refused: other"},
  };
  varno::test::TempDir dir;
  std::vector<std::unique_ptr<Subprocess>> tools, publishers;
  for (const Case& c : cases) {
    const uint16_t port = FreeLoopbackPort();
    tools.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{tool, "--listen", "127.0.0.1:" + std::to_string(port), "--key", "k1", "--out",
                                 dir.file(std::string(c.name) + ".mp4")},
        dir.file(std::string(c.name) + ".log")));
    // The tool may take a while to start on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!listening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    publishers.push_back(std::make_unique<Subprocess>(std::vector<std::string>{
        "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "testsrc2=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2",
        "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-c:a", "aac", "-ac", "2", "-f", "flv",
        "rtmp://127.0.0.1:" + std::to_string(port) + "/" + c.path}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(tools[i]->wait(120s), c.exitCode) << c.name << ": " << tools[i]->output();
    publishers[i]->wait(120s);
    if (*c.stderrText) {
      EXPECT_NE(tools[i]->output().find(c.stderrText), std::string::npos) << tools[i]->output();
    }
  }
  const auto probe = varno::test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of default=noprint_wrappers=1 " +
      dir.file("accepted.mp4"));
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=h264\nwidth=320\nheight=240"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
}

}  // namespace
