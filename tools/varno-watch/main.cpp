// varno-watch --tracker HOST[:PORT] --key HEX64 [--out FILE] [--http ADDR:PORT]
//             [--seconds S] [--frame-log FILE]
//
// Watches the live stream whose public key is HEX64: joins its swarm through
// the tracker as a viewer and muxes what arrives into fragmented MP4.
//   --out FILE         writes the MP4 to FILE ("-": standard output)
//   --http ADDR:PORT   serves the stream to every GET as one endless chunked
//                      reply (each client gets its own muxer, which starts at
//                      the next key frame)
//   --seconds S        ends after S seconds (default: at SIGINT or SIGTERM)
//   --frame-log FILE   one line per video frame of --out: its decoding time
//                      in ns and the monotonic time in ns at which the muxer
//                      wrote it out
// Prints one JSON line of the viewer's statistics per second (on standard
// error when the MP4 goes to standard output). Log lines of WARNING and above
// go to standard error. Exit codes: 0 done, 1 an output could not be opened,
// 2 usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basis/Text.h"
#include "basis/Time.h"
#include "basis/log/Log.h"
#include "basis/task/TaskThread.h"
#include "live/PeerNetworkConfig.h"
#include "live/viewer/PeerSource.h"
#include "media/ffmpeg/Bmuxer.h"

namespace {

std::atomic<bool> gQuit{false};

void OnSignal(int) { gQuit = true; }

class StderrLogger : public basis::log::LoggerInterface {
 public:
  void log(basis::log::Message message) override {
    if (message.level < basis::log::kWarning) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "varno-watch: %s\n", message.text.c_str());
  }

 private:
  std::mutex mutex_;
};

// One muxer and where its bytes go. `write` is the muxer's write callback.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const uint8_t* data, size_t size) = 0;
  // A video frame was given to the muxer.
  virtual void videoFrameMuxed(int64_t dts) { (void)dts; }

  // Made by the fanout once the sink is registered; destroyed (flushing the
  // last fragment through `write`) when the sink is removed.
  std::unique_ptr<media::ffmpeg::Bmuxer> muxer;

  static int Write(void* opaque, uint8_t* data, int size) {
    if (size > 0) static_cast<Sink*>(opaque)->write(data, size_t(size));
    return size;
  }
};

// Hands every media call to each registered muxer. Codec parameters are
// kept and given to a muxer that joins later, which then starts at the next
// key frame.
class MediaFanout : public media::EncodedAudioReceiverInterface,
                    public media::EncodedVideoReceiverInterface {
 public:
  void add(const std::shared_ptr<Sink>& sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink->muxer = std::make_unique<media::ffmpeg::Bmuxer>(sink.get(), &Sink::Write);
    if (audioParameters_)
      sink->muxer->receiveEncodedAudioParameters((*audioParameters_)[0], (*audioParameters_)[1],
                                                 (*audioParameters_)[2]);
    if (videoParametersSet_)
      sink->muxer->receiveEncodedVideoParameters(nalUnitHeaderLength_, sps_.data(), sps_.size(),
                                                 pps_.data(), pps_.size());
    sinks_.push_back(sink);
  }
  // After it returns the sink's muxer gets no more calls; its last fragment
  // has been written.
  void remove(const std::shared_ptr<Sink>& sink) {
    std::unique_ptr<media::ffmpeg::Bmuxer> muxer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (*it == sink) {
          sinks_.erase(it);
          break;
        }
      }
      muxer = std::move(sink->muxer);
    }
    muxer.reset();
  }

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    audioParameters_ = std::array<uint32_t, 3>{codec, channels, samplerate};
    for (auto& s : sinks_) s->muxer->receiveEncodedAudioParameters(codec, channels, samplerate);
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sinks_) s->muxer->receiveEncodedAudioPacket(data, size, pts);
  }
  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    videoParametersSet_ = true;
    nalUnitHeaderLength_ = nalUnitHeaderLength;
    sps_.assign(sps, sps + spsSize);
    pps_.assign(pps, pps + ppsSize);
    for (auto& s : sinks_)
      s->muxer->receiveEncodedVideoParameters(nalUnitHeaderLength, sps, spsSize, pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sinks_) {
      s->muxer->receiveEncodedVideoFrame(data, size, dts, pts);
      s->videoFrameMuxed(dts);
    }
  }
  void resetEncodedVideo() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sinks_) s->muxer->resetEncodedVideo();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_;
  std::optional<std::array<uint32_t, 3>> audioParameters_;
  bool videoParametersSet_ = false;
  uint8_t nalUnitHeaderLength_ = 4;
  std::vector<uint8_t> sps_, pps_;
};

// The --out file (or standard output), with the optional frame log.
class FileSink : public Sink {
 public:
  FileSink(std::FILE* out, std::FILE* frameLog) : out_(out), frameLog_(frameLog) {}

  void write(const uint8_t* data, size_t size) override {
    if (std::fwrite(data, 1, size, out_) != size || std::fflush(out_) != 0) failed = true;
    if (!frameLog_ || pending_.empty()) return;
    // Every frame muxed since the last write leaves the muxer now.
    const int64_t now = basis::PerformanceCounterNanos();
    for (int64_t dts : pending_)
      std::fprintf(frameLog_, "%lld %lld\n", (long long)dts, (long long)now);
    pending_.clear();
  }
  void videoFrameMuxed(int64_t dts) override {
    if (frameLog_) pending_.push_back(dts);
  }
  // The last fragment, written when the program ends, is not a frame
  // leaving in time: it goes unlogged.
  void stopFrameLog() { frameLog_ = nullptr; }

  bool failed = false;

 private:
  std::FILE* out_;
  std::FILE* frameLog_;
  std::vector<int64_t> pending_;
};

// One HTTP client's queue of MP4 bytes. A client that falls more than
// kMaxQueuedBytes behind is dropped rather than let the queue grow.
class HttpClientSink : public Sink {
 public:
  static constexpr size_t kMaxQueuedBytes = 32u << 20;

  void write(const uint8_t* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (overflowed_) return;
    if (queued_ + size > kMaxQueuedBytes) {
      overflowed_ = true;
    } else {
      queue_.emplace_back(reinterpret_cast<const char*>(data), size);
      queued_ += size;
    }
    changed_.notify_all();
  }

  // The next piece of the stream; empty when `stop` became true or the client
  // fell too far behind. Waits at most 100 ms a time to look at `stop`.
  std::optional<std::string> next(const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (queue_.empty()) {
      if (stop || overflowed_) return std::nullopt;
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (overflowed_) return std::nullopt;
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece.size();
    return piece;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool overflowed_ = false;
};

// The --http server: one thread accepts, one thread per client. A request
// head is read up to kMaxRequestBytes within kRequestTimeout; a GET gets the
// stream, anything else "405 Method Not Allowed", a head that is too long or
// too slow is dropped with "400 Bad Request".
class HttpServer {
 public:
  static constexpr size_t kMaxRequestBytes = 16384;
  static constexpr std::chrono::seconds kRequestTimeout{10};

  explicit HttpServer(MediaFanout* fanout) : fanout_(fanout) {}
  ~HttpServer() { stop(); }

  bool listen(const std::string& address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 16) != 0)
      return false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> clients;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients.swap(clients_);
    }
    for (auto& t : clients) t.join();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 100);
      if (stopping_) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= size_t(n);
    }
    return true;
  }
  bool sendText(int fd, const std::string& text) { return sendAll(fd, text.data(), text.size()); }

  void serve(int fd) {
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxRequestBytes || std::chrono::steady_clock::now() > deadline) {
        sendText(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (stopping_) return;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, size_t(n));
    }
    if (head.compare(0, 4, "GET ") != 0) {
      sendText(fd,
               "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
      return;
    }
    if (!sendText(fd,
                  "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                  "Connection: keep-alive\r\nCache-Control: no-cache\r\n\r\n"))
      return;
    auto sink = std::make_shared<HttpClientSink>();
    fanout_->add(sink);
    while (auto piece = sink->next(stopping_)) {
      char prefix[32];
      const int length = std::snprintf(prefix, sizeof prefix, "%zx\r\n", piece->size());
      if (!sendAll(fd, prefix, size_t(length)) || !sendText(fd, *piece) || !sendAll(fd, "\r\n", 2))
        break;
    }
    fanout_->remove(sink);
  }

  MediaFanout* fanout_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> clients_;
};

std::string StatisticsLine(double seconds, const live::viewer::PeerSource::Statistics& s,
                           const live::transmission::MessageReceiver::Statistics& m,
                           const std::string& wallet) {
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "{\"seconds\":%.0f,\"skipCount\":%llu,\"sessionStartCount\":%llu,\"connectedPeerCount\":%llu,"
      "\"estimatedMemoryUsage\":%llu,\"downloadedBytes\":%llu,\"totalSentBytes\":%llu,"
      "\"totalReceivedBytes\":%llu,\"currentStatus\":%u,\"liveViewersCount\":%u,"
      "\"videoFrames\":%llu,\"audioPackets\":%llu,\"wallet\":\"%s\"}",
      seconds, (unsigned long long)s.skipCount, (unsigned long long)s.sessionStartCount,
      (unsigned long long)s.connectedPeerCount, (unsigned long long)s.estimatedMemoryUsage,
      (unsigned long long)s.downloadedBytes, (unsigned long long)s.totalSentBytes,
      (unsigned long long)s.totalReceivedBytes, s.currentStatus, s.liveViewersCount,
      (unsigned long long)m.videoFrameMessages, (unsigned long long)m.audioPacketMessages,
      basis::JSONEscape(wallet.c_str()).c_str());
  return line;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: varno-watch --tracker HOST[:PORT] --key HEX64 [--out FILE] [--http ADDR:PORT]"
      " [--seconds S] [--frame-log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tracker, keyText, outPath, http, frameLogPath;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--tracker")
      tracker = value;
    else if (arg == "--key")
      keyText = value;
    else if (arg == "--out")
      outPath = value;
    else if (arg == "--http")
      http = value;
    else if (arg == "--frame-log")
      frameLogPath = value;
    else if (arg == "--seconds") {
      char* end = nullptr;
      seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(seconds > 0)) return Usage();
    } else {
      return Usage();
    }
  }
  const auto key = basis::HexDecode(keyText);
  if (tracker.empty() || !key || key->size() != 32) return Usage();
  std::array<uint8_t, 32> streamKey{};
  std::copy(key->begin(), key->end(), streamKey.begin());
  std::string httpHost;
  uint16_t httpPort = 0;
  if (!http.empty()) {
    std::tie(httpHost, httpPort) = basis::SplitHostPort(http, 0);
    if (httpPort == 0) return Usage();
  }

  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  basis::log::SetLogger(std::make_shared<StderrLogger>());

  std::FILE* out = nullptr;
  if (outPath == "-") {
    out = stdout;
  } else if (!outPath.empty() && !(out = std::fopen(outPath.c_str(), "wb"))) {
    std::fprintf(stderr, "varno-watch: cannot open %s: %s\n", outPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::FILE* frameLog = nullptr;
  if (!frameLogPath.empty() && !(frameLog = std::fopen(frameLogPath.c_str(), "w"))) {
    std::fprintf(stderr, "varno-watch: cannot open %s: %s\n", frameLogPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::FILE* statistics = out == stdout ? stderr : stdout;

  MediaFanout fanout;
  std::shared_ptr<FileSink> fileSink;
  if (out) {
    fileSink = std::make_shared<FileSink>(out, frameLog);
    fanout.add(fileSink);
  }
  HttpServer server(&fanout);
  if (!http.empty() && !server.listen(httpHost, httpPort)) {
    std::fprintf(stderr, "varno-watch: cannot listen on %s: %s\n", http.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // The same peer network settings as the viewer of the desktop program.
  const PeerNetworkConfig config = DesktopPeerNetwork();

  int rc = 0;
  {
    basis::TaskThread tasks("watch tasks");
    live::viewer::PeerSource source(&tasks, nullptr, nullptr, &fanout, &fanout, nullptr, nullptr);
    source.start(tracker, streamKey, config);
    const auto start = std::chrono::steady_clock::now();
    auto nextLine = start + std::chrono::seconds(1);
    while (!gQuit) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = std::chrono::duration<double>(now - start).count();
      if (seconds > 0 && elapsed >= seconds) break;
      if (now >= nextLine) {
        const std::string line =
            StatisticsLine(std::chrono::duration<double>(nextLine - start).count(),
                           source.statistics(), source.messageStatistics(), source.walletAddress());
        std::fprintf(statistics, "%s\n", line.c_str());
        std::fflush(statistics);
        nextLine += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The engine's thread is joined here: no more media calls after this.
    source.stop();
  }
  server.stop();
  if (fileSink) {
    fileSink->stopFrameLog();
    fanout.remove(fileSink);  // writes the last fragment
    if (std::fflush(out) != 0 || fileSink->failed) {
      std::fprintf(stderr, "varno-watch: writing the output failed\n");
      rc = 1;
    }
    if (out != stdout) std::fclose(out);
  }
  if (frameLog) std::fclose(frameLog);
  return rc;
}
