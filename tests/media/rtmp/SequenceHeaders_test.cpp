#include "media/rtmp/SequenceHeaders.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "RecordingIngest.h"
#include "support/RecordingLogger.h"

namespace {

using media::rtmp::AudioFormat;
using media::rtmp::checkAacSequenceHeader;
using media::rtmp::checkAvcSequenceHeader;
using media::rtmp::VideoFormat;
using Bytes = std::vector<uint8_t>;

// MSB-first bits with exponential-Golomb codes, enough to write an SPS.
class Bits {
 public:
  Bits& u(unsigned n, uint32_t v) {
    for (unsigned i = n; i > 0; --i) bit((v >> (i - 1)) & 1);
    return *this;
  }
  Bits& ue(uint32_t v) {
    const uint64_t code = uint64_t(v) + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    for (unsigned i = 0; i < len; ++i) bit(0);
    for (unsigned i = len + 1; i > 0; --i) bit(unsigned((code >> (i - 1)) & 1));
    return *this;
  }
  // rbsp trailing bits, then emulation prevention.
  Bytes nal(uint8_t header) {
    bit(1);
    while (count_ % 8) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (uint8_t b : bytes_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  size_t count_ = 0;
};

// A Main-profile SPS (profile 77, level 40) with the given size fields.
Bytes makeSps(uint32_t widthMbsMinus1, uint32_t heightMapUnitsMinus1, uint32_t cropBottom) {
  Bits b;
  b.u(8, 77).u(8, 0x40).u(8, 40).ue(0);  // profile, constraint flags, level, sps id
  b.ue(0).ue(0).ue(2);                   // log2_max_frame_num-4, poc type 0, log2_max_poc_lsb-4
  b.ue(4).u(1, 0);                       // max_num_ref_frames, gaps
  b.ue(widthMbsMinus1).ue(heightMapUnitsMinus1);
  b.u(1, 1).u(1, 1);  // frame_mbs_only, direct_8x8_inference
  if (cropBottom) {
    b.u(1, 1).ue(0).ue(0).ue(0).ue(cropBottom);
  } else {
    b.u(1, 0);
  }
  b.u(1, 0);  // no VUI
  return b.nal(0x67);
}

const Bytes kPps{0x68, 0xEE, 0x3C, 0x80};

Bytes makeRecord(const Bytes& sps, const Bytes& pps, uint8_t profile = 77, uint8_t level = 40,
                 Bytes tail = {}, uint8_t spsCount = 0xE1, uint8_t ppsCount = 1) {
  Bytes r{1, profile, 0x40, level, 0xFF, spsCount, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.insert(r.end(), {ppsCount, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  r.insert(r.end(), pps.begin(), pps.end());
  r.insert(r.end(), tail.begin(), tail.end());
  return r;
}

TEST(AacSequenceHeader, AcceptedConfigurations) {
  struct Case {
    Bytes config;
    int32_t channels, rate;
  };
  const Case cases[] = {
      {{0x12, 0x10}, 2, 44100},             // LC, index 4, configuration 2
      {{0x11, 0x90}, 2, 48000},             // index 3
      {{0x12, 0x38}, 8, 44100},             // configuration 7 means 8 channels
      {{0x11, 0x88}, 1, 48000},             // mono
      {{0x13, 0x90}, 2, 22050},             // index 7
      {{0x16, 0x08, 0x56, 0xE5}, 1, 7350},  // index 12, trailing bytes not read
  };
  for (const Case& c : cases) {
    varno::test::IngestRecording recording("k");
    AudioFormat format;
    ASSERT_TRUE(checkAacSequenceHeader(c.config.data(), c.config.size(), &recording, &format));
    EXPECT_EQ(format.channels, c.channels);
    EXPECT_EQ(format.sampleRate, c.rate);
    ASSERT_EQ(recording.audioParameters().size(), 1u);
    EXPECT_EQ(recording.audioParameters()[0].codec, 0x61636C63u);  // "aclc"
    EXPECT_EQ(recording.audioParameters()[0].channels, uint32_t(c.channels));
    EXPECT_EQ(recording.audioParameters()[0].sampleRate, uint32_t(c.rate));
  }
}

TEST(AacSequenceHeader, RefusedConfigurations) {
  struct Case {
    Bytes config;
    const char* text;
  };
  const Case cases[] = {
      {{0x12}, "invalid aac sequence header"},
      {{}, "invalid aac sequence header"},
      {{0x2B, 0x92, 0x08, 0x00}, "unsupported audio object type 5"},
      {{0x0A, 0x10}, "unsupported audio object type 1"},  // AAC Main
      {{0x17, 0x90}, "unsupported sample rate"},          // index 15, the explicit-rate escape
      {{0x16, 0x90}, "unsupported sample rate"},          // index 13
      {{0x12, 0x00}, "unsupported number of channels"},   // configuration 0
      {{0x12, 0x40}, "unsupported number of channels"},   // configuration 8
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    varno::test::IngestRecording recording("k");
    AudioFormat format{7, 7};
    EXPECT_FALSE(checkAacSequenceHeader(c.config.data(), c.config.size(), &recording, &format))
        << c.text;
    EXPECT_TRUE(log->contains(c.text, basis::log::kError)) << c.text;
    EXPECT_TRUE(recording.audioParameters().empty());
    EXPECT_EQ(format.channels, 7);
    ASSERT_FALSE(log->records().empty());
    EXPECT_STREQ(log->records().back().file, "media/src/rtmp/IngestServer");
  }
}

TEST(AvcSequenceHeader, FullHdCropGives1920x1080) {
  const Bytes sps = makeSps(119, 67, 4);
  const Bytes record = makeRecord(sps, kPps);
  varno::test::IngestRecording recording("k");
  std::optional<VideoFormat> format;
  ASSERT_TRUE(checkAvcSequenceHeader(record.data(), record.size(), &recording, &format));
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->profile, 77);
  EXPECT_EQ(format->level, 40);
  EXPECT_EQ(format->width, 1920);
  EXPECT_EQ(format->height, 1080);
  ASSERT_EQ(recording.videoParameters().size(), 1u);
  EXPECT_EQ(recording.videoParameters()[0].lengthSize, 4);
  EXPECT_EQ(recording.videoParameters()[0].sps, sps);
  EXPECT_EQ(recording.videoParameters()[0].pps, kPps);
}

// High-profile records carry chroma format and bit depths after the PPS; the
// ffmpeg CLI's default libx264 output does. They are accepted and ignored.
TEST(AvcSequenceHeader, ExtensionBytesAfterPpsAreIgnored) {
  const Bytes record = makeRecord(makeSps(39, 22, 0), kPps, 77, 40, {0xFD, 0xF8, 0xF8, 0x00});
  varno::test::IngestRecording recording("k");
  std::optional<VideoFormat> format;
  ASSERT_TRUE(checkAvcSequenceHeader(record.data(), record.size(), &recording, &format));
  EXPECT_EQ(format->width, 640);
  EXPECT_EQ(format->height, 368);
  ASSERT_EQ(recording.videoParameters().size(), 1u);
  EXPECT_EQ(recording.videoParameters()[0].pps, kPps);
}

TEST(AvcSequenceHeader, RefusedRecords) {
  const Bytes sps = makeSps(119, 67, 4);
  const Bytes good = makeRecord(sps, kPps);
  Bytes endsAfterSps(good.begin(), good.begin() + 8 + long(sps.size()));
  Bytes version2 = good;
  version2[0] = 2;
  Bytes notSps = makeRecord(Bytes{0x68, 0xEE}, kPps);
  struct Case {
    const char* name;
    Bytes record;
    const char* text;
  };
  const Case cases[] = {
      {"four bytes", Bytes(good.begin(), good.begin() + 4), "invalid h264 sequence header"},
      {"version 2", version2, "unsupported h264 sequence version"},
      {"seven bytes", Bytes(good.begin(), good.begin() + 7), "invalid h264 sequence header"},
      {"two SPS", makeRecord(sps, kPps, 77, 40, {}, 0xE2), "unexpected h264 sps count (must be 1)"},
      {"no SPS", makeRecord(sps, kPps, 77, 40, {}, 0xE0), "unexpected h264 sps count (must be 1)"},
      {"ends after SPS", endsAfterSps, "invalid h264 sequence header"},
      {"two PPS", makeRecord(sps, kPps, 77, 40, {}, 0xE1, 2),
       "unexpected h264 pps count (must be 1)"},
      {"PPS cut short", Bytes(good.begin(), good.end() - 1), "invalid h264 sequence header"},
      {"empty PPS", makeRecord(sps, Bytes{}), "invalid h264 sequence header"},
      {"SPS is a PPS", notSps, "invalid sps nalu"},
      {"empty SPS", makeRecord(Bytes{}, kPps), "invalid sps nalu"},
      {"profile mismatch", makeRecord(sps, kPps, 100, 40),
       "sequence header profile and level don't match sps"},
      {"level mismatch", makeRecord(sps, kPps, 77, 41),
       "sequence header profile and level don't match sps"},
  };
  for (const Case& c : cases) {
    varno::test::ScopedRecordingLogger log;
    varno::test::IngestRecording recording("k");
    std::optional<VideoFormat> format;
    EXPECT_FALSE(checkAvcSequenceHeader(c.record.data(), c.record.size(), &recording, &format))
        << c.name;
    EXPECT_TRUE(log->contains(c.text, basis::log::kError)) << c.name;
    EXPECT_TRUE(recording.videoParameters().empty()) << c.name;
  }
}

TEST(AvcSequenceHeader, UnparsableSpsPassesWithEmptyFormatAndNoProfileCheck) {
  const Bytes sps{0x67, 0x4D, 0x40};  // cut off after the constraint flags
  const Bytes record = makeRecord(sps, kPps, 100, 99);
  varno::test::IngestRecording recording("k");
  std::optional<VideoFormat> format = VideoFormat{1, 2, 3, 4};
  ASSERT_TRUE(checkAvcSequenceHeader(record.data(), record.size(), &recording, &format));
  EXPECT_FALSE(format.has_value());
  ASSERT_EQ(recording.videoParameters().size(), 1u);
  EXPECT_EQ(recording.videoParameters()[0].sps, sps);
}

TEST(AvcSequenceHeader, ProfileIsNotCheckedWithoutFormatRecord) {
  const Bytes record = makeRecord(makeSps(119, 67, 4), kPps, 100, 40);
  varno::test::IngestRecording recording("k");
  EXPECT_TRUE(checkAvcSequenceHeader(record.data(), record.size(), &recording, nullptr));
  EXPECT_EQ(recording.videoParameters().size(), 1u);
}

TEST(SequenceHeaders, ReceiverAndFormatMayBeAbsentInEveryCombination) {
  const Bytes aac{0x12, 0x10};
  const Bytes avc = makeRecord(makeSps(119, 67, 4), kPps);
  varno::test::IngestRecording recording("k");
  AudioFormat audio;
  std::optional<VideoFormat> video;
  for (int mask = 0; mask < 4; ++mask) {
    EXPECT_TRUE(checkAacSequenceHeader(aac.data(), aac.size(), (mask & 1) ? &recording : nullptr,
                                       (mask & 2) ? &audio : nullptr));
    EXPECT_TRUE(checkAvcSequenceHeader(avc.data(), avc.size(), (mask & 1) ? &recording : nullptr,
                                       (mask & 2) ? &video : nullptr));
  }
  EXPECT_EQ(recording.audioParameters().size(), 2u);
  EXPECT_EQ(recording.videoParameters().size(), 2u);
}

}  // namespace
