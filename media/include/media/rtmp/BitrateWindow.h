#pragma once
// The incoming bitrate of a publication, averaged over a sliding 8-second
// window of message sizes. Time is a parameter (steady-clock nanoseconds), so
// the window's edge can be tested exactly.
#include <cstdint>
#include <cstddef>
#include <deque>

namespace media::rtmp {

class BitrateWindow {
 public:
  static constexpr int64_t kWindowNanoseconds = 8'000'000'000;
  // Samples closer together than this share one entry (the earlier time),
  // which bounds the window at about 8000 entries however small and
  // frequent the messages are.
  static constexpr int64_t kMergeNanoseconds = 1'000'000;

  // Adds `bytes` at `now`, drops the samples older than the window (a sample
  // exactly 8 s old stays) and returns the bits per second over the window.
  uint64_t add(int64_t now, uint64_t bytes);

  size_t sampleCount() const { return samples_.size(); }

 private:
  struct Sample {
    int64_t time;
    uint64_t bytes;
  };
  std::deque<Sample> samples_;
  uint64_t total_ = 0;
};

}  // namespace media::rtmp
