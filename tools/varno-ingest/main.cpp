// varno-ingest --listen ADDR:PORT --key KEY [--out FILE]
//
// Accepts RTMP publications with stream key KEY on ADDR:PORT and writes the
// fragmented MP4 of the first accepted publication to FILE (standard output
// when absent) until the publisher stops; then exits 0. A publication that is
// refused (wrong key, wrong app, unsupported codec settings, a broken
// handshake) ends the program with exit code 1 and the error on standard
// error. Connections that end before they say anything (port probes) are
// ignored. Log lines of WARNING and above go to standard error.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "basis/Text.h"
#include "basis/log/Log.h"
#include "basis/net/TCPAcceptor.h"
#include "media/ffmpeg/Bmuxer.h"
#include "media/rtmp/IngestConnection.h"

namespace {

// The last ERROR text logged on the calling thread: a connection's thread
// reads it after `run` to learn why its publication ended.
thread_local std::string tLastError;

class StderrLogger : public basis::log::LoggerInterface {
 public:
  void log(basis::log::Message message) override {
    if (message.level >= basis::log::kError) tLastError = message.text;
    if (message.level < basis::log::kWarning) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "varno-ingest: %s\n", message.text.c_str());
  }

 private:
  std::mutex mutex_;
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
      : key_(std::move(key)), out_(out), muxer_(std::make_unique<media::ffmpeg::Bmuxer>(this, &Session::write)) {}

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
    muxer_.reset();
    return std::fflush(out_) == 0 && !writeFailed_;
  }

 private:
  static int write(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<Session*>(opaque);
    if (size > 0 && std::fwrite(data, 1, size_t(size), self->out_) != size_t(size)) self->writeFailed_ = true;
    return size;
  }

  const std::string key_;
  std::FILE* out_;
  bool writeFailed_ = false;
  std::unique_ptr<media::ffmpeg::Bmuxer> muxer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool claimed_ = false;
  std::optional<Outcome> outcome_;
};

class ToolConnection : public media::rtmp::IngestConnection {
 public:
  ToolConnection(int socket, Session* session) : IngestConnection(socket), session_(session) {}

  // Hides the base's run so that the outcome is known when the connection ends.
  void run() {
    tLastError.clear();
    IngestConnection::run();
    if (accepted_)
      session_->finish({true, ""});
    else if (!tLastError.empty())
      session_->finish({false, tLastError});
    else if (m_streamKey)
      session_->finish({false, "stream key refused: " + *m_streamKey});
  }

 protected:
  bool publish(const std::string& streamKey) override {
    if (streamKey != session_->key()) return false;
    if (!session_->claim()) return false;
    accepted_ = true;
    return true;
  }
  media::EncodedAudioReceiverInterface* audioReceiver() override { return accepted_ ? session_->muxer() : nullptr; }
  media::EncodedVideoReceiverInterface* videoReceiver() override { return accepted_ ? session_->muxer() : nullptr; }

 private:
  Session* session_;
  bool accepted_ = false;
};

int usage() {
  std::fprintf(stderr, "usage: varno-ingest --listen ADDR:PORT --key KEY [--out FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, key, outPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen")
      listen = argv[++i];
    else if (arg == "--key")
      key = argv[++i];
    else if (arg == "--out")
      outPath = argv[++i];
    else
      return usage();
  }
  if (listen.empty() || key.empty()) return usage();

  const auto [host, port] = basis::SplitHostPort(listen, 1935);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) {
    std::fprintf(stderr, "varno-ingest: invalid listen address %s\n", host.c_str());
    return 2;
  }
  std::FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "varno-ingest: cannot open %s: %s\n", outPath.c_str(), std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  basis::log::SetLogger(std::make_shared<StderrLogger>());

  Session session(key, out);
  Outcome outcome;
  {
    basis::net::TCPAcceptor<ToolConnection, Session*> acceptor(&session);
    if (!acceptor.start(address, port)) return 1;
    outcome = session.wait();
    acceptor.stop();
  }
  const bool written = session.close();
  if (out != stdout) std::fclose(out);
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
