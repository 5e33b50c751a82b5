#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace media {

// Consumer of timed text. Called synchronously on the producer's thread; the
// byte range is borrowed for the duration of the call only.
class TextReceiverInterface {
 public:
  virtual ~TextReceiverInterface() = default;

  // `time` is nanoseconds on the stream's time line, absent when the sender gave none.
  virtual void receiveText(const uint8_t* data, size_t size, std::optional<int64_t> time) = 0;

  virtual void resetText() {}
};

}  // namespace media
