#pragma once
// Reading back what a muxer wrote: the top-level box sequence of an MP4 byte
// stream, and its streams and packets demuxed by libavformat from memory.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace varno::test {

struct Box {
  std::string type;
  uint64_t size = 0;
};

// Top-level boxes in order with their sizes. Stops at a box that runs past the
// end, adding "<cut>".
inline std::vector<Box> TopLevelBoxList(const std::string& data) {
  std::vector<Box> boxes;
  size_t pos = 0;
  while (pos + 8 <= data.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    uint64_t size = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    std::string type(data.data() + pos + 4, 4);
    if (size == 1 && pos + 16 <= data.size()) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = size << 8 | p[8 + i];
    } else if (size == 0) {
      size = data.size() - pos;
    }
    if (size < 8 || pos + size > data.size()) {
      boxes.push_back(Box{"<cut>", 0});
      break;
    }
    boxes.push_back(Box{type, size});
    pos += size_t(size);
  }
  return boxes;
}

// Top-level box types in order ("ftyp", "moov", "moof", "mdat", ...).
inline std::vector<std::string> TopLevelBoxes(const std::string& data) {
  std::vector<std::string> types;
  for (const Box& box : TopLevelBoxList(data)) types.push_back(box.type);
  return types;
}

inline size_t CountBoxes(const std::vector<std::string>& boxes, const std::string& type) {
  size_t n = 0;
  for (const auto& b : boxes) n += b == type;
  return n;
}

struct DemuxedStream {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int sampleRate = 0;
  int channels = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> extradata;
};

struct DemuxedPacket {
  int stream = 0;
  int64_t ptsUs = 0;
  int64_t dtsUs = 0;
  int size = 0;
  std::vector<uint8_t> data;
};

struct Demuxed {
  bool ok = false;
  std::vector<DemuxedStream> streams;
  std::vector<DemuxedPacket> packets;
  // Packets of the first stream of `type`, in file order.
  std::vector<DemuxedPacket> of(AVMediaType type) const {
    std::vector<DemuxedPacket> out;
    for (const auto& p : packets)
      if (p.stream < int(streams.size()) && streams[size_t(p.stream)].type == type)
        out.push_back(p);
    return out;
  }
};

namespace detail {
struct MemoryInput {
  const std::string* data;
  size_t pos = 0;
};
inline int ReadMemory(void* opaque, uint8_t* buf, int size) {
  auto* in = static_cast<MemoryInput*>(opaque);
  const size_t left = in->data->size() - in->pos;
  if (left == 0) return AVERROR_EOF;
  const size_t n = std::min(left, size_t(size));
  std::memcpy(buf, in->data->data() + in->pos, n);
  in->pos += n;
  return int(n);
}
inline int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* in = static_cast<MemoryInput*>(opaque);
  if (whence == AVSEEK_SIZE) return int64_t(in->data->size());
  whence &= ~AVSEEK_FORCE;
  int64_t target = offset;
  if (whence == SEEK_CUR) target += int64_t(in->pos);
  if (whence == SEEK_END) target += int64_t(in->data->size());
  if (target < 0 || target > int64_t(in->data->size())) return -1;
  in->pos = size_t(target);
  return target;
}
}  // namespace detail

// Demuxes an MP4 held in memory (the first initialisation segment and the
// fragments after it).
inline Demuxed DemuxMp4(const std::string& data) {
  Demuxed result;
  detail::MemoryInput input{&data, 0};
  const int bufferSize = 1 << 16;
  auto* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
  AVIOContext* io = avio_alloc_context(buffer, bufferSize, 0, &input, &detail::ReadMemory, nullptr,
                                       &detail::SeekMemory);
  AVFormatContext* format = avformat_alloc_context();
  format->pb = io;
  if (avformat_open_input(&format, nullptr, av_find_input_format("mp4"), nullptr) == 0) {
    {  // codec parameters as the container declares them, without decoding
      result.ok = true;
      for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        DemuxedStream s;
        s.type = par->codec_type;
        s.codec = par->codec_id;
        s.sampleRate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        s.width = par->width;
        s.height = par->height;
        if (par->extradata)
          s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        result.streams.push_back(s);
      }
      AVPacket* packet = av_packet_alloc();
      while (av_read_frame(format, packet) >= 0) {
        const AVRational tb = format->streams[packet->stream_index]->time_base;
        DemuxedPacket p;
        p.stream = packet->stream_index;
        p.ptsUs = av_rescale_q(packet->pts, tb, AVRational{1, 1000000});
        p.dtsUs = av_rescale_q(packet->dts, tb, AVRational{1, 1000000});
        p.size = packet->size;
        p.data.assign(packet->data, packet->data + packet->size);
        result.packets.push_back(std::move(p));
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
    }
    avformat_close_input(&format);
  } else {
    avformat_free_context(format);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return result;
}

}  // namespace varno::test
