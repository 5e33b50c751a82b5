#pragma once
// A test subclass of the ingest connection: it accepts one given stream key
// and records what reaches the media interfaces. The record outlives the
// connection object (the acceptor destroys connections on their own threads),
// so tests read it after the publication ended.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "basis/net/TCPAcceptor.h"
#include "media/rtmp/IngestConnection.h"

namespace varno::test {

class IngestRecording : public media::EncodedAudioReceiverInterface,
                        public media::EncodedVideoReceiverInterface {
 public:
  struct AudioParameters {
    uint32_t codec, channels, sampleRate;
  };
  struct VideoParameters {
    uint8_t lengthSize;
    std::vector<uint8_t> sps, pps;
  };
  struct Frame {
    size_t size;
    int64_t dts, pts;
    std::vector<uint8_t> bytes;  // only the first 16
  };

  explicit IngestRecording(std::string acceptedKey) : acceptedKey_(std::move(acceptedKey)) {}

  // Where the media also goes (the muxer in end-to-end tests); may be null.
  media::EncodedAudioReceiverInterface* forwardAudio = nullptr;
  media::EncodedVideoReceiverInterface* forwardVideo = nullptr;
  // While false, `isActive` of every connection is false.
  std::atomic<bool> active{true};
  // Time limits for connections made from now on (else the defaults).
  std::optional<media::rtmp::IngestConnection::Limits> limits;

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      audioParameters_.push_back({codec, channels, samplerate});
    }
    if (forwardAudio) forwardAudio->receiveEncodedAudioParameters(codec, channels, samplerate);
  }
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      audioFrames_.push_back(
          {size, pts, pts, std::vector<uint8_t>(data, data + std::min<size_t>(size, 16))});
    }
    if (forwardAudio) forwardAudio->receiveEncodedAudioPacket(data, size, pts);
  }
  void receiveEncodedVideoParameters(uint8_t lengthSize, const uint8_t* sps, size_t spsSize,
                                     const uint8_t* pps, size_t ppsSize) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      videoParameters_.push_back({lengthSize, std::vector<uint8_t>(sps, sps + spsSize),
                                  std::vector<uint8_t>(pps, pps + ppsSize)});
    }
    if (forwardVideo)
      forwardVideo->receiveEncodedVideoParameters(lengthSize, sps, spsSize, pps, ppsSize);
  }
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      videoFrames_.push_back(
          {size, dts, pts, std::vector<uint8_t>(data, data + std::min<size_t>(size, 16))});
    }
    if (forwardVideo) forwardVideo->receiveEncodedVideoFrame(data, size, dts, pts);
  }

  bool publish(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    publishedKeys_.push_back(key);
    return key == acceptedKey_;
  }
  void connectionEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++endedConnections_;
    changed_.notify_all();
  }
  // Waits until `count` connections have ended; false on time-out.
  bool waitForEnded(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return endedConnections_ >= count; });
  }

  std::vector<AudioParameters> audioParameters() const { return locked(audioParameters_); }
  std::vector<Frame> audioFrames() const { return locked(audioFrames_); }
  std::vector<VideoParameters> videoParameters() const { return locked(videoParameters_); }
  std::vector<Frame> videoFrames() const { return locked(videoFrames_); }
  std::vector<std::string> publishedKeys() const { return locked(publishedKeys_); }

 private:
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }
  const std::string acceptedKey_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AudioParameters> audioParameters_;
  std::vector<Frame> audioFrames_;
  std::vector<VideoParameters> videoParameters_;
  std::vector<Frame> videoFrames_;
  std::vector<std::string> publishedKeys_;
  int endedConnections_ = 0;
};

class RecordingIngest : public media::rtmp::IngestConnection {
 public:
  RecordingIngest(int socket, std::shared_ptr<IngestRecording> recording)
      : IngestConnection(socket), recording_(std::move(recording)) {
    if (recording_->limits) m_limits = *recording_->limits;
  }
  ~RecordingIngest() override { recording_->connectionEnded(); }

  // Steps and state reachable by table tests.
  using IngestConnection::closeSession;
  using IngestConnection::extendTimestamp;
  using IngestConnection::handlePacket;
  using IngestConnection::openSession;
  using IngestConnection::rtmp;
  const std::vector<std::string>& clientAddresses() const { return m_clientAddresses; }
  std::optional<std::string> streamKey() const { return m_streamKey; }
  int32_t streamId() const { return m_streamId; }

 protected:
  bool publish(const std::string& streamKey) override { return recording_->publish(streamKey); }
  bool isActive() override { return recording_->active.load(); }
  media::EncodedAudioReceiverInterface* audioReceiver() override { return recording_.get(); }
  media::EncodedVideoReceiverInterface* videoReceiver() override { return recording_.get(); }

 private:
  std::shared_ptr<IngestRecording> recording_;
};

// An ingest server on an ephemeral loopback port whose connections record
// what they receive into one shared recording (stream key "key").
// Connections get `limits` when given, else the defaults.
struct RecordingIngestServer {
  std::shared_ptr<IngestRecording> recording = std::make_shared<IngestRecording>("key");
  basis::net::TCPAcceptor<RecordingIngest, std::shared_ptr<IngestRecording>> acceptor{recording};
  explicit RecordingIngestServer(
      std::optional<media::rtmp::IngestConnection::Limits> limits = std::nullopt) {
    recording->limits = limits;
    EXPECT_TRUE(acceptor.start(boost::asio::ip::address_v4::loopback(), 0));
  }
  uint16_t port() const { return acceptor.port(); }
};

}  // namespace varno::test
