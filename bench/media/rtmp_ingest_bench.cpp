// CPU cost of RTMP ingest: a 20 Mbit/s H.264 + AAC stream published with
// `ffmpeg -c copy` at full speed (no -re) to
//   (a) our ingest (IngestConnection under a TCPAcceptor, frames counted and
//       dropped), and
//   (b) `ffmpeg -listen 1 -i rtmp://127.0.0.1:PORT/app/KEY -c copy -f null -`,
// measuring the CPU time (user + system) of the receiving side only.
//
// Usage: rtmp_ingest_bench [seconds of input, default 20] [runs, default 3]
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
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

Run runOurs(const std::string& input, uint64_t* bytes) {
  Counters counters;
  basis::net::TCPAcceptor<BenchIngest, Counters*> acceptor(&counters);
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

Run runFfmpeg(const std::string& input) {
  const uint16_t port = freePort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t listener = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
                                "rtmp://127.0.0.1:" + std::to_string(port) + "/app/key", "-c",
                                "copy", "-f", "null", "-"});
  // A probe connection would be taken as the publication, so the listening
  // state is read from /proc instead.
  for (int i = 0; i < 500; ++i) {
    char command[128];
    std::snprintf(command, sizeof command, "grep -qi ':%04X 00000000:0000 0A' /proc/net/tcp", port);
    if (std::system(command) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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

}  // namespace

int main(int argc, char** argv) {
  const int inputSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/varno-rtmp-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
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
    return 1;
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
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
