#include "media/ffmpeg/Bmuxer.h"

#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "basis/log/Log.h"
#include "media/ffmpeg/FFmpeg.h"
#include "media/h264/H264Bitstream.h"
#include "media/h264/H264SequenceParameterSet.h"

namespace media::ffmpeg {
namespace {

constexpr AVRational kMicroseconds = {1, 1000000};
constexpr int kAacFrameSamples = 1024;
constexpr int kPadding = AV_INPUT_BUFFER_PADDING_SIZE;  // 64 in FFmpeg 5
static_assert(AV_INPUT_BUFFER_PADDING_SIZE == 64, "FFmpeg's input padding changed");

std::string errorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(error, text, sizeof text);
  return text;
}

constexpr uint32_t kAacSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};

// Copies `size` bytes into a fresh extradata buffer with FFmpeg's zero padding.
bool setExtradata(AVCodecParameters* par, const uint8_t* data, size_t size) {
  if (size > size_t(INT_MAX - kPadding)) return false;
  auto* buffer = static_cast<uint8_t*>(av_mallocz(size + kPadding));
  if (buffer == nullptr) return false;
  std::memcpy(buffer, data, size);
  par->extradata = buffer;
  par->extradata_size = int(size);
  return true;
}

// a - b without signed overflow, clamped to the 64-bit range.
int64_t saturatingSub(int64_t a, int64_t b) {
  const __int128 d = (__int128)a - b;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return int64_t(d);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  const __int128 s = (__int128)a + b;
  if (s > INT64_MAX) return INT64_MAX;
  if (s < INT64_MIN) return INT64_MIN;
  return int64_t(s);
}

}  // namespace

std::vector<uint8_t> makeAacAudioSpecificConfig(uint32_t sampleRate, uint32_t channels) {
  uint32_t index = 15;
  for (uint32_t i = 0; i < 13; ++i)
    if (kAacSampleRates[i] == sampleRate) index = i;
  uint32_t channelConfiguration = 0;  // 0: described elsewhere (no layout for this count)
  if (channels >= 1 && channels <= 6)
    channelConfiguration = channels;
  else if (channels == 8)
    channelConfiguration = 7;
  const uint32_t objectType = 2;  // AAC LC
  // audioObjectType(5) samplingFrequencyIndex(4) [samplingFrequency(24)]
  // channelConfiguration(4) GASpecificConfig: frameLengthFlag(1)=0 (1024
  // samples), dependsOnCoreCoder(1)=0, extensionFlag(1)=0.
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint64_t value, int n) {
    bits = (bits << n) | (value & ((uint64_t(1) << n) - 1));
    count += n;
  };
  put(objectType, 5);
  put(index, 4);
  if (index == 15) put(sampleRate, 24);
  put(channelConfiguration, 4);
  put(0, 3);
  while (count % 8) put(0, 1);
  std::vector<uint8_t> config(size_t(count / 8));
  for (size_t i = 0; i < config.size(); ++i)
    config[i] = uint8_t(bits >> (8 * (config.size() - 1 - i)));
  return config;
}

Bmuxer::Bmuxer(void* opaque, WriteCallback write, TraceSink trace, OutputEnd outputEnd)
    : opaque_(opaque),
      write_(write),
      trace_(std::move(trace)),
      outputEnd_(std::move(outputEnd)),
      packet_(av_packet_alloc()) {
  BASIS_LOG(basis::log::kDebug, "Bmuxer constructor called");
  _trace("Bmuxer constructor called");
}

Bmuxer::~Bmuxer() {
  BASIS_LOG(basis::log::kDebug, "Bmuxer destructor called");
  _destroyFormatContext();
  av_packet_free(&packet_);
}

void Bmuxer::_trace(const char* text) {
  if (!trace_) return;
  char line[254];
  std::snprintf(line, sizeof line, "%s\n", text);
  trace_(line);
}

void Bmuxer::_trace(const char* text, int number) {
  if (!trace_) return;
  char line[254];
  std::snprintf(line, sizeof line, "%s : %d\n", text, number);
  trace_(line);
}

bool Bmuxer::_initializeFormatContext() {
  _trace("_initializeFormatContext called");
  if (!audioKnown_ || !videoKnown_) return true;

  EnsureInitialized();
  _destroyFormatContext();

  int ret = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
  if (ret < 0 || format_ == nullptr) {
    BASIS_LOG(basis::log::kError, "unable to create format context: {}",
              errorText(ret < 0 ? ret : AVERROR(ENOMEM)));
    format_ = nullptr;
    return false;
  }

  if (!_addAudioStream() || !_addVideoStreamIfNeeded()) {
    _destroyFormatContext();
    return false;
  }

  if (textEnabled_) {
    AVStream* text = avformat_new_stream(format_, nullptr);
    if (text == nullptr) {
      _destroyFormatContext();
      return false;
    }
    text->id = text->index;
    text->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    text->codecpar->codec_id = AV_CODEC_ID_MOV_TEXT;
    text->time_base = kMicroseconds;
  }

  AVDictionary* options = nullptr;
  if (!(format_->oformat->flags & AVFMT_NOFILE)) {
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
    av_dict_set(&options, "frag_size", std::to_string(kFragmentSize).c_str(), 0);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kOutputBufferSize));
    if (buffer != nullptr)
      format_->pb =
          avio_alloc_context(buffer, kOutputBufferSize, 1, opaque_, nullptr, write_, nullptr);
    if (format_->pb == nullptr) {
      av_free(buffer);
      av_dict_free(&options);
      _destroyFormatContext();
      return false;
    }
  }

  ret = avformat_write_header(format_, &options);
  av_dict_free(&options);
  if (ret < 0) {
    _destroyFormatContext();
    return false;
  }
  headerWritten_ = true;
  // The initialisation segment goes out now rather than with the first fragment.
  if (format_->pb != nullptr) avio_flush(format_->pb);
  _trace("==============  Initialization is done!! =============");
  return true;
}

bool Bmuxer::_addAudioStream() {
  BASIS_LOG(basis::log::kDebug, "_addAudioStreamIfNeeded called");
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) return false;
  stream->id = stream->index;
  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_AAC;
  par->codec_tag = 0;
  av_channel_layout_default(&par->ch_layout, int(audioChannels_ > 64 ? 64 : audioChannels_));
  // The true rate, with an AudioSpecificConfig that says the same: a player
  // cannot decode AAC whose configuration it has to guess.
  par->sample_rate = int(audioSampleRate_ > INT_MAX ? INT_MAX : audioSampleRate_);
  par->frame_size = kAacFrameSamples;
  const std::vector<uint8_t> config = makeAacAudioSpecificConfig(audioSampleRate_, audioChannels_);
  if (!setExtradata(par, config.data(), config.size())) return false;
  stream->time_base = kMicroseconds;
  audioStream_ = stream;
  return true;
}

bool Bmuxer::_addVideoStreamIfNeeded() {
  BASIS_LOG(basis::log::kDebug, "_addVideoStreamIfNeeded called");
  if (!videoKnown_) return true;
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (stream == nullptr) return false;
  stream->id = stream->index;

  h264::H264NalUnit unit;
  h264::H264BitReader nalReader(sps_.data(), sps_.size());
  if (!h264::decodeH264NalUnit(unit, nalReader) || unit.forbidden_zero_bit != 0 ||
      unit.nal_unit_type != 7) {
    BASIS_LOG(basis::log::kError, "unable to decode sps nalu");
    return false;
  }
  h264::H264SequenceParameterSet sps;
  h264::H264BitReader rbspReader(unit.rbsp.data(), unit.rbsp.size());
  if (!h264::decodeH264SequenceParameterSet(sps, rbspReader)) {
    BASIS_LOG(basis::log::kError, "unable to decode sps rbsp");
    return false;
  }
  const std::string record = h264::makeAvcDecoderConfigurationRecord(
      nalUnitHeaderLength_, sps_.data(), sps_.size(), pps_.data(), pps_.size());
  if (record.empty()) {
    BASIS_LOG(basis::log::kError, "unable to decode sps rbsp");
    return false;
  }

  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->codec_tag = 0;
  const h264::H264PictureSize size = h264::h264PictureSize(sps);
  if (sps.vui.timing_info_present_flag && sps.vui.time_scale > 0 && sps.vui.num_units_in_tick > 0)
    videoFrameDurationUs_ = int64_t(sps.vui.num_units_in_tick) * 2 * 1000000 / sps.vui.time_scale;
  else
    videoFrameDurationUs_ = 0;
  par->width = size.width;
  par->height = size.height;
  if (!setExtradata(par, reinterpret_cast<const uint8_t*>(record.data()), record.size()))
    return false;
  stream->time_base = kMicroseconds;
  videoStream_ = stream;
  return true;
}

void Bmuxer::_parametersChanged() {
  if (outputEnded_) return;
  if (headerWritten_)
    _endOutput("the stream's parameters changed: the output ends here");
  else
    _initializeFormatContext();
}

void Bmuxer::_endOutput(const char* why) {
  BASIS_LOG(basis::log::kInfo, "{}", why);
  // What FFmpeg holds goes out as the last fragment; no trailer follows, as
  // none follows a fragment anywhere else in a live output.
  av_interleaved_write_frame(format_, nullptr);
  av_write_frame(format_, nullptr);
  if (format_->pb != nullptr) avio_flush(format_->pb);
  headerWritten_ = false;
  _destroyFormatContext();
  outputEnded_ = true;
  if (outputEnd_) outputEnd_();
}

void Bmuxer::_destroyFormatContext() {
  _trace("_destroyFormatContext");
  if (format_ != nullptr) {
    if (headerWritten_) {
      av_write_trailer(format_);
      headerWritten_ = false;
    }
    if (format_->pb != nullptr && !(format_->oformat->flags & AVFMT_NOFILE)) {
      // The I/O context may have replaced its buffer; free the current one.
      av_freep(&format_->pb->buffer);
      avio_context_free(&format_->pb);
    }
    avformat_free_context(format_);
    format_ = nullptr;
  }
  audioStream_ = nullptr;
  videoStream_ = nullptr;
  offsetSet_ = false;
  offset_ = 0;
  audioClock_ = TrackClock{};
  videoClock_ = TrackClock{};
  firstVideoFrameWritten_ = false;
  videoWaitsForIdr_ = false;
  lastVideoDtsSet_ = false;
  lastVideoDts_ = 0;
}

bool Bmuxer::_shift(TrackClock& clock, const TrackClock& other, bool isVideo, int64_t time,
                    int64_t tickNs, int64_t& shifted) {
  const bool written = offsetSet_ && clock.seen;
  if (!offsetSet_) {
    offset_ = time;
    offsetSet_ = true;
  } else if (written) {
    // The source's timeline may change under a reply that goes on: a new
    // publication starts from its own time, data lost upstream skips ahead.
    // The first track to meet the change moves the common shift so that the
    // new timeline goes on one tick after the later of both tracks' last
    // packets; the other track then meets the change with the shift already
    // moved, and its packets keep their true distance to the first track's.
    const int64_t step = saturatingSub(time, clock.last);
    const bool jump = step < 0 || step > kMaxTimestampJumpNs;
    const int64_t ahead = saturatingSub(saturatingSub(time, offset_), clock.lastOut);
    const bool fits = ahead >= tickNs && ahead <= kMaxTimestampJumpNs;
    if (!fits && (jump || (isVideo && ahead < tickNs))) {
      // One tick of the coarser track, so that the packet lands after the
      // other track's last one in that track's own time base too.
      const int64_t latest = other.seen ? std::max(clock.lastOut, other.lastOut) : clock.lastOut;
      const int64_t tick = other.seen ? std::max(tickNs, other.tickNs) : tickNs;
      offset_ = saturatingSub(time, saturatingAdd(latest, tick));
    }
  }
  clock.seen = true;
  clock.last = time;
  clock.tickNs = tickNs;
  shifted = saturatingSub(time, offset_);
  // FFmpeg refuses a time that does not increase by a tick: an audio packet
  // that the other track's move of the shift placed back is dropped.
  if (written && saturatingSub(shifted, clock.lastOut) < tickNs) return false;
  clock.lastOut = shifted;
  return shifted >= 0;
}

int64_t Bmuxer::_toTrackTime(int64_t shiftedNs, const AVStream* stream) const {
  return av_rescale_q_rnd(shiftedNs / 1000, kMicroseconds, stream->time_base,
                          AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

namespace {
// One tick of `stream`'s time base in ns, rounded up to whole microseconds
// since times pass through microseconds on their way to the track.
int64_t tickNs(const AVStream* stream) {
  const int64_t us = av_rescale_q_rnd(1, stream->time_base, kMicroseconds, AV_ROUND_UP);
  return (us < 1 ? 1 : us) * 1000;
}
}  // namespace

bool Bmuxer::_writePacket(const uint8_t* data, size_t size, AVStream* stream, int64_t pts,
                          int64_t dts, int64_t duration) {
  if (size > size_t(INT_MAX - kPadding)) return false;
  packetBuffer_.assign(data, data + size);
  packetBuffer_.resize(size + kPadding, 0);
  av_packet_unref(packet_);
  packet_->data = packetBuffer_.data();
  packet_->size = int(size);
  packet_->pts = pts;
  packet_->dts = dts;
  packet_->duration = duration;
  packet_->stream_index = stream->index;
  packet_->pos = -1;
  packet_->flags = 0;
  const int ret = av_interleaved_write_frame(format_, packet_);
  av_packet_unref(packet_);
  if (ret < 0) {
    BASIS_LOG(basis::log::kError, "unable to write packet: {}", errorText(ret));
    return false;
  }
  return true;
}

void Bmuxer::receiveEncodedAudioParameters(uint32_t codec, uint32_t channels, uint32_t samplerate) {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kDebug, "receiveEncodedAudioParameters, channels: {} samplerate: {}",
            channels, samplerate);
  if (audioKnown_ && codec == audioCodec_ && channels == audioChannels_ &&
      samplerate == audioSampleRate_)
    return;
  audioCodec_ = codec;
  audioChannels_ = channels;
  audioSampleRate_ = samplerate;
  audioKnown_ = true;
  _parametersChanged();
}

void Bmuxer::receiveEncodedAudioPacket(const uint8_t* data, size_t size, int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (audioStream_ == nullptr || format_ == nullptr) return;
  // Audio waits for the first video frame: that frame's dts sets the common
  // offset, so that the video track starts at 0. FFmpeg's mp4 muxer (no edit
  // list in fragmented output) moves the first sample of a track that starts
  // later than 0 back to 0 and stretches it over the gap: a video track
  // starting after audio would show its key frame frozen until the true time
  // of the next frame. Audio from before that frame has a negative shifted
  // time and is dropped below; the first audio packet after it starts less
  // than one audio frame later, which is all that FFmpeg moves.
  if (!firstVideoFrameWritten_) return;
  int64_t shifted = 0;
  if (!_shift(audioClock_, videoClock_, false, pts, tickNs(audioStream_), shifted)) return;
  const int64_t time = _toTrackTime(shifted, audioStream_);
  const int64_t duration = av_rescale_q(
      kAacFrameSamples,
      AVRational{1,
                 audioStream_->codecpar->sample_rate > 0 ? audioStream_->codecpar->sample_rate : 1},
      audioStream_->time_base);
  _writePacket(data, size, audioStream_, time, time, duration);
}

void Bmuxer::receiveEncodedVideoParameters(uint8_t nalUnitHeaderLength, const uint8_t* sps,
                                           size_t spsSize, const uint8_t* pps, size_t ppsSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kDebug, "receiveEncodedVideoParameters nalUnitHeaderLength: {}",
            nalUnitHeaderLength);
  const bool same = videoKnown_ && nalUnitHeaderLength == nalUnitHeaderLength_ &&
                    spsSize == sps_.size() && ppsSize == pps_.size() &&
                    (spsSize == 0 || std::memcmp(sps, sps_.data(), spsSize) == 0) &&
                    (ppsSize == 0 || std::memcmp(pps, pps_.data(), ppsSize) == 0);
  if (same) return;
  nalUnitHeaderLength_ = nalUnitHeaderLength;
  sps_.assign(sps, sps + spsSize);
  pps_.assign(pps, pps + ppsSize);
  videoKnown_ = true;
  _parametersChanged();
}

void Bmuxer::receiveEncodedVideoFrame(const uint8_t* data, size_t size, int64_t dts, int64_t pts) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (videoStream_ == nullptr || format_ == nullptr) return;
  if (!firstVideoFrameWritten_ || videoWaitsForIdr_) {
    bool idr = false;
    for (const h264::NalUnitRange& unit :
         h264::splitLengthPrefixedNalUnits(data, size, nalUnitHeaderLength_)) {
      const int type = unit.size > 0 ? (unit.data[0] & 0x1F) : 0;
      if (type == 0)
        _trace("n.type");
      else
        _trace("n.type", type);
      if (type == 5) {
        idr = true;
        break;
      }
    }
    if (!idr) {
      _trace("exiting before writing to video frame");
      return;
    }
  }
  int64_t shiftedDts = 0;
  const bool dtsOk =
      _shift(videoClock_, audioClock_, true, dts, tickNs(videoStream_), shiftedDts);
  const int64_t shiftedPts = saturatingSub(pts, offset_);
  if (!dtsOk || shiftedPts < 0) {
    if (!firstVideoFrameWritten_) _restartTimeline();
    return;
  }
  const int64_t trackDts = _toTrackTime(shiftedDts, videoStream_);
  int64_t duration = av_rescale_q(videoFrameDurationUs_, kMicroseconds, videoStream_->time_base);
  if (lastVideoDtsSet_ && trackDts > lastVideoDts_) duration = trackDts - lastVideoDts_;
  if (_writePacket(data, size, videoStream_, _toTrackTime(shiftedPts, videoStream_), trackDts,
                   duration)) {
    firstVideoFrameWritten_ = true;
    videoWaitsForIdr_ = false;
    lastVideoDtsSet_ = true;
    lastVideoDts_ = trackDts;
  } else if (!firstVideoFrameWritten_) {
    _restartTimeline();
  }
}

void Bmuxer::_restartTimeline() {
  // Nothing has been written yet: the next frame with an IDR sets the offset.
  offsetSet_ = false;
  offset_ = 0;
  audioClock_ = TrackClock{};
  videoClock_ = TrackClock{};
}

void Bmuxer::receiveEncodedVideoMetadata(const VideoMetadata& /*metadata*/) {
  BASIS_LOG(basis::log::kDebug, "receiveEncodedVideoMetadata");
}

void Bmuxer::resetEncodedVideo() {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kDebug, "resetEncodedVideo");
  // Frames were lost: the next frames may refer to pictures the output never
  // got. The output goes on (same header, same fragment numbering and
  // timeline) and video resumes at the next frame holding an IDR, as at the
  // start; audio frames stand alone and go on. The parameters stay: the
  // stream repeats them unchanged.
  if (firstVideoFrameWritten_) videoWaitsForIdr_ = true;
}

void Bmuxer::endEncodedVideo() {
  std::lock_guard<std::mutex> lock(mutex_);
  BASIS_LOG(basis::log::kDebug, "endEncodedVideo");
  if (outputEnded_) return;
  // Before any video went out there is nothing to end: the next stream
  // starts this output, on a timeline of its own.
  if (!firstVideoFrameWritten_) {
    _restartTimeline();
    return;
  }
  // Another broadcast follows, its times on its own timeline: one MP4 holds
  // one broadcast (a player fed the next one in the same MP4 may stop for
  // good), and the owner's next output starts with the next broadcast.
  _endOutput("the stream ended: the output ends here");
}

void Bmuxer::receiveText(const uint8_t* data, size_t size, std::optional<int64_t> time) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);
  if (time)
    BASIS_LOG(basis::log::kDebug, "At {} received text message: {}", *time, text);
  else
    BASIS_LOG(basis::log::kDebug, "At {} received text message: {}", "none", text);
}

}  // namespace media::ffmpeg
