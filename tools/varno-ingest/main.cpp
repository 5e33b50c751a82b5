// varno-ingest --listen ADDR:PORT --key KEY [--out FILE]
//              [--tracker HOST[:PORT] --seed HEX64] [--frame-log FILE]
//
// Accepts RTMP publications with stream key KEY on ADDR:PORT and writes the
// fragmented MP4 of the first accepted publication to FILE (standard output
// when absent) until the publisher stops; then exits 0. Only the accepted
// publication ends the program: every other connection (a wrong key or app,
// unsupported codec settings, a broken handshake, garbage, a time-out) is
// refused and logged while the program goes on waiting or writing.
// Connections that end before they say anything (port probes) are ignored. At
// most 64 connections are served at once; when all are taken, a newcomer
// takes the place of the oldest that has not done its handshake. Log lines of
// WARNING and above go to standard error.
//
// With --tracker and --seed the accepted publication also goes live in the
// swarm of the key pair made from the 32-byte seed: a P2P transmitter joins it
// through the tracker as its source. The stream's public key is printed at
// start as one JSON line, {"public_key":"HEX64"} (on standard error when the
// MP4 goes to standard output); without --out no MP4 is written then.
// --frame-log writes one line per video frame as it enters: its decoding time
// in ns and the monotonic time in ns.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "basis/Text.h"
#include "basis/log/Log.h"
#include "basis/log/StderrLogger.h"
#include "basis/net/Socket.h"
#include "basis/net/TCPAcceptor.h"
#include "basis/Time.h"
#include "basis/notification/NotificationCenter.h"
#include "live/PeerNetworkConfig.h"
#include "live/transmission/P2PTransmitter.h"
#include "p2p/crypto/Keys.h"
#include "media/ffmpeg/Bmuxer.h"
#include "media/rtmp/IngestConnection.h"

namespace {

// The last WARNING or ERROR text logged on the calling thread: a
// connection's thread reads it after `run` to learn why it ended.
thread_local std::string tLastError;

// The tool's warnings and errors on standard error, each also kept as the
// thread's last error.
class ErrorKeepingLogger : public basis::log::StderrLogger {
 public:
  ErrorKeepingLogger() : StderrLogger("varno-ingest", basis::log::kWarning) {}
  void log(basis::log::Message message) override {
    if (message.level >= basis::log::kWarning) tLastError = message.text;
    StderrLogger::log(std::move(message));
  }
};

// Hands the ingest's media to the muxer and to the transmitter (each when
// present), stamping video frames into the frame log first.
class MediaTee : public media::EncodedAudioReceiverInterface,
                 public media::EncodedVideoReceiverInterface {
 public:
  void set(media::ffmpeg::Bmuxer* muxer, live::transmission::P2PTransmitter* transmitter,
           std::FILE* frameLog) {
    muxer_ = muxer;
    transmitter_ = transmitter;
    frameLog_ = frameLog;
  }
  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    if (muxer_) muxer_->receiveEncodedAudioParameters(codec, channels, samplerate);
    if (transmitter_) transmitter_->receiveEncodedAudioParameters(codec, channels, samplerate);
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    if (muxer_) muxer_->receiveEncodedAudioPacket(data, size, pts);
    if (transmitter_) transmitter_->receiveEncodedAudioPacket(data, size, pts);
  }
  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override {
    if (muxer_)
      muxer_->receiveEncodedVideoParameters(nalUnitHeaderLength, sps, spsSize, pps, ppsSize);
    if (transmitter_)
      transmitter_->receiveEncodedVideoParameters(nalUnitHeaderLength, sps, spsSize, pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    if (frameLog_)
      std::fprintf(frameLog_, "%lld %lld\n", (long long)dts,
                   (long long)basis::PerformanceCounterNanos());
    if (muxer_) muxer_->receiveEncodedVideoFrame(data, size, dts, pts);
    if (transmitter_) transmitter_->receiveEncodedVideoFrame(data, size, dts, pts);
  }

 private:
  media::ffmpeg::Bmuxer* muxer_ = nullptr;
  live::transmission::P2PTransmitter* transmitter_ = nullptr;
  std::FILE* frameLog_ = nullptr;
};

struct Outcome {
  bool success = false;
  std::string error;
};

// Shared by every connection: the key, the muxer writing to the output, and
// the outcome that ends the program.
class Session {
 public:
  Session(std::string key, std::FILE* out)
      : key_(std::move(key)),
        out_(out),
        muxer_(out ? std::make_unique<media::ffmpeg::Bmuxer>(this, &Session::write) : nullptr) {
    tee_.set(muxer_.get(), nullptr, nullptr);
  }

  // Also sends the accepted publication into the swarm of `seed`.
  void enableSwarm(std::string tracker, const std::array<uint8_t, 32>& seed, std::FILE* frameLog) {
    tracker_ = std::move(tracker);
    seed_ = seed;
    transmitter_ = std::make_unique<live::transmission::P2PTransmitter>(&notifications_);
    tee_.set(muxer_.get(), transmitter_.get(), frameLog);
  }
  // Goes live; called once, when the publication is accepted.
  void startSwarm() {
    if (!transmitter_) return;
    // The streamer's peer network settings of the desktop program; no chat server.
    transmitter_->start(tracker_, seed_, DesktopPeerNetwork(),
                        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
    if (!transmitter_->isTransmitting()) finish({false, "the transmitter did not start"});
  }
  // Leaves the swarm. Only after the acceptor stopped.
  void stopSwarm() {
    if (transmitter_) transmitter_->stop();
    tee_.set(muxer_.get(), nullptr, nullptr);
    transmitter_.reset();
  }
  MediaTee* tee() { return &tee_; }

  const std::string& key() const { return key_; }
  media::ffmpeg::Bmuxer* muxer() { return muxer_.get(); }

  // Claims the publication for the first connection that offers the key.
  bool claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  void finish(Outcome outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  Outcome wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  // Flushes the muxer's last fragment and the file. Only after the acceptor
  // stopped, when no connection feeds the muxer any more.
  bool close() {
    tee_.set(nullptr, transmitter_.get(), nullptr);
    muxer_.reset();
    return !out_ || (std::fflush(out_) == 0 && !writeFailed_);
  }

 private:
  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<Session*>(opaque);
    if (size > 0 && std::fwrite(data, 1, size_t(size), self->out_) != size_t(size))
      self->writeFailed_ = true;
    return size;
  }

  const std::string key_;
  std::FILE* out_;
  bool writeFailed_ = false;
  std::unique_ptr<media::ffmpeg::Bmuxer> muxer_;
  basis::NotificationCenter notifications_;
  std::string tracker_;
  std::array<uint8_t, 32> seed_{};
  std::unique_ptr<live::transmission::P2PTransmitter> transmitter_;
  MediaTee tee_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool claimed_ = false;
  std::optional<Outcome> outcome_;
};

class ToolConnection : public media::rtmp::IngestConnection {
 public:
  ToolConnection(int socket, Session* session) : IngestConnection(socket), session_(session) {}

  // Hides the base's run so that the outcome is known when the connection
  // ends. Only the accepted publication's end decides the program's outcome;
  // any other connection is refused with a log line.
  void run() {
    tLastError.clear();
    IngestConnection::run();
    if (accepted_) {
      session_->finish({true, ""});
      return;
    }
    std::string reason = tLastError;
    if (reason.empty() && m_streamKey) reason = "stream key refused: " + *m_streamKey;
    if (reason.empty() && m_clientName) reason = "closed before publishing";
    if (!reason.empty())
      std::fprintf(stderr, "varno-ingest: connection from %s refused: %s\n",
                   m_clientAddresses.front().c_str(), reason.c_str());
  }

 protected:
  bool publish(const std::string& streamKey) override {
    if (streamKey != session_->key()) return false;
    if (!session_->claim()) return false;
    accepted_ = true;
    session_->startSwarm();
    return true;
  }
  media::EncodedAudioReceiverInterface* audioReceiver() override {
    return accepted_ ? session_->tee() : nullptr;
  }
  media::EncodedVideoReceiverInterface* videoReceiver() override {
    return accepted_ ? session_->tee() : nullptr;
  }

 private:
  Session* session_;
  bool accepted_ = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: varno-ingest --listen ADDR:PORT --key KEY [--out FILE]"
               " [--tracker HOST[:PORT] --seed HEX64] [--frame-log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, key, outPath, tracker, seedText, frameLogPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen")
      listen = argv[++i];
    else if (arg == "--key")
      key = argv[++i];
    else if (arg == "--out")
      outPath = argv[++i];
    else if (arg == "--tracker")
      tracker = argv[++i];
    else if (arg == "--seed")
      seedText = argv[++i];
    else if (arg == "--frame-log")
      frameLogPath = argv[++i];
    else
      return usage();
  }
  if (listen.empty() || key.empty()) return usage();
  const auto seedBytes = basis::HexDecode(seedText);
  if (tracker.empty() != seedText.empty() ||
      (!seedText.empty() && (!seedBytes || seedBytes->size() != 32)))
    return usage();
  std::array<uint8_t, 32> seed{};
  if (seedBytes) std::copy(seedBytes->begin(), seedBytes->end(), seed.begin());

  const auto [host, port] = basis::SplitHostPort(listen, 1935);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) {
    std::fprintf(stderr, "varno-ingest: invalid listen address %s\n", host.c_str());
    return 2;
  }
  // Going live without --out writes no MP4.
  const bool writeMp4 = tracker.empty() || !outPath.empty();
  std::FILE* out = !writeMp4         ? nullptr
                   : outPath.empty() ? stdout
                                     : std::fopen(outPath.c_str(), "wb");
  if (writeMp4 && !out) {
    std::fprintf(stderr, "varno-ingest: cannot open %s: %s\n", outPath.c_str(),
                 std::strerror(errno));
    return 1;
  }
  basis::net::IgnoreSigpipe();
  basis::log::SetLogger(std::make_shared<ErrorKeepingLogger>());

  std::FILE* frameLog = nullptr;
  if (!frameLogPath.empty() && !(frameLog = std::fopen(frameLogPath.c_str(), "w"))) {
    std::fprintf(stderr, "varno-ingest: cannot open %s: %s\n", frameLogPath.c_str(),
                 std::strerror(errno));
    return 1;
  }

  Session session(key, out);
  if (!tracker.empty()) {
    session.enableSwarm(tracker, seed, frameLog);
    const p2p::crypto::SecretKey secret(seed.data());
    std::FILE* info = out == stdout ? stderr : stdout;
    std::fprintf(info, "{\"public_key\":\"%s\"}\n",
                 basis::HexEncode(secret.publicKeyData(), p2p::crypto::kPublicKeySize).c_str());
    std::fflush(info);
  }
  Outcome outcome;
  {
    basis::net::TCPAcceptorOptions options;
    options.maxConnections = media::rtmp::IngestConnection::kMaxConnections;
    basis::net::TCPAcceptor<ToolConnection, Session*> acceptor(options, &session);
    acceptor.setChooseConnectionToEnd(&media::rtmp::ConnectionToReplace<ToolConnection>);
    if (!acceptor.start(address, port)) return 1;
    outcome = session.wait();
    acceptor.stop();
  }
  session.stopSwarm();
  const bool written = session.close();
  if (out && out != stdout) std::fclose(out);
  if (frameLog) std::fclose(frameLog);
  if (!outcome.success) {
    std::fprintf(stderr, "varno-ingest: publication refused: %s\n", outcome.error.c_str());
    return 1;
  }
  if (!written) {
    std::fprintf(stderr, "varno-ingest: writing the output failed\n");
    return 1;
  }
  return 0;
}
