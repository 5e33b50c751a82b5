// What the swarm adds between a publisher and a viewer.
//
// ffmpeg publishes a 2.5 Mbit/s test pattern (1280x720, 30 fps, a key frame
// every 2 s, AAC) in real time, through its tee muxer to two receivers at
// once:
//   (a) varno-ingest --tracker (P2P transmitter) -> swarm -> one varno-watch
//       muxing to /dev/null, with a varno-tracker;
//   (b) ffmpeg -listen 1 -i rtmp://... -c copy -f mp4
//       -movflags frag_keyframe+empty_moov+default_base_moof (no swarm), the floor.
// Per video frame: (a) from entering varno-ingest to leaving the watcher's
// muxer (both programs log each frame's decoding time and the monotonic
// clock; matched by decoding time); (b) from entering varno-ingest (the same
// frame reaches both receivers together) to the end of the floor's fragment
// that holds it (the k-th video sample of its output is the k-th frame).
// Also the CPU seconds (user + system) per second of stream of the ingest
// with its transmitter, of one watcher and of the floor.
//
// Runs in a private network namespace of its own (needs root), so that the
// peers' well-known ports, multicast and UPnP searches stay off the network.
//
// Usage: live_latency_bench [seconds of stream, default 30]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"
#include "basis/Time.h"
#include "support/TestPattern.h"

extern char** environ;

namespace {

const char* const kSeed = "be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c4be7c";

struct Child {
  pid_t pid = -1;
  double cpuSeconds = 0;
  int status = -1;
};

// Starts `args` with stdin from /dev/null, stdout to `out` (a path, or the
// write end of a pipe when outFd >= 0) and stderr to `err`.
Child Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            int outFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

void Wait(Child& child) {
  if (child.pid <= 0) return;
  rusage usage{};
  int status = 0;
  if (wait4(child.pid, &status, 0, &usage) == child.pid) {
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    child.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  child.pid = -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "dts time" lines.
std::vector<std::pair<long long, long long>> ReadFrameLog(const std::string& path) {
  std::vector<std::pair<long long, long long>> lines;
  std::ifstream in(path);
  long long dts, time;
  while (in >> dts >> time) lines.emplace_back(dts, time);
  return lines;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads the floor's fragmented MP4 from `fd` as it comes and notes, for every
// video sample (track 1), the monotonic time at which the fragment holding it
// was complete.
std::vector<long long> ReadFloorSamples(int fd) {
  std::vector<long long> arrivals;
  std::string buffer;
  size_t pendingSamples = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, size_t(n));
    const long long now = basis::PerformanceCounterNanos();
    size_t at = 0;
    while (buffer.size() - at >= 8) {
      const auto* box = reinterpret_cast<const uint8_t*>(buffer.data() + at);
      const uint32_t size = Be32(box);
      if (size < 8 || buffer.size() - at < size) break;
      const std::string type(buffer.data() + at + 4, 4);
      if (type == "moof") {
        // moof > traf > (tfhd: track id) + trun: sample count.
        for (size_t t = 8; t + 8 <= size;) {
          const uint32_t trafSize = Be32(box + t);
          if (trafSize < 8 || t + trafSize > size) break;
          if (std::memcmp(box + t + 4, "traf", 4) == 0) {
            uint32_t track = 0, samples = 0;
            for (size_t c = t + 8; c + 8 <= t + trafSize;) {
              const uint32_t childSize = Be32(box + c);
              if (childSize < 8 || c + childSize > t + trafSize) break;
              if (std::memcmp(box + c + 4, "tfhd", 4) == 0 && childSize >= 16)
                track = Be32(box + c + 12);
              if (std::memcmp(box + c + 4, "trun", 4) == 0 && childSize >= 16)
                samples = Be32(box + c + 12);
              c += childSize;
            }
            if (track == 1) pendingSamples += samples;
          }
          t += trafSize;
        }
      } else if (type == "mdat") {
        for (size_t i = 0; i < pendingSamples; ++i) arrivals.push_back(now);
        pendingSamples = 0;
      }
      at += size;
    }
    buffer.erase(0, at);
  }
  return arrivals;
}

struct Percentiles {
  double p50 = 0, p95 = 0, p99 = 0;
  size_t count = 0;
};

Percentiles Summarise(std::vector<double> values) {
  Percentiles p;
  p.count = values.size();
  if (values.empty()) return p;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
  };
  p.p50 = at(0.50);
  p.p95 = at(0.95);
  p.p99 = at(0.99);
  return p;
}

bool EnterPrivateNetwork() {
  std::string why;
  if (varno::test::EnterPrivateNetwork(&why)) return true;
  std::fprintf(stderr, "live_latency_bench: cannot enter a private network (run as root): %s\n",
               why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  if (!EnterPrivateNetwork()) return 1;
  char dirTemplate[] = "/tmp/varno-latency-XXXXXX";
  if (!::mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  auto file = [&](const char* name) { return dir + "/" + name; };

  Child tracker =
      Spawn({VARNO_TRACKER_BIN, "--bind", "127.0.0.1:3004"}, "/dev/null", file("tracker.err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Child ingest =
      Spawn({VARNO_INGEST_BIN, "--listen", "127.0.0.1:1935", "--key", "live", "--tracker",
             "127.0.0.1:3004", "--seed", kSeed, "--frame-log", file("ingest-frames.log")},
            file("ingest.out"), file("ingest.err"));
  std::string key;
  for (int i = 0; i < 300 && key.empty(); ++i) {
    const std::string out = ReadFile(file("ingest.out"));
    const size_t at = out.find("\"public_key\":\"");
    if (at != std::string::npos && out.size() >= at + 14 + 64) key = out.substr(at + 14, 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (key.empty()) {
    std::fprintf(stderr, "live_latency_bench: varno-ingest printed no key:\n%s",
                 ReadFile(file("ingest.err")).c_str());
    return 1;
  }
  Child watcher = Spawn({VARNO_WATCH_BIN, "--tracker", "127.0.0.1:3004", "--key", key, "--out",
                         "/dev/null", "--frame-log", file("watch-frames.log")},
                        file("watch.out"), file("watch.err"));
  int floorPipe[2];
  if (::pipe(floorPipe) != 0) return 1;
  Child floor =
      Spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
             "rtmp://127.0.0.1:1936/app/live", "-map", "0:v", "-map", "0:a", "-c", "copy", "-f",
             "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "pipe:1"},
            "", file("floor.err"), floorPipe[1]);
  ::close(floorPipe[1]);
  std::vector<long long> floorArrivals;
  std::thread floorReader([&] { floorArrivals = ReadFloorSamples(floorPipe[0]); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  varno::test::TestPattern camera;
  camera.target = "[f=flv]rtmp://127.0.0.1:1935/app/live|[f=flv]rtmp://127.0.0.1:1936/app/live";
  camera.size = "1280x720";
  camera.sampleRate = 48000;
  camera.seconds = seconds;
  camera.hideBanner = false;
  camera.zeroLatency = true;
  camera.gop = 60;
  camera.videoOptions = {"-b:v",  "2500k",       "-maxrate", "2500k",         "-bufsize",
                         "2500k", "-keyint_min", "60",       "-sc_threshold", "0"};
  camera.audioOptions = {"-b:a", "128k"};
  camera.outputOptions = {"-flags", "+global_header", "-map", "0:v", "-map", "1:a"};
  camera.format = "tee";
  Child publisher = Spawn(camera.argv(), "/dev/null", file("publisher.err"));
  Wait(publisher);
  Wait(ingest);
  Wait(floor);
  floorReader.join();
  ::close(floorPipe[0]);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::kill(watcher.pid, SIGTERM);
  Wait(watcher);
  ::kill(tracker.pid, SIGTERM);
  Wait(tracker);

  const auto entered = ReadFrameLog(file("ingest-frames.log"));
  const auto left = ReadFrameLog(file("watch-frames.log"));
  std::map<long long, long long> enteredAt(entered.begin(), entered.end());
  std::vector<double> swarm, floorLatency;
  for (const auto& [dts, time] : left) {
    auto it = enteredAt.find(dts);
    if (it != enteredAt.end()) swarm.push_back(double(time - it->second) / 1e6);
  }
  for (size_t k = 0; k < floorArrivals.size() && k < entered.size(); ++k)
    floorLatency.push_back(double(floorArrivals[k] - entered[k].second) / 1e6);

  const Percentiles s = Summarise(swarm), f = Summarise(floorLatency);
  std::printf(
      "live_latency_bench: %d s of 1280x720 30 fps H.264 at 2.5 Mbit/s + AAC, published in real "
      "time\n",
      seconds);
  std::printf("exit codes: publisher %d, varno-ingest %d, ffmpeg floor %d, varno-watch %d\n",
              publisher.status, ingest.status, floor.status, watcher.status);
  std::printf(
      "video frames: %zu entered varno-ingest, %zu left the watcher's muxer, %zu in the floor's "
      "output\n",
      entered.size(), left.size(), floorArrivals.size());
  std::printf("%-44s %9s %9s %9s\n", "latency per video frame (ms)", "p50", "p95", "p99");
  std::printf("%-44s %9.1f %9.1f %9.1f\n", "ingest -> swarm -> varno-watch muxer out", s.p50, s.p95,
              s.p99);
  std::printf("%-44s %9.1f %9.1f %9.1f\n", "ffmpeg -listen -c copy fragmented mp4 (floor)", f.p50,
              f.p95, f.p99);
  std::printf("%-44s %9.2f %9.2f %9.2f\n", "ratio swarm / floor", f.p50 > 0 ? s.p50 / f.p50 : 0,
              f.p95 > 0 ? s.p95 / f.p95 : 0, f.p99 > 0 ? s.p99 / f.p99 : 0);
  const double floorCpu = floor.cpuSeconds / seconds;
  std::printf(
      "CPU seconds per second of stream: varno-ingest + transmitter %.3f (%.2fx floor), "
      "varno-watch %.3f (%.2fx floor), ffmpeg floor %.3f\n",
      ingest.cpuSeconds / seconds, floorCpu > 0 ? ingest.cpuSeconds / seconds / floorCpu : 0,
      watcher.cpuSeconds / seconds, floorCpu > 0 ? watcher.cpuSeconds / seconds / floorCpu : 0,
      floorCpu);
  if (s.count == 0 || f.count == 0) {
    std::printf("no latency measured; logs in %s\n", dir.c_str());
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
