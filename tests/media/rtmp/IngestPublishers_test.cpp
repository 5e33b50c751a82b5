// Real publishers against the ingest: the ffmpeg CLI's own RTMP client with
// its common variants, and nginx's RTMP module relaying ffmpeg's stream.
#include "media/rtmp/IngestConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <fstream>
#include <memory>
#include <thread>

#include "RecordingIngest.h"
#include "basis/net/TCPAcceptor.h"
#include "support/LoopbackSockets.h"
#include "support/PeerProgress.h"
#include "support/RecordingLogger.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"

namespace {

using varno::test::FreeLoopbackPort;

using namespace std::chrono_literals;
using varno::test::ChildProcess;
using varno::test::IngestRecording;
using varno::test::RecordingIngest;
using varno::test::TempDir;

using Server = varno::test::RecordingIngestServer;

struct Variant {
  std::string name;
  std::string videoProfile = "main";
  std::vector<std::string> extraVideo;
  std::vector<std::string> audio{"-ac", "2"};
  std::string app = "app";
  // Accepted publications:
  uint32_t channels = 2;
  uint32_t sampleRate = 44100;
  bool reordered = true;  // B-frames: some pts after dts
  // Refused publications: the log text.
  std::string refusal;
};

std::vector<std::string> publishCommand(const Variant& v, const std::string& url, int seconds) {
  varno::test::TestPattern publisher;
  publisher.target = url;
  publisher.seconds = seconds;
  publisher.profile = v.videoProfile;
  publisher.yuv420p = false;
  publisher.gop = 60;
  publisher.videoOptions = v.extraVideo;
  publisher.audioOptions = v.audio;
  return publisher.argv();
}

std::string url(uint16_t port, const std::string& app = "app", const std::string& key = "key") {
  return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + key;
}

// What an accepted ffmpeg publication of about 3 s must have delivered.
void expectPublication(const IngestRecording& r, const Variant& v, int seconds) {
  SCOPED_TRACE(v.name);
  EXPECT_EQ(r.publishedKeys(), std::vector<std::string>{"key"});
  const auto audioParameters = r.audioParameters();
  ASSERT_FALSE(audioParameters.empty());
  EXPECT_EQ(audioParameters[0].codec, media::kCodecAclc);
  EXPECT_EQ(audioParameters[0].channels, v.channels);
  EXPECT_EQ(audioParameters[0].sampleRate, v.sampleRate);

  const auto videoParameters = r.videoParameters();
  ASSERT_FALSE(videoParameters.empty());
  EXPECT_EQ(videoParameters[0].lengthSize, 4);
  ASSERT_GE(videoParameters[0].sps.size(), 4u);
  EXPECT_EQ(videoParameters[0].sps[0] & 0x1F, 7);
  EXPECT_EQ(videoParameters[0].sps[1], v.videoProfile == "high" ? 100 : 77);
  ASSERT_FALSE(videoParameters[0].pps.empty());
  EXPECT_EQ(videoParameters[0].pps[0] & 0x1F, 8);

  const auto frames = r.videoFrames();
  EXPECT_GE(frames.size(), size_t(seconds * 30 * 8 / 10));
  int reordered = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ((frames[i].pts - frames[i].dts) % 1'000'000, 0);
    EXPECT_GE(frames[i].pts, frames[i].dts);
    if (frames[i].pts != frames[i].dts) ++reordered;
    if (i > 0) {
      EXPECT_GE(frames[i].dts, frames[i - 1].dts);
    }
    // Length-prefixed NAL units: the first prefix fits the frame.
    ASSERT_GE(frames[i].bytes.size(), 5u);
    const uint32_t first = (uint32_t(frames[i].bytes[0]) << 24) | (frames[i].bytes[1] << 16) |
                           (frames[i].bytes[2] << 8) | frames[i].bytes[3];
    EXPECT_LE(first + 4, frames[i].size);
  }
  if (v.reordered) {
    EXPECT_GT(reordered, 0);
  } else {
    EXPECT_EQ(reordered, 0);
  }
  if (!frames.empty()) {
    EXPECT_NEAR(double(frames.back().dts - frames.front().dts) / 1e9, seconds, 0.5);
  }

  const auto audio = r.audioFrames();
  EXPECT_GE(audio.size(), size_t(seconds * v.sampleRate / 1024 * 8 / 10));
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_GT(audio[i].pts, audio[i - 1].pts);
}

TEST(IngestPublishers, FfmpegCliAndItsVariants) {
  varno::test::ScopedRecordingLogger log(basis::log::kInfo);
  constexpr int kSeconds = 3;
  std::vector<Variant> variants(7);
  variants[0].name = "main";
  variants[1].name = "high profile";
  variants[1].videoProfile = "high";
  variants[2].name = "48 kHz mono";
  variants[2].audio = {"-ar", "48000", "-ac", "1"};
  variants[2].channels = 1;
  variants[2].sampleRate = 48000;
  variants[3].name = "22.05 kHz";
  variants[3].audio = {"-ar", "22050", "-ac", "2"};
  variants[3].sampleRate = 22050;
  variants[4].name = "zero latency";
  variants[4].extraVideo = {"-tune", "zerolatency"};
  variants[4].reordered = false;
  variants[5].name = "app live";
  variants[5].app = "live";
  variants[5].refusal = "invalid rtmp app";
  variants[6].name = "aac main profile";
  variants[6].audio = {"-profile:a", "aac_main", "-ac", "2"};
  variants[6].refusal = "unsupported audio object type 1";

  TempDir dir;
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<std::unique_ptr<ChildProcess>> publishers;
  for (size_t i = 0; i < variants.size(); ++i) {
    servers.push_back(std::make_unique<Server>());
    publishers.push_back(std::make_unique<ChildProcess>(
        publishCommand(variants[i], url(servers[i]->port(), variants[i].app), kSeconds),
        dir.file("ffmpeg" + std::to_string(i) + ".log")));
    ASSERT_TRUE(publishers[i]->started());
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    const int code = publishers[i]->wait(120s);
    EXPECT_TRUE(servers[i]->recording->waitForEnded(1, 30s)) << v.name;
    if (v.refusal.empty()) {
      EXPECT_EQ(code, 0) << v.name << ": " << publishers[i]->output();
      expectPublication(*servers[i]->recording, v, kSeconds);
    } else {
      EXPECT_NE(code, 0) << v.name;
      EXPECT_TRUE(log->contains(v.refusal, basis::log::kError)) << v.name;
      EXPECT_TRUE(servers[i]->recording->videoFrames().empty()) << v.name;
    }
  }
  EXPECT_TRUE(servers[5]->recording->publishedKeys().empty());
  EXPECT_TRUE(log->contains("audio format: 2x44100Hz", basis::log::kInfo));
  EXPECT_TRUE(log->contains("video format: profile 77, level 30, 640x360", basis::log::kInfo));
  EXPECT_TRUE(log->contains("video format: profile 100, level 30, 640x360", basis::log::kInfo));
  EXPECT_TRUE(log->contains("client FMLE/3.0 (compatible; Lavf", basis::log::kInfo));
}

TEST(IngestPublishers, WrongStreamKeyIsRefused) {
  Server server;
  ChildProcess ffmpeg(publishCommand(Variant{}, url(server.port(), "app", "nope"), 3));
  EXPECT_NE(ffmpeg.wait(60s), 0);
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  EXPECT_EQ(server.recording->publishedKeys(), std::vector<std::string>{"nope"});
  EXPECT_TRUE(server.recording->videoFrames().empty());
}

bool waitForListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string rtmpModulePath() {
  for (const char* p :
       {"/usr/lib/nginx/modules/ngx_rtmp_module.so", "/usr/share/nginx/modules/ngx_rtmp_module.so"})
    if (::access(p, R_OK) == 0) return p;
  return "";
}

// nginx receives ffmpeg's publication and pushes it to the ingest with its
// own RTMP client (its own handshake, chunking and commands).
TEST(IngestPublishers, NginxRtmpPush) {
  const std::string module = rtmpModulePath();
  ASSERT_FALSE(module.empty() || ::access("/usr/sbin/nginx", X_OK) != 0)
      << "nginx with the rtmp module is not installed (scripts/setup.sh installs it)";
  varno::test::ScopedRecordingLogger log(basis::log::kInfo);
  Server server;
  TempDir dir;
  const uint16_t nginxPort = FreeLoopbackPort();
  {
    std::ofstream conf(dir.file("nginx.conf"));
    conf << "load_module " << module << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir.file("error.log") << " info;\npid " << dir.file("nginx.pid")
         << ";\n"
         << "events { worker_connections 64; }\n"
         << "rtmp { server { listen 127.0.0.1:" << nginxPort << ";\n"
         << "  application app { live on; push rtmp://127.0.0.1:" << server.port()
         << "/app/key; } } }\n";
  }
  ChildProcess nginx(
      {"nginx", "-p", dir.path(), "-c", dir.file("nginx.conf"), "-e", dir.file("error.log")},
      dir.file("nginx.out"));
  ASSERT_TRUE(waitForListening(nginxPort, 30s)) << nginx.output();

  constexpr int kSeconds = 3;
  Variant v;
  v.name = "nginx push";
  ChildProcess ffmpeg(publishCommand(v, url(nginxPort, "app", "relayed"), kSeconds),
                      dir.file("ffmpeg.log"));
  EXPECT_EQ(ffmpeg.wait(120s), 0) << ffmpeg.output();
  EXPECT_TRUE(server.recording->waitForEnded(1, 30s));
  nginx.signal(SIGTERM);
  nginx.wait(30s);
  expectPublication(*server.recording, v, kSeconds);
  EXPECT_TRUE(log->contains("rtmp handshake successful", basis::log::kInfo));
  // The ingest talked to nginx's client, not to ffmpeg's.
  EXPECT_TRUE(log->contains("client LNX", basis::log::kInfo));
  EXPECT_FALSE(log->contains("client FMLE"));
}

// A publisher stopped with SIGSTOP while it streams: stopping the acceptor
// cancels the connection, and run returns at once (a read blocked on the
// frozen publisher would otherwise never return; the bound on stop's time is
// generous for a loaded machine).
TEST(IngestPublishers, StopWithAFrozenPublisherIsPrompt) {
  Server server;
  ChildProcess ffmpeg(publishCommand(Variant{}, url(server.port()), 30));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server.recording->videoFrames().size() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(server.recording->videoFrames().size(), 20u);
  ffmpeg.signal(SIGSTOP);
  // The connection has read all the frozen publisher sent and waits for more.
  ASSERT_TRUE(varno::test::WaitFor([&] { return varno::test::UnreadAtPort(server.port()) == 0; }));
  const auto start = std::chrono::steady_clock::now();
  server.acceptor.stop();
  const auto took = std::chrono::steady_clock::now() - start;
  ::testing::Test::RecordProperty(
      "stop_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  EXPECT_TRUE(server.recording->waitForEnded(1, 0ms));
}

}  // namespace
