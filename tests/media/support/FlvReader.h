#pragma once
// A small FLV reader for tests and benchmarks: walks the tags of an FLV file
// made by the ffmpeg CLI and feeds its AAC and H.264 through the media
// receiver interfaces, the way the RTMP ingest would; and writes tags back
// into a file.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "media/EncodedAudioReceiverInterface.h"
#include "media/EncodedVideoReceiverInterface.h"

namespace varno::test {

struct FlvTag {
  uint8_t type = 0;        // 8 audio, 9 video, 18 script data
  uint32_t timestamp = 0;  // ms
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// The tags in file order; stops at the first truncated tag.
inline std::vector<FlvTag> ReadFlvTags(const std::vector<uint8_t>& file) {
  std::vector<FlvTag> tags;
  if (file.size() < 13 || file[0] != 'F' || file[1] != 'L' || file[2] != 'V') return tags;
  size_t pos = (size_t(file[5]) << 24 | size_t(file[6]) << 16 | size_t(file[7]) << 8 | file[8]) + 4;
  while (pos + 11 <= file.size()) {
    FlvTag tag;
    tag.type = file[pos] & 0x1F;
    const size_t size = size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
    tag.timestamp = uint32_t(file[pos + 4]) << 16 | uint32_t(file[pos + 5]) << 8 | file[pos + 6] |
                    uint32_t(file[pos + 7]) << 24;
    if (pos + 11 + size + 4 > file.size()) break;
    tag.data.assign(file.begin() + long(pos + 11), file.begin() + long(pos + 11 + size));
    tags.push_back(std::move(tag));
    pos += 11 + size + 4;
  }
  return tags;
}

// An FLV file of `tags` (the header announces audio and video).
inline std::vector<uint8_t> MakeFlv(const std::vector<FlvTag>& tags) {
  std::vector<uint8_t> file = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  auto put = [&](uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) file.push_back(uint8_t(value >> (8 * i)));
  };
  for (const FlvTag& tag : tags) {
    file.push_back(tag.type);
    put(tag.data.size(), 3);
    put(tag.timestamp & 0xFFFFFF, 3);
    file.push_back(uint8_t(tag.timestamp >> 24));
    put(0, 3);  // stream id
    file.insert(file.end(), tag.data.begin(), tag.data.end());
    put(11 + tag.data.size(), 4);  // size of the tag just written
  }
  return file;
}

struct FlvFeedStats {
  size_t audioPackets = 0;
  size_t videoFrames = 0;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
};

// Sends one tag to the receivers: sequence headers become parameters, the
// rest packets and frames with times in ns. `timeOffsetNs` is added to every
// time (to simulate a stream that does not start at 0).
inline void FeedFlvTag(const FlvTag& tag, media::EncodedAudioReceiverInterface* audio,
                       media::EncodedVideoReceiverInterface* video, FlvFeedStats* stats = nullptr,
                       int64_t timeOffsetNs = 0) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  const int64_t time = int64_t(tag.timestamp) * 1'000'000 + timeOffsetNs;
  const std::vector<uint8_t>& d = tag.data;
  if (tag.type == 8 && d.size() >= 2 && (d[0] >> 4) == 10) {
    if (d[1] == 0 && d.size() >= 4) {  // AudioSpecificConfig
      const uint32_t index = ((d[2] & 0x07) << 1) | (d[3] >> 7);
      const uint32_t channels = (d[3] >> 3) & 0x0F;
      const uint32_t rate = index < 13 ? kRates[index] : 0;
      if (stats) {
        stats->sampleRate = rate;
        stats->channels = channels;
      }
      if (audio) audio->receiveEncodedAudioParameters(media::kCodecAclc, channels, rate);
    } else if (d[1] == 1) {
      if (stats) ++stats->audioPackets;
      if (audio) audio->receiveEncodedAudioPacket(d.data() + 2, d.size() - 2, time);
    }
  } else if (tag.type == 9 && d.size() >= 5 && (d[0] & 0x0F) == 7) {
    if (d[1] == 0) {  // AVCDecoderConfigurationRecord: one SPS, one PPS
      const uint8_t* r = d.data() + 5;
      const size_t n = d.size() - 5;
      if (n < 8) return;
      const uint8_t lengthSize = (r[4] & 3) + 1;
      const size_t spsSize = size_t(r[6]) << 8 | r[7];
      if (8 + spsSize + 3 > n) return;
      const uint8_t* sps = r + 8;
      const size_t ppsSize = size_t(r[9 + spsSize]) << 8 | r[10 + spsSize];
      if (11 + spsSize + ppsSize > n) return;
      const uint8_t* pps = r + 11 + spsSize;
      if (video) video->receiveEncodedVideoParameters(lengthSize, sps, spsSize, pps, ppsSize);
    } else if (d[1] == 1) {
      int32_t cts = int32_t(uint32_t(d[2]) << 16 | uint32_t(d[3]) << 8 | d[4]);
      if (cts & 0x800000) cts -= 0x1000000;
      if (stats) ++stats->videoFrames;
      if (video)
        video->receiveEncodedVideoFrame(d.data() + 5, d.size() - 5, time,
                                        time + int64_t(cts) * 1'000'000);
    }
  }
}

}  // namespace varno::test
