// The whole streamer-side media path with real programs at both ends:
// ffmpeg publishes over RTMP -> the ingest -> the fragmented-MP4 muxer -> a
// live chunked HTTP reply -> headless Chromium plays it; ffprobe reads what
// was sent.
#include "media/rtmp/IngestConnection.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "RecordingIngest.h"
#include "basis/net/TCPAcceptor.h"
#include "media/ffmpeg/Bmuxer.h"
#include "media/support/HeadlessChromium.h"
#include "media/support/PlayerPage.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestPattern.h"

namespace {

using namespace std::chrono_literals;
using varno::test::IngestRecording;
using varno::test::RecordingIngest;

using Acceptor = basis::net::TCPAcceptor<RecordingIngest, std::shared_ptr<IngestRecording>>;

int toServer(void* opaque, uint8_t* data, int size) {
  static_cast<varno::test::TestHttpServer*>(opaque)->append(data, size_t(size));
  return size;
}

class IngestEndToEnd : public ::testing::TestWithParam<int> {};

TEST_P(IngestEndToEnd, PublishedStreamPlaysInChromiumAndProbes) {
  for (const char* tool : {"ffmpeg", "ffprobe", "chromium"})
    ASSERT_TRUE(varno::test::ProgramExists(tool)) << tool << " is not installed";
  const int sampleRate = GetParam();
  varno::test::TempDir dir("varno-rtmp");
  ASSERT_TRUE(dir.ok());
  varno::test::TestHttpServer http(varno::test::kPlayerPage);
  ASSERT_NE(http.port(), 0);
  auto muxer = std::make_unique<media::ffmpeg::Bmuxer>(&http, &toServer);
  auto recording = std::make_shared<IngestRecording>("key");
  recording->forwardAudio = muxer.get();
  recording->forwardVideo = muxer.get();
  Acceptor acceptor(recording);
  ASSERT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), 0));

  varno::test::TestPattern camera;
  camera.target = "rtmp://127.0.0.1:" + std::to_string(acceptor.port()) + "/app/key";
  camera.seconds = 8;
  camera.profile = "main";
  camera.yuv420p = false;
  camera.gop = 60;
  camera.audioOptions = {"-ac", "2", "-ar", std::to_string(sampleRate)};
  varno::test::ChildProcess ffmpeg(camera.argv(), dir.file("ffmpeg.log"));
  varno::test::ChildProcess browser(
      varno::test::HeadlessChromiumCommand(dir.file("profile"), http.url("/")),
      dir.file("chromium.log"));
  ASSERT_TRUE(browser.started());

  const auto result = http.waitForResult(120s);
  browser.stop();
  EXPECT_EQ(ffmpeg.wait(120s), 0) << ffmpeg.output();
  EXPECT_TRUE(recording->waitForEnded(1, 30s));
  acceptor.stop();
  muxer.reset();  // the last fragment
  http.stop();

  ASSERT_TRUE(result.has_value()) << "no report from the page";
  SCOPED_TRACE(*result);
  auto values = varno::test::ExpectPagePlayed(*result);
  EXPECT_EQ(values["w"], "640");
  EXPECT_EQ(values["h"], "360");
  EXPECT_GT(std::atol(values["audioBytes"].c_str()), 0);
  EXPECT_EQ(values["paused"], "false");

  const std::string mp4 = dir.file("sent.mp4");
  const std::string sent = http.streamSoFar();
  std::ofstream(mp4, std::ios::binary).write(sent.data(), std::streamsize(sent.size()));
  const auto probe = varno::test::RunCommand(
      "ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels"
      " -of default=noprint_wrappers=1 " +
      mp4);
  ASSERT_EQ(probe.exitCode, 0) << probe.output;
  EXPECT_NE(probe.output.find("codec_name=h264\nwidth=640\nheight=360"), std::string::npos)
      << probe.output;
  EXPECT_NE(probe.output.find("codec_name=aac\nsample_rate=" + std::to_string(sampleRate) +
                              "\nchannels=2"),
            std::string::npos)
      << probe.output;
}

INSTANTIATE_TEST_SUITE_P(SampleRates, IngestEndToEnd, ::testing::Values(44100, 22050));

}  // namespace
