// The update check's reply parser on arbitrary bytes, fed the way the client
// feeds it: reads of some size into a bounded buffer, then the end of the
// stream. The first input byte picks the read size; the rest is the reply.
// Whatever the bytes: no crash, the buffer and the body stay within their
// limits, the body is only what the parser passed on, and a reply that
// parses whole gives the same status and body when its bytes arrive in
// reads of another size.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update_reply.hpp"

namespace {

// Far below the real limits, so that the fuzzer reaches them.
constexpr uint64_t update_reply_fuzz_body_limit = 4096;

struct update_reply_fuzz_outcome {
  bool complete = false;
  int status = 0;
  std::string body;
};

update_reply_fuzz_outcome update_reply_fuzz_run(const uint8_t* data, size_t size, size_t step) {
  boost::asio::streambuf body;
  const auto too_long = boost::system::errc::make_error_code(boost::system::errc::message_size);
  update_reply_parser parser(update_reply_fuzz_body_limit, too_long, body);
  boost::beast::flat_buffer bytes(update_reply_buffer_limit);
  boost::system::error_code error;
  size_t at = 0;
  while (at < size) {
    const size_t room = bytes.max_size() - bytes.size();
    if (room == 0) return {};  // the client's buffer_overflow
    const size_t n = std::min({step, size - at, room});
    std::memcpy(bytes.prepare(n).data(), data + at, n);
    bytes.commit(n);
    at += n;
    error = parser.feed(bytes);
    if (bytes.size() > update_reply_buffer_limit) std::abort();
    if (parser.body_bytes() > update_reply_fuzz_body_limit) std::abort();
    if (body.size() != parser.body_bytes()) std::abort();
    if (!parser.status_line_done() && parser.body_bytes() != 0) std::abort();
    if (error) {
      if (error == too_long && parser.body_bytes() == 0 && !parser.is_header_done()) std::abort();
      return {};
    }
    if (parser.is_done()) break;
  }
  // Bytes after a complete reply fail the client's transfer.
  if (parser.is_done() && (at < size || bytes.size() > 0)) return {};
  if (parser.end_of_stream()) return {};
  if (!parser.status_line_done() || !parser.is_done()) std::abort();
  if (parser.status() < 0 || parser.status() > 999) std::abort();
  update_reply_fuzz_outcome outcome;
  outcome.complete = true;
  outcome.status = parser.status();
  outcome.body.assign(boost::asio::buffers_begin(body.data()),
                      boost::asio::buffers_end(body.data()));
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4 * update_reply_buffer_limit) return 0;
  const size_t step = 1 + data[0] % 64;
  const auto small = update_reply_fuzz_run(data + 1, size - 1, step);
  const auto whole = update_reply_fuzz_run(data + 1, size - 1, update_reply_buffer_limit);
  if (small.complete && whole.complete &&
      (small.status != whole.status || small.body != whole.body))
    std::abort();
  return 0;
}
