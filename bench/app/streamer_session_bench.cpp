// What the streamer's preview costs: ffmpeg publishes a 1280x720, 30 fps,
// 2.5 Mbit/s test pattern with AAC in real time to a streamer session (RTMP
// on 127.0.0.1:1935, a stored channel, a P2P transmitter through a
// varno-tracker), once without a preview and once with a preview receiver
// that muxes fragmented MP4 (to nowhere), as the page's preview player does.
// Prints the session process's CPU seconds (user + system) per second of
// stream for both runs and their ratio.
//
// Runs in a private network namespace of its own (needs root), so that the
// peers' well-known ports, multicast and UPnP searches stay off the network.
//
// Usage: streamer_session_bench [seconds of stream per run, default 15]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/Socket.h"
#include "media/ffmpeg/Bmuxer.h"
#include "support/NetworkNamespace.h"
#include "support/TestPattern.h"
#include "varno/database.hpp"
#include "varno/stream_keys.hpp"
#include "varno/streamer_session.hpp"

extern char** environ;

namespace {

bool streamer_bench_enter_private_network() {
  std::string why;
  if (varno::test::EnterPrivateNetwork(&why)) return true;
  std::fprintf(stderr, "streamer_session_bench: cannot enter a private network (run as root): %s\n",
               why.c_str());
  return false;
}

double streamer_bench_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::atomic<uint64_t> streamer_bench_muxed{0};

int streamer_bench_discard(void*, uint8_t*, int size) {
  streamer_bench_muxed += uint64_t(size);
  return size;
}

bool streamer_bench_wait(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  if (!streamer_bench_enter_private_network()) return 1;
  basis::net::IgnoreSigpipe();
  char dir_template[] = "/tmp/varno-streamer-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;

  pid_t tracker = -1;
  {
    std::vector<std::string> args = {VARNO_TRACKER_BIN, "--bind", "127.0.0.1:3004"};
    std::vector<char*> argv_tracker;
    for (auto& a : args) argv_tracker.push_back(a.data());
    argv_tracker.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&tracker, argv_tracker[0], &actions, nullptr, argv_tracker.data(), environ) !=
        0)
      return 1;
    posix_spawn_file_actions_destroy(&actions);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  int status = 0;
  {
    database db(dir + "/varno.db");
    std::array<uint8_t, 32> seed{};
    seed.fill(0x5b);
    stream_keys keys;
    make_stream_keys(keys, seed.data(), seed.size(), false);
    const std::string key = stream_key_to_hex(keys);
    db.create_channel("127.0.0.1:3004", "bench", "bench", "", seed, key, "2026-12-13", "");
    streamer_session session(&db, nullptr, false);
    if (!session.start_rtmp_server()) return 1;

    varno::test::TestPattern camera;
    camera.target = "rtmp://127.0.0.1:1935/app/" + key;
    camera.size = "1280x720";
    camera.seconds = seconds;
    camera.zeroLatency = true;
    camera.gop = 60;
    camera.videoOptions = {"-b:v", "2500k", "-maxrate", "2500k", "-bufsize", "5000k"};
    const std::string publish = camera.shellCommand();

    double per_second[2] = {0, 0};
    for (int preview_on = 0; preview_on < 2; ++preview_on) {
      std::shared_ptr<media::ffmpeg::Bmuxer> muxer;
      uint64_t id = 0;
      if (preview_on) {
        muxer = std::make_shared<media::ffmpeg::Bmuxer>(nullptr, &streamer_bench_discard);
        id = session.add_preview_receivers(muxer, muxer);
      }
      const double before = streamer_bench_cpu_seconds();
      if (std::system(publish.c_str()) != 0) {
        std::fprintf(stderr, "streamer_session_bench: ffmpeg failed\n");
        status = 1;
      }
      streamer_bench_wait([&] { return session.live_publication_count() == 0; }, 30);
      per_second[preview_on] = (streamer_bench_cpu_seconds() - before) / double(seconds);
      if (preview_on) session.remove_preview_receivers(id);
    }
    std::printf("streamer session, %d s of 1280x720 30 fps 2.5 Mbit/s per run\n", seconds);
    std::printf("  CPU per second of stream, preview off: %.4f s\n", per_second[0]);
    std::printf("  CPU per second of stream, preview on:  %.4f s (muxed %.1f MB)\n", per_second[1],
                double(streamer_bench_muxed.load()) / 1e6);
    if (per_second[0] > 0) std::printf("  preview on / off: %.2f\n", per_second[1] / per_second[0]);
  }
  ::kill(tracker, SIGTERM);
  ::waitpid(tracker, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  return status;
}
