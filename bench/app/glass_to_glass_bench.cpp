// Glass to glass under three sessions: from ffmpeg's publication to the bytes
// of session B's player reply, and to the picture the program's page shows.
//
// ffmpeg publishes a test pattern (640x360, 30 fps, a key frame every 2 s,
// AAC) with its frame number drawn into the top 16 rows (16 blocks of 40 px,
// block i white when bit i is set) in real time through its tee muxer to
// three receivers at once:
//   (a) session A's RTMP listener on 127.0.0.1:1935 (a stored channel, its P2P
//       transmitter) -> swarm (a varno-tracker) -> sessions B and C, whose
//       stream routes answer GET /api/stream/<key> with the chunked MP4 reply;
//   (b) ffmpeg -listen 1 -i rtmp://... -c copy -f mp4
//       -movflags frag_keyframe+empty_moov+default_base_moof -listen 1 http://...
//       (no swarm), the floor of the reply bytes;
//   (c) the same into a pipe with the program's fragment options
//       (frag_keyframe+empty_moov, frag_size 65536; Chromium does not play
//       default_base_moof fragments as they come), the floor of the picture.
//       Its player joins when the page does, as a viewer's reply begins: the
//       initialisation segment, then the fragments from the next one that
//       starts with a key frame, as one endless chunked reply.
// Reply bytes: a video frame is known by 32 bytes from the middle of its coded
// data, which both MP4 streams carry unchanged. Per frame: from its arrival at
// A's ingest (a receiver added to A's preview set notes the monotonic time) to
// the moment the reply byte completing those 32 bytes was read, for B's reply
// and for floor (b).
// Picture: headless Chromium opens the program's page from session C (in a
// driver page of the same origin), which watches the channel as a person
// would, and beside it plays floor (c) the same way (with the page's
// live-edge keeping when the page has it). For every frame each player
// presents (requestVideoFrameCallback), the driver reads the drawn frame
// number and notes the presentation time on the wall clock; per frame: from
// its arrival at A's ingest (the wall clock there) to its presentation, from
// 12 s after the player began (the time a player takes to settle) to the end.
// Printed: p50/p95 of each and their ratio to the floor.
// Then, with B and C gone: the CPU seconds per second of stream of this
// process (session A with its transmitter) without and with A's preview
// playing.
//
// Runs in a private network namespace of its own (needs root), so that the
// well-known ports, multicast and UPnP searches stay off the network.
//
// Usage: glass_to_glass_bench [seconds of measurement, default 20] [page folder,
//        default the source tree's webui]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "session.hpp"
#include "basis/Time.h"
#include "media/support/HeadlessChromium.h"
#include "support/NetworkNamespace.h"
#include "support/Subprocess.h"
#include "support/TestHttpServer.h"
#include "support/TestPattern.h"
#include "varno/stream_keys.hpp"

extern char** environ;

namespace {

constexpr size_t kSignature = 32;
constexpr int kRate = 30;
constexpr int kCodeBits = 16;
constexpr double kSettleMs = 12000;  // a player's first 12 s are not measured
const char* const kTracker = "127.0.0.1:3004";

// The wall clock in ms since 1970, as the page's performance.timeOrigin +
// performance.now() gives it.
double g2g_wall_ms() {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()) /
         1000.0;
}

// Draws the frame number n into the top 16 rows: black, then block i (40 px
// wide) white when bit i of n is set.
std::string g2g_frame_code_filter() {
  std::string filter = "drawbox=x=0:y=0:w=640:h=16:color=black:t=fill";
  for (int i = 0; i < kCodeBits; ++i)
    filter += ",drawbox=x=" + std::to_string(40 * i) + ":y=0:w=40:h=16:color=white:t=fill:enable='gte(mod(n," +
              std::to_string(2 << i) + ")," + std::to_string(1 << i) + ")'";
  return filter;
}

// The page that drives the program's page (in a frame of the same origin):
// once the bench stores "g2g-watch" it watches the channel and plays floor
// (c) beside it, and it stores every presented frame of each player as
// "n:wall-ms" words under "g2g-page" and "g2g-floor", every 2 s.
const char* const kG2gDriver = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<iframe id="page" src="index.html" style="border:0;width:1280px;height:900px"></iframe>
<video id="floor" muted playsinline width="320"></video>
<script src="live-edge.js"></script>
<script>
'use strict';
const query = new URLSearchParams(location.search);
const frame = document.getElementById('page');
const doc = () => frame.contentDocument;
const el = (id) => doc().getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const canvas = document.createElement('canvas');
canvas.width = 640;
canvas.height = 16;
const context = canvas.getContext('2d', {willReadFrequently: true});
const seen = {page: [], floor: []};
let token = '';
function frameNumber(video) {
  context.drawImage(video, 0, 0, 640, 16, 0, 0, 640, 16);
  const pixels = context.getImageData(0, 0, 640, 16).data;
  let n = 0;
  for (let i = 0; i < 16; ++i) if (pixels[(8 * 640 + 40 * i + 20) * 4] > 128) n |= 1 << i;
  return n;
}
function watchFrames(video, list) {
  const clock = video.ownerDocument.defaultView.performance;
  const onFrame = (now, meta) => {
    if (video.videoWidth === 640) list.push(frameNumber(video) + ':' + (clock.timeOrigin + meta.presentationTime).toFixed(1));
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}
async function store(name, text) {
  await fetch('/api/store/' + name, {method: 'PUT',
      headers: {'Authorization': 'Bearer ' + token, 'Content-Type': 'text/plain'}, body: text});
}
(async () => {
  token = (await (await fetch('/api/token')).json()).token;
  setInterval(() => {
    store('g2g-page', seen.page.join(' '));
    store('g2g-floor', seen.floor.join(' '));
  }, 2000);
  for (;;) {
    try { if (doc().body.dataset.ready === 'true' && (await fetch('/api/store/g2g-watch')).ok) break; } catch (e) {}
    await sleep(100);
  }
  el('tab-watch').click();
  el('watch-key').value = query.get('key');
  el('watch-tracker').value = query.get('tracker');
  doc().querySelector('#watch-form button[type=submit]').click();
  watchFrames(el('player'), seen.page);
  const floor = document.getElementById('floor');
  if (typeof keepLiveEdge === 'function') keepLiveEdge(floor);
  floor.src = query.get('floor');
  floor.play().catch(() => {});
  watchFrames(floor, seen.floor);
})();
</script>
</body></html>
)";

pid_t g2g_spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void g2g_end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double g2g_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Notes when each video frame arrived at A's ingest, by its signature.
class g2g_ingest_clock : public media::EncodedAudioReceiverInterface,
                         public media::EncodedVideoReceiverInterface {
 public:
  void receiveEncodedAudioParameters(uint32_t, uint32_t, uint32_t) override {}
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {}
  void receiveEncodedVideoParameters(uint8_t, const uint8_t*, size_t, const uint8_t*,
                                     size_t) override {}
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t, int64_t pts) override {
    const int64_t now = basis::PerformanceCounterNanos();
    const double wall = g2g_wall_ms();
    std::lock_guard<std::mutex> lock(mutex_);
    // The publisher's frame n has the time n / 30 s (in whole ms).
    frames_.emplace(int(std::llround(double(pts) * kRate / 1e9)), wall);
    if (size < 4 * kSignature) return;
    arrivals_.emplace_back(std::string(reinterpret_cast<const char*>(data) + size / 2, kSignature),
                           now);
  }
  std::vector<std::pair<std::string, int64_t>> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  // Frame number -> wall-clock ms of its arrival.
  std::map<int, double> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int64_t>> arrivals_;
  std::map<int, double> frames_;
};

// An HTTP client that keeps every body byte with the time its read ended.
class g2g_reader {
 public:
  g2g_reader(uint16_t port, const std::string& target) {
    thread_ = std::thread([this, port, target] { run(port, target); });
  }
  ~g2g_reader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The body (de-chunked when the reply is chunked) and, per read, the body
  // length reached and the time.
  std::string body;
  std::vector<std::pair<size_t, int64_t>> marks;

 private:
  void run(uint16_t port, const std::string& target) {
    int fd = -1;
    for (int attempt = 0; attempt < 600 && !stop_; ++attempt) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd < 0) return;
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: */*\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    std::string raw;
    bool header_done = false, chunked = false;
    size_t at = 0;          // parse position in raw
    size_t chunk_left = 0;  // data bytes of the current chunk still to come
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      raw.append(buffer, size_t(n));
      if (!header_done) {
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        header_done = true;
        chunked = raw.substr(0, end).find("chunked") != std::string::npos;
        at = end + 4;
      }
      if (!chunked) {
        body.append(raw, at, std::string::npos);
        at = raw.size();
      } else {
        for (;;) {
          if (chunk_left > 0) {
            const size_t take = std::min(chunk_left, raw.size() - at);
            body.append(raw, at, take);
            at += take;
            chunk_left -= take;
            if (chunk_left > 0) break;
            continue;
          }
          // "[\r\n]<hex>\r\n"
          size_t line = at;
          if (raw.compare(line, 2, "\r\n") == 0) line += 2;
          const size_t end = raw.find("\r\n", line);
          if (end == std::string::npos || end == line) break;
          chunk_left = std::strtoul(raw.substr(line, end - line).c_str(), nullptr, 16);
          at = end + 2;
          if (chunk_left == 0) break;
        }
      }
      marks.emplace_back(body.size(), basis::PerformanceCounterNanos());
      if (at > (1u << 20)) {
        raw.erase(0, at);
        at = 0;
      }
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Per frame found in the reader's body: arrival at the reader minus arrival
// at A's ingest, in ms.
std::vector<double> g2g_latencies(const std::vector<std::pair<std::string, int64_t>>& ingest,
                                  const g2g_reader& r) {
  std::vector<double> latencies;
  size_t from = 0;
  for (const auto& [signature, at_ingest] : ingest) {
    const size_t found = r.body.find(signature, from > 4u << 20 ? from - (4u << 20) : 0);
    if (found == std::string::npos) continue;
    from = found;
    const size_t end = found + signature.size();
    const auto mark =
        std::lower_bound(r.marks.begin(), r.marks.end(), std::make_pair(end, int64_t(0)),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    if (mark == r.marks.end()) continue;
    latencies.push_back(double(mark->second - at_ingest) / 1e6);
  }
  return latencies;
}

uint64_t g2g_read_be(const std::string& bytes, size_t at, int length) {
  uint64_t value = 0;
  for (int i = 0; i < length; ++i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
  return value;
}

// Calls visit(type, payload begin, payload size) for each box in
// bytes[begin, end) with a 32-bit size; stops at one that does not fit.
template <typename Visit>
void g2g_each_box(const std::string& bytes, size_t begin, size_t end, Visit visit) {
  while (begin + 8 <= end) {
    const size_t size = size_t(g2g_read_be(bytes, begin, 4));
    if (size < 8 || size > end - begin) return;
    visit(bytes.compare(begin + 4, 4, "traf") == 0   ? 't'
          : bytes.compare(begin + 4, 4, "tfhd") == 0 ? 'h'
          : bytes.compare(begin + 4, 4, "trun") == 0 ? 'r'
                                                     : '?',
          begin + 8, size - 8);
    begin += size;
  }
}

// Lets a player join ffmpeg's fragmented MP4 (movflags frag_keyframe+
// empty_moov, frag_size) mid-stream, as the program's replies begin: the
// initialisation segment, then the fragments from the first one after the
// join whose every track starts with a sync sample. ffmpeg writes each track
// fragment's base data offset as a position in its whole output (tfhd flag
// 1); in the fragments passed on it is moved back by the bytes left out.
class g2g_stream_joiner {
 public:
  // Takes ffmpeg's next bytes; returns the bytes for the player.
  std::string add(const char* data, size_t size, bool join) {
    pending_.append(data, size);
    std::string out;
    for (;;) {
      if (pending_.size() < 8) break;
      uint64_t box_size = g2g_read_be(pending_, 0, 4);
      if (box_size == 1 && pending_.size() >= 16) box_size = g2g_read_be(pending_, 8, 8);
      if (box_size < 8 || pending_.size() < box_size) break;
      std::string box = pending_.substr(0, size_t(box_size));
      pending_.erase(0, size_t(box_size));
      const bool moof = box.compare(4, 4, "moof") == 0;
      fragments_ = fragments_ || moof;
      if (!fragments_) {
        init_ += box;
      } else if (!joined_ && join && moof && starts_with_sync(box)) {
        joined_ = true;
        skipped_ = position_ - init_.size();
        out += init_;
      }
      if (joined_) {
        if (moof) move_base_offsets(box);
        out += box;
      }
      position_ += box_size;
    }
    return out;
  }

 private:
  static constexpr uint32_t kNonSync = 0x10000;  // sample_is_non_sync_sample

  static bool starts_with_sync(const std::string& moof) {
    bool sync = true;
    g2g_each_box(moof, 8, moof.size(), [&](char type, size_t begin, size_t size) {
      if (type != 't') return;
      uint32_t defaults = 0;  // tfhd's default_sample_flags
      g2g_each_box(moof, begin, begin + size, [&](char child, size_t at, size_t length) {
        if (length < 8) return;
        const uint32_t flags = uint32_t(g2g_read_be(moof, at, 4)) & 0xffffff;
        if (child == 'h') {
          size_t field = at + 8;  // after version, flags and track_ID
          for (uint32_t bit : {0x1u, 0x2u, 0x8u, 0x10u})
            if ((flags & bit) != 0) field += bit == 0x1 ? 8 : 4;
          if ((flags & 0x20) != 0 && field + 4 <= at + length)
            defaults = uint32_t(g2g_read_be(moof, field, 4));
        } else if (child == 'r') {
          size_t field = at + 8;  // after version, flags and sample_count
          if ((flags & 0x1) != 0) field += 4;
          uint32_t first = defaults;
          if ((flags & 0x4) != 0) {
            if (field + 4 <= at + length) first = uint32_t(g2g_read_be(moof, field, 4));
          } else if ((flags & 0x400) != 0) {
            if ((flags & 0x100) != 0) field += 4;
            if ((flags & 0x200) != 0) field += 4;
            if (field + 4 <= at + length) first = uint32_t(g2g_read_be(moof, field, 4));
          }
          if ((first & kNonSync) != 0) sync = false;
        }
      });
    });
    return sync;
  }

  void move_base_offsets(std::string& moof) const {
    g2g_each_box(moof, 8, moof.size(), [&](char type, size_t begin, size_t size) {
      if (type != 't') return;
      g2g_each_box(moof, begin, begin + size, [&](char child, size_t at, size_t length) {
        if (child != 'h' || length < 16 || (g2g_read_be(moof, at, 4) & 0x1) == 0) return;
        const uint64_t moved = g2g_read_be(moof, at + 8, 8) - skipped_;
        for (int i = 0; i < 8; ++i) moof[at + 8 + size_t(i)] = char(uint8_t(moved >> (56 - 8 * i)));
      });
    });
  }

  std::string pending_;
  std::string init_;
  bool fragments_ = false;
  bool joined_ = false;
  uint64_t position_ = 0;  // of the next box in ffmpeg's output
  uint64_t skipped_ = 0;
};

// Per presented frame of one player ("n:wall-ms" words): its presentation
// minus its arrival at A's ingest, in ms, from kSettleMs after the player's
// first frame on. `unread` counts frames whose number names no frame that
// arrived.
std::vector<double> g2g_presentations(const std::string& words, const std::map<int, double>& ingest,
                                      size_t& unread) {
  std::vector<double> delays;
  std::istringstream in(words);
  double first = -1;
  for (std::string word; in >> word;) {
    const size_t colon = word.find(':');
    if (colon == std::string::npos) continue;
    const int n = std::atoi(word.substr(0, colon).c_str());
    const double shown = std::atof(word.substr(colon + 1).c_str());
    if (first < 0) first = shown;
    if (shown < first + kSettleMs) continue;
    const auto at = ingest.find(n);
    if (at == ingest.end() || shown < at->second || shown > at->second + 30000) {
      ++unread;
      continue;
    }
    delays.push_back(shown - at->second);
  }
  return delays;
}

double g2g_percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

std::unique_ptr<session> g2g_session(const std::string& folder, uint16_t rtmp_port) {
  std::filesystem::create_directories(folder + "/ui");
  session_options options;
  options.streamer.rtmp_port = rtmp_port;
  return std::make_unique<session>(
      nullptr, nullptr, [](int) {}, "", folder, folder + "/varno.db", folder + "/ui", kTracker,
      false, "varno.localhost", options);
}

bool g2g_enter_private_network() {
  std::string why;
  if (varno::test::EnterPrivateNetwork(&why)) return true;
  std::fprintf(stderr, "glass_to_glass_bench: cannot enter a private network (run as root): %s\n",
               why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const std::string webui = argc > 2 ? argv[2] : VARNO_WEBUI_DIR;
  if (!g2g_enter_private_network()) return 1;
  char pattern[] = "/tmp/glass-to-glass-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;

  const pid_t tracker = g2g_spawn({VARNO_TRACKER_BIN, "--bind", kTracker}, dir + "/tracker.log");
  auto a = g2g_session(dir + "/a", 1935);
  auto b = g2g_session(dir + "/b", 1936);
  // C serves the program's page, with the driver beside it.
  std::filesystem::create_directories(dir + "/c/ui");
  std::filesystem::copy(webui, dir + "/c/ui/webui",
                        std::filesystem::copy_options::recursive);
  std::ofstream(dir + "/c/ui/webui/g2g-driver.html") << kG2gDriver;
  auto c = g2g_session(dir + "/c", 1937);
  a->start();
  b->start();
  c->start();

  std::array<uint8_t, 32> seed{};
  seed.fill(0x6b);
  stream_keys keys;
  make_stream_keys(keys, seed.data(), seed.size(), false);
  const std::string key = stream_key_to_hex(keys);
  a->db().create_channel(kTracker, "bench", "streamer", "", seed, key, "2026-12-13", "");

  auto clock = std::make_shared<g2g_ingest_clock>();
  const uint64_t clock_id = a->streamer().add_preview_receivers(clock, clock);

  const pid_t floor = g2g_spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-listen", "1", "-i",
       "rtmp://127.0.0.1:1940/app/floor", "-c", "copy", "-f", "mp4", "-movflags",
       "frag_keyframe+empty_moov+default_base_moof", "-listen", "1", "http://127.0.0.1:8090/"},
      dir + "/floor.log");
  // Floor (c): ffmpeg's output goes to a pipe; once the page starts
  // watching, the joiner passes it on to the floor's server, which sends it
  // as it comes.
  varno::test::TestHttpServer floor_server("");
  std::atomic<bool> floor_join{false};
  FILE* floor_pipe = ::popen(
      "exec ffmpeg -hide_banner -nostdin -loglevel error -listen 1 -i "
      "rtmp://127.0.0.1:1941/app/floor -c copy -f mp4 -movflags frag_keyframe+empty_moov "
      "-frag_size 65536 pipe:1 2>/dev/null",
      "r");
  std::thread floor_pump([&floor_server, &floor_join, floor_pipe] {
    g2g_stream_joiner joiner;
    char buffer[65536];
    ssize_t n = 0;
    // read(), not fread(): a fragment's last bytes must not wait for the next.
    while (floor_pipe != nullptr && (n = ::read(::fileno(floor_pipe), buffer, sizeof buffer)) > 0) {
      const std::string out = joiner.add(buffer, size_t(n), floor_join);
      if (!out.empty())
        floor_server.append(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    }
  });
  auto browser_command = varno::test::HeadlessChromiumCommand(
      dir + "/profile", "http://127.0.0.1:" + std::to_string(c->web_port()) +
                            "/gui/g2g-driver.html?key=" + key + "&tracker=" + kTracker +
                            "&floor=" + floor_server.url("/video.mp4"));
  // The floor's picture comes from another origin; its frame numbers are read
  // from a canvas all the same.
  browser_command.insert(browser_command.end() - 1,
                         {"--disable-web-security", "--window-size=1700,1000"});
  auto browser = std::make_unique<varno::test::ChildProcess>(browser_command, dir + "/chromium.log");
  const int publish_seconds = seconds + int(kSettleMs / 1000) + 80;
  // The same picture to session A and to the floors' plain ffmpeg relays.
  varno::test::TestPattern camera;
  camera.target = "[f=flv:onfail=ignore]rtmp://127.0.0.1:1935/app/" + key +
                  "|[f=flv]rtmp://127.0.0.1:1940/app/floor" +
                  "|[f=flv:onfail=ignore]rtmp://127.0.0.1:1941/app/floor";
  camera.seconds = publish_seconds;
  camera.zeroLatency = true;
  camera.gop = 60;
  camera.videoOptions = {"-keyint_min", "60", "-sc_threshold", "0", "-b:v", "1500k",
                         "-vf",         g2g_frame_code_filter()};
  camera.outputOptions = {"-flags", "+global_header", "-map", "0:v", "-map", "1:a"};
  camera.format = "tee";
  const pid_t publisher = g2g_spawn(camera.argv(), dir + "/publish.log");
  g2g_reader floor_reader(8090, "/");
  for (int i = 0; i < 300 && a->streamer().live_publication_count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (a->streamer().live_publication_count() == 0) {
    std::fprintf(stderr, "glass_to_glass_bench: the publication never reached session A (see %s)\n",
                 dir.c_str());
    return 1;
  }
  floor_join = true;
  c->db().write_ui_store("g2g-watch", "text/plain", "go");
  const std::string target = "/api/stream/" + key + "?tracker_url=" + kTracker;
  auto b_reader = std::make_unique<g2g_reader>(b->web_port(), target);
  // The page joins the swarm and settles before its measurement begins.
  std::this_thread::sleep_for(std::chrono::seconds(seconds + int(kSettleMs / 1000) + 8));
  b_reader->stop();
  floor_reader.stop();
  const std::string page_frames = c->db().read_ui_store("g2g-page").data;
  const std::string floor_frames = c->db().read_ui_store("g2g-floor").data;
  browser.reset();
  a->streamer().remove_preview_receivers(clock_id);

  const auto ingest = clock->arrivals();
  const auto swarm = g2g_latencies(ingest, *b_reader);
  const auto direct = g2g_latencies(ingest, floor_reader);
  const double s50 = g2g_percentile(swarm, 0.5), s95 = g2g_percentile(swarm, 0.95);
  const double f50 = g2g_percentile(direct, 0.5), f95 = g2g_percentile(direct, 0.95);
  std::printf("glass_to_glass_bench: 640x360 30 fps, %zu frames at A's ingest\n", ingest.size());
  std::printf(
      "publish -> A (RTMP, transmitter) -> swarm -> B's HTTP reply: %zu frames, p50 %.1f ms, p95 "
      "%.1f ms\n",
      swarm.size(), s50, s95);
  std::printf(
      "floor, ffmpeg -listen remuxing the same tee'd stream:       %zu frames, p50 %.1f ms, p95 "
      "%.1f ms\n",
      direct.size(), f50, f95);
  if (f50 > 0 && f95 > 0)
    std::printf("ratio to the floor: p50 %.2fx, p95 %.2fx\n", s50 / f50, s95 / f95);

  // What a person sees: from the ingest to the player's presentation.
  const auto frames = clock->frames();
  size_t page_unread = 0, floor_unread = 0;
  const auto page = g2g_presentations(page_frames, frames, page_unread);
  const auto shown = g2g_presentations(floor_frames, frames, floor_unread);
  const double p50 = g2g_percentile(page, 0.5), p95 = g2g_percentile(page, 0.95);
  const double q50 = g2g_percentile(shown, 0.5), q95 = g2g_percentile(shown, 0.95);
  std::printf(
      "publish -> swarm -> C's page in Chromium, the picture shown: %zu frames, p50 %.1f ms, p95 "
      "%.1f ms (%zu unread)\n",
      page.size(), p50, p95, page_unread);
  std::printf(
      "floor, ffmpeg -listen remuxing, played the same way:        %zu frames, p50 %.1f ms, p95 "
      "%.1f ms (%zu unread)\n",
      shown.size(), q50, q95, floor_unread);
  if (q50 > 0 && q95 > 0)
    std::printf("picture ratio to the floor: p50 %.2fx, p95 %.2fx\n", p50 / q50, p95 / q95);

  // The streamer's CPU: only session A is left in this process.
  b.reset();
  c.reset();
  const int window = 8;
  const double off_start = g2g_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double preview_off = (g2g_cpu_seconds() - off_start) / window;
  g2g_reader preview(a->web_port(), "/api/stream/" + key + "?type=streamer");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double on_start = g2g_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double preview_on = (g2g_cpu_seconds() - on_start) / window;
  preview.stop();
  std::printf(
      "streamer CPU seconds per second of stream (session A, its transmitter): preview off %.3f, "
      "preview on %.3f (%.2fx); preview bytes read %zu\n",
      preview_off, preview_on, preview_off > 0 ? preview_on / preview_off : 0.0,
      preview.body.size());

  g2g_end(publisher);
  g2g_end(floor);
  if (floor_pipe != nullptr) ::pclose(floor_pipe);  // its input ended with the publisher
  floor_pump.join();
  floor_server.stop();
  a.reset();
  g2g_end(tracker);
  std::filesystem::remove_all(dir);
  return 0;
}
