// Fuzzes the NAL-unit decoder and the SPS parser with untrusted parameter
// sets, as they arrive from an RTMP publisher or from the swarm.
#include <cstddef>
#include <cstdint>

#include "media/h264/H264BitReader.h"
#include "media/h264/H264SequenceParameterSet.h"

using namespace media::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  H264BitReader nalReader(data, size);
  H264NalUnit unit;
  if (!decodeH264NalUnit(unit, nalReader)) return 0;
  if (unit.rbsp.size() > size) __builtin_trap();

  H264SequenceParameterSet sps;
  H264BitReader rbspReader(unit.rbsp.data(), unit.rbsp.size());
  if (decodeH264SequenceParameterSet(sps, rbspReader)) {
    if (rbspReader.position() > uint64_t(unit.rbsp.size()) * 8) __builtin_trap();
    if (maxDpbFrames(sps) > 16) __builtin_trap();
    if (sps.vui.max_num_reorder_frames > sps.vui.max_dec_frame_buffering) __builtin_trap();
    (void)h264PictureSize(sps);
  }

  // The raw bytes as an rbsp too, so the parser sees emulation-prevention
  // patterns it would otherwise never get.
  H264SequenceParameterSet raw;
  H264BitReader rawReader(data, size);
  (void)decodeH264SequenceParameterSet(raw, rawReader);
  return 0;
}
