#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "media/ffmpeg/Bmuxer.h"
#include "media/support/FlvReader.h"
#include "media/support/HeadlessChromium.h"
#include "media/support/PlayerPage.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"
#include "support/TestPattern.h"

// The muxer's output checked by real tools: an FLV made by the ffmpeg CLI is
// read tag by tag and fed through the media interfaces; ffprobe must see the
// right streams, ffmpeg must decode it without a message, and headless
// Chromium must play it from a never-ending chunked HTTP reply.
namespace media::ffmpeg {
namespace {

using varno::test::ChildProcess;
using varno::test::RunCommand;

struct PlaybackCase {
  const char* name;
  const char* profile;  // libx264 profile
  int sampleRate;
  int channels;
};

void PrintTo(const PlaybackCase& c, std::ostream* os) { *os << c.name; }

int appendOutput(void* opaque, uint8_t* data, int size) {
  static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(data), size_t(size));
  return size;
}

// Tool output in failure messages, cut to a readable length.
std::string excerpt(const std::string& text) {
  return text.size() > 2000 ? text.substr(0, 2000) + "..." : text;
}

class BmuxerPlaybackTest : public ::testing::TestWithParam<PlaybackCase> {
 protected:
  void SetUp() override {
    for (const char* tool : {"ffmpeg", "ffprobe", "chromium"})
      ASSERT_TRUE(varno::test::ProgramExists(tool))
          << tool << " is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(dir_.ok());
  }

  // Makes the FLV fixture and remuxes it through a Bmuxer into out.mp4.
  std::string remuxFixture() {
    const PlaybackCase& c = GetParam();
    const std::string flv = dir_.file("in.flv");
    varno::test::TestPattern fixture;
    fixture.target = flv;
    fixture.sampleRate = c.sampleRate;
    fixture.seconds = 8;
    fixture.realTime = false;
    fixture.hideBanner = false;
    fixture.overwrite = true;
    fixture.profile = c.profile;
    fixture.gop = 60;
    fixture.audioOptions = {"-ac", std::to_string(c.channels), "-ar", std::to_string(c.sampleRate)};
    const auto made = RunCommand(fixture.shellCommand());
    EXPECT_EQ(made.exitCode, 0) << made.output;

    const auto tags = varno::test::ReadFlvTags(varno::test::ReadFileBytes(flv));
    EXPECT_GT(tags.size(), 300u);
    std::string output;
    varno::test::FlvFeedStats stats;
    {
      Bmuxer muxer(&output, &appendOutput);
      // The stream does not start at 0: the muxer shifts it.
      for (const auto& tag : tags)
        varno::test::FeedFlvTag(tag, &muxer, &muxer, &stats, 1000'000'000'000);
    }
    EXPECT_EQ(stats.sampleRate, uint32_t(c.sampleRate));
    EXPECT_GT(stats.videoFrames, 200u);
    const std::string mp4 = dir_.file("out.mp4");
    std::ofstream(mp4, std::ios::binary).write(output.data(), std::streamsize(output.size()));
    return mp4;
  }

  void checkProbe(const std::string& mp4) {
    const PlaybackCase& c = GetParam();
    const auto probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,profile,width,height,sample_rate,channels"
        " -of default=noprint_wrappers=1 " +
        mp4);
    ASSERT_EQ(probe.exitCode, 0) << probe.output;
    const std::string& out = probe.output;
    EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
    EXPECT_NE(
        out.find(std::string("profile=") + (std::string(c.profile) == "high" ? "High" : "Main")),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("width=640\nheight=360"), std::string::npos) << out;
    EXPECT_NE(out.find("codec_name=aac"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=" + std::to_string(c.sampleRate)), std::string::npos) << out;
    EXPECT_NE(out.find("channels=" + std::to_string(c.channels)), std::string::npos) << out;
  }

  void checkDecode(const std::string& mp4) {
    const auto decode = RunCommand("ffmpeg -nostdin -v error -i " + mp4 + " -f null -");
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_TRUE(decode.output.empty()) << excerpt(decode.output);
    // The whole stream is there: about 8 s of 30 fps video.
    const auto count = RunCommand(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of default=noprint_wrappers=1:nokey=1 " +
        mp4);
    EXPECT_GE(std::atoi(count.output.c_str()), 235) << count.output;
  }

  void checkBrowserPlayback(const std::string& mp4) {
    std::ifstream in(mp4, std::ios::binary);
    const std::string video((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    varno::test::TestHttpServer server(varno::test::kPlayerPage, video);
    ASSERT_NE(server.port(), 0);

    const std::string log = dir_.file("chromium.log");
    ChildProcess browser(
        varno::test::HeadlessChromiumCommand(dir_.file("profile"), server.url("/")), log);
    ASSERT_TRUE(browser.started());
    const auto result = server.waitForResult(std::chrono::seconds(120));
    browser.stop();
    server.stop();
    ASSERT_TRUE(result.has_value())
        << "no report from the page; browser log: " << RunCommand("tail -c 3000 " + log).output;
    SCOPED_TRACE(*result);
    auto values = varno::test::ExpectPagePlayed(*result);
    EXPECT_EQ(values["w"], "640");
    EXPECT_EQ(values["h"], "360");
    EXPECT_GT(std::atol(values["audioBytes"].c_str()), 0);  // the audio track decodes too
    EXPECT_EQ(values["paused"], "false");
  }

  varno::test::TempDir dir_{"varno-bmuxer"};
};

// One test per fixture: making the fixture is the slow part, and each test
// runs in a process of its own under CTest.
TEST_P(BmuxerPlaybackTest, RealToolsAcceptTheOutput) {
  const std::string mp4 = remuxFixture();
  {
    SCOPED_TRACE("ffprobe");
    checkProbe(mp4);
  }
  {
    SCOPED_TRACE("ffmpeg decode");
    checkDecode(mp4);
  }
  {
    SCOPED_TRACE("chromium");
    checkBrowserPlayback(mp4);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BmuxerPlaybackTest,
                         ::testing::Values(PlaybackCase{"Main44100Stereo", "main", 44100, 2},
                                           PlaybackCase{"High48000Mono", "high", 48000, 1},
                                           PlaybackCase{"Main22050Stereo", "main", 22050, 2}),
                         [](const ::testing::TestParamInfo<PlaybackCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace media::ffmpeg
