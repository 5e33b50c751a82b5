#include "media/h264/H264SequenceParameterSet.h"

#include <algorithm>
#include <iterator>

namespace media::h264 {
namespace {

// Field readers that fail instead of returning a made-up value when the input
// is exhausted.
bool readU(H264BitReader& r, unsigned n, uint32_t& out) {
  if (r.bitsLeft() < n) return false;
  out = r.readBits(n);
  return true;
}

bool skipScalingList(H264BitReader& r, int size) {
  int32_t lastScale = 8;
  int32_t nextScale = 8;
  for (int j = 0; j < size; ++j) {
    if (nextScale != 0) {
      int32_t delta = 0;
      if (!r.readSe(delta)) return false;
      int64_t sum = (int64_t(lastScale) + delta) % 256;
      if (sum < 0) sum += 256;
      nextScale = int32_t(sum);
    }
    if (nextScale != 0) lastScale = nextScale;
  }
  return true;
}

bool decodeH264HrdParameters(H264HrdParameters& hrd, H264BitReader& r) {
  if (!r.readUe(hrd.cpb_cnt_minus1) || hrd.cpb_cnt_minus1 > 31) return false;
  if (!readU(r, 4, hrd.bit_rate_scale) || !readU(r, 4, hrd.cpb_size_scale)) return false;
  for (uint32_t i = 0; i <= hrd.cpb_cnt_minus1; ++i) {
    uint32_t bitRate = 0, cpbSize = 0, cbr = 0;
    if (!r.readUe(bitRate) || !r.readUe(cpbSize) || !readU(r, 1, cbr)) return false;
    hrd.bit_rate_value_minus1.push_back(bitRate);
    hrd.cpb_size_value_minus1.push_back(cpbSize);
    hrd.cbr_flag.push_back(cbr);
  }
  return readU(r, 5, hrd.initial_cpb_removal_delay_length_minus1) &&
         readU(r, 5, hrd.cpb_removal_delay_length_minus1) &&
         readU(r, 5, hrd.dpb_output_delay_length_minus1) && readU(r, 5, hrd.time_offset_length);
}

bool decodeH264VuiParameters(H264SequenceParameterSet& sps, H264BitReader& r) {
  H264VuiParameters& vui = sps.vui;
  if (!readU(r, 1, vui.aspect_ratio_info_present_flag)) return false;
  if (vui.aspect_ratio_info_present_flag) {
    if (!readU(r, 8, vui.aspect_ratio_idc)) return false;
    if (vui.aspect_ratio_idc == 255) {  // Extended_SAR
      if (!readU(r, 16, vui.sar_width) || !readU(r, 16, vui.sar_height)) return false;
    }
  }
  if (!readU(r, 1, vui.overscan_info_present_flag)) return false;
  if (vui.overscan_info_present_flag && !readU(r, 1, vui.overscan_appropriate_flag)) return false;
  if (!readU(r, 1, vui.video_signal_type_present_flag)) return false;
  if (vui.video_signal_type_present_flag) {
    if (!readU(r, 3, vui.video_format) || !readU(r, 1, vui.video_full_range_flag) ||
        !readU(r, 1, vui.colour_description_present_flag))
      return false;
    if (vui.colour_description_present_flag) {
      if (!readU(r, 8, vui.colour_primaries) || !readU(r, 8, vui.transfer_characteristics) ||
          !readU(r, 8, vui.matrix_coefficients))
        return false;
    }
  }
  if (!readU(r, 1, vui.chroma_loc_info_present_flag)) return false;
  if (vui.chroma_loc_info_present_flag) {
    if (!r.readUe(vui.chroma_sample_loc_type_top_field) ||
        !r.readUe(vui.chroma_sample_loc_type_bottom_field))
      return false;
  }
  if (!readU(r, 1, vui.timing_info_present_flag)) return false;
  if (vui.timing_info_present_flag) {
    if (!readU(r, 32, vui.num_units_in_tick) || !readU(r, 32, vui.time_scale) ||
        !readU(r, 1, vui.fixed_frame_rate_flag))
      return false;
  }
  if (!readU(r, 1, vui.nal_hrd_parameters_present_flag)) return false;
  if (vui.nal_hrd_parameters_present_flag && !decodeH264HrdParameters(vui.nal_hrd, r)) return false;
  if (!readU(r, 1, vui.vcl_hrd_parameters_present_flag)) return false;
  if (vui.vcl_hrd_parameters_present_flag && !decodeH264HrdParameters(vui.vcl_hrd, r)) return false;
  if (vui.nal_hrd_parameters_present_flag || vui.vcl_hrd_parameters_present_flag) {
    if (!readU(r, 1, vui.low_delay_hrd_flag)) return false;
  }
  if (!readU(r, 1, vui.pic_struct_present_flag) || !readU(r, 1, vui.bitstream_restriction_flag))
    return false;
  if (vui.bitstream_restriction_flag) {
    if (!readU(r, 1, vui.motion_vectors_over_pic_boundaries_flag) ||
        !r.readUe(vui.max_bytes_per_pic_denom) || !r.readUe(vui.max_bits_per_mb_denom) ||
        !r.readUe(vui.log2_max_mv_length_horizontal) ||
        !r.readUe(vui.log2_max_mv_length_vertical) || !r.readUe(vui.max_num_reorder_frames) ||
        !r.readUe(vui.max_dec_frame_buffering))
      return false;
    if (vui.max_num_reorder_frames > vui.max_dec_frame_buffering) return false;
    if (vui.max_dec_frame_buffering > maxDpbFrames(sps)) return false;
  }
  return true;
}

}  // namespace

bool isH264HighProfile(uint32_t p) {
  static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                               118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kHighProfiles), std::end(kHighProfiles), p) !=
         std::end(kHighProfiles);
}

bool decodeH264NalUnit(H264NalUnit& unit, H264BitReader& reader) {
  if (reader.bitsLeft() < 8) return false;
  unit.forbidden_zero_bit = int32_t(reader.readBits(1));
  unit.nal_ref_idc = int32_t(reader.readBits(2));
  unit.nal_unit_type = int32_t(reader.readBits(5));
  unit.rbsp.clear();
  unit.rbsp.reserve(size_t(reader.bitsLeft() / 8));
  while (reader.bitsLeft() >= 8) {
    if (reader.bitsLeft() >= 24 && reader.peekBits(24) == 0x000003) {
      unit.rbsp.push_back(uint8_t(reader.readBits(8)));
      if (reader.bitsLeft() >= 8) unit.rbsp.push_back(uint8_t(reader.readBits(8)));
      if (reader.bitsLeft() >= 8) reader.readBits(8);  // the emulation-prevention byte
    } else {
      unit.rbsp.push_back(uint8_t(reader.readBits(8)));
    }
  }
  return true;
}

bool decodeH264SequenceParameterSet(H264SequenceParameterSet& sps, H264BitReader& r) {
  if (!readU(r, 8, sps.profile_idc)) return false;
  if (!readU(r, 1, sps.constraint_set0_flag) || !readU(r, 1, sps.constraint_set1_flag) ||
      !readU(r, 1, sps.constraint_set2_flag) || !readU(r, 1, sps.constraint_set3_flag) ||
      !readU(r, 1, sps.constraint_set4_flag) || !readU(r, 1, sps.constraint_set5_flag) ||
      !readU(r, 2, sps.reserved_zero_2bits) || !readU(r, 8, sps.level_idc) ||
      !r.readUe(sps.seq_parameter_set_id))
    return false;

  if (isH264HighProfile(sps.profile_idc)) {
    if (!r.readUe(sps.chroma_format_idc)) return false;
    if (sps.chroma_format_idc == 3 && !readU(r, 1, sps.separate_colour_plane_flag)) return false;
    if (!r.readUe(sps.bit_depth_luma_minus8) || !r.readUe(sps.bit_depth_chroma_minus8) ||
        !readU(r, 1, sps.qpprime_y_zero_transform_bypass_flag) ||
        !readU(r, 1, sps.seq_scaling_matrix_present_flag))
      return false;
    if (sps.seq_scaling_matrix_present_flag) {
      const int lists = sps.chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        uint32_t present = 0;
        if (!readU(r, 1, present)) return false;
        sps.seq_scaling_list_present_flag.push_back(present);
        if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return false;
      }
    }
  }

  if (!r.readUe(sps.log2_max_frame_num_minus4) || !r.readUe(sps.pic_order_cnt_type)) return false;
  if (sps.log2_max_frame_num_minus4 > 12 || sps.pic_order_cnt_type > 2) return false;
  if (sps.pic_order_cnt_type == 0) {
    if (!r.readUe(sps.log2_max_pic_order_cnt_lsb_minus4)) return false;
    if (sps.log2_max_pic_order_cnt_lsb_minus4 > 12) return false;
  } else if (sps.pic_order_cnt_type == 1) {
    if (!readU(r, 1, sps.delta_pic_order_always_zero_flag) ||
        !r.readSe(sps.offset_for_non_ref_pic) || !r.readSe(sps.offset_for_top_to_bottom_field) ||
        !r.readUe(sps.num_ref_frames_in_pic_order_cnt_cycle))
      return false;
    if (sps.num_ref_frames_in_pic_order_cnt_cycle > 255) return false;
    for (uint32_t i = 0; i < sps.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
      int32_t offset = 0;
      if (!r.readSe(offset)) return false;
      sps.offset_for_ref_frame.push_back(offset);
    }
  }

  if (!r.readUe(sps.max_num_ref_frames) || !readU(r, 1, sps.gaps_in_frame_num_value_allowed_flag) ||
      !r.readUe(sps.pic_width_in_mbs_minus1) || !r.readUe(sps.pic_height_in_map_units_minus1) ||
      !readU(r, 1, sps.frame_mbs_only_flag))
    return false;
  if (!sps.frame_mbs_only_flag && !readU(r, 1, sps.mb_adaptive_frame_field_flag)) return false;
  if (!readU(r, 1, sps.direct_8x8_inference_flag) || !readU(r, 1, sps.frame_cropping_flag))
    return false;
  if (sps.frame_cropping_flag) {
    if (!r.readUe(sps.frame_crop_left_offset) || !r.readUe(sps.frame_crop_right_offset) ||
        !r.readUe(sps.frame_crop_top_offset) || !r.readUe(sps.frame_crop_bottom_offset))
      return false;
  }

  if (!readU(r, 1, sps.vui_parameters_present_flag)) return false;
  if (sps.vui_parameters_present_flag) {
    if (!decodeH264VuiParameters(sps, r)) return false;
    if (sps.vui.bitstream_restriction_flag) return true;
  }

  // No bitstream restriction: infer the reorder values (Annex E.2.1).
  const uint32_t p = sps.profile_idc;
  if ((p == 44 || p == 86 || p == 100 || p == 110 || p == 122 || p == 244) &&
      sps.constraint_set3_flag) {
    sps.vui.max_num_reorder_frames = 0;
    sps.vui.max_dec_frame_buffering = 0;
  } else {
    const uint32_t frames = uint32_t(maxDpbFrames(sps));
    sps.vui.max_num_reorder_frames = frames;
    sps.vui.max_dec_frame_buffering = frames;
  }
  return true;
}

uint64_t maxDpbFrames(const H264SequenceParameterSet& sps) {
  // MaxDpbMbs by level_idc (Table A-1).
  struct LevelLimit {
    uint32_t level;
    uint64_t maxDpbMbs;
  };
  static constexpr LevelLimit kLimits[] = {
      {9, 396},    {10, 396},   {11, 900},    {12, 2376},   {13, 2376},  {20, 2376},
      {21, 4752},  {22, 8100},  {30, 8100},   {31, 18000},  {32, 20480}, {40, 32768},
      {41, 32768}, {42, 34816}, {50, 110400}, {51, 184320}, {52, 184320}};
  uint64_t maxDpbMbs = 0;
  for (const LevelLimit& limit : kLimits)
    if (limit.level == sps.level_idc) maxDpbMbs = limit.maxDpbMbs;
  if (maxDpbMbs == 0) return 0;
  // The product can exceed 64 bits for absurd sizes; it is then far above
  // any MaxDpbMbs and the quotient is 0.
  const unsigned __int128 mbs = (unsigned __int128)(2 - (sps.frame_mbs_only_flag ? 1 : 0)) *
                                (uint64_t(sps.pic_height_in_map_units_minus1) + 1) *
                                (uint64_t(sps.pic_width_in_mbs_minus1) + 1);
  const uint64_t frames = uint64_t(maxDpbMbs / mbs);
  return frames < 16 ? frames : 16;
}

H264PictureSize h264PictureSize(const H264SequenceParameterSet& sps) {
  int64_t cropUnitX = 0;
  int64_t cropUnitY = 0;
  const uint32_t chroma = sps.chroma_format_idc;
  if (sps.separate_colour_plane_flag == 1 || chroma == 0 || chroma == 3)
    cropUnitX = 1;
  else if (chroma == 1 || chroma == 2)
    cropUnitX = 2;
  if (sps.separate_colour_plane_flag == 1 || chroma == 0 || chroma == 2 || chroma == 3)
    cropUnitY = 1;
  else if (chroma == 1)
    cropUnitY = 2;
  const int64_t fieldFactor = 2 - int64_t(sps.frame_mbs_only_flag ? 1 : 0);
  cropUnitY *= fieldFactor;
  // 32-bit wrap-around as the size fields are 32-bit; computed in 64 bits so
  // that absurd values cannot overflow a signed type.
  const int64_t width =
      (int64_t(sps.pic_width_in_mbs_minus1) + 1) * 16 -
      cropUnitX * (int64_t(sps.frame_crop_left_offset) + sps.frame_crop_right_offset);
  const int64_t height =
      (int64_t(sps.pic_height_in_map_units_minus1) + 1) * fieldFactor * 16 -
      cropUnitY * (int64_t(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset);
  H264PictureSize size;
  size.width = int32_t(uint32_t(uint64_t(width)));
  size.height = int32_t(uint32_t(uint64_t(height)));
  return size;
}

}  // namespace media::h264
