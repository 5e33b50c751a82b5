// CPU cost of RTMP ingest, in two parts.
//
// Full speed: a 20 Mbit/s H.264 + AAC stream published with `ffmpeg -c copy`
// at full speed (no -re) to
//   (a) our ingest (IngestConnection under a TCPAcceptor, frames counted and
//       dropped), and
//   (b) `ffmpeg -listen 1 -i rtmp://127.0.0.1:PORT/app/KEY -c copy -f null -`,
// measuring the CPU time (user + system) of the receiving side only.
//
// Live: a 2.5 Mbit/s stream published in real time (`ffmpeg -re -c copy`),
// one run to each of
//   (a) our ingest as above, in this process,
//   (b) every varno-ingest program given with --program (another build's, for
//       a before/after comparison; it also muxes to /dev/null), and
//   (c) nginx with its RTMP module, a live application receiving the same
//       stream (what nginx-rtmp does to relay it),
// measuring each receiver's CPU (core-seconds per second) and system calls
// per second with `perf stat` over the middle of the publication, and the
// ratios to nginx's.
//
// Usage: rtmp_ingest_bench [--seconds S (20)] [--runs N (3)] [--live-seconds S (20)]
//                          [--program PATH]... [--live-only] [--full-only]
// (the first two may also be given as plain numbers, in that order).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basis/net/Socket.h"
#include "basis/net/TCPAcceptor.h"
#include "media/rtmp/IngestConnection.h"
#include "support/TestPattern.h"

extern char** environ;

namespace {

struct Counters {
  std::atomic<uint64_t> videoBytes{0};
  std::atomic<uint64_t> audioBytes{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<int> ended{0};
};

class CountingReceiver : public media::EncodedAudioReceiverInterface,
                         public media::EncodedVideoReceiverInterface {
 public:
  explicit CountingReceiver(Counters* c) : c_(c) {}
  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override {}
  void receiveEncodedAudioPacket(const uint8_t*, size_t size, int64_t) override {
    c_->audioBytes += size;
  }
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {}
  void receiveEncodedVideoFrame(const uint8_t*, size_t size, int64_t, int64_t) override {
    c_->videoBytes += size;
    ++c_->frames;
  }

 private:
  Counters* c_;
};

class BenchIngest : public media::rtmp::IngestConnection {
 public:
  BenchIngest(int socket, Counters* counters)
      : IngestConnection(socket), counters_(counters), receiver_(counters) {}
  ~BenchIngest() override { ++counters_->ended; }

 protected:
  bool publish(const std::string& key) override { return key == "key"; }
  media::EncodedAudioReceiverInterface* audioReceiver() override { return &receiver_; }
  media::EncodedVideoReceiverInterface* videoReceiver() override { return &receiver_; }

 private:
  Counters* counters_;
  CountingReceiver receiver_;
};

pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double cpuOf(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

int waitFor(pid_t pid, rusage* usage) {
  int status = 0;
  rusage local{};
  wait4(pid, &status, 0, usage ? usage : &local);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> publisher(const std::string& input, uint16_t port) {
  return {"ffmpeg",
          "-nostdin",
          "-loglevel",
          "error",
          "-i",
          input,
          "-c",
          "copy",
          "-f",
          "flv",
          "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key"};
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Run {
  double cpu = 0;
  double wall = 0;
};

// The acceptor as the program sets it up.
struct BenchAcceptor : basis::net::TCPAcceptor<BenchIngest, Counters*> {
  explicit BenchAcceptor(Counters* counters) : TCPAcceptor(Options(), counters) {
    setChooseConnectionToEnd(&media::rtmp::ConnectionToReplace<BenchIngest>);
  }
  static basis::net::TCPAcceptorOptions Options() {
    basis::net::TCPAcceptorOptions options;
    options.maxConnections = media::rtmp::IngestConnection::kMaxConnections;
    return options;
  }
};

Run runOurs(const std::string& input, uint64_t* bytes) {
  Counters counters;
  BenchAcceptor acceptor(&counters);
  if (!acceptor.start(boost::asio::ip::address_v4::loopback(), 0)) std::exit(1);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(publisher(input, acceptor.port()));
  const int code = waitFor(pid, nullptr);
  while (counters.ended.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto end = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  acceptor.stop();
  if (code != 0) std::fprintf(stderr, "publisher to the ingest exited with %d\n", code);
  *bytes = counters.videoBytes + counters.audioBytes;
  return {cpuOf(after) - cpuOf(before), std::chrono::duration<double>(end - start).count()};
}

// Waits (at most 5 s) until something listens on 127.0.0.1:`port`. A probe
// connection would be taken as a publication by some receivers, so the
// listening state is read from /proc instead.
bool waitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    char command[128];
    std::snprintf(command, sizeof command, "grep -qi ':%04X 00000000:0000 0A' /proc/net/tcp", port);
    if (std::system(command) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Run runFfmpeg(const std::string& input) {
  const uint16_t port = freePort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t listener = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
                                "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key", "-c",
                                "copy", "-f", "null", "-"});
  waitListening(port);
  const pid_t pub = spawn(publisher(input, port));
  rusage usage{};
  const int code = waitFor(listener, &usage);
  waitFor(pub, nullptr);
  const auto end = std::chrono::steady_clock::now();
  if (code != 0) std::fprintf(stderr, "ffmpeg -listen exited with %d\n", code);
  return {cpuOf(usage), std::chrono::duration<double>(end - start).count()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Full speed: CPU time of the whole publication, ours against ffmpeg -listen.
void runFull(const std::string& dir, int inputSeconds, int runs) {
  const std::string input = dir + "/in.flv";
  std::printf("making %d s of 20 Mbit/s 1280x720 H.264 (CBR with filler) + AAC ...\n",
              inputSeconds);
  std::fflush(stdout);
  varno::test::TestPattern fixture;
  fixture.target = input;
  fixture.size = "1280x720";
  fixture.seconds = inputSeconds;
  fixture.realTime = false;
  fixture.hideBanner = false;
  fixture.overwrite = true;
  fixture.preset = "ultrafast";
  fixture.yuv420p = false;
  fixture.gop = 60;
  fixture.videoOptions = {
      "-b:v", "20M",      "-minrate", "20M",          "-maxrate",
      "20M",  "-bufsize", "20M",      "-x264-params", "nal-hrd=cbr:force-cfr=1"};
  fixture.audioOptions = {"-ac", "2", "-b:a", "128k"};
  const std::string make = fixture.shellCommand();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "could not make the input\n");
    return;
  }
  const std::string sizeCommand = "stat -c %s " + input;
  FILE* p = popen(sizeCommand.c_str(), "r");
  long long inputBytes = 0;
  if (p) {
    if (std::fscanf(p, "%lld", &inputBytes) != 1) inputBytes = 0;
    pclose(p);
  }
  std::printf("input: %lld bytes, %.1f Mbit/s over %d s\n\n", inputBytes,
              inputBytes * 8.0 / 1e6 / inputSeconds, inputSeconds);

  std::vector<double> ours, theirs;
  uint64_t received = 0;
  std::printf("%-4s %-28s %-28s\n", "run", "varno ingest cpu / wall (s)",
              "ffmpeg -listen cpu / wall (s)");
  for (int i = 0; i < runs; ++i) {
    const Run a = runOurs(input, &received);
    const Run b = runFfmpeg(input);
    ours.push_back(a.cpu);
    theirs.push_back(b.cpu);
    std::printf("%-4d %8.3f / %-17.3f %8.3f / %-17.3f\n", i + 1, a.cpu, a.wall, b.cpu, b.wall);
  }
  const double o = median(ours), t = median(theirs);
  std::printf(
      "\nmedian CPU time: varno ingest %.3f s, ffmpeg -listen %.3f s, ratio (varno / ffmpeg) "
      "%.2f\n",
      o, t, t > 0 ? o / t : 0.0);
  std::printf("media bytes delivered to the receivers per run: %llu\n",
              (unsigned long long)received);
}

// --- Live: CPU and system calls per second beside nginx-rtmp -------------

struct LiveFigures {
  std::string receiver;
  std::optional<double> cpu;       // core-seconds per second
  std::optional<double> syscalls;  // per second
  std::string note;
};

// Counts the system calls and the CPU time of process `pid` for `seconds`
// with perf; empty figures when perf could not measure.
void measure(pid_t pid, int seconds, const std::string& dir, LiveFigures* figures) {
  const std::string out = dir + "/perf.csv";
  const pid_t perf =
      spawn({"perf", "stat", "-x", ",", "-o", out, "-e", "raw_syscalls:sys_enter,task-clock", "-p",
             std::to_string(pid), "--", "sleep", std::to_string(seconds)});
  if (perf < 0 || waitFor(perf, nullptr) != 0) {
    figures->note = "perf stat failed (it needs root or kernel.perf_event_paranoid <= 0)";
    return;
  }
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (fields.size() < 3 || fields[0].empty() || fields[0][0] == '<') continue;
    const double value = std::atof(fields[0].c_str());
    if (fields[2].find("raw_syscalls:sys_enter") != std::string::npos)
      figures->syscalls = value / seconds;
    else if (fields[2].find("task-clock") != std::string::npos)
      figures->cpu = value / 1000.0 / seconds;  // msec
  }
  if (!figures->cpu || !figures->syscalls) figures->note = "perf gave no figures";
}

// Publishes `input` in real time to `url` for its whole length; measures
// `pid` over its middle (from 2 s after the start until 2 s before the end).
// True when the publisher ended well.
bool publishLive(const std::string& input, int seconds, const std::string& url, pid_t pid,
                 const std::string& dir, LiveFigures* figures) {
  const pid_t publisherPid = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", input,
                                    "-c", "copy", "-f", "flv", url});
  if (publisherPid < 0) return false;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measure(pid, std::max(1, seconds - 4), dir, figures);
  return waitFor(publisherPid, nullptr) == 0;
}

LiveFigures liveOurs(const std::string& input, int seconds, const std::string& dir) {
  LiveFigures figures{"varno ingest (this build, in process)", {}, {}, ""};
  Counters counters;
  BenchAcceptor acceptor(&counters);
  if (!acceptor.start(boost::asio::ip::address_v4::loopback(), 0)) std::exit(1);
  const bool ok = publishLive(input, seconds,
                              "rtmp://127.0.0.1:" + std::to_string(acceptor.port()) + "/app/key",
                              ::getpid(), dir, &figures);
  while (counters.ended.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  acceptor.stop();
  if (!ok) figures.note = "the publisher failed";
  figures.note += (figures.note.empty() ? "" : "; ") + std::to_string(counters.frames.load()) +
                  " video frames received";
  return figures;
}

LiveFigures liveProgram(const std::string& program, const std::string& input, int seconds,
                        const std::string& dir) {
  LiveFigures figures{program, {}, {}, ""};
  const uint16_t port = freePort();
  const pid_t pid = spawn({program, "--listen", "127.0.0.1:" + std::to_string(port), "--key", "key",
                           "--out", "/dev/null"});
  if (pid < 0 || !waitListening(port)) {
    figures.note = "did not start";
    if (pid > 0) ::kill(pid, SIGKILL), waitFor(pid, nullptr);
    return figures;
  }
  const bool ok = publishLive(
      input, seconds, "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key", pid, dir, &figures);
  if (!ok) figures.note = "the publisher failed";
  // The program exits once the publication has ended.
  for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

LiveFigures liveNginx(const std::string& input, int seconds, const std::string& dir) {
  LiveFigures figures{"nginx-rtmp (live application, one worker)", {}, {}, ""};
  std::string module;
  for (const char* candidate :
       {"/usr/lib/nginx/modules/ngx_rtmp_module.so", "/usr/share/nginx/modules/ngx_rtmp_module.so"})
    if (::access(candidate, R_OK) == 0) module = candidate;
  if (module.empty() || ::access("/usr/sbin/nginx", X_OK) != 0) {
    figures.note = "nginx with the rtmp module is not installed (scripts/setup.sh installs it)";
    return figures;
  }
  const uint16_t port = freePort();
  {
    std::ofstream conf(dir + "/nginx.conf");
    conf << "load_module " << module << ";\n"
         << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir << "/nginx.err warn;\npid " << dir << "/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "rtmp { server { listen 127.0.0.1:" << port << "; application app { live on; } } }\n";
  }
  const pid_t pid =
      spawn({"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx.err"});
  if (pid < 0 || !waitListening(port)) {
    figures.note = "nginx did not start (see " + dir + "/nginx.err)";
  } else if (!publishLive(input, seconds, "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key",
                          pid, dir, &figures)) {
    figures.note = "the publisher failed";
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    waitFor(pid, nullptr);
  }
  return figures;
}

std::string figure(const std::optional<double>& value, const char* format) {
  if (!value) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

std::string ratio(const std::optional<double>& value, const std::optional<double>& base) {
  if (!value || !base || *base <= 0) return "n/a";
  return figure(*value / *base, "%.2f");
}

void runLive(int seconds, const std::vector<std::string>& programs, const std::string& dir) {
  const std::string input = dir + "/live.flv";
  std::printf("\nlive: making %d s of 2.5 Mbit/s 1280x720 30 fps H.264 (CBR) + AAC ...\n", seconds);
  std::fflush(stdout);
  varno::test::TestPattern fixture;
  fixture.target = input;
  fixture.size = "1280x720";
  fixture.seconds = seconds;
  fixture.realTime = false;
  fixture.overwrite = true;
  fixture.preset = "ultrafast";
  fixture.gop = 60;
  fixture.videoOptions = {
      "-b:v",  "2372k",    "-minrate", "2372k",        "-maxrate",
      "2372k", "-bufsize", "2372k",    "-x264-params", "nal-hrd=cbr:force-cfr=1"};
  fixture.audioOptions = {"-ac", "2", "-b:a", "128k"};
  if (std::system(fixture.shellCommand().c_str()) != 0) {
    std::fprintf(stderr, "could not make the live input\n");
    return;
  }
  std::vector<LiveFigures> rows;
  rows.push_back(liveOurs(input, seconds, dir));
  for (const std::string& program : programs)
    rows.push_back(liveProgram(program, input, seconds, dir));
  rows.push_back(liveNginx(input, seconds, dir));
  const LiveFigures& nginx = rows.back();

  std::printf(
      "live: %d s published with ffmpeg -re -c copy to each receiver in turn, measured over "
      "the middle %d s\n\n",
      seconds, std::max(1, seconds - 4));
  std::printf("%-60s %14s %12s %11s %16s\n", "receiver", "cpu core-s/s", "syscalls/s", "cpu/nginx",
              "syscalls/nginx");
  for (const LiveFigures& row : rows) {
    std::printf("%-60s %14s %12s %11s %16s%s%s\n", row.receiver.c_str(),
                figure(row.cpu, "%.4f").c_str(), figure(row.syscalls, "%.0f").c_str(),
                ratio(row.cpu, nginx.cpu).c_str(), ratio(row.syscalls, nginx.syscalls).c_str(),
                row.note.empty() ? "" : "  ", row.note.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int inputSeconds = 20, runs = 3, liveSeconds = 20;
  bool full = true, live = true;
  std::vector<std::string> programs;
  int plain = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue)
      inputSeconds = std::atoi(argv[++i]);
    else if (arg == "--runs" && hasValue)
      runs = std::atoi(argv[++i]);
    else if (arg == "--live-seconds" && hasValue)
      liveSeconds = std::atoi(argv[++i]);
    else if (arg == "--program" && hasValue)
      programs.push_back(argv[++i]);
    else if (arg == "--live-only")
      full = false;
    else if (arg == "--full-only")
      live = false;
    else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0])) && plain < 2)
      (plain++ == 0 ? inputSeconds : runs) = std::atoi(arg.c_str());
    else {
      std::fprintf(stderr,
                   "usage: rtmp_ingest_bench [--seconds S] [--runs N] [--live-seconds S] "
                   "[--program PATH]... [--live-only] [--full-only]\n");
      return 2;
    }
  }
  if (inputSeconds < 1 || runs < 1 || liveSeconds < 6) {
    std::fprintf(stderr, "seconds and runs must be positive, live seconds at least 6\n");
    return 2;
  }
  basis::net::IgnoreSigpipe();

  char dirTemplate[] = "/tmp/varno-rtmp-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  if (full) runFull(dir, inputSeconds, runs);
  if (live) runLive(liveSeconds, programs, dir);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
