// Feeds the chat frame decoder a connection's bytes in pieces cut from the
// input and checks its promises: it never holds more than one frame, every
// message it delivers frames again within the limit and decodes back to
// itself, and once it has refused a frame it takes nothing more.
//
// Input: [cut byte][bytes...]; the cut byte picks the piece length (1 to 256).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varno/chat_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0]) + 1;
  ++data;
  --size;

  chat_frame_decoder decoder;
  std::vector<live::proto::ChatMessage> messages;
  bool valid = true;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const bool fed = decoder.feed(data + at, n, &messages);
    if (!valid && (fed || !messages.empty())) std::abort();  // took bytes after refusing
    if (!valid) messages.clear();
    valid = valid && fed;
    if (decoder.buffered() > kMaxChatFrameBytes) std::abort();
    if (fed == decoder.failed()) std::abort();

    for (const auto& message : messages) {
      std::string frame;
      if (!encode_chat_frame(message, &frame)) std::abort();
      if (frame.size() > kMaxChatFrameBytes) std::abort();
      chat_frame_decoder again;
      std::vector<live::proto::ChatMessage> back;
      if (!again.feed(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &back))
        std::abort();
      if (back.size() != 1 || back[0].SerializeAsString() != message.SerializeAsString())
        std::abort();
    }
    messages.clear();
  }
  return 0;
}
