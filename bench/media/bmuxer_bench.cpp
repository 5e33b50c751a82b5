// Remuxes one FLV fixture (H.264 + AAC, made with the ffmpeg CLI) to
// fragmented MP4 through Bmuxer and through the ffmpeg CLI
// (-c copy -f mp4 -movflags frag_keyframe+empty_moov) and prints the CPU time
// per remux of each, their ratio and packets per second.
//
// Usage: bmuxer_bench [seconds of media, default 30] [runs, default 5]
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "basis/log/Log.h"
#include "media/ffmpeg/Bmuxer.h"
#include "media/support/FlvReader.h"
#include "support/TestPattern.h"

namespace {

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int countBytes(void* opaque, uint8_t* /*data*/, int size) {
  *static_cast<size_t*>(opaque) += size_t(size);
  return size;
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  basis::log::gLevel.exchange(basis::log::kError);

  char pattern[] = "/tmp/varno-bmuxer-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string flv = dir + "/in.flv";
  const std::string mp4 = dir + "/out.mp4";
  std::printf("making a %d s 1280x720 30 fps H.264 High + AAC 48 kHz stereo FLV...\n", seconds);
  std::fflush(stdout);
  varno::test::TestPattern fixture;
  fixture.target = flv;
  fixture.size = "1280x720";
  fixture.sampleRate = 48000;
  fixture.seconds = seconds;
  fixture.realTime = false;
  fixture.hideBanner = false;
  fixture.overwrite = true;
  fixture.preset = "ultrafast";
  fixture.profile = "high";
  fixture.gop = 60;
  fixture.audioOptions = {"-ac", "2", "-ar", "48000"};
  if (run(fixture.shellCommand()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the fixture\n");
    return 1;
  }
  const auto fileSize = std::filesystem::file_size(flv);

  // Reading and parsing the FLV alone, to show the muxer's own share.
  double start = processCpuSeconds();
  for (int i = 0; i < runs; ++i) {
    const auto tags = varno::test::ReadFlvTags(varno::test::ReadFileBytes(flv));
    if (tags.empty()) return 1;
  }
  const double readCpu = (processCpuSeconds() - start) / runs;

  // Bmuxer: read and parse the FLV and mux it, all in this process.
  size_t packets = 0, outputBytes = 0;
  start = processCpuSeconds();
  for (int i = 0; i < runs; ++i) {
    const auto tags = varno::test::ReadFlvTags(varno::test::ReadFileBytes(flv));
    varno::test::FlvFeedStats stats;
    outputBytes = 0;
    {
      media::ffmpeg::Bmuxer muxer(&outputBytes, &countBytes);
      for (const auto& tag : tags) varno::test::FeedFlvTag(tag, &muxer, &muxer, &stats);
    }
    packets = stats.audioPackets + stats.videoFrames;
  }
  const double bmuxerCpu = (processCpuSeconds() - start) / runs;

  // The ffmpeg CLI doing the same remux (process start-up included).
  start = childrenCpuSeconds();
  for (int i = 0; i < runs; ++i) {
    if (run("ffmpeg -nostdin -v error -y -i " + flv +
            " -c copy -f mp4 -movflags frag_keyframe+empty_moov " + mp4) != 0) {
      std::fprintf(stderr, "ffmpeg remux failed\n");
      return 1;
    }
  }
  const double ffmpegCpu = (childrenCpuSeconds() - start) / runs;
  const auto ffmpegBytes = std::filesystem::file_size(mp4);

  // The CLI's start-up alone (loading its libraries), to put the ratio in perspective.
  start = childrenCpuSeconds();
  for (int i = 0; i < runs; ++i) run("ffmpeg -nostdin -version > /dev/null");
  const double startupCpu = (childrenCpuSeconds() - start) / runs;

  std::printf("input: %.1f MiB FLV, %zu packets (audio + video), %d runs each\n",
              double(fileSize) / 1048576.0, packets, runs);
  std::printf("Bmuxer      : %8.2f ms CPU per remux, %10.0f packets/s, output %.1f MiB\n",
              bmuxerCpu * 1e3, double(packets) / bmuxerCpu, double(outputBytes) / 1048576.0);
  std::printf("  of which FLV reading: %.2f ms\n", readCpu * 1e3);
  std::printf("ffmpeg CLI  : %8.2f ms CPU per remux, %10.0f packets/s, output %.1f MiB\n",
              ffmpegCpu * 1e3, double(packets) / ffmpegCpu, double(ffmpegBytes) / 1048576.0);
  std::printf("  of which start-up (ffmpeg -version): %.2f ms\n", startupCpu * 1e3);
  std::printf("ratio Bmuxer / ffmpeg CPU time: %.2f (%.2f without the CLI's start-up)\n",
              bmuxerCpu / ffmpegCpu, bmuxerCpu / (ffmpegCpu - startupCpu));

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
