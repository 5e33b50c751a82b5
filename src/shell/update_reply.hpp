#pragma once
// The reply to an update request (auto_update.hpp), read by Boost.Beast's
// HTTP/1 parser.
//
// The client reads the TLS stream into a buffer of its own (at most
// update_reply_buffer_limit bytes) and hands it to `feed` after every read.
// The parser takes what it can use and leaves the rest:
// - the status line counts as read as soon as its line end has arrived, so a
//   status other than 200 is known before the header fields;
// - the status line and the header fields together must fit in
//   update_reply_header_limit bytes;
// - the body, whatever its framing (a Content-Length, chunks, or everything
//   up to the end of the stream), is appended to the caller's `body` buffer,
//   at most `most_body_bytes` in all. A declared length beyond the limit
//   fails as soon as the header is complete, a longer body as soon as its
//   first byte past the limit arrives, both with the error the caller gave.
// Header fields are checked for their syntax and then dropped; nothing of the
// reply is kept but its status and its body.
#include <boost/asio/streambuf.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>

// The status line and the header fields must fit in this many bytes.
constexpr std::size_t update_reply_header_limit = 64 * 1024;
// The client's read buffer: a header that hits its limit fails with
// beast's header_limit before the buffer is full; a chunk header (which has
// no limit of its own) that fills the buffer fails with buffer_overflow.
constexpr std::size_t update_reply_buffer_limit = update_reply_header_limit + 16 * 1024;

class update_reply_parser final : public boost::beast::http::basic_parser<false> {
 public:
  update_reply_parser(uint64_t most_body_bytes, boost::system::error_code body_too_long,
                      boost::asio::streambuf& body);

  // Parses as much of `bytes` as it can and removes what it used; bytes of a
  // line not yet complete stay for the next call. Returns the first error (a
  // reply that needs more bytes is none). After an error, feed no more.
  boost::system::error_code feed(boost::beast::flat_buffer& bytes);
  // The stream ended cleanly (TLS close_notify). Returns no error when that
  // completes the reply (a body that runs to the end of the stream) or the
  // reply was already complete; partial_message when the header, a declared
  // length or the chunks are unfinished; the stream's eof when nothing at all
  // arrived.
  boost::system::error_code end_of_stream();

  bool status_line_done() const { return status_line_done_; }
  // The status of the status line; 0 until status_line_done().
  int status() const { return status_; }
  // Body bytes appended to the caller's buffer so far.
  uint64_t body_bytes() const { return body_bytes_; }

  // True for the errors that say the first line is not an HTTP/1.0 or
  // HTTP/1.1 status line (as opposed to a reply that ended or grew too long
  // before its line end).
  static bool is_status_line_error(const boost::system::error_code& error);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::system::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view,
                     boost::beast::string_view, boost::system::error_code&) override {}
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<uint64_t>& content_length,
                         boost::system::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(uint64_t remain, boost::beast::string_view body,
                                 boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t append(boost::beast::string_view piece, boost::system::error_code& ec);

  const uint64_t most_body_bytes_;
  const boost::system::error_code body_too_long_;
  boost::asio::streambuf& body_;
  uint64_t body_bytes_ = 0;
  int status_ = 0;
  bool status_line_done_ = false;
};
