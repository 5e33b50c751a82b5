#include "media/ffmpeg/Bmuxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/support/H264Samples.h"
#include "media/support/Mp4Inspect.h"
#include "support/RecordingLogger.h"

namespace media::ffmpeg {
namespace {

using Bytes = std::vector<uint8_t>;
using varno::test::CountBoxes;
using varno::test::Demuxed;
using varno::test::DemuxedPacket;
using varno::test::DemuxMp4;
using varno::test::kHighSps;
using varno::test::kMainPps;
using varno::test::kMainSps;
using varno::test::LiveMp4Fault;
using varno::test::ScopedRecordingLogger;
using varno::test::SizedAccessUnit;
using varno::test::TopLevelBoxes;

constexpr int64_t kMs = 1'000'000;  // ns

// Access units with 4-byte length prefixes; the last byte tags the frame.
Bytes idrFrame(uint8_t tag) { return {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 3, 0x65, 0x88, tag}; }
Bytes interFrame(uint8_t tag) { return {0, 0, 0, 3, 0x41, 0x9a, tag}; }
Bytes audioFrame(uint8_t tag) { return {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c, tag}; }

struct Output {
  std::string bytes;
  size_t calls = 0;
};

int writeOutput(void* opaque, uint8_t* data, int size) {
  auto* out = static_cast<Output*>(opaque);
  out->bytes.append(reinterpret_cast<const char*>(data), size_t(size));
  ++out->calls;
  return size;
}

class BmuxerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Bmuxer> make() {
    return std::make_unique<Bmuxer>(
        &out_, &writeOutput, [this](const std::string& line) { traces_.push_back(line); },
        [this] { ++outputEnds_; });
  }
  void videoParameters(const Bytes& sps = kMainSps, const Bytes& pps = kMainPps) {
    muxer_->receiveEncodedVideoParameters(4, sps.data(), sps.size(), pps.data(), pps.size());
  }
  void audioParameters(uint32_t rate = 44100, uint32_t channels = 2) {
    muxer_->receiveEncodedAudioParameters(kCodecAclc, channels, rate);
  }
  void audio(int64_t pts, uint8_t tag = 0) {
    const Bytes frame = audioFrame(tag);
    muxer_->receiveEncodedAudioPacket(frame.data(), frame.size(), pts);
  }
  void video(const Bytes& frame, int64_t dts, int64_t pts) {
    muxer_->receiveEncodedVideoFrame(frame.data(), frame.size(), dts, pts);
  }
  void video(const Bytes& frame, int64_t dts) { video(frame, dts, dts); }
  // Destroys the muxer (writing the trailer) and demuxes everything it wrote.
  Demuxed finish() {
    muxer_.reset();
    return DemuxMp4(out_.bytes);
  }
  size_t traceCount(const std::string& line) const {
    size_t n = 0;
    for (const auto& t : traces_) n += t == line;
    return n;
  }
  static std::vector<int64_t> ptsOf(const std::vector<DemuxedPacket>& packets) {
    std::vector<int64_t> out;
    for (const auto& p : packets) out.push_back(p.ptsUs - packets.front().ptsUs);
    return out;
  }
  bool writeRefused() { return log_->contains("unable to write packet"); }

  Output out_;
  size_t outputEnds_ = 0;
  std::vector<std::string> traces_;
  ScopedRecordingLogger log_{basis::log::kDebug};
  std::unique_ptr<Bmuxer> muxer_ = make();
};

TEST_F(BmuxerTest, ConstructorTracesAndLogs) {
  EXPECT_EQ(traceCount("Bmuxer constructor called\n"), 1u);
  const auto records = log_->records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].text, "Bmuxer constructor called");
  EXPECT_EQ(records[0].level, basis::log::kDebug);
  EXPECT_STREQ(records[0].file, "media/src/ffmpeg/Bmuxer");
}

TEST_F(BmuxerTest, DestroyingWithoutBothParameterSetsWritesNothing) {
  videoParameters();
  video(idrFrame(1), 0);
  audio(0);
  muxer_.reset();
  EXPECT_EQ(out_.calls, 0u);
  EXPECT_TRUE(log_->contains("Bmuxer destructor called", basis::log::kDebug));
}

TEST_F(BmuxerTest, HeaderIsWrittenWhenTheSecondParameterSetArrives) {
  videoParameters();
  EXPECT_EQ(out_.calls, 0u);
  audioParameters();
  EXPECT_EQ(TopLevelBoxes(out_.bytes), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(traceCount("==============  Initialization is done!! =============\n"), 1u);
  EXPECT_TRUE(log_->contains("receiveEncodedAudioParameters, channels: 2 samplerate: 44100",
                             basis::log::kDebug));
  EXPECT_TRUE(
      log_->contains("receiveEncodedVideoParameters nalUnitHeaderLength: 4", basis::log::kDebug));
}

TEST_F(BmuxerTest, RepeatedParametersChangeNothing) {
  videoParameters();
  audioParameters();
  const std::string before = out_.bytes;
  const size_t traces = traces_.size();
  for (int i = 0; i < 3; ++i) {
    audioParameters();
    videoParameters();
  }
  EXPECT_EQ(out_.bytes, before);
  EXPECT_EQ(traces_.size(), traces);
}

// Parameters that really change once the header is out: one output holds
// one header, so the muxer writes what it holds as the last fragment, says
// that the output is complete, and writes nothing after it, whatever comes.
struct ChangeCase {
  const char* name;
  std::function<void(Bmuxer&)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class BmuxerChangeTest : public BmuxerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(BmuxerChangeTest, NewParametersCompleteTheOutputAfterItsLastFragment) {
  videoParameters();
  audioParameters();
  // 2 s at 25 frames/s, 5 kB a frame: a few fragments, and one held.
  for (int i = 0; i < 50; ++i) {
    video(SizedAccessUnit(i % 25 == 0, uint8_t(i), 5000), i * 40 * kMs);
    audio(i * 40 * kMs, uint8_t(i));
  }
  const size_t before = out_.bytes.size();
  GetParam().change(*muxer_);
  EXPECT_EQ(outputEnds_, 1u);
  EXPECT_TRUE(
      log_->contains("the stream's parameters changed: the output ends here", basis::log::kInfo));
  EXPECT_GT(out_.bytes.size(), before);  // the held fragment went out
  EXPECT_EQ(TopLevelBoxes(out_.bytes).back(), "mdat");
  EXPECT_EQ(LiveMp4Fault(out_.bytes), "");
  const Demuxed d = DemuxMp4(out_.bytes);
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.of(AVMEDIA_TYPE_VIDEO).size(), 50u);  // every frame is in the output
  EXPECT_EQ(d.of(AVMEDIA_TYPE_VIDEO).back().data.back(), 49);
  EXPECT_GE(d.of(AVMEDIA_TYPE_AUDIO).size(), 49u);

  // Nothing more, whatever follows: the old or the new parameters, media, a
  // skip, the muxer's end.
  const std::string complete = out_.bytes;
  GetParam().change(*muxer_);
  videoParameters();
  audioParameters();
  GetParam().change(*muxer_);
  muxer_->resetEncodedVideo();
  for (int i = 50; i < 80; ++i) {
    video(SizedAccessUnit(i % 25 == 0, uint8_t(i), 5000), i * 40 * kMs);
    audio(i * 40 * kMs, uint8_t(i));
  }
  muxer_.reset();
  EXPECT_EQ(out_.bytes, complete);
  EXPECT_EQ(outputEnds_, 1u);
}

const Bytes kOtherPps = {0x68, 0xee, 0x3c, 0x80};

INSTANTIATE_TEST_SUITE_P(
    Table, BmuxerChangeTest,
    ::testing::Values(
        ChangeCase{"sps",
                   [](Bmuxer& m) {
                     m.receiveEncodedVideoParameters(4, kHighSps.data(), kHighSps.size(),
                                                     kMainPps.data(), kMainPps.size());
                   }},
        ChangeCase{"pps",
                   [](Bmuxer& m) {
                     m.receiveEncodedVideoParameters(4, kMainSps.data(), kMainSps.size(),
                                                     kOtherPps.data(), kOtherPps.size());
                   }},
        ChangeCase{"nalLengthSize",
                   [](Bmuxer& m) {
                     m.receiveEncodedVideoParameters(2, kMainSps.data(), kMainSps.size(),
                                                     kMainPps.data(), kMainPps.size());
                   }},
        ChangeCase{"sampleRate",
                   [](Bmuxer& m) { m.receiveEncodedAudioParameters(kCodecAclc, 2, 48000); }},
        ChangeCase{"channels",
                   [](Bmuxer& m) { m.receiveEncodedAudioParameters(kCodecAclc, 1, 44100); }}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Before the header nothing was written: changed parameters build the muxer
// for the new ones.
TEST_F(BmuxerTest, ParametersChangingBeforeTheHeaderBuildForTheLastOnes) {
  audioParameters(48000, 2);
  audioParameters(44100, 1);
  videoParameters(kHighSps, kMainPps);
  EXPECT_EQ(TopLevelBoxes(out_.bytes), (std::vector<std::string>{"ftyp", "moov"}));
  EXPECT_EQ(outputEnds_, 0u);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.streams.size(), 2u);
  EXPECT_EQ(d.streams[0].channels, 1);
  EXPECT_EQ(d.streams[0].sampleRate, 44100);
  EXPECT_EQ(d.streams[1].extradata[1], 0x64);  // the High profile's SPS
}

TEST_F(BmuxerTest, FramesBeforeTheFirstIdrAreDroppedThenWrittenWithoutInspection) {
  videoParameters();
  audioParameters();
  video(interFrame(1), 0);
  video(interFrame(2), 33 * kMs);
  EXPECT_EQ(traceCount("exiting before writing to video frame\n"), 2u);
  EXPECT_EQ(traceCount("n.type : 1\n"), 2u);
  video(idrFrame(3), 66 * kMs);
  EXPECT_EQ(traceCount("n.type : 6\n"), 1u);
  EXPECT_EQ(traceCount("n.type : 5\n"), 1u);
  const size_t traces = traces_.size();
  video(interFrame(4), 100 * kMs);
  video(interFrame(5), 133 * kMs);
  EXPECT_EQ(traces_.size(), traces);  // no more unit walks
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  const auto frames = d.of(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].data.back(), 3);
  EXPECT_EQ(frames[2].data.back(), 5);
  EXPECT_EQ(ptsOf(frames), (std::vector<int64_t>{0, 34000, 67000}));  // times start at the IDR
}

TEST_F(BmuxerTest, FragmentsAreCutBySizeNotAtIdrFrames) {
  videoParameters();
  audioParameters();
  // 60 frames of 10 kB, an IDR every other frame: 600 kB of video.
  for (int i = 0; i < 60; ++i) {
    Bytes frame = i % 2 == 0 ? idrFrame(uint8_t(i)) : interFrame(uint8_t(i));
    frame.resize(frame.size() + 10000, 0x11);
    const size_t unit = frame.size() - 4 - (i % 2 == 0 ? 6 : 0);
    frame[frame.size() - unit - 4 + 2] = uint8_t(unit >> 8);
    frame[frame.size() - unit - 4 + 3] = uint8_t(unit & 0xFF);
    video(frame, i * 33 * kMs);
    audio(i * 33 * kMs, uint8_t(i));
  }
  muxer_.reset();
  size_t fragments = 0;
  for (const auto& box : varno::test::TopLevelBoxList(out_.bytes)) {
    if (box.type != "mdat") continue;
    ++fragments;
    EXPECT_LE(box.size, 65536u + 10100u);  // cut once the fragment reaches 64 KiB
  }
  EXPECT_GE(fragments, 8u);
  EXPECT_LE(fragments, 12u);  // not one per IDR (30 of them)
}

TEST_F(BmuxerTest, EmptyAndTypeZeroUnitsTraceWithoutNumber) {
  videoParameters();
  audioParameters();
  const Bytes frame = {0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0, 0, 0, 1, 0x65};
  video(frame, 0);
  EXPECT_EQ(traceCount("n.type\n"), 2u);
  EXPECT_EQ(traceCount("n.type : 5\n"), 1u);
  EXPECT_EQ(traceCount("exiting before writing to video frame\n"), 0u);
}

TEST_F(BmuxerTest, FramesAndPacketsWithoutBothParametersAreDropped) {
  audioParameters();
  audio(0);
  video(idrFrame(1), 0);
  videoParameters();
  video(idrFrame(2), 10 * kMs);
  audio(20 * kMs, 7);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.of(AVMEDIA_TYPE_AUDIO).size(), 1u);
  EXPECT_EQ(d.of(AVMEDIA_TYPE_AUDIO)[0].data.back(), 7);
  ASSERT_EQ(d.of(AVMEDIA_TYPE_VIDEO).size(), 1u);
  EXPECT_EQ(d.of(AVMEDIA_TYPE_VIDEO)[0].data.back(), 2);
}

struct RateCase {
  uint32_t rate;
  uint32_t channels;
  Bytes config;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.rate << " Hz x" << c.channels; }

class BmuxerAudioConfigTest : public BmuxerTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(BmuxerAudioConfigTest, DeclaresTheTrueRateWithItsAudioSpecificConfig) {
  const RateCase& c = GetParam();
  EXPECT_EQ(makeAacAudioSpecificConfig(c.rate, c.channels), c.config);
  videoParameters();
  audioParameters(c.rate, c.channels);
  audio(0);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.streams.size(), 2u);
  const auto& a = d.streams[0].type == AVMEDIA_TYPE_AUDIO ? d.streams[0] : d.streams[1];
  EXPECT_EQ(a.codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(a.sampleRate, int(c.rate));
  EXPECT_EQ(a.channels, int(c.channels));
  EXPECT_EQ(a.extradata, c.config);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BmuxerAudioConfigTest,
    ::testing::Values(RateCase{44100, 2, {0x12, 0x10}}, RateCase{48000, 1, {0x11, 0x88}},
                      RateCase{22050, 2, {0x13, 0x90}}, RateCase{96000, 2, {0x10, 0x10}},
                      RateCase{8000, 1, {0x15, 0x88}}, RateCase{48000, 6, {0x11, 0xB0}}));

TEST(AudioSpecificConfigTest, RateWithoutIndexUsesTheExplicitFrequency) {
  // object type 2, index 15, 24-bit 44000, channel configuration 2, three zero bits
  EXPECT_EQ(makeAacAudioSpecificConfig(44000, 2), (Bytes{0x17, 0x80, 0x55, 0xF0, 0x10}));
  EXPECT_EQ(makeAacAudioSpecificConfig(48000, 8), (Bytes{0x11, 0xB8}));
  EXPECT_EQ(makeAacAudioSpecificConfig(48000, 7), (Bytes{0x11, 0x80}));
}

TEST_F(BmuxerTest, VideoTrackHasTheCroppedSizeAndTheAvcRecord) {
  videoParameters();
  audioParameters();
  video(idrFrame(1), 0);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  const auto& v = d.streams[0].type == AVMEDIA_TYPE_VIDEO ? d.streams[0] : d.streams[1];
  EXPECT_EQ(v.codec, AV_CODEC_ID_H264);
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  ASSERT_GE(v.extradata.size(), 11 + kMainSps.size() + kMainPps.size());
  EXPECT_EQ(v.extradata[0], 0x01);
  EXPECT_EQ(v.extradata[1], 0x4d);
  EXPECT_EQ(v.extradata[4], 0xFF);
}

// --- Timestamp shift ------------------------------------------------------------

struct ShiftCase {
  const char* name;
  std::vector<int64_t> inMs;   // audio pts in ms
  std::vector<int64_t> outUs;  // expected output, relative to the first packet
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class BmuxerShiftTest : public BmuxerTest, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(BmuxerShiftTest, AudioTimesAfterTheCommonShift) {
  const ShiftCase& c = GetParam();
  videoParameters();
  audioParameters(44100, 2);
  // A key frame at the first audio time starts the output.
  video(idrFrame(0), c.inMs[0] * kMs + 123'456);
  for (size_t i = 0; i < c.inMs.size(); ++i) audio(c.inMs[i] * kMs + 123'456, uint8_t(i));
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());
  const auto packets = d.of(AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(packets.size(), c.outUs.size());
  const auto got = ptsOf(packets);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(double(got[i]), double(c.outUs[i]), 23.0)
        << "packet " << i;  // one tick at 44.1 kHz
    if (i > 0) {
      EXPECT_GT(got[i], got[i - 1]) << "packet " << i;
    }
  }
}

// One tick of 1/44100 s, rounded up to whole microseconds.
constexpr int64_t kTick = 23;

INSTANTIATE_TEST_SUITE_P(
    Table, BmuxerShiftTest,
    ::testing::Values(
        ShiftCase{"steady", {1000, 1020, 1040, 1060}, {0, 20000, 40000, 60000}},
        ShiftCase{
            "backByOneMs", {0, 20, 40, 39, 60}, {0, 20000, 40000, 40000 + kTick, 61000 + kTick}},
        ShiftCase{"aheadBySixSeconds",
                  {0, 20, 40, 6040, 6060},
                  {0, 20000, 40000, 40000 + kTick, 60000 + kTick}},
        ShiftCase{"aheadByExactlyFiveSeconds",
                  {0, 20, 40, 5040, 5060},
                  {0, 20000, 40000, 5040000, 5060000}},
        ShiftCase{"aheadByFourSeconds", {0, 20, 4020, 4040}, {0, 20000, 4020000, 4040000}},
        ShiftCase{"backToZero", {90000, 90020, 0, 20}, {0, 20000, 20000 + kTick, 40000 + kTick}}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

TEST_F(BmuxerTest, VideoBackStepIsPlacedJustAfterThePreviousFrame) {
  videoParameters();
  audioParameters();
  video(idrFrame(1), 1000 * kMs);
  video(interFrame(2), 1033 * kMs);
  video(interFrame(3), 1020 * kMs);  // steps back: must not be refused
  video(interFrame(4), 1053 * kMs);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());
  const auto frames = d.of(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(ptsOf(frames), (std::vector<int64_t>{0, 33000, 33001, 66001}));
}

TEST_F(BmuxerTest, BothTracksSkippingAheadTogetherKeepFlowing) {
  videoParameters();
  audioParameters(48000, 2);
  int64_t a = 0, v = 0;
  uint8_t tag = 0;
  auto run = [&](int64_t untilMs, int64_t base) {
    while (a < untilMs * kMs || v < untilMs * kMs) {
      if (a <= v) {
        audio(base + a, tag++);
        a += 21333333;
      } else {
        video(v == 0 ? idrFrame(tag++) : interFrame(tag++), base + v);
        v += 33333333;
      }
    }
  };
  run(2000, 0);
  // The whole stream skips 60 s ahead (data was lost upstream).
  const int64_t a0 = a, v0 = v;
  a = a0;
  v = v0;
  run(3000, 60'000 * kMs);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());
  for (AVMediaType type : {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO}) {
    const auto times = ptsOf(d.of(type));
    ASSERT_GT(times.size(), 20u);
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_GT(times[i], times[i - 1]) << type << " at " << i;
      EXPECT_LT(times[i] - times[i - 1], 100000) << type << " at " << i;  // no gap, no jump
    }
  }
}

// A publication that ends and starts again while a viewer's reply goes on:
// both tracks step back to a new timeline, one after the other, each with
// its own lead. Whichever track meets the new timeline first, every packet
// is written, each track keeps increasing without a gap, and the tracks
// keep their true distance to each other.
struct RestartCase {
  const char* name;
  int64_t audioStartMs;  // first audio pts of the new publication
  int64_t videoStartMs;  // first video dts of the new publication
  int64_t videoDelayMs;  // pts - dts of every video frame (B-frame delay)
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class BmuxerRestartTest : public BmuxerTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BmuxerRestartTest, BothTracksStartingOverKeepFlowingInStep) {
  const RestartCase& c = GetParam();
  videoParameters();
  audioParameters(44100, 2);
  const int64_t frame = 40 * kMs;              // 25 frames/s
  const int64_t audioFrame = 23'219'955;       // 1024 samples at 44.1 kHz
  struct Sent {
    int64_t time;  // audio pts or video dts, as sent
    bool isVideo;
    int64_t key;   // order of arrival
  };
  std::vector<Sent> sent;
  // The first publication: 10 s from 462 s on (a long-running encoder).
  const int64_t first = 462'000 * kMs;
  for (int i = 0; i < 250; ++i) sent.push_back({first + i * frame, true, i * frame});
  for (int i = 0; i < 430; ++i) sent.push_back({first + i * audioFrame, false, i * audioFrame});
  // The second one arrives after both tracks of the first, from its own 0.
  const int64_t gap = 20'000 * kMs;
  for (int i = 0; i < 100; ++i)
    sent.push_back({c.videoStartMs * kMs + i * frame, true, gap + c.videoStartMs * kMs + i * frame});
  for (int i = 0; i < 170; ++i)
    sent.push_back(
        {c.audioStartMs * kMs + i * audioFrame, false, gap + c.audioStartMs * kMs + i * audioFrame});
  std::stable_sort(sent.begin(), sent.end(),
                   [](const Sent& a, const Sent& b) { return a.key < b.key; });
  int videoIndex = 0;
  uint8_t tag = 0;
  for (const Sent& s : sent) {
    if (s.isVideo) {
      const bool key = videoIndex % 25 == 0 || videoIndex == 250;
      video(key ? idrFrame(tag) : interFrame(tag), s.time, s.time + c.videoDelayMs * kMs);
      ++videoIndex;
    } else {
      audio(s.time, tag);
    }
    ++tag;
  }
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());
  const auto frames = d.of(AVMEDIA_TYPE_VIDEO);
  const auto packets = d.of(AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(frames.size(), 350u);
  // A few audio packets of the new publication may be dropped where they
  // would land before the end of the old one.
  EXPECT_GE(packets.size(), 590u);
  for (const auto* track : {&frames, &packets}) {
    for (size_t i = 1; i < track->size(); ++i) {
      EXPECT_GT((*track)[i].dtsUs, (*track)[i - 1].dtsUs) << i;
      EXPECT_LT((*track)[i].dtsUs - (*track)[i - 1].dtsUs, 500'000) << i;  // no jump
    }
  }
  // In step: the last video frame and the last audio packet are as far apart
  // as when they were sent.
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(packets.empty());
  const int64_t videoSent = (c.videoStartMs * kMs + 99 * frame) / 1000;
  const int64_t audioSent = (c.audioStartMs * kMs + 169 * audioFrame) / 1000;
  EXPECT_NEAR(double(frames.back().dtsUs - packets.back().dtsUs), double(videoSent - audioSent),
              2000.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BmuxerRestartTest,
    ::testing::Values(RestartCase{"together", 0, 0, 0},
                      RestartCase{"audioFirst", 0, 80, 0},
                      RestartCase{"videoFirst", 90, 0, 0},
                      RestartCase{"audioFirstWithBFrames", 0, 120, 80},
                      RestartCase{"videoFirstWithBFrames", 300, 0, 80},
                      RestartCase{"fromLaterThanBefore", 900'000, 900'000, 0}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// A publication joined in the middle, as a viewer or a preview meets it:
// audio runs from before the first key frame, and video has B-frames (pts
// two frames after dts, presentation order 0 3 1 2 6 4 5 ...). The key frame
// is time 0 of both tracks; every frame keeps its true distance to the
// others, in either track.
TEST_F(BmuxerTest, TheFirstKeyFrameStartsBothTracksAtTheirTrueTimes) {
  videoParameters();
  audioParameters(44100, 2);
  const int64_t start = 10'000 * kMs;  // dts of the key frame
  const int64_t frame = 33'333'333;
  const int64_t audioFrame = 23'219'955;  // 1024 samples at 44.1 kHz
  const int presentation[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11, 15, 13, 14};
  struct Sent {
    int64_t time;  // audio pts or video dts
    bool isVideo;
    int index;
  };
  std::vector<Sent> sent;
  for (int i = -3; i < 16; ++i) sent.push_back({start + i * frame, true, i});
  for (int i = 0; i < 30; ++i) sent.push_back({start - 500 * kMs + i * audioFrame, false, i});
  std::stable_sort(sent.begin(), sent.end(),
                   [](const Sent& a, const Sent& b) { return a.time < b.time; });
  int firstAudioAfterStart = -1;
  for (const Sent& s : sent) {
    if (!s.isVideo) {
      audio(s.time, uint8_t(s.index));
      if (s.time >= start && firstAudioAfterStart < 0) firstAudioAfterStart = s.index;
    } else if (s.index < 0) {
      video(interFrame(uint8_t(100 + s.index)), s.time, s.time + 2 * frame);  // before the IDR
    } else {
      video(s.index == 0 ? idrFrame(0) : interFrame(uint8_t(s.index)), s.time,
            start + (presentation[s.index] + 2) * frame);
    }
  }
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());

  const auto frames = d.of(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(frames.size(), 16u);
  EXPECT_EQ(frames[0].data.back(), 0);
  EXPECT_EQ(frames[0].dtsUs, 0);
  std::vector<int64_t> shown;
  for (const auto& f : frames) shown.push_back(f.ptsUs);
  std::sort(shown.begin(), shown.end());
  for (size_t i = 0; i < shown.size(); ++i)  // 2 frames of B-frame delay, then one per frame
    EXPECT_NEAR(double(shown[i]), double((int64_t(i) + 2) * frame / 1000), 2.0) << "frame " << i;

  const auto packets = d.of(AVMEDIA_TYPE_AUDIO);
  ASSERT_GT(firstAudioAfterStart, 0);
  ASSERT_EQ(packets.size(), size_t(30 - firstAudioAfterStart));
  EXPECT_EQ(packets[0].data.back(), firstAudioAfterStart);  // earlier audio is dropped
  // FFmpeg puts a track's first sample at 0: less than one audio frame early.
  EXPECT_EQ(packets[0].ptsUs, 0);
  for (size_t i = 1; i < packets.size(); ++i) {
    const int64_t in = start - 500 * kMs + (firstAudioAfterStart + int64_t(i)) * audioFrame;
    EXPECT_NEAR(double(packets[i].ptsUs), double((in - start) / 1000), 23.0) << "packet " << i;
  }
}

// Until a video frame has been written, a key frame that cannot be written
// (its pts lies before its dts) leaves the timeline unset: the next key frame
// is time 0, and audio waits for it.
TEST_F(BmuxerTest, AKeyFrameThatIsDroppedDoesNotStartTheTimeline) {
  videoParameters();
  audioParameters();
  audio(9'990 * kMs, 0);
  video(idrFrame(1), 10'033 * kMs, 9'990 * kMs);  // pts before dts: dropped
  audio(10'013 * kMs, 1);
  video(interFrame(2), 10'066 * kMs);  // no IDR yet: dropped
  video(idrFrame(3), 10'100 * kMs);    // time 0
  audio(10'110 * kMs, 2);
  video(interFrame(4), 10'133 * kMs);
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(writeRefused());
  const auto frames = d.of(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data.back(), 3);
  EXPECT_EQ(frames[0].ptsUs, 0);
  EXPECT_EQ(frames[1].ptsUs, 33000);
  const auto packets = d.of(AVMEDIA_TYPE_AUDIO);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].data.back(), 2);
  EXPECT_EQ(traceCount("exiting before writing to video frame\n"), 1u);
}

TEST_F(BmuxerTest, UnparsableSpsFailsTheBuildUntilTheNextChange) {
  audioParameters();
  const Bytes notSps = {0x68, 0x4d, 0x40, 0x1e, 0xec};
  videoParameters(notSps, kMainPps);
  EXPECT_TRUE(log_->contains("unable to decode sps nalu", basis::log::kError));
  const Bytes cutSps = {0x67, 0x4d, 0x40, 0x1e};
  videoParameters(cutSps, kMainPps);
  EXPECT_TRUE(log_->contains("unable to decode sps rbsp", basis::log::kError));
  const Bytes forbidden = {0xE7, 0x4d, 0x40, 0x1e, 0xec, 0xa0};
  log_->clear();
  videoParameters(forbidden, kMainPps);
  EXPECT_TRUE(log_->contains("unable to decode sps nalu", basis::log::kError));
  audio(0);
  video(idrFrame(1), 0);
  EXPECT_EQ(out_.calls, 0u);
  videoParameters();
  EXPECT_EQ(TopLevelBoxes(out_.bytes), (std::vector<std::string>{"ftyp", "moov"}));
}

TEST_F(BmuxerTest, CompletedOutputsReleaseTheirContexts) {
  // Under the sanitizer build, a leaked I/O context or buffer fails this test.
  for (int i = 0; i < 20; ++i) {
    out_ = Output{};
    muxer_ = make();
    audioParameters();
    videoParameters(i % 2 ? kHighSps : kMainSps, kMainPps);
    video(idrFrame(uint8_t(i)), i * kMs);
    audio(i * kMs);
    videoParameters(i % 2 ? kMainSps : kHighSps, kMainPps);
    muxer_.reset();
    EXPECT_EQ(CountBoxes(TopLevelBoxes(out_.bytes), "ftyp"), 1u);
  }
  EXPECT_EQ(outputEnds_, 20u);
}

TEST_F(BmuxerTest, MuxingLeavesFFmpegNothingToGuessOrComplainAbout) {
  videoParameters();
  audioParameters(22050, 2);
  int64_t a = 0, v = 0;
  for (int i = 0; i < 400; ++i) {
    if (a <= v) {
      audio(a, uint8_t(i));
      a += 46439909;  // 1024 samples at 22.05 kHz
    } else {
      video(v == 0 ? idrFrame(uint8_t(i)) : interFrame(uint8_t(i)), v);
      v += 33366667;
    }
  }
  muxer_.reset();
  for (const auto& r : log_->records())
    if (r.text.rfind("FFmpeg", 0) == 0) {
      EXPECT_LT(r.level, basis::log::kInfo) << r.text;
    }
}

TEST_F(BmuxerTest, TextIsOnlyLogged) {
  const std::string text = "hello";
  muxer_->receiveText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 42);
  muxer_->receiveText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), std::nullopt);
  muxer_->receiveEncodedVideoMetadata(VideoMetadata{});
  EXPECT_TRUE(log_->contains("At 42 received text message: hello", basis::log::kDebug));
  EXPECT_TRUE(log_->contains("receiveEncodedVideoMetadata", basis::log::kDebug));
  EXPECT_EQ(out_.calls, 0u);
}

TEST_F(BmuxerTest, ConcurrentAudioAndVideoProducers) {
  videoParameters();
  audioParameters();
  video(idrFrame(1), 0);  // audio flows from the first key frame on
  std::thread audioThread([this] {
    for (int i = 0; i < 200; ++i) audio(i * 23 * kMs, uint8_t(i));
  });
  std::thread videoThread([this] {
    for (int i = 1; i < 150; ++i) video(interFrame(uint8_t(i)), i * 33 * kMs);
  });
  std::thread parameterThread([this] {
    for (int i = 0; i < 50; ++i) videoParameters();  // repeats change nothing
  });
  audioThread.join();
  videoThread.join();
  parameterThread.join();
  const Demuxed d = finish();
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(CountBoxes(TopLevelBoxes(out_.bytes), "ftyp"), 1u);
  EXPECT_GT(d.of(AVMEDIA_TYPE_AUDIO).size(), 100u);
}

TEST_F(BmuxerTest, AbsurdParametersNeverCrashTheMuxer) {
  videoParameters();
  const uint32_t rates[] = {0, 1, 7350, 44000, 0x7FFFFFFF, 0xFFFFFFFF};
  const uint32_t channels[] = {0, 1, 7, 9, 64, 65, 0xFFFFFFFF};
  int64_t t = 0;
  for (uint32_t rate : rates) {
    for (uint32_t count : channels) {
      muxer_->receiveEncodedAudioParameters(kCodecAac, count, rate);
      audio(t);
      video(idrFrame(1), t);
      t += 20 * kMs;
    }
  }
  // Video parameters with odd length sizes and an empty PPS.
  for (uint8_t lengthSize : {0, 1, 2, 3, 5, 255}) {
    muxer_->receiveEncodedVideoParameters(lengthSize, kMainSps.data(), kMainSps.size(), nullptr, 0);
    video(idrFrame(2), t);
    t += 20 * kMs;
  }
  audioParameters();
  videoParameters();
  audio(t);
  muxer_.reset();
  const auto boxes = TopLevelBoxes(out_.bytes);
  EXPECT_LE(CountBoxes(boxes, "ftyp"), 1u);
  EXPECT_EQ(CountBoxes(boxes, "<cut>"), 0u);
}

TEST_F(BmuxerTest, ExtremeTimestampsAreHandledWithoutOverflow) {
  videoParameters();
  audioParameters();
  const int64_t times[] = {INT64_MAX, INT64_MIN,     0,        INT64_MAX - 1, INT64_MIN + 1,
                           -1,        5'000'000'000, INT64_MAX};
  for (int64_t t : times) {
    audio(t);
    video(idrFrame(1), t, t);
    video(interFrame(2), t, INT64_MIN);
  }
  const Demuxed d = finish();
  EXPECT_TRUE(d.ok);
}

}  // namespace
}  // namespace media::ffmpeg
