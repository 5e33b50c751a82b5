#pragma once
// Helpers of the streamer session's tests: a temporary database with stored
// channels, the tracker program, ffmpeg publishing RTMP, and media receivers
// that record what reaches them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "live/ChatReceiverInterface.h"
#include "live/viewer/ChatServerInfoInterface.h"
#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"
#include "varno/database.hpp"
#include "varno/stream_keys.hpp"

namespace streamer_test {

inline const char* const kTracker = "127.0.0.1:3004";

// A channel stored the way the channels API stores it: its stream key is the
// public key of its seed in hex.
struct stored_channel {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> public_key{};
  std::string stream_key;
};

inline stored_channel store_channel(database& db, uint8_t seed_byte,
                                    const std::string& tracker = kTracker) {
  stored_channel channel;
  channel.seed.fill(seed_byte);
  stream_keys keys;
  EXPECT_TRUE(make_stream_keys(keys, channel.seed.data(), channel.seed.size(), false));
  channel.public_key = keys.public_key;
  channel.stream_key = stream_key_to_hex(keys);
  db.create_channel(tracker, "channel " + std::to_string(seed_byte), "streamer", "", channel.seed,
                    channel.stream_key, "2026-12-13", "");
  return channel;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tracker program on 127.0.0.1:3004, listening when this returns (or a
// test failure is recorded).
inline std::unique_ptr<varno::test::ChildProcess> start_tracker(const varno::test::TempDir& dir) {
  auto tracker = std::make_unique<varno::test::ChildProcess>(
      std::vector<std::string>{VARNO_TRACKER_BIN, "--bind", kTracker}, dir.file("tracker.log"));
  EXPECT_TRUE(varno::test::WaitFor([&] {
    return read_text(dir.file("tracker.log")).find("listening") != std::string::npos;
  })) << read_text(dir.file("tracker.log"));
  return tracker;
}

// ffmpeg publishing `seconds` of test video (H.264) and tone (AAC) to
// rtmp://127.0.0.1:<port>/app/<key> in real time.
inline std::vector<std::string> publish_command(const std::string& key, int seconds,
                                                uint16_t port = 1935) {
  varno::test::TestPattern publisher;
  publisher.target = "rtmp://127.0.0.1:" + std::to_string(port) + "/app/" + key;
  publisher.size = "320x240";
  publisher.rate = 25;
  publisher.seconds = seconds;
  publisher.preset = "ultrafast";
  publisher.gop = 25;
  return publisher.argv();
}

// Records the order of what arrives ("VP" video parameters, "VF" video
// frame, "AP" audio parameters, "AA" audio packet; the first 64 only) and
// counts everything.
class recording_media : public media::EncodedAudioReceiverInterface,
                        public media::EncodedVideoReceiverInterface,
                        public live::ChatReceiverInterface {
 public:
  void receiveEncodedAudioParameters(uint32_t codec, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note("AP");
    last_codec_ = codec;
    ++audio_parameters_;
  }
  void receiveEncodedAudioPacket(const uint8_t*, size_t, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note("AA");
    if (audio_parameters_ == 0) ++audio_before_parameters_;
    ++audio_packets_;
  }
  void receiveEncodedVideoParameters(uint8_t, const uint8_t* sps, size_t sps_size, const uint8_t*,
                                     size_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note("VP");
    if (sps_size > 0 && (sps[0] & 0x1f) == 7) ++video_parameters_;
  }
  void receiveEncodedVideoFrame(const uint8_t*, size_t, int64_t dts, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    note("VF");
    if (video_parameters_ == 0) ++frames_before_parameters_;
    if (dts < last_dts_) ++frames_out_of_order_;
    last_dts_ = dts;
    ++video_frames_;
  }
  void receiveChatMessage(const live::proto::ChatMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    chats_.push_back(message.message());
  }

  int video_frames() const { return read(video_frames_); }
  int video_parameters() const { return read(video_parameters_); }
  int audio_packets() const { return read(audio_packets_); }
  int audio_parameters() const { return read(audio_parameters_); }
  int frames_before_parameters() const { return read(frames_before_parameters_); }
  int audio_before_parameters() const { return read(audio_before_parameters_); }
  int frames_out_of_order() const { return read(frames_out_of_order_); }
  uint32_t last_codec() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_codec_;
  }
  std::vector<std::string> order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  std::vector<std::string> chats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return chats_;
  }

 private:
  void note(const char* what) {
    if (order_.size() < 64) order_.push_back(what);
  }
  int read(const int& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::string> chats_;
  int video_frames_ = 0, video_parameters_ = 0, audio_packets_ = 0, audio_parameters_ = 0;
  int frames_before_parameters_ = 0, audio_before_parameters_ = 0, frames_out_of_order_ = 0;
  int64_t last_dts_ = INT64_MIN;
  uint32_t last_codec_ = 0;
};

class chat_server_recorder : public live::viewer::ChatServerInfoInterface {
 public:
  void receiveChatServerAddress(const boost::asio::ip::udp::endpoint& endpoint) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.push_back(endpoint.port());
  }
  std::vector<uint16_t> ports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint16_t> ports_;
};

}  // namespace streamer_test
