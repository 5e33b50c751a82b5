#pragma once

#include <cstdint>

namespace media {

// Carried through the stream unchanged; nothing in the system interprets it.
struct VideoMetadata {
  int16_t value = 0;
  bool firstFlag = false;
  bool secondFlag = false;

  bool operator==(const VideoMetadata& o) const {
    return value == o.value && firstFlag == o.firstFlag && secondFlag == o.secondFlag;
  }
  bool operator!=(const VideoMetadata& o) const { return !(*this == o); }
};

}  // namespace media
