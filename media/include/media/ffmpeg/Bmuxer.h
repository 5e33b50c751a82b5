#pragma once
// Fragmented-MP4 muxer of one live stream: H.264 video and AAC audio with
// nanosecond times in, a continuous fragmented MP4 byte stream out through a
// write callback. FFmpeg's "mp4" muxer does the box writing; this class
// decides when it is built and rebuilt, which tracks it has, how timestamps
// are shifted to start near zero and where the output may begin: at a video
// frame holding an IDR, whose dts becomes time 0 of both tracks (audio before
// it is dropped).
//
// One muxer writes one MP4: one header (ftyp, empty moov), then fragments
// whose numbers, decode times and byte offsets run on to the end. A skip in
// the stream (resetEncodedVideo) keeps that MP4 going: video resumes at the
// next frame holding an IDR, audio goes on. Parameters that really change
// once the header is out (another SPS or PPS, another audio configuration)
// cannot go into the same MP4: the muxer then writes out its last whole
// fragment, tells the owner through the end callback and drops everything
// after it; a new muxer, on a new output, starts with the new header. The
// end of the stream (endEncodedVideo: another broadcast follows) ends the
// output the same way once video went out, whatever the next parameters.
//
// Every media operation takes the one mutex for its whole duration, FFmpeg
// calls and write callbacks included: the callback must not call back into
// the same muxer. The destructor does not lock; the owner makes sure nothing
// else runs then, and keeps the callback's target alive until it returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"
#include "media/TextReceiverInterface.h"

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace media::ffmpeg {

class Bmuxer : public EncodedAudioReceiverInterface,
               public EncodedVideoReceiverInterface,
               public TextReceiverInterface {
 public:
  // FFmpeg's AVIO write function: takes all `size` bytes, returns `size`.
  using WriteCallback = int (*)(void* opaque, uint8_t* data, int size);
  // Receives the muxer's trace lines ("exiting before writing to video
  // frame\n", ...), each at most 253 characters. Independent of the log level.
  using TraceSink = std::function<void(const std::string& line)>;
  // Told once, under the muxer's lock and on the feeding thread, that the
  // output is complete: everything the muxer will ever write has gone to the
  // write callback. Must not call back into the muxer.
  using OutputEnd = std::function<void()>;

  // Shifted times may not step back or jump ahead by more than this.
  static constexpr int64_t kMaxTimestampJumpNs = 5'000'000'000;
  static constexpr int kFragmentSize = 65536;
  static constexpr int kOutputBufferSize = 1 << 20;

  Bmuxer(void* opaque, WriteCallback write, TraceSink trace = {}, OutputEnd outputEnd = {});
  ~Bmuxer() override;
  Bmuxer(const Bmuxer&) = delete;
  Bmuxer& operator=(const Bmuxer&) = delete;

  void receiveEncodedAudioParameters(uint32_t codec, uint32_t channels,
                                     uint32_t samplerate) override;
  void receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) override;

  void receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                     size_t spsSize, const uint8_t* pps, size_t ppsSize) override;
  void receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts,
                                int64_t pts) override;
  void receiveEncodedVideoMetadata(const VideoMetadata& metadata) override;
  void resetEncodedVideo() override;
  void endEncodedVideo() override;

  void receiveText(const uint8_t* data, size_t size, std::optional<int64_t> time) override;

 private:
  struct TrackClock {
    bool seen = false;
    int64_t last = 0;     // last timestamp given to the track, ns
    int64_t lastOut = 0;  // last - offset at that time, ns
    int64_t tickNs = 0;   // one tick of the track's time base, ns
  };

  bool _initializeFormatContext();
  bool _addAudioStream();
  bool _addVideoStreamIfNeeded();
  void _destroyFormatContext();
  // Called with new parameters: builds the muxer; once a header went out,
  // ends the output instead; after that, nothing.
  void _parametersChanged();
  // Writes the packets FFmpeg still holds as the last fragment and tears the
  // context down without a trailer; tells the owner. `why` goes to the log.
  void _endOutput(const char* why);
  // Applies the common shift to `time` on `clock`; false when the packet must
  // be dropped. `tickNs` is one tick of the track's time base; `other` is the
  // other track's clock. Each packet lands at least one tick after the track's
  // previous one. A video frame that the common shift would place at
  // or before the track's previous one moves the shift; an audio packet is
  // dropped instead (a picture frame missing would spoil the frames after it).
  bool _shift(TrackClock& clock, const TrackClock& other, bool isVideo, int64_t time,
              int64_t tickNs, int64_t& shifted);
  // Forgets the offset while no video frame has been written.
  void _restartTimeline();
  int64_t _toTrackTime(int64_t shiftedNs, const AVStream* stream) const;
  bool _writePacket(const uint8_t* data, size_t size, AVStream* stream, int64_t pts, int64_t dts,
                    int64_t duration);
  void _trace(const char* text);
  void _trace(const char* text, int number);

  std::mutex mutex_;
  void* opaque_;
  WriteCallback write_;
  TraceSink trace_;
  OutputEnd outputEnd_;
  bool outputEnded_ = false;

  AVFormatContext* format_ = nullptr;
  bool headerWritten_ = false;
  AVPacket* packet_ = nullptr;

  bool audioKnown_ = false;
  uint32_t audioCodec_ = 0;
  uint32_t audioChannels_ = 0;
  uint32_t audioSampleRate_ = 0;
  AVStream* audioStream_ = nullptr;

  bool videoKnown_ = false;
  uint8_t nalUnitHeaderLength_ = 4;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  AVStream* videoStream_ = nullptr;
  bool firstVideoFrameWritten_ = false;
  // The stream skipped ahead: video frames wait for the next IDR.
  bool videoWaitsForIdr_ = false;
  // Frame duration for FFmpeg (it would otherwise guess the last frame of a
  // fragment): the SPS's frame rate until two frames give a real interval.
  int64_t videoFrameDurationUs_ = 0;
  bool lastVideoDtsSet_ = false;
  int64_t lastVideoDts_ = 0;  // in the video track's time base

  bool offsetSet_ = false;
  int64_t offset_ = 0;
  TrackClock audioClock_;
  TrackClock videoClock_;

  std::vector<uint8_t> packetBuffer_;
  bool textEnabled_ = false;  // no caller enables the timed-text track
};

// The 2-byte AudioSpecificConfig of AAC LC for `sampleRate` and `channels`
// (5 bytes with an explicit frequency when the rate has no index).
std::vector<uint8_t> makeAacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels);

}  // namespace media::ffmpeg
