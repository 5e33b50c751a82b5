#pragma once
// A structural check of AMF0 command bodies before they go to librtmp's
// decoder. That decoder recurses once per nested object or array (a deep
// nesting overflows the stack), reads a few bytes past short buffers and
// leaks what it decoded when it fails half-way. This check walks the same
// grammar iteratively and accepts only what the decoder decodes completely
// and within the buffer, with nesting at most `maxDepth` levels deep.
//
// Accepted value markers: number 0x00, boolean 0x01, string 0x02, object
// 0x03, null 0x05, undefined 0x06, ECMA array 0x08, strict array 0x0A, date
// 0x0B, long string 0x0C, unsupported 0x0D, XML document 0x0F. Everything else
// (references, typed objects, the switch to AMF3, reserved markers) fails.
// A sequence or object ends at the bytes 00 00 09 or at the end of the data.
#include <cstddef>
#include <cstdint>

namespace media::rtmp {

constexpr int kMaxAmfNesting = 32;

bool isDecodableAmf0(const uint8_t* data, size_t size, int maxDepth = kMaxAmfNesting);

}  // namespace media::rtmp
