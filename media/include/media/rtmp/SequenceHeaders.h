#pragma once
// Checks of the codec configurations that an RTMP publisher sends before its
// media frames ("sequence headers"): the AAC AudioSpecificConfig and the H.264
// AVCDecoderConfigurationRecord. Each check validates the payload against the
// formats the system carries, fills a summary record for the log and hands the
// codec parameters to the receiver. False means the publication is refused;
// a refused header never reaches the receiver.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"

namespace media::rtmp {

struct AudioFormat {
  int32_t channels = 0;
  int32_t sampleRate = 0;  // Hz
};

// Picture size in pixels after frame cropping.
struct VideoFormat {
  int32_t profile = 0;  // profile_idc
  int32_t level = 0;    // level_idc
  int32_t width = 0;
  int32_t height = 0;
};

// `data` is the audio message body from byte 2. Accepts AAC LC with one of the
// 13 tabled sample rates and 1 to 6 or 8 channels; only the first two bytes
// are read. On success stores the format in `format` (if given) and calls
// `receiver->receiveEncodedAudioParameters("aclc", channels, rate)` (if given).
bool checkAacSequenceHeader(const uint8_t* data, size_t size,
                            EncodedAudioReceiverInterface* receiver, AudioFormat* format);

// `data` is the video message body from byte 5. Accepts a version-1 record
// with exactly one SPS and one non-empty PPS; bytes after the PPS (the chroma
// and bit-depth extension of High-profile records) are ignored. When `format`
// is given and the SPS parses, the record's profile and level must match it
// and `*format` receives the summary; an SPS that does not parse leaves
// `*format` empty without failing. The receiver gets the parameter sets as
// they stand in the record.
bool checkAvcSequenceHeader(const uint8_t* data, size_t size,
                            EncodedVideoReceiverInterface* receiver,
                            std::optional<VideoFormat>* format);

}  // namespace media::rtmp
