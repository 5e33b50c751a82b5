#pragma once

#include <cstddef>
#include <cstdint>

#include "media/VideoMetadata.h"

namespace media {

// Consumer of an encoded H.264 stream. Called synchronously on the producer's
// thread; an implementation that must not block the producer queues the work
// itself. Byte ranges are borrowed for the duration of the call only. Times are
// nanoseconds on the stream's own time line.
//
// Parameters may arrive at any time (a viewer joins mid-stream and sees repeated
// parameters); a frame that arrives before any parameters may be dropped but
// must not fail.
class EncodedVideoReceiverInterface {
 public:
  virtual ~EncodedVideoReceiverInterface() = default;

  // `nalUnitHeaderLength` (1..4) is the size of the big-endian length that
  // precedes every NAL unit of the following frames. `sps`/`pps` are one
  // sequence and one picture parameter set without start codes or prefixes.
  virtual void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                             size_t spsSize, const uint8_t* pps,
                                             size_t ppsSize) = 0;

  // The length-prefixed NAL units of one access unit.
  virtual void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                        int64_t pts) = 0;

  virtual void receiveEncodedVideoMetadata(const VideoMetadata& metadata) { (void)metadata; }

  // The stream skipped ahead (data was lost): drop any partial state.
  virtual void resetEncodedVideo() {}

  // The stream ended here. What follows, if anything, is another stream (its
  // source started again), with parameters and a timeline of its own.
  virtual void endEncodedVideo() {}
};

}  // namespace media
