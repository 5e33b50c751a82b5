// varno-watch --tracker HOST[:PORT] --key HEX64 [--out FILE] [--http ADDR:PORT]
//             [--seconds S] [--frame-log FILE]
//
// Watches the live stream whose public key is HEX64: joins its swarm through
// the tracker as a viewer and muxes what arrives into fragmented MP4.
//   --out FILE         writes the MP4 to FILE ("-": standard output)
//   --http ADDR:PORT   serves the stream to every GET as one endless chunked
//                      reply, the program's viewer reply (each client gets its
//                      own muxer, which starts at the next key frame, and its
//                      own bounded queue)
//   --seconds S        ends after S seconds (default: at SIGINT or SIGTERM)
//   --frame-log FILE   one line per video frame of --out: its decoding time
//                      in ns and the monotonic time in ns at which the muxer
//                      wrote it out
// Prints one JSON line of the viewer's statistics per second (on standard
// error when the MP4 goes to standard output). Log lines of WARNING and above
// go to standard error. Exit codes: 0 done, 1 an output could not be opened,
// 2 usage.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "basis/Text.h"
#include "basis/Time.h"
#include "basis/log/Log.h"
#include "basis/log/StderrLogger.h"
#include "basis/net/Socket.h"
#include "basis/net/TCPAcceptor.h"
#include "basis/task/TaskThread.h"
#include "live/PeerNetworkConfig.h"
#include "live/viewer/PeerSource.h"
#include "media/ffmpeg/Bmuxer.h"
#include "varno/viewer_session.hpp"

namespace {

std::atomic<bool> gQuit{false};

void OnSignal(int) { gQuit = true; }

// Hands every media call to each registered pair of receivers. Codec
// parameters are kept and given to receivers that join later; their muxer
// then starts at the next key frame.
class MediaFanout : public media::EncodedAudioReceiverInterface,
                    public media::EncodedVideoReceiverInterface {
 public:
  // `videoFrameMuxed`, when given, is called after each video frame given to
  // `video`. Returns the id that `remove` takes.
  uint64_t add(std::shared_ptr<media::EncodedAudioReceiverInterface> audio,
               std::shared_ptr<media::EncodedVideoReceiverInterface> video,
               std::function<void(int64_t dts)> videoFrameMuxed = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (audioParameters_)
      audio->receiveEncodedAudioParameters((*audioParameters_)[0], (*audioParameters_)[1],
                                           (*audioParameters_)[2]);
    if (videoParametersSet_)
      video->receiveEncodedVideoParameters(nalUnitHeaderLength_, sps_.data(), sps_.size(),
                                           pps_.data(), pps_.size());
    targets_.push_back({++lastId_, std::move(audio), std::move(video), std::move(videoFrameMuxed)});
    return lastId_;
  }
  // After it returns the receivers get no more calls from the fanout.
  void remove(uint64_t id) {
    std::vector<Target> removed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = targets_.begin(); it != targets_.end(); ++it) {
        if (it->id == id) {
          removed.push_back(std::move(*it));
          targets_.erase(it);
          break;
        }
      }
    }
    // The receivers are released outside the lock.
  }

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    audioParameters_ = std::array<uint32_t, 3>{codec, channels, samplerate};
    for (auto& t : targets_) t.audio->receiveEncodedAudioParameters(codec, channels, samplerate);
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : targets_) t.audio->receiveEncodedAudioPacket(data, size, pts);
  }
  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override {
    std::lock_guard<std::mutex> lock(mutex_);
    videoParametersSet_ = true;
    nalUnitHeaderLength_ = nalUnitHeaderLength;
    sps_.assign(sps, sps + spsSize);
    pps_.assign(pps, pps + ppsSize);
    for (auto& t : targets_)
      t.video->receiveEncodedVideoParameters(nalUnitHeaderLength, sps, spsSize, pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : targets_) {
      t.video->receiveEncodedVideoFrame(data, size, dts, pts);
      if (t.videoFrameMuxed) t.videoFrameMuxed(dts);
    }
  }
  void resetEncodedVideo() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : targets_) t.video->resetEncodedVideo();
  }

 private:
  struct Target {
    uint64_t id;
    std::shared_ptr<media::EncodedAudioReceiverInterface> audio;
    std::shared_ptr<media::EncodedVideoReceiverInterface> video;
    std::function<void(int64_t)> videoFrameMuxed;
  };

  std::mutex mutex_;
  std::vector<Target> targets_;
  uint64_t lastId_ = 0;
  std::optional<std::array<uint32_t, 3>> audioParameters_;
  bool videoParametersSet_ = false;
  uint8_t nalUnitHeaderLength_ = 4;
  std::vector<uint8_t> sps_, pps_;
};

// The --out file (or standard output) and its muxer, with the optional frame
// log.
class FileSink {
 public:
  FileSink(std::FILE* out, std::FILE* frameLog)
      : out_(out), frameLog_(frameLog), muxer_(std::make_shared<media::ffmpeg::Bmuxer>(this, &Write)) {}

  std::shared_ptr<media::ffmpeg::Bmuxer> muxer() const { return muxer_; }
  // A video frame was given to the muxer.
  void videoFrameMuxed(int64_t dts) {
    if (frameLog_) pending_.push_back(dts);
  }
  // Writes the last fragment. The last fragment, written when the program
  // ends, is not a frame leaving in time: it goes unlogged.
  void finish() {
    frameLog_ = nullptr;
    muxer_.reset();
  }

  bool failed = false;

 private:
  static int Write(void* opaque, uint8_t* data, int size) {
    if (size > 0) static_cast<FileSink*>(opaque)->write(data, size_t(size));
    return size;
  }
  void write(const uint8_t* data, size_t size) {
    if (std::fwrite(data, 1, size, out_) != size || std::fflush(out_) != 0) failed = true;
    if (!frameLog_ || pending_.empty()) return;
    // Every frame muxed since the last write leaves the muxer now.
    const int64_t now = basis::PerformanceCounterNanos();
    for (int64_t dts : pending_)
      std::fprintf(frameLog_, "%lld %lld\n", (long long)dts, (long long)now);
    pending_.clear();
  }

  std::FILE* out_;
  std::FILE* frameLog_;
  std::vector<int64_t> pending_;
  std::shared_ptr<media::ffmpeg::Bmuxer> muxer_;
};

// One --http client, served on its own thread by the TCPAcceptor. A request
// head is read up to kMaxRequestBytes within kRequestTimeout; a GET gets the
// stream through the program's viewer reply (a preview-form viewer_session
// fed by the fanout: the same header, chunking, bounded queue and purge
// rule), anything else "405 Method Not Allowed", a head that is too long or
// too slow is dropped with "400 Bad Request".
class WatchConnection {
 public:
  static constexpr size_t kMaxRequestBytes = 16384;
  static constexpr std::chrono::seconds kRequestTimeout{10};

  WatchConnection(int fd, MediaFanout* fanout) : fd_(fd), fanout_(fanout) {}
  ~WatchConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  void run() {
    std::string head;
    if (!readHead(head)) return;
    if (head.compare(0, 4, "GET ") != 0) {
      sendText(
          "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
      return;
    }
    std::shared_ptr<viewer_session> reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) return;
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      socket.assign(
          local.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(),
          fd_, error);
      if (error) return;
      fd_ = -1;  // the socket owns it now
      try {
        // Writes the reply header.
        reply = std::make_shared<viewer_session>(std::move(socket), false, nullptr, nullptr);
      } catch (const std::exception&) {
        return;  // the client left before the header went
      }
      reply_ = reply;
    }
    const uint64_t id = fanout_->add(reply->audio_receiver(), reply->video_receiver());
    boost::asio::post(io_, [reply] { reply->wait_for_error(); });
    // Returns when the client has left or `cancel` closed the reply.
    io_.run();
    fanout_->remove(id);
    // Sends posted meanwhile find the socket closed and end.
    io_.restart();
    io_.poll();
    std::lock_guard<std::mutex> lock(mutex_);
    reply_.reset();
  }

  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (auto reply = reply_)
      boost::asio::post(io_, [reply] { reply->stop(); });
  }

 private:
  // The request head, up to its blank line; false (after answering 400 when
  // it is too long or too slow) when there is none.
  bool readHead(std::string& head) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxRequestBytes || std::chrono::steady_clock::now() > deadline) {
        sendText("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, size_t(n));
    }
    return true;
  }

  void sendText(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

  // The descriptor until the reply's socket takes it; read and written only
  // by `run`'s thread, shut down by `cancel` under the lock.
  int fd_;
  MediaFanout* const fanout_;
  boost::asio::io_context io_;
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<viewer_session> reply_;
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

  basis::net::IgnoreSigpipe();
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  basis::log::SetLogger(std::make_shared<basis::log::StderrLogger>("varno-watch", basis::log::kWarning));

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
  std::unique_ptr<FileSink> fileSink;
  uint64_t fileSinkId = 0;
  if (out) {
    fileSink = std::make_unique<FileSink>(out, frameLog);
    FileSink* sink = fileSink.get();
    fileSinkId = fanout.add(sink->muxer(), sink->muxer(),
                            [sink](int64_t dts) { sink->videoFrameMuxed(dts); });
  }
  basis::net::TCPAcceptor<WatchConnection, MediaFanout*> server(&fanout);
  if (!http.empty()) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(httpHost, error);
    if (error || !server.start(address, httpPort)) {
      std::fprintf(stderr, "varno-watch: cannot listen on %s\n", http.c_str());
      return 1;
    }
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
    fanout.remove(fileSinkId);
    fileSink->finish();  // writes the last fragment
    if (std::fflush(out) != 0 || fileSink->failed) {
      std::fprintf(stderr, "varno-watch: writing the output failed\n");
      rc = 1;
    }
    if (out != stdout) std::fclose(out);
  }
  if (frameLog) std::fclose(frameLog);
  return rc;
}
