// The varno-ingest program, run as a user would: ffmpeg publishes to it, it
// writes the publication as fragmented MP4 and exits 0 when the publisher
// stops. Other connections meanwhile (garbage, a hang-up, a wrong key or app)
// are refused and logged; they never end the publication.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RawRtmpClient.h"
#include "support/LoopbackSockets.h"
#include "support/PeerProgress.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"

namespace {

using namespace std::chrono_literals;
using varno::test::Bytes;
using varno::test::ChildProcess;
using varno::test::RawRtmpClient;

bool Listening(uint16_t port) {
  char command[128];
  std::snprintf(command, sizeof command, "grep -qi ':%04X 00000000:0000 0A' /proc/net/tcp", port);
  return std::system(command) == 0;
}

long FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? long(info.st_size) : -1;
}

std::vector<std::string> PublishCommand(uint16_t port, const std::string& path, int seconds) {
  varno::test::TestPattern publisher;
  publisher.target = "rtmp://127.0.0.1:" + std::to_string(port) + "/" + path;
  publisher.size = "320x240";
  publisher.seconds = seconds;
  publisher.yuv420p = false;
  publisher.gop = 30;
  return publisher.argv();
}

// One run of the tool with key "k1" on a free port, its files named after
// `name` (no spaces) in `dir`.
struct ToolRun {
  ToolRun(const varno::test::TempDir& dir, const std::string& name,
          uint16_t listenPort = varno::test::FreeLoopbackPort())
      : port(listenPort), out(dir.file(name + ".mp4")) {
    tool = std::make_unique<ChildProcess>(
        std::vector<std::string>{VARNO_INGEST_BIN, "--listen", "127.0.0.1:" + std::to_string(port),
                                 "--key", "k1", "--out", out},
        dir.file(name + ".log"));
  }
  bool waitListening() {
    // The tool may take a while to start on a loaded machine.
    return varno::test::WaitFor([&] { return Listening(port); }, 60s);
  }
  uint16_t port;
  std::string out;
  std::unique_ptr<ChildProcess> tool;
};

void ExpectPlayableOutput(const std::string& mp4) {
  const auto probe = varno::test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of "
      "default=noprint_wrappers=1 " +
      mp4);
  EXPECT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=h264\nwidth=320\nheight=240"), std::string::npos)
      << probe.output;
  EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
}

TEST(IngestTool, WritesThePublication) {
  varno::test::TempDir dir("varno-ingest-tool");
  ASSERT_TRUE(dir.ok());
  ToolRun run(dir, "accepted");
  ASSERT_TRUE(run.tool->started());
  ASSERT_TRUE(run.waitListening()) << run.tool->output();
  ChildProcess publisher(PublishCommand(run.port, "app/k1", 2), dir.file("ffmpeg.log"));
  EXPECT_EQ(run.tool->wait(120s), 0) << run.tool->output();
  EXPECT_EQ(publisher.wait(120s), 0) << publisher.output();
  ExpectPlayableOutput(run.out);
}

// A second client that misbehaves while the publication runs used to end the
// program (and with it the publication).
TEST(IngestTool, OtherConnectionsAreRefusedWhileThePublicationGoesOn) {
  struct Case {
    const char* name;
    std::function<void(uint16_t port, const varno::test::TempDir& dir)> stray;
    const char* refusal;
  };
  const Case cases[] = {
      {"garbage",
       [](uint16_t port, const varno::test::TempDir&) {
         RawRtmpClient client(port);
         ASSERT_TRUE(client.handshake());
         std::mt19937 random(1);
         Bytes garbage(4096);
         for (auto& b : garbage) b = uint8_t(random());
         client.send(garbage);
         varno::test::WaitForPeerToReadAll(client.fd());
       },
       "connection from 127.0.0.1 refused: "},
      {"hang-up in the handshake",
       [](uint16_t port, const varno::test::TempDir&) {
         RawRtmpClient client(port);
         ASSERT_TRUE(client.send(Bytes{3}));
         // The tool is inside the handshake when the client hangs up.
         ASSERT_TRUE(varno::test::WaitForPeerToReadAll(client.fd()));
       },
       "connection from 127.0.0.1 refused: rtmp handshake failed"},
      {"wrong key",
       [](uint16_t port, const varno::test::TempDir& dir) {
         ChildProcess other(PublishCommand(port, "app/WRONG", 1), dir.file("wrong-key.log"));
         other.wait(120s);
       },
       "connection from 127.0.0.1 refused: stream key refused: WRONG"},
      {"wrong app",
       [](uint16_t port, const varno::test::TempDir& dir) {
         ChildProcess other(PublishCommand(port, "live/k1", 1), dir.file("wrong-app.log"));
         other.wait(120s);
       },
       "connection from 127.0.0.1 refused: invalid rtmp app"},
  };
  varno::test::TempDir dir("varno-ingest-tool");
  ASSERT_TRUE(dir.ok());
  std::vector<std::unique_ptr<ToolRun>> runs;
  std::vector<std::unique_ptr<ChildProcess>> publishers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "case" + std::to_string(i);
    runs.push_back(std::make_unique<ToolRun>(dir, name));
    ASSERT_TRUE(runs.back()->waitListening())
        << cases[i].name << ": " << runs.back()->tool->output();
    // Long enough for any stray on a loaded machine; stopped once the stray
    // was refused.
    publishers.push_back(std::make_unique<ChildProcess>(
        PublishCommand(runs.back()->port, "app/k1", 60), dir.file(name + ".ffmpeg.log")));
  }
  // The strays come once each publication is being written.
  std::vector<std::thread> strays;
  for (size_t i = 0; i < std::size(cases); ++i) {
    strays.emplace_back([&, i] {
      varno::test::WaitFor([&] { return FileSize(runs[i]->out) > 0; }, 60s);
      cases[i].stray(runs[i]->port, dir);
    });
  }
  for (auto& t : strays) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(varno::test::WaitFor([&] {
      return runs[i]->tool->output().find(cases[i].refusal) != std::string::npos;
    })) << runs[i]->tool->output();
    // The publication went on through it and ends when the publisher stops.
    publishers[i]->signal(SIGINT);
    EXPECT_EQ(runs[i]->tool->wait(120s), 0) << runs[i]->tool->output();
    publishers[i]->wait(120s);
    ExpectPlayableOutput(runs[i]->out);
  }
}

using Hogs = std::vector<std::unique_ptr<RawRtmpClient>>;

// The header and first 128-byte chunk of a video message announcing the
// largest size (16 MiB) on `chunkStream`; its body never follows.
Bytes LargestMessageStart(int chunkStream) {
  Bytes start = varno::test::chunkMessage(chunkStream, 9, 1, 0, Bytes(128, 0x17));
  start[4] = start[5] = start[6] = 0xFF;
  return start;
}

double DurationSeconds(const std::string& mp4) {
  const auto probe =
      varno::test::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 " + mp4);
  return probe.exitCode == 0 ? std::atof(probe.output.c_str()) : 0.0;
}

// Local clients that never publish must neither end a running publication nor
// keep a (re)connecting publisher out. Six that announce 16 MiB messages used
// to fill the budget of all messages in progress, so that the publisher's next
// frame was refused; 64 stalled in the handshake, or waiting after it, took
// every connection slot for 10 s. Each case runs the tool on port 1935 of a
// private network of its own.
struct HogCase {
  const char* name;
  bool whilePublishing;  // else before the publisher connects
  std::function<void(uint16_t port, Hogs& hogs)> hold;
};

const HogCase kHogCases[] = {
    {"SixAnnouncingFour16MiBMessagesEach", true,
     [](uint16_t port, Hogs& hogs) {
       for (int i = 0; i < 6; ++i) {
         hogs.push_back(std::make_unique<RawRtmpClient>(port));
         if (!hogs.back()->handshake()) continue;
         for (int stream = 4; stream < 8; ++stream) hogs.back()->send(LargestMessageStart(stream));
       }
     }},
    {"SeventyStalledAfterOneByteOfHandshake", false,
     [](uint16_t port, Hogs& hogs) {
       for (int i = 0; i < 70; ++i) {
         hogs.push_back(std::make_unique<RawRtmpClient>(port));
         hogs.back()->send(Bytes{3});
       }
     }},
    {"SixtyFourFromAnotherAddressWaitingAfterTheHandshake", false,
     [](uint16_t port, Hogs& hogs) {
       for (int i = 0; i < 64; ++i) {
         hogs.push_back(std::make_unique<RawRtmpClient>(port, "127.0.0.2"));
         hogs.back()->handshake();
       }
     }},
};

// Test names show the case by its name, not its bytes.
void PrintTo(const HogCase& c, std::ostream* out) { *out << c.name; }

class IngestToolHogs : public ::testing::TestWithParam<HogCase> {};

TEST_P(IngestToolHogs, ClientsThatNeverPublishNeitherEndNorKeepOutAPublisher) {
  const HogCase& c = GetParam();
  constexpr int kSeconds = 3;
  varno::test::RunInPrivateNetwork([&] {
    varno::test::TempDir dir("varno-ingest-hogs");
    ASSERT_TRUE(dir.ok());
    ToolRun run(dir, "publication", 1935);
    ASSERT_TRUE(run.waitListening()) << run.tool->output();
    Hogs hogs;
    if (!c.whilePublishing) c.hold(run.port, hogs);
    ChildProcess publisher(PublishCommand(run.port, "app/k1", kSeconds), dir.file("ffmpeg.log"));
    if (c.whilePublishing) {
      ASSERT_TRUE(varno::test::WaitFor([&] { return FileSize(run.out) > 0; }, 60s))
          << run.tool->output();
      c.hold(run.port, hogs);
    }
    const int published = publisher.wait(120s);
    EXPECT_EQ(published, 0) << publisher.output() << run.tool->output();
    if (published != 0) return;  // the tool would wait for a publication
    EXPECT_EQ(run.tool->wait(120s), 0) << run.tool->output();
    ExpectPlayableOutput(run.out);
    // The whole publication, not a part of it.
    EXPECT_GT(DurationSeconds(run.out), kSeconds - 0.5) << run.tool->output();
  });
}

INSTANTIATE_TEST_SUITE_P(IngestTool, IngestToolHogs, ::testing::ValuesIn(kHogCases),
                         [](const ::testing::TestParamInfo<HogCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
