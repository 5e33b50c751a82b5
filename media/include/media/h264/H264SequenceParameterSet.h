#pragma once
// H.264 NAL-unit decoding and a full sequence parameter set parser (clause
// 7.3.2.1 with the VUI and HRD syntax of Annex E). Field names are the
// standard's syntax element names. Nothing here logs: callers name the
// failure.
#include <cstdint>
#include <vector>

#include "media/h264/H264BitReader.h"

namespace media::h264 {

struct H264NalUnit {
  int32_t forbidden_zero_bit = 0;
  int32_t nal_ref_idc = 0;
  int32_t nal_unit_type = 0;
  std::vector<uint8_t> rbsp;  // payload after the header, emulation prevention removed
};

struct H264HrdParameters {
  uint32_t cpb_cnt_minus1 = 0;  // at most 31
  uint32_t bit_rate_scale = 0;
  uint32_t cpb_size_scale = 0;
  std::vector<uint32_t> bit_rate_value_minus1;
  std::vector<uint32_t> cpb_size_value_minus1;
  std::vector<uint32_t> cbr_flag;
  uint32_t initial_cpb_removal_delay_length_minus1 = 23;
  uint32_t cpb_removal_delay_length_minus1 = 23;
  uint32_t dpb_output_delay_length_minus1 = 23;
  uint32_t time_offset_length = 24;
};

struct H264VuiParameters {
  uint32_t aspect_ratio_info_present_flag = 0;
  uint32_t aspect_ratio_idc = 0;
  uint32_t sar_width = 0;
  uint32_t sar_height = 0;
  uint32_t overscan_info_present_flag = 0;
  uint32_t overscan_appropriate_flag = 0;
  uint32_t video_signal_type_present_flag = 0;
  uint32_t video_format = 0;
  uint32_t video_full_range_flag = 0;
  uint32_t colour_description_present_flag = 0;
  uint32_t colour_primaries = 2;  // 2: unspecified
  uint32_t transfer_characteristics = 2;
  uint32_t matrix_coefficients = 2;
  uint32_t chroma_loc_info_present_flag = 0;
  uint32_t chroma_sample_loc_type_top_field = 0;
  uint32_t chroma_sample_loc_type_bottom_field = 0;
  uint32_t timing_info_present_flag = 0;
  uint32_t num_units_in_tick = 0;
  uint32_t time_scale = 0;
  uint32_t fixed_frame_rate_flag = 0;
  uint32_t nal_hrd_parameters_present_flag = 0;
  H264HrdParameters nal_hrd;
  uint32_t vcl_hrd_parameters_present_flag = 0;
  H264HrdParameters vcl_hrd;
  uint32_t low_delay_hrd_flag = 0;
  uint32_t pic_struct_present_flag = 0;
  uint32_t bitstream_restriction_flag = 0;
  uint32_t motion_vectors_over_pic_boundaries_flag = 0;
  uint32_t max_bytes_per_pic_denom = 0;
  uint32_t max_bits_per_mb_denom = 0;
  uint32_t log2_max_mv_length_horizontal = 0;
  uint32_t log2_max_mv_length_vertical = 0;
  uint32_t max_num_reorder_frames = 0;   // inferred when not present
  uint32_t max_dec_frame_buffering = 0;  // inferred when not present
};

struct H264SequenceParameterSet {
  uint32_t profile_idc = 0;
  uint32_t constraint_set0_flag = 0;
  uint32_t constraint_set1_flag = 0;
  uint32_t constraint_set2_flag = 0;
  uint32_t constraint_set3_flag = 0;
  uint32_t constraint_set4_flag = 0;
  uint32_t constraint_set5_flag = 0;
  uint32_t reserved_zero_2bits = 0;
  uint32_t level_idc = 0;
  uint32_t seq_parameter_set_id = 0;
  uint32_t chroma_format_idc = 1;
  uint32_t separate_colour_plane_flag = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  uint32_t qpprime_y_zero_transform_bypass_flag = 0;
  uint32_t seq_scaling_matrix_present_flag = 0;
  std::vector<uint32_t>
      seq_scaling_list_present_flag;  // 8 or 12 entries when the matrix is present
  uint32_t log2_max_frame_num_minus4 = 0;
  uint32_t pic_order_cnt_type = 0;
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint32_t delta_pic_order_always_zero_flag = 0;
  int32_t offset_for_non_ref_pic = 0;
  int32_t offset_for_top_to_bottom_field = 0;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
  std::vector<int32_t> offset_for_ref_frame;
  uint32_t max_num_ref_frames = 0;
  uint32_t gaps_in_frame_num_value_allowed_flag = 0;
  uint32_t pic_width_in_mbs_minus1 = 0;
  uint32_t pic_height_in_map_units_minus1 = 0;
  uint32_t frame_mbs_only_flag = 0;
  uint32_t mb_adaptive_frame_field_flag = 0;
  uint32_t direct_8x8_inference_flag = 0;
  uint32_t frame_cropping_flag = 0;
  uint32_t frame_crop_left_offset = 0;
  uint32_t frame_crop_right_offset = 0;
  uint32_t frame_crop_top_offset = 0;
  uint32_t frame_crop_bottom_offset = 0;
  uint32_t vui_parameters_present_flag = 0;
  H264VuiParameters vui;
};

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool isH264HighProfile(uint32_t profile_idc);

// Reads the one-byte NAL header and copies the payload into `unit.rbsp`
// without its emulation-prevention bytes. `reader` covers one NAL unit without
// start code or length prefix. Header values are not validated. False only
// when the header itself is cut off.
bool decodeH264NalUnit(H264NalUnit& unit, H264BitReader& reader);

// Parses an SPS rbsp into `sps`, which must hold its defaults when called.
// False when a field is cut off or out of its range, or the VUI's bitstream
// restriction is inconsistent; `sps` may then be partly filled.
bool decodeH264SequenceParameterSet(H264SequenceParameterSet& sps, H264BitReader& reader);

// MaxDpbFrames from the level's MaxDpbMbs and the coded size, capped at 16;
// 0 for a level outside the table.
uint64_t maxDpbFrames(const H264SequenceParameterSet& sps);

// The displayed picture size after frame cropping, in 32-bit signed
// arithmetic (it wraps rather than overflowing for absurd field values).
struct H264PictureSize {
  int32_t width = 0;
  int32_t height = 0;
};
H264PictureSize h264PictureSize(const H264SequenceParameterSet& sps);

}  // namespace media::h264
