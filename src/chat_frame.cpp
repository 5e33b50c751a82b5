#include "varno/chat_frame.hpp"

#include <algorithm>
#include <utility>

#include "basis/log/LogFormat.h"

bool encode_chat_frame(const live::proto::ChatMessage& message, std::string* frame) {
  frame->clear();
  const size_t length = message.ByteSizeLong();
  if (length > kMaxChatMessageBytes) return false;
  frame->assign(length + kChatFrameOverheadBytes, '\0');
  size_t at = 0;
  size_t rest = length;
  while (rest >= 0x80) {
    (*frame)[at++] = static_cast<char>((rest & 0x7f) | 0x80);
    rest >>= 7;
  }
  (*frame)[at++] = static_cast<char>(rest);
  // The size was just computed, so the cached sizes are fresh.
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&(*frame)[at]));
  return true;
}

bool chat_frame_decoder::fail(std::string why) {
  error_ = std::move(why);
  body_.clear();
  body_.shrink_to_fit();
  return false;
}

bool chat_frame_decoder::feed(const uint8_t* data, size_t size,
                              std::vector<live::proto::ChatMessage>* messages) {
  if (failed()) return false;
  size_t at = 0;
  while (at < size) {
    if (!length_done_) {
      const uint8_t byte = data[at++];
      length_ |= uint32_t(byte & 0x7f) << (7 * length_bytes_);
      ++length_bytes_;
      if (byte & 0x80) {
        if (length_bytes_ == kMaxChatLengthBytes)
          return fail("chat frame length of more than 4 bytes");
        continue;
      }
      if (length_ > kMaxChatMessageBytes)
        return fail(basis::log::FormatMessage("chat message of {} bytes is over the limit of {}",
                                              length_, kMaxChatMessageBytes));
      length_done_ = true;
      body_wanted_ = length_ + kChatFrameOverheadBytes - length_bytes_;
      // A length of 0 in a non-minimal 4-byte form leaves nothing to wait for.
      if (body_wanted_ == 0 && !finish_frame(messages)) return false;
      continue;
    }
    const size_t take = std::min(body_wanted_ - body_.size(), size - at);
    body_.append(reinterpret_cast<const char*>(data + at), take);
    at += take;
    if (body_.size() == body_wanted_ && !finish_frame(messages)) return false;
  }
  return true;
}

bool chat_frame_decoder::finish_frame(std::vector<live::proto::ChatMessage>* messages) {
  const size_t padding_at = length_;
  for (size_t i = padding_at; i < body_.size(); ++i) {
    if (body_[i] != '\0') return fail("chat frame padding is not zero");
  }
  live::proto::ChatMessage message;
  if (!message.ParseFromArray(body_.data(), int(length_)))
    return fail("chat frame does not hold a chat message");
  messages->push_back(std::move(message));
  length_ = 0;
  length_bytes_ = 0;
  length_done_ = false;
  body_wanted_ = 0;
  body_.clear();
  // A large frame's buffer is not kept for the small ones that usually follow.
  if (body_.capacity() > 4096) body_.shrink_to_fit();
  return true;
}
