// The viewer's path from the swarm to its MP4, in the program's own order: a
// Peer on a manual clock takes the signed chunks of a stream that a message
// transmitter framed from H.264 and AAC, hands each message to the message
// receiver that is its delegate, and the receiver feeds a fragmented-MP4
// muxer. What the stream loses on the way, and where it starts again, shows
// in the MP4 the muxer writes:
//   - after a skip, no video frame whose key frame was lost is written, and
//     the key frame that arrived whole behind the hole is (audio goes on);
//   - a new session of the stream (its source went live again) ends the
//     muxer's MP4 after the first broadcast's last frame, unless no video of
//     the first had gone out yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/transmission/MessageReceiver.h"
#include "media/ffmpeg/Bmuxer.h"
#include "media/support/H264Samples.h"
#include "media/support/Mp4Inspect.h"
#include "swarm/support/PeerWireFixture.h"
#include "transmission/Recorders.h"

namespace live::viewer {
namespace {

using p2p::peer_test::SeededRandom;
using varno::test::DemuxMp4;
using varno::test::LiveMp4Fault;

constexpr int64_t kFrameNs = 40'000'000;       // 25 frames a second
constexpr int64_t kAudioFrameNs = 23'219'955;  // 1024 samples at 44.1 kHz
constexpr int kFramesPerFlush = 6;             // about one flush interval of frames
constexpr int kIdrInterval = 25;

int WriteOutput(void* opaque, uint8_t* data, int size) {
  static_cast<std::string*>(opaque)->append(reinterpret_cast<const char*>(data), size_t(size));
  return size;
}

class DeliveryToMuxerTest : public p2p::peer_test::PeerWireTest {
 protected:
  void SetUp() override {
    PeerWireTest::SetUp();
    peer->stop();
    scheduler->runDue();
    peer = std::make_shared<p2p::Peer>(sender, scheduler, receiver_, tracker, SeededRandom(seed));
    joinViewer(1);
    startBroadcast();
  }

  // A new broadcast: a transmitter of its own, its times from 0.
  void startBroadcast() {
    clock_ = std::make_unique<test::ManualClock>();
    transmitter_ = std::make_unique<test::RecordingTransmitter>(clock_->function());
    transmitter_->receiveEncodedVideoParameters(
        4, varno::test::kMainSps.data(), varno::test::kMainSps.size(), varno::test::kMainPps.data(),
        varno::test::kMainPps.size());
    transmitter_->receiveEncodedAudioParameters(media::kCodecAclc, 2, 44100);
    frame_ = 0;
    nextAudio_ = 0;
  }

  // The next flush of the stream: kFramesPerFlush frames (tagged `tagBase`
  // + their number, a key frame every kIdrInterval) with their audio, cut
  // into chunks, which reach the Peer unless `lost`. The clock moves on by
  // one flush interval.
  void flush(bool lost, int tagBase = 0) {
    for (int i = 0; i < kFramesPerFlush; ++i, ++frame_) {
      const int64_t time = frame_ * kFrameNs;
      clock_->now = time;
      const auto unit =
          varno::test::SizedAccessUnit(frame_ % kIdrInterval == 0, uint8_t(tagBase + frame_), 1500);
      transmitter_->receiveEncodedVideoFrame(unit.data(), unit.size(), time, time);
      for (; nextAudio_ < (frame_ + 1) * kFrameNs; nextAudio_ += kAudioFrameNs) {
        const uint8_t tag = uint8_t(audioSent_.size());
        const std::vector<uint8_t> aac = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, tag};
        transmitter_->receiveEncodedAudioPacket(aac.data(), aac.size(), nextAudio_);
        audioSent_.emplace_back(tag, nextAudio_);
      }
    }
    const auto chunks = produceChunks(transmitter_->messages);
    transmitter_->messages.clear();
    if (!lost)
      for (const auto& chunk : chunks) receivePayload(uploader_, 9, 1, chunk, 0);
    advance(p2p::Packetizer::kFlushInterval);
  }

  // The first chunks of a newer session of the stream (its source started
  // again), in place of the fixture's packetizer.
  void startNewSession() {
    p2p::SessionTag newer = streamTag;
    newer[5] += 1;
    next_ = std::make_unique<p2p::Packetizer>(key, newer, streamTime);
    nextSequence = p2p::Packetizer::kFirstSequence;
    startBroadcast();
  }
  std::vector<std::string> produceChunks(const std::vector<std::string>& messages) {
    if (!next_) return PeerWireTest::produceChunks(messages);
    for (const auto& m : messages)
      next_->send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    streamTime += p2p::Packetizer::kFlushInterval;
    auto chunks = next_->flush(nextSequence, streamTime);
    nextSequence += uint32_t(chunks.size());
    return chunks;
  }

  // The tags of the video frames and audio packets the MP4 holds, in
  // order, as text (a failure shows them whole).
  std::string videoWritten() const { return tagsOf(AVMEDIA_TYPE_VIDEO); }
  std::string audioWritten() const { return tagsOf(AVMEDIA_TYPE_AUDIO); }
  // Stops the Peer and writes out what the muxer still holds (its last
  // fragment), as the owner's end does.
  void finish() {
    peer->stop();
    scheduler->runDue();
    muxer_.reset();
  }
  std::string tagsOf(AVMediaType type) const {
    std::vector<int> tags;
    for (const auto& p : DemuxMp4(out_).of(type)) tags.push_back(p.data.back());
    return Text(tags);
  }
  static std::string Text(const std::vector<int>& tags) {
    std::string text;
    for (int tag : tags) text += (text.empty() ? "" : " ") + std::to_string(tag);
    return text;
  }

  std::string out_;
  size_t outputEnds_ = 0;
  std::unique_ptr<media::ffmpeg::Bmuxer> muxer_ = std::make_unique<media::ffmpeg::Bmuxer>(
      &out_, &WriteOutput, media::ffmpeg::Bmuxer::TraceSink{}, [this] { ++outputEnds_; });
  std::shared_ptr<transmission::MessageReceiver> receiver_ =
      std::make_shared<transmission::MessageReceiver>(muxer_.get(), muxer_.get(), nullptr, nullptr,
                                                      nullptr);
  std::unique_ptr<test::ManualClock> clock_;
  std::unique_ptr<test::RecordingTransmitter> transmitter_;
  std::unique_ptr<p2p::Packetizer> next_;
  int frame_ = 0;
  int64_t nextAudio_ = 0;
  std::vector<std::pair<uint8_t, int64_t>> audioSent_;  // tag and time of every packet
  const p2p::Endpoint uploader_ = p2p::peer_test::V4("203.0.113.20", 6100);
};

// Frames 36 to 89 are lost (their flushes never arrive) and 90 to 95 go
// with them (the start after a hole is the chunk after a flush's last one).
// The first flush the Peer delivers after the skip holds inter frames 96 to
// 99, whose key frame (75) was lost, then key frame 100 and frame 101: the
// muxer must learn of the skip before that flush, so that it drops 96 to 99
// and writes 100 on. Told after it, it wrote 96 to 101 and then dropped 102
// to 124 while waiting for the next key frame.
TEST_F(DeliveryToMuxerTest, ASkipReachesTheMuxerBeforeTheDataBehindTheHole) {
  for (int f = 0; f < 26; ++f) flush(f >= 6 && f <= 14);
  EXPECT_EQ(peer->skipCount(), 1u);
  EXPECT_EQ(outputEnds_, 0u);
  EXPECT_EQ(LiveMp4Fault(out_), "");  // one MP4 going on
  finish();
  std::vector<int> expected;
  for (int i = 0; i <= 35; ++i) expected.push_back(i);
  for (int i = 100; i < 26 * kFramesPerFlush; ++i) expected.push_back(i);
  EXPECT_EQ(videoWritten(), Text(expected));
  // Every audio packet the Peer delivered went out, those beside the
  // dropped inter frames included.
  std::vector<int> delivered;
  for (const auto& [tag, pts] : audioSent_)
    if (pts < 36 * kFrameNs || pts >= 96 * kFrameNs) delivered.push_back(tag);
  EXPECT_EQ(audioWritten(), Text(delivered));
}

// The streamer went live again with the same settings: the MP4 of the first
// broadcast ends after its last frame, and nothing of the second goes into
// it (its owner's next output starts with it).
TEST_F(DeliveryToMuxerTest, ANewSessionEndsTheOutputAfterTheFirstBroadcastsLastFrame) {
  for (int f = 0; f < 8; ++f) flush(false);
  startNewSession();
  for (int f = 0; f < 8; ++f) flush(false, 100);
  EXPECT_EQ(peer->sessionStartCount(), 2u);
  finish();
  EXPECT_EQ(outputEnds_, 1u);
  EXPECT_EQ(LiveMp4Fault(out_), "");
  std::vector<int> expected;
  for (int i = 0; i < 8 * kFramesPerFlush; ++i) expected.push_back(i);
  EXPECT_EQ(videoWritten(), Text(expected));
}

// A session whose video never went out (this viewer joined it between two
// key frames, and the streamer went live again before the next) leaves
// nothing to end: the next broadcast starts the MP4.
TEST_F(DeliveryToMuxerTest, ANewSessionBeforeAnyVideoWentOutStartsTheOutput) {
  for (int f = 0; f < 4; ++f) flush(f == 0);  // frames 6 to 23 arrive: no key frame
  EXPECT_EQ(videoWritten(), "");
  startNewSession();
  for (int f = 0; f < 8; ++f) flush(false, 100);
  EXPECT_EQ(peer->sessionStartCount(), 2u);
  EXPECT_EQ(outputEnds_, 0u);
  EXPECT_EQ(LiveMp4Fault(out_), "");
  finish();
  std::vector<int> expected;
  for (int i = 0; i < 8 * kFramesPerFlush; ++i) expected.push_back(100 + i);
  EXPECT_EQ(videoWritten(), Text(expected));
}

}  // namespace
}  // namespace live::viewer
