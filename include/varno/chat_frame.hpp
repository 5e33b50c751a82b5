#pragma once
// The frame of the chat connection, written once for the viewer's client and
// the streamer's server.
//
//   frame   = length message padding          (always L + 4 bytes)
//   length  = L as a base-128 varint of 1 to 4 bytes: 7 bits per byte, least
//             significant group first, high bit set on every byte but the last
//   message = L bytes: one live.proto.ChatMessage in protobuf binary form
//   padding = 4 - (bytes of length) zero bytes
//
// So a message of up to 127 bytes is followed by three zero bytes, one of 128
// to 16383 bytes by two. Frames follow each other on the connection with
// nothing in between; there is no header, checksum or acknowledgement, and
// the connection carries frames from the viewer to the streamer only.
//
// The streamer's port is reachable from the internet, so the reader trusts
// nothing: it takes the length byte by byte, refuses a fifth length byte and
// any L above kMaxChatMessageBytes before it stores a byte of the message,
// keeps at most one frame, and refuses a frame whose padding is not zero or
// whose message does not parse. A frame is delivered only when it is whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "live/messages.pb.h"

constexpr size_t kChatFrameOverheadBytes = 4;
constexpr size_t kMaxChatLengthBytes = 4;
// Far above any chat line a person types, far below what a hostile peer
// could make a server hold for each of its connections.
constexpr uint32_t kMaxChatMessageBytes = 64 * 1024;
constexpr size_t kMaxChatFrameBytes = kMaxChatMessageBytes + kChatFrameOverheadBytes;

// The frame of `message` in `frame` (replacing its contents). False, with
// `frame` empty, when the message is longer than kMaxChatMessageBytes: no
// reader would take it.
bool encode_chat_frame(const live::proto::ChatMessage& message, std::string* frame);

// Reassembles frames from the bytes of one connection, in whatever pieces
// they arrive. Holds at most one frame's bytes. Once it has refused a frame it
// stays failed and takes no further bytes.
class chat_frame_decoder {
 public:
  // Takes all of `data` and appends each message completed by it to
  // `messages`, in order. Returns false when the bytes are not a valid frame;
  // the messages of the whole frames before it are still appended.
  bool feed(const uint8_t* data, size_t size, std::vector<live::proto::ChatMessage>* messages);

  bool failed() const { return !error_.empty(); }
  // Why the decoder failed; empty while it has not.
  const std::string& error() const { return error_; }
  // True while part of a frame has arrived and the rest has not.
  bool inside_frame() const { return length_bytes_ > 0; }
  // Bytes of the unfinished frame held (at most kMaxChatFrameBytes).
  size_t buffered() const { return length_bytes_ + body_.size(); }

 private:
  bool fail(std::string why);
  bool finish_frame(std::vector<live::proto::ChatMessage>* messages);

  uint32_t length_ = 0;       // L, as far as its bytes have arrived
  size_t length_bytes_ = 0;   // length bytes taken of the current frame
  bool length_done_ = false;  // the last length byte has arrived
  size_t body_wanted_ = 0;    // message and padding bytes of the current frame
  std::string body_;          // message and padding bytes so far
  std::string error_;
};
