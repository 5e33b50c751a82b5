#pragma once
// Helpers of the viewer-session and going-live tests: a strict reader of the
// player's chunked reply, and an I/O context run by one thread as the
// session thread runs it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace viewer_test {

// The reply split by its framing: the first chunk is "<hex>\r\n<data>",
// every later one "\r\n<hex>\r\n<data>", sizes in lowercase hex without
// leading zeros and never 0.
struct chunked_reply {
  bool ok = false;
  std::string error;   // why not ok
  std::string header;  // up to and including the empty line
  std::string data;    // the chunks' data, joined
  size_t chunks = 0;
  bool ends_at_chunk_end = false;  // the bytes end right after a chunk's data
};

inline chunked_reply parse_chunked_reply(const std::string& bytes, bool allow_cut_end = true) {
  chunked_reply reply;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.error = "no complete header";
    return reply;
  }
  reply.header = bytes.substr(0, end + 4);
  size_t at = end + 4;
  reply.ends_at_chunk_end = true;
  while (at < bytes.size()) {
    reply.ends_at_chunk_end = false;
    if (reply.chunks > 0) {
      if (bytes.compare(at, 2, "\r\n") != 0) {
        if (allow_cut_end && bytes.size() - at < 2 &&
            bytes.compare(at, bytes.size() - at, "\r\n", bytes.size() - at) == 0)
          break;
        reply.error = "chunk " + std::to_string(reply.chunks) + " does not start with CR LF";
        return reply;
      }
      at += 2;
    }
    size_t digits = 0;
    size_t size = 0;
    while (at + digits < bytes.size()) {
      const char c = bytes[at + digits];
      if (c >= '0' && c <= '9')
        size = size * 16 + size_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        size = size * 16 + size_t(c - 'a' + 10);
      else
        break;
      ++digits;
    }
    if (at + digits >= bytes.size()) {
      if (allow_cut_end) break;
      reply.error = "cut inside a chunk size";
      return reply;
    }
    if (digits == 0 || bytes[at] == '0') {
      reply.error = "bad chunk size at byte " + std::to_string(at) + ": " + bytes.substr(at, 8);
      return reply;
    }
    if (bytes.compare(at + digits, 2, "\r\n") != 0) {
      if (allow_cut_end && at + digits + 2 > bytes.size()) break;
      reply.error = "chunk size not followed by CR LF";
      return reply;
    }
    at += digits + 2;
    const size_t available = std::min(size, bytes.size() - at);
    reply.data.append(bytes, at, available);
    at += available;
    ++reply.chunks;
    if (available < size) {
      if (!allow_cut_end) {
        reply.error = "cut inside chunk data";
        return reply;
      }
      break;
    }
    reply.ends_at_chunk_end = at == bytes.size();
  }
  reply.ok = true;
  return reply;
}

// An I/O context run by one thread until the rig goes.
class io_rig {
 public:
  io_rig() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~io_rig() { stop(); }
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace viewer_test
