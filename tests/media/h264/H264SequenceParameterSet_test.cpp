#include "media/h264/H264SequenceParameterSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media/support/BitWriter.h"

namespace media::h264 {
namespace {

using varno::test::BitWriter;
using Bytes = std::vector<uint8_t>;

// --- NAL units -------------------------------------------------------------

struct NalCase {
  Bytes input;
  bool ok;
  int forbidden, refIdc, type;
  Bytes rbsp;
};

void PrintTo(const NalCase& c, std::ostream* os) {
  for (uint8_t b : c.input) *os << std::hex << int(b) << ' ';
}

class DecodeNalUnitTest : public ::testing::TestWithParam<NalCase> {};

TEST_P(DecodeNalUnitTest, RemovesEmulationPrevention) {
  const NalCase& c = GetParam();
  H264BitReader reader(c.input.data(), c.input.size());
  H264NalUnit unit;
  ASSERT_EQ(decodeH264NalUnit(unit, reader), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(unit.forbidden_zero_bit, c.forbidden);
  EXPECT_EQ(unit.nal_ref_idc, c.refIdc);
  EXPECT_EQ(unit.nal_unit_type, c.type);
  EXPECT_EQ(unit.rbsp, c.rbsp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeNalUnitTest,
    ::testing::Values(
        NalCase{{0x67, 0x42, 0x00, 0x00, 0x03, 0x01}, true, 0, 3, 7, {0x42, 0x00, 0x00, 0x01}},
        NalCase{{0x67, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01},
                true,
                0,
                3,
                7,
                {0x00, 0x00, 0x00, 0x00, 0x01}},
        NalCase{{}, false, 0, 0, 0, {}}, NalCase{{0x65}, true, 0, 3, 5, {}},
        NalCase{{0xE8, 0x01}, true, 1, 3, 8, {0x01}},
        NalCase{{0x06, 0x00, 0x00, 0x03}, true, 0, 0, 6, {0x00, 0x00}},  // trailing 03 removed
        NalCase{{0x06, 0x00, 0x00}, true, 0, 0, 6, {0x00, 0x00}},        // too short to test
        // The byte after a removed 03 is copied without a test of its own.
        NalCase{{0x06, 0x00, 0x00, 0x03, 0x03, 0x00}, true, 0, 0, 6, {0x00, 0x00, 0x03, 0x00}},
        NalCase{{0x06, 0x00, 0x00, 0x02}, true, 0, 0, 6, {0x00, 0x00, 0x02}}));

// --- SPS bit strings ---------------------------------------------------------

struct SpsSpec {
  uint32_t profile = 66;
  uint32_t constraints = 0;  // the 8 bits after profile_idc
  uint32_t level = 30;
  uint32_t chroma = 1;
  uint32_t separatePlane = 0;
  bool scalingMatrix = false;
  std::function<void(BitWriter&)> scalingLists;  // writes the present flags and lists
  uint32_t log2MaxFrameNum = 0;
  uint32_t pocType = 0;
  uint32_t log2MaxPocLsb = 2;
  uint32_t refFramesInCycle = 0;
  uint32_t widthMbsMinus1 = 39;
  uint32_t heightMapUnitsMinus1 = 22;
  uint32_t frameMbsOnly = 1;
  bool cropping = false;
  uint32_t crop[4] = {0, 0, 0, 0};
  std::function<void(BitWriter&)> vui;  // absent: no VUI
};

BitWriter writeSps(const SpsSpec& s) {
  BitWriter w;
  w.u(8, s.profile).u(8, s.constraints).u(8, s.level).ue(0);
  if (isH264HighProfile(s.profile)) {
    w.ue(s.chroma);
    if (s.chroma == 3) w.u(1, s.separatePlane);
    w.ue(0).ue(0).u(1, 0).u(1, s.scalingMatrix ? 1 : 0);
    if (s.scalingMatrix) s.scalingLists(w);
  }
  w.ue(s.log2MaxFrameNum).ue(s.pocType);
  if (s.pocType == 0) w.ue(s.log2MaxPocLsb);
  if (s.pocType == 1) {
    w.u(1, 0).se(-2).se(3).ue(s.refFramesInCycle);
    for (uint32_t i = 0; i < s.refFramesInCycle; ++i) w.se(int64_t(i) - 5);
  }
  w.ue(3).u(1, 0).ue(s.widthMbsMinus1).ue(s.heightMapUnitsMinus1).u(1, s.frameMbsOnly);
  if (!s.frameMbsOnly) w.u(1, 1);
  w.u(1, 1).u(1, s.cropping ? 1 : 0);
  if (s.cropping) w.ue(s.crop[0]).ue(s.crop[1]).ue(s.crop[2]).ue(s.crop[3]);
  w.u(1, s.vui ? 1 : 0);
  if (s.vui) s.vui(w);
  return w;
}

bool parse(const Bytes& rbsp, H264SequenceParameterSet& sps) {
  H264BitReader reader(rbsp.data(), rbsp.size());
  return decodeH264SequenceParameterSet(sps, reader);
}

bool parse(const SpsSpec& spec, H264SequenceParameterSet& sps) {
  return parse(writeSps(spec).trailing().bytes(), sps);
}

// A VUI with only the bitstream restriction (reorder, dec_frame_buffering).
std::function<void(BitWriter&)> restrictionVui(uint32_t reorder, uint32_t buffering) {
  return [=](BitWriter& w) {
    w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1,
                                                                0);  // aspect..vcl hrd, pic_struct
    w.u(1, 1).u(1, 1).ue(2).ue(1).ue(16).ue(16).ue(reorder).ue(buffering);
  };
}

TEST(H264SequenceParameterSetTest, NewRecordHoldsTheStandardDefaults) {
  H264SequenceParameterSet sps;
  EXPECT_EQ(sps.chroma_format_idc, 1u);
  EXPECT_EQ(sps.vui.colour_primaries, 2u);
  EXPECT_EQ(sps.vui.transfer_characteristics, 2u);
  EXPECT_EQ(sps.vui.matrix_coefficients, 2u);
  for (const H264HrdParameters* hrd : {&sps.vui.nal_hrd, &sps.vui.vcl_hrd}) {
    EXPECT_EQ(hrd->initial_cpb_removal_delay_length_minus1, 23u);
    EXPECT_EQ(hrd->cpb_removal_delay_length_minus1, 23u);
    EXPECT_EQ(hrd->dpb_output_delay_length_minus1, 23u);
    EXPECT_EQ(hrd->time_offset_length, 24u);
  }
}

TEST(H264SequenceParameterSetTest, ParsesX264MainAndHighProfileSets) {
  // SPS units (after their header byte) of 640x360 libx264 streams.
  const Bytes main = {0x67, 0x4d, 0x40, 0x1e, 0xec, 0xa0, 0x50, 0x17, 0xfc, 0xb8, 0x08, 0x80,
                      0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x1e, 0x07, 0x8b, 0x16, 0xcb};
  const Bytes high = {0x67, 0x64, 0x00, 0x1e, 0xac, 0xd9, 0x40, 0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00,
                      0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x0f, 0x16, 0x2d, 0x96};
  for (const Bytes* unitBytes : {&main, &high}) {
    H264BitReader nalReader(unitBytes->data(), unitBytes->size());
    H264NalUnit unit;
    ASSERT_TRUE(decodeH264NalUnit(unit, nalReader));
    H264SequenceParameterSet sps;
    ASSERT_TRUE(parse(unit.rbsp, sps));
    EXPECT_EQ(sps.profile_idc, (*unitBytes)[1]);
    EXPECT_EQ(sps.level_idc, 30u);
    EXPECT_EQ(h264PictureSize(sps).width, 640);
    EXPECT_EQ(h264PictureSize(sps).height, 360);
    EXPECT_EQ(sps.vui_parameters_present_flag, 1u);
  }
}

TEST(H264SequenceParameterSetTest, BaselineReadsNoChromaFormat) {
  SpsSpec spec;
  spec.profile = 66;
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.chroma_format_idc, 1u);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 39u);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 22u);
  EXPECT_EQ(sps.log2_max_pic_order_cnt_lsb_minus4, 2u);
  EXPECT_EQ(sps.max_num_ref_frames, 3u);
}

TEST(H264SequenceParameterSetTest, HighProfileChroma444ReadsSeparatePlaneAndTwelveScalingLists) {
  SpsSpec spec;
  spec.profile = 244;
  spec.chroma = 3;
  spec.separatePlane = 1;
  spec.scalingMatrix = true;
  spec.scalingLists = [](BitWriter& w) {
    for (int i = 0; i < 12; ++i) {
      const bool present = i == 0 || i == 6 || i == 11;
      w.u(1, present ? 1 : 0);
      if (i == 0) {
        // 16 entries: a delta of -8 makes nextScale 0, which ends the reads.
        w.se(3).se(-11);
      } else if (i == 6) {
        for (int j = 0; j < 64; ++j) w.se(j % 2 ? 5 : -5);  // 64 entries, all read
      } else if (i == 11) {
        w.se(-8);  // nextScale 0 at once: one read only
      }
    }
  };
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.chroma_format_idc, 3u);
  EXPECT_EQ(sps.separate_colour_plane_flag, 1u);
  ASSERT_EQ(sps.seq_scaling_list_present_flag.size(), 12u);
  EXPECT_EQ(sps.seq_scaling_list_present_flag[6], 1u);
  EXPECT_EQ(sps.seq_scaling_list_present_flag[7], 0u);
  EXPECT_EQ(sps.pic_width_in_mbs_minus1, 39u);  // fields after the lists land right
  EXPECT_EQ(sps.max_num_ref_frames, 3u);
}

TEST(H264SequenceParameterSetTest, HighProfileChroma420ReadsEightScalingListFlags) {
  SpsSpec spec;
  spec.profile = 100;
  spec.scalingMatrix = true;
  spec.scalingLists = [](BitWriter& w) {
    for (int i = 0; i < 8; ++i) w.u(1, i == 7 ? 1 : 0);
    w.se(-8);  // list 7: nextScale wraps to 0 at once
  };
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.seq_scaling_list_present_flag.size(), 8u);
  EXPECT_EQ(sps.pic_height_in_map_units_minus1, 22u);
}

TEST(H264SequenceParameterSetTest, ScalingListDeltasWrapModulo256) {
  // lastScale 8 + 250 wraps to 2; a following delta of -2 makes 0 and stops.
  SpsSpec spec;
  spec.profile = 100;
  spec.scalingMatrix = true;
  spec.scalingLists = [](BitWriter& w) {
    w.u(1, 1).se(250).se(-2);
    for (int i = 1; i < 8; ++i) w.u(1, 0);
  };
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.max_num_ref_frames, 3u);
}

struct LimitCase {
  const char* name;
  std::function<void(SpsSpec&)> edit;
  bool ok;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SpsLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SpsLimitTest, RangeChecks) {
  SpsSpec spec;
  GetParam().edit(spec);
  H264SequenceParameterSet sps;
  EXPECT_EQ(parse(spec, sps), GetParam().ok);
}

std::function<void(BitWriter&)> hrdVui(uint32_t cpbCntMinus1) {
  return [=](BitWriter& w) {
    w.u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // aspect, overscan, signal, chroma loc, timing
    w.u(1, 1).ue(cpbCntMinus1).u(4, 1).u(4, 2);
    for (uint32_t i = 0; i <= cpbCntMinus1 && i < 40; ++i) w.ue(1000).ue(2000).u(1, 0);
    w.u(5, 23).u(5, 23).u(5, 23).u(5, 24);
    w.u(1, 0).u(1, 0).u(1, 0).u(1, 0);  // vcl hrd, low delay, pic struct, restriction
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpsLimitTest,
    ::testing::Values(LimitCase{"frameNum12", [](SpsSpec& s) { s.log2MaxFrameNum = 12; }, true},
                      LimitCase{"frameNum13", [](SpsSpec& s) { s.log2MaxFrameNum = 13; }, false},
                      LimitCase{"pocType2", [](SpsSpec& s) { s.pocType = 2; }, true},
                      LimitCase{"pocType3", [](SpsSpec& s) { s.pocType = 3; }, false},
                      LimitCase{"pocLsb12", [](SpsSpec& s) { s.log2MaxPocLsb = 12; }, true},
                      LimitCase{"pocLsb13", [](SpsSpec& s) { s.log2MaxPocLsb = 13; }, false},
                      LimitCase{"cycle255",
                                [](SpsSpec& s) {
                                  s.pocType = 1;
                                  s.refFramesInCycle = 255;
                                },
                                true},
                      LimitCase{"cycle256",
                                [](SpsSpec& s) {
                                  s.pocType = 1;
                                  s.refFramesInCycle = 256;
                                },
                                false},
                      LimitCase{"cpbCnt31", [](SpsSpec& s) { s.vui = hrdVui(31); }, true},
                      LimitCase{"cpbCnt32", [](SpsSpec& s) { s.vui = hrdVui(32); }, false},
                      LimitCase{"interlacedMbaff", [](SpsSpec& s) { s.frameMbsOnly = 0; }, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(H264SequenceParameterSetTest, PicOrderCountType1ReadsItsOffsets) {
  SpsSpec spec;
  spec.pocType = 1;
  spec.refFramesInCycle = 3;
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.offset_for_non_ref_pic, -2);
  EXPECT_EQ(sps.offset_for_top_to_bottom_field, 3);
  EXPECT_EQ(sps.offset_for_ref_frame, (std::vector<int32_t>{-5, -4, -3}));
  EXPECT_EQ(sps.max_num_ref_frames, 3u);
}

TEST(H264SequenceParameterSetTest, HrdListsGetOneEntryPerSchedSelIdx) {
  SpsSpec spec;
  spec.vui = hrdVui(2);
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.vui.nal_hrd.bit_rate_value_minus1, (std::vector<uint32_t>{1000, 1000, 1000}));
  EXPECT_EQ(sps.vui.nal_hrd.cbr_flag.size(), 3u);
  EXPECT_EQ(sps.vui.nal_hrd.bit_rate_scale, 1u);
  EXPECT_EQ(sps.vui.nal_hrd.cpb_size_scale, 2u);
  EXPECT_EQ(sps.vui.vcl_hrd.cbr_flag.size(), 0u);
}

// --- MaxDpbFrames --------------------------------------------------------------

struct DpbCase {
  uint32_t level;
  uint64_t maxDpbMbs;
};

void PrintTo(const DpbCase& c, std::ostream* os) { *os << "level " << c.level; }

class MaxDpbFramesTest : public ::testing::TestWithParam<DpbCase> {};

TEST_P(MaxDpbFramesTest, LevelTable) {
  const DpbCase& c = GetParam();
  H264SequenceParameterSet sps;
  sps.level_idc = c.level;
  sps.frame_mbs_only_flag = 1;
  sps.pic_height_in_map_units_minus1 = 0;
  // A frame of exactly MaxDpbMbs macroblocks fits once; one more does not.
  sps.pic_width_in_mbs_minus1 = uint32_t(c.maxDpbMbs - 1);
  EXPECT_EQ(maxDpbFrames(sps), c.maxDpbMbs ? 1u : 0u);
  sps.pic_width_in_mbs_minus1 = uint32_t(c.maxDpbMbs);
  EXPECT_EQ(maxDpbFrames(sps), 0u);
  // Small frames are capped at 16.
  sps.pic_width_in_mbs_minus1 = 0;
  EXPECT_EQ(maxDpbFrames(sps), c.maxDpbMbs ? 16u : 0u);
  // Field coding counts twice the map units.
  sps.frame_mbs_only_flag = 0;
  sps.pic_width_in_mbs_minus1 = uint32_t(c.maxDpbMbs / 2 - 1);
  EXPECT_EQ(maxDpbFrames(sps), c.maxDpbMbs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MaxDpbFramesTest,
    ::testing::Values(DpbCase{9, 396}, DpbCase{10, 396}, DpbCase{11, 900}, DpbCase{12, 2376},
                      DpbCase{13, 2376}, DpbCase{20, 2376}, DpbCase{21, 4752}, DpbCase{22, 8100},
                      DpbCase{30, 8100}, DpbCase{31, 18000}, DpbCase{32, 20480}, DpbCase{40, 32768},
                      DpbCase{41, 32768}, DpbCase{42, 34816}, DpbCase{50, 110400},
                      DpbCase{51, 184320}, DpbCase{52, 184320}, DpbCase{0, 0}, DpbCase{8, 0},
                      DpbCase{14, 0}, DpbCase{53, 0}, DpbCase{60, 0}, DpbCase{255, 0}));

TEST(MaxDpbFramesTest, HugeSizesDoNotOverflow) {
  H264SequenceParameterSet sps;
  sps.level_idc = 51;
  sps.frame_mbs_only_flag = 0;
  sps.pic_width_in_mbs_minus1 = 0xFFFFFFFEu;
  sps.pic_height_in_map_units_minus1 = 0xFFFFFFFEu;
  EXPECT_EQ(maxDpbFrames(sps), 0u);
}

// --- Reorder inference and the bitstream restriction ---------------------------

TEST(H264SequenceParameterSetTest, Level40At1080pInfersFourFrames) {
  SpsSpec spec;
  spec.profile = 77;
  spec.level = 40;
  spec.widthMbsMinus1 = 119;
  spec.heightMapUnitsMinus1 = 67;
  spec.cropping = true;
  spec.crop[3] = 4;
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.vui.max_dec_frame_buffering, 4u);  // min(32768 / 8160, 16)
  EXPECT_EQ(sps.vui.max_num_reorder_frames, 4u);
  EXPECT_EQ(h264PictureSize(sps).width, 1920);
  EXPECT_EQ(h264PictureSize(sps).height, 1080);
}

TEST(H264SequenceParameterSetTest, IntraProfileWithConstraintSet3InfersZero) {
  SpsSpec spec;
  spec.profile = 100;
  spec.constraints = 0x10;  // constraint_set3_flag
  spec.level = 40;
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.constraint_set3_flag, 1u);
  EXPECT_EQ(sps.vui.max_dec_frame_buffering, 0u);
  EXPECT_EQ(sps.vui.max_num_reorder_frames, 0u);
}

TEST(H264SequenceParameterSetTest, Constraint3OnMainProfileStillInfersFromTheLevel) {
  SpsSpec spec;
  spec.profile = 77;
  spec.constraints = 0x10;
  spec.level = 40;
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  EXPECT_EQ(sps.vui.max_dec_frame_buffering, 16u);
}

struct RestrictionCase {
  const char* name;
  uint32_t level;
  uint32_t reorder;
  uint32_t buffering;
  bool ok;
};

void PrintTo(const RestrictionCase& c, std::ostream* os) { *os << c.name; }

class BitstreamRestrictionTest : public ::testing::TestWithParam<RestrictionCase> {};

TEST_P(BitstreamRestrictionTest, ChecksReorderAgainstBufferAndLevel) {
  const RestrictionCase& c = GetParam();
  SpsSpec spec;  // 40 x 23 macroblocks
  spec.level = c.level;
  spec.vui = restrictionVui(c.reorder, c.buffering);
  H264SequenceParameterSet sps;
  ASSERT_EQ(parse(spec, sps), c.ok);
  if (c.ok) {
    EXPECT_EQ(sps.vui.max_num_reorder_frames, c.reorder);  // read, not inferred
    EXPECT_EQ(sps.vui.max_dec_frame_buffering, c.buffering);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BitstreamRestrictionTest,
    ::testing::Values(RestrictionCase{"valid", 30, 1, 2, true},
                      RestrictionCase{"reorderAboveBuffer", 30, 3, 2, false},
                      RestrictionCase{"bufferAtLevelLimit", 30, 0, 8, true},  // 8100 / 920 = 8
                      RestrictionCase{"bufferAboveLevelLimit", 30, 0, 9, false},
                      RestrictionCase{"unknownLevelNoBuffer", 60, 0, 0, true},
                      RestrictionCase{"unknownLevelWithBuffer", 60, 0, 1, false}),
    [](const ::testing::TestParamInfo<RestrictionCase>& info) {
      return std::string(info.param.name);
    });

TEST(H264SequenceParameterSetTest, FullVuiIsReadInOrder) {
  SpsSpec spec;
  spec.vui = [](BitWriter& w) {
    w.u(1, 1).u(8, 255).u(16, 4).u(16, 3);                       // extended SAR 4:3
    w.u(1, 1).u(1, 1);                                           // overscan
    w.u(1, 1).u(3, 5).u(1, 1).u(1, 1).u(8, 1).u(8, 13).u(8, 6);  // signal type, colour
    w.u(1, 1).ue(1).ue(2);                                       // chroma location
    w.u(1, 1).u(32, 1001).u(32, 60000).u(1, 1);                  // timing
    w.u(1, 0).u(1, 0);                                           // no HRD
    w.u(1, 1).u(1, 0);                                           // pic_struct, no restriction
  };
  H264SequenceParameterSet sps;
  ASSERT_TRUE(parse(spec, sps));
  const H264VuiParameters& v = sps.vui;
  EXPECT_EQ(v.sar_width, 4u);
  EXPECT_EQ(v.sar_height, 3u);
  EXPECT_EQ(v.overscan_appropriate_flag, 1u);
  EXPECT_EQ(v.video_format, 5u);
  EXPECT_EQ(v.colour_primaries, 1u);
  EXPECT_EQ(v.transfer_characteristics, 13u);
  EXPECT_EQ(v.matrix_coefficients, 6u);
  EXPECT_EQ(v.chroma_sample_loc_type_bottom_field, 2u);
  EXPECT_EQ(v.num_units_in_tick, 1001u);
  EXPECT_EQ(v.time_scale, 60000u);
  EXPECT_EQ(v.fixed_frame_rate_flag, 1u);
  EXPECT_EQ(v.pic_struct_present_flag, 1u);
  EXPECT_EQ(v.max_dec_frame_buffering, 8u);  // inferred: 8100 / 920 at level 30
}

TEST(H264SequenceParameterSetTest, SetCutOffAnywhereFails) {
  SpsSpec spec;
  spec.profile = 100;
  spec.vui = [](BitWriter& w) {
    w.u(1, 1).u(8, 1).u(1, 0).u(1, 1).u(3, 5).u(1, 0).u(1, 1).u(8, 1).u(8, 1).u(8, 1).u(1, 0);
    w.u(1, 1).u(32, 1).u(32, 50).u(1, 0);
    w.u(1, 1).ue(0).u(4, 0).u(4, 0).ue(5000).ue(9000).u(1, 0).u(5, 23).u(5, 23).u(5, 23).u(5, 24);
    w.u(1, 0).u(1, 0).u(1, 0);
    w.u(1, 1).u(1, 1).ue(2).ue(1).ue(16).ue(16).ue(1).ue(2);
  };
  BitWriter w = writeSps(spec);
  const size_t neededBytes = (w.bitCount() + 7) / 8;
  const Bytes full = w.trailing().bytes();
  H264SequenceParameterSet whole;
  ASSERT_TRUE(parse(full, whole));
  for (size_t n = 0; n < neededBytes; ++n) {
    H264SequenceParameterSet sps;
    EXPECT_FALSE(parse(Bytes(full.begin(), full.begin() + long(n)), sps)) << n << " bytes";
  }
}

// --- Picture size ------------------------------------------------------------------

struct SizeCase {
  uint32_t chroma, separate, frameMbsOnly;
  uint32_t left, right, top, bottom;
  int32_t width, height;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.width << "x" << c.height; }

class PictureSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSizeTest, CropUnitsFollowChromaAndFieldCoding) {
  const SizeCase& c = GetParam();
  H264SequenceParameterSet sps;
  sps.pic_width_in_mbs_minus1 = 9;         // 160 wide
  sps.pic_height_in_map_units_minus1 = 4;  // 80 high in frames, 160 in fields
  sps.chroma_format_idc = c.chroma;
  sps.separate_colour_plane_flag = c.separate;
  sps.frame_mbs_only_flag = c.frameMbsOnly;
  sps.frame_crop_left_offset = c.left;
  sps.frame_crop_right_offset = c.right;
  sps.frame_crop_top_offset = c.top;
  sps.frame_crop_bottom_offset = c.bottom;
  EXPECT_EQ(h264PictureSize(sps).width, c.width);
  EXPECT_EQ(h264PictureSize(sps).height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PictureSizeTest,
    ::testing::Values(SizeCase{1, 0, 1, 1, 2, 1, 2, 160 - 6, 80 - 6},   // 4:2:0
                      SizeCase{1, 0, 0, 1, 0, 1, 0, 160 - 2, 160 - 4},  // fields
                      SizeCase{2, 0, 1, 1, 1, 1, 1, 160 - 4, 80 - 2},   // 4:2:2
                      SizeCase{3, 0, 1, 1, 1, 1, 1, 160 - 2, 80 - 2},   // 4:4:4
                      SizeCase{0, 0, 1, 2, 0, 2, 0, 160 - 2, 80 - 2},   // mono
                      SizeCase{3, 1, 0, 1, 1, 1, 1, 160 - 2, 160 - 4},  // planes
                      SizeCase{4, 0, 1, 5, 5, 5, 5, 160, 80}));         // unknown

}  // namespace
}  // namespace media::h264
