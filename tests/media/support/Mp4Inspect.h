#pragma once
// Reading back what a muxer wrote: the top-level box sequence of an MP4 byte
// stream, and its streams and packets demuxed by libavformat from memory.
#include <cstdint>
#include <cstring>
#include <map>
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

// One track fragment (traf) of a movie fragment: where its samples lie.
struct TrackRun {
  uint32_t track = 0;
  uint64_t decodeTime = 0;  // tfdt, in the track's time scale
  uint64_t dataStart = 0;   // absolute position of its first sample byte
  uint64_t dataSize = 0;    // bytes of all its samples
  uint32_t samples = 0;
};

// One movie fragment (moof) and the mdat right after it.
struct Fragment {
  uint64_t position = 0;
  uint32_t sequence = 0;                // mfhd
  uint64_t mdatStart = 0, mdatEnd = 0;  // payload of the following mdat (0, 0: none)
  std::vector<TrackRun> runs;
  // Every run's samples lie inside the payload of the fragment's mdat.
  bool runsInsideMdat() const {
    for (const TrackRun& r : runs)
      if (r.dataStart < mdatStart || r.dataStart + r.dataSize > mdatEnd) return false;
    return mdatEnd != 0;
  }
};

namespace detail {
inline uint64_t Read(const std::string& d, size_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = v << 8 | (pos + size_t(i) < d.size() ? uint8_t(d[pos + size_t(i)]) : 0);
  return v;
}
// Child boxes of the box body [start, end): (position, type, size, header size).
struct Child {
  size_t pos;
  std::string type;
  size_t size;
  size_t header;
};
inline std::vector<Child> Children(const std::string& d, size_t start, size_t end) {
  std::vector<Child> out;
  size_t pos = start;
  while (pos + 8 <= end) {
    size_t size = size_t(Read(d, pos, 4));
    size_t header = 8;
    if (size == 1) {
      size = size_t(Read(d, pos + 8, 8));
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || pos + size > end) break;
    out.push_back({pos, d.substr(pos + 4, 4), size, header});
    pos += size;
  }
  return out;
}
}  // namespace detail

// The movie fragments of a fragmented MP4 in order, with their sequence
// numbers and the byte range of each track run as its tfhd (base data offset,
// or the moof for default-base-is-moof), trun (data offset, sample sizes) and
// the trex defaults of the moov say.
inline std::vector<Fragment> Fragments(const std::string& d) {
  using detail::Children;
  using detail::Read;
  std::map<uint32_t, uint32_t> defaultSize;  // trex: track -> default sample size
  std::vector<Fragment> fragments;
  const auto top = Children(d, 0, d.size());
  for (size_t i = 0; i < top.size(); ++i) {
    const auto& box = top[i];
    if (box.type == "moov") {
      for (const auto& mvex : Children(d, box.pos + box.header, box.pos + box.size))
        if (mvex.type == "mvex")
          for (const auto& trex : Children(d, mvex.pos + mvex.header, mvex.pos + mvex.size))
            if (trex.type == "trex")
              defaultSize[uint32_t(Read(d, trex.pos + 12, 4))] =
                  uint32_t(Read(d, trex.pos + 24, 4));
      continue;
    }
    if (box.type != "moof") continue;
    Fragment f;
    f.position = box.pos;
    if (i + 1 < top.size() && top[i + 1].type == "mdat") {
      f.mdatStart = top[i + 1].pos + top[i + 1].header;
      f.mdatEnd = top[i + 1].pos + top[i + 1].size;
    }
    for (const auto& child : Children(d, box.pos + box.header, box.pos + box.size)) {
      if (child.type == "mfhd") f.sequence = uint32_t(Read(d, child.pos + 12, 4));
      if (child.type != "traf") continue;
      TrackRun run;
      uint64_t base = box.pos;
      uint32_t sampleSize = 0;
      for (const auto& t : Children(d, child.pos + child.header, child.pos + child.size)) {
        const uint32_t flags = uint32_t(Read(d, t.pos + 8, 4)) & 0xFFFFFF;
        const bool version1 = Read(d, t.pos + 8, 1) == 1;
        if (t.type == "tfhd") {
          run.track = uint32_t(Read(d, t.pos + 12, 4));
          sampleSize = defaultSize[run.track];
          size_t p = t.pos + 16;
          if (flags & 0x01) base = Read(d, p, 8), p += 8;
          if (flags & 0x02) p += 4;
          if (flags & 0x08) p += 4;
          if (flags & 0x10) sampleSize = uint32_t(Read(d, p, 4));
        } else if (t.type == "tfdt") {
          run.decodeTime = Read(d, t.pos + 12, version1 ? 8 : 4);
        } else if (t.type == "trun") {
          run.samples = uint32_t(Read(d, t.pos + 12, 4));
          size_t p = t.pos + 16;
          int64_t offset = 0;
          if (flags & 0x01) offset = int32_t(uint32_t(Read(d, p, 4))), p += 4;
          if (flags & 0x04) p += 4;
          run.dataStart = uint64_t(int64_t(base) + offset);
          for (uint32_t s = 0; s < run.samples && p <= t.pos + t.size; ++s) {
            if (flags & 0x100) p += 4;
            if (flags & 0x200)
              run.dataSize += Read(d, p, 4), p += 4;
            else
              run.dataSize += sampleSize;
            if (flags & 0x400) p += 4;
            if (flags & 0x800) p += 4;
          }
        }
      }
      f.runs.push_back(run);
    }
    fragments.push_back(f);
  }
  return fragments;
}

// What keeps `bytes` from being one live MP4 as a player reads it: ftyp and
// moov, then whole fragments numbered 1, 2, 3 ... with every track run
// inside its own mdat and each track's decode times rising; no second
// header, no index. "" when nothing does.
inline std::string LiveMp4Fault(const std::string& bytes) {
  const auto boxes = TopLevelBoxes(bytes);
  if (boxes.size() < 2 || boxes[0] != "ftyp" || boxes[1] != "moov")
    return "does not start with ftyp, moov";
  for (const char* box : {"ftyp", "moov"})
    if (CountBoxes(boxes, box) != 1) return std::to_string(CountBoxes(boxes, box)) + " " + box;
  for (const char* box : {"mfra", "<cut>"})
    if (CountBoxes(boxes, box) != 0) return std::string("holds ") + box;
  std::map<uint32_t, uint64_t> lastTime;
  uint32_t sequence = 0;
  for (const auto& f : Fragments(bytes)) {
    const std::string at = "fragment at " + std::to_string(f.position);
    if (f.sequence != ++sequence)
      return at + " numbered " + std::to_string(f.sequence) + ", not " + std::to_string(sequence);
    if (!f.runsInsideMdat()) return at + ": a track run lies outside its mdat";
    for (const auto& run : f.runs) {
      const auto last = lastTime.find(run.track);
      if (last != lastTime.end() && run.decodeTime <= last->second)
        return at + ": track " + std::to_string(run.track) + "'s decode time does not rise";
      lastTime[run.track] = run.decodeTime;
    }
  }
  return "";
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
