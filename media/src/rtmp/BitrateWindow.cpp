#include "media/rtmp/BitrateWindow.h"

namespace media::rtmp {

uint64_t BitrateWindow::add(int64_t now, uint64_t bytes) {
  if (!samples_.empty() && now - samples_.back().time < kMergeNanoseconds &&
      now >= samples_.back().time)
    samples_.back().bytes += bytes;
  else
    samples_.push_back(Sample{now, bytes});
  total_ += bytes;
  while (!samples_.empty() && samples_.front().time < now - kWindowNanoseconds) {
    total_ -= samples_.front().bytes;
    samples_.pop_front();
  }
  return total_ * 8 / 8;
}

}  // namespace media::rtmp
