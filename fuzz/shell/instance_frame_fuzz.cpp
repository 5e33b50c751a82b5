// Anything on the machine that can reach the instance socket can send these
// bytes: a frame is read whole or refused, never past its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text;
  if (decode_instance_frame(bytes, text) == instance_frame_status::complete) {
    if (text.size() > max_instance_message ||
        encode_instance_frame(text) != bytes.substr(0, 8 + text.size())) {
      __builtin_trap();
    }
  }
  return 0;
}
