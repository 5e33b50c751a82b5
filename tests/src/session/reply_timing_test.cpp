// The frame times of the player's MP4 replies, as a player reads them.
// ffmpeg publishes H.264 with B-frames (a key frame every 2 s) and AAC to
// session A in a private network; session B watches through the swarm (the
// varno-tracker program). Both replies start in the middle of a group of
// pictures, after audio has been flowing: B's viewer reply and A's preview.
// curl captures each; ffprobe lists the frames' times. In presentation order
// no video frame follows the previous one (or time 0) by more than two frame
// intervals: the first key frame is not held as a still while the stream
// goes on. Audio starts with the video, and ffprobe and ffmpeg read both
// replies without an error line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "streamer_test_support.h"
#include "support/PrivateNetwork.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"
#include "varno/headless_platform.hpp"
#include "session_node.h"
#include "viewer_test_support.h"

namespace {

using varno::test::ChildProcess;

constexpr int kReplyTimingRate = 30;  // frames per second of the publication

struct reply_timing_node : session_node {
  reply_timing_node(const varno::test::TempDir& dir, const std::string& name, uint16_t rtmp_port)
      : session_node(dir, name, rtmp_port, false) {}
};

// The packets' times (pts, and dts when `dts` is given) of one stream of an
// MP4 file, in file order, from ffprobe; `errors` gets every line that is not
// a time.
std::vector<double> reply_timing_times(const std::string& mp4, const char* stream,
                                       std::string& errors, std::vector<double>* dts = nullptr) {
  const auto probe = varno::test::RunCommand(std::string("ffprobe -v error -select_streams ") +
                                             stream +
                                             " -show_entries packet=pts_time,dts_time -of csv=p=0 " +
                                             mp4);
  if (probe.exitCode != 0) errors += "ffprobe exit " + std::to_string(probe.exitCode) + "\n";
  std::vector<double> times;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    char* end = nullptr;
    const double pts = std::strtod(line.c_str(), &end);
    const bool pts_ok = !line.empty() && end != line.c_str() && *end == ',';
    const char* rest = pts_ok ? end + 1 : "";
    const double decode = std::strtod(rest, &end);
    if (!pts_ok || end == rest || *end != '\0') {
      errors += line + "\n";
      continue;
    }
    times.push_back(pts);
    if (dts != nullptr) dts->push_back(decode);
  }
  return times;
}

// Checks one captured reply (`raw`: header and chunked body as curl got them).
void reply_timing_check(const varno::test::TempDir& dir, const std::string& name,
                        const std::string& raw) {
  SCOPED_TRACE(name);
  const auto reply = viewer_test::parse_chunked_reply(raw);
  ASSERT_TRUE(reply.ok) << reply.error;
  const std::string mp4 = dir.file(name + ".mp4");
  std::ofstream(mp4, std::ios::binary) << reply.data;

  std::string errors;
  std::vector<double> video_dts;
  std::vector<double> video = reply_timing_times(mp4, "v:0", errors, &video_dts);
  const std::vector<double> audio = reply_timing_times(mp4, "a:0", errors);
  EXPECT_EQ(errors, "");
  // Several seconds of both, from the first key frame on.
  ASSERT_GT(video.size(), size_t(3 * kReplyTimingRate)) << mp4;
  ASSERT_GT(audio.size(), 100u) << mp4;

  // The capture ends anywhere: frames shown after the last one decoded may
  // still lack B-frames that were on their way.
  const double decoded = *std::max_element(video_dts.begin(), video_dts.end());
  video.erase(std::remove_if(video.begin(), video.end(), [&](double t) { return t > decoded; }),
              video.end());
  std::sort(video.begin(), video.end());
  const double interval = 1.0 / kReplyTimingRate;
  const double limit = 2 * interval + 0.002;  // rounding to the track's clock
  double previous = 0;
  std::string gaps;
  for (size_t i = 0; i < video.size(); ++i) {
    if (video[i] - previous > limit)
      gaps += "frame " + std::to_string(i) + " at " + std::to_string(video[i]) + " s, " +
              std::to_string(video[i] - previous) + " s after the one before\n";
    previous = video[i];
  }
  EXPECT_EQ(gaps, "") << "video times from " << video.front() << " s";
  // Audio begins with the picture (less than one AAC frame after it).
  EXPECT_LT(audio.front(), 1024.0 / 44100 + 0.001);

  const auto decode = varno::test::RunCommand("ffmpeg -nostdin -v error -i " + mp4 + " -f null -");
  EXPECT_EQ(decode.output, "") << decode.output.substr(0, 2000);
}

TEST(ReplyTiming, ViewerReplyAndPreviewShowEveryFrameAtItsTime) {
  for (const char* program : {"ffmpeg", "ffprobe", "curl"})
    ASSERT_TRUE(varno::test::ProgramExists(program)) << program;
  varno::test::RunInPrivateNetwork(
      [] {
        varno::test::TempDir dir("varno-reply-timing");
        auto tracker = streamer_test::start_tracker(dir);
        reply_timing_node a(dir, "a", 1935);
        reply_timing_node b(dir, "b", 1936);
        const auto channel = streamer_test::store_channel(a.s->db(), 0x32);

        // B-frames (libx264's default for this preset), a key frame every
        // 2 s, audio throughout.
        varno::test::TestPattern camera;
        camera.target = "rtmp://127.0.0.1:1935/app/" + channel.stream_key;
        camera.size = "320x240";
        camera.rate = kReplyTimingRate;
        camera.seconds = 60;
        camera.gop = 2 * kReplyTimingRate;
        camera.videoOptions = {"-bf", "3", "-keyint_min", "60", "-sc_threshold", "0"};
        ChildProcess publisher(camera.argv(), dir.file("publish.log"));
        ASSERT_TRUE(varno::test::WaitFor([&] {
          return a.s->streamer().live_publication_count() == 1;
        })) << publisher.output();
        // Both replies begin in the middle of a group of pictures.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));

        const std::string viewer_url =
            b.api("stream/" + channel.stream_key + "?tracker_url=" + streamer_test::kTracker);
        const std::string preview_url = a.api("stream/" + channel.stream_key + "?type=streamer");
        std::vector<std::unique_ptr<ChildProcess>> captures;
        for (const auto& [name, url] : {std::make_pair("viewer", viewer_url),
                                        std::make_pair("preview", preview_url)})
          captures.push_back(std::make_unique<ChildProcess>(
              std::vector<std::string>{"curl", "-s", "--raw", "-N", "--max-time", "9", "-D",
                                       dir.file(std::string(name) + ".header"), "-o",
                                       dir.file(std::string(name) + ".raw"), url},
              dir.file(std::string(name) + ".curl.log")));
        for (auto& capture : captures) capture->wait(std::chrono::seconds(60));

        for (const char* name : {"viewer", "preview"})
          reply_timing_check(dir, name,
                             streamer_test::read_text(dir.file(std::string(name) + ".header")) +
                                 streamer_test::read_text(dir.file(std::string(name) + ".raw")));
      },
      120);
}

}  // namespace
