#include "update_reply.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace http = boost::beast::http;

update_reply_parser::update_reply_parser(uint64_t most_body_bytes,
                                         boost::system::error_code body_too_long,
                                         boost::asio::streambuf& body)
    : most_body_bytes_(most_body_bytes), body_too_long_(body_too_long), body_(body) {
  header_limit(static_cast<std::uint32_t>(update_reply_header_limit));
  // The limit is ours (append, on_body_init_impl), with the caller's error.
  // Beast's own is set to the largest value rather than to none: Boost 1.74
  // compares a Content-Length with an empty limit as if it exceeded it.
  body_limit(std::numeric_limits<uint64_t>::max());
  // Header and body bytes that arrive together are parsed in one call.
  eager(true);
}

boost::system::error_code update_reply_parser::feed(boost::beast::flat_buffer& bytes) {
  boost::system::error_code error;
  while (bytes.size() > 0 && !is_done()) {
    const std::size_t used = put(bytes.data(), error);
    bytes.consume(used);
    if (error == http::error::need_more) return {};
    if (error || used == 0) break;
  }
  return error;
}

boost::system::error_code update_reply_parser::end_of_stream() {
  if (!got_some()) return boost::asio::error::eof;
  if (is_done()) return {};
  boost::system::error_code error;
  put_eof(error);
  return error;
}

bool update_reply_parser::is_status_line_error(const boost::system::error_code& error) {
  return error == http::error::bad_version || error == http::error::bad_status ||
         error == http::error::bad_reason || error == http::error::bad_line_ending;
}

void update_reply_parser::on_response_impl(int code, boost::beast::string_view, int,
                                           boost::system::error_code&) {
  status_ = code;
  status_line_done_ = true;
}

void update_reply_parser::on_body_init_impl(const boost::optional<uint64_t>& content_length,
                                            boost::system::error_code& ec) {
  if (content_length && *content_length > most_body_bytes_) ec = body_too_long_;
}

std::size_t update_reply_parser::on_body_impl(boost::beast::string_view body,
                                              boost::system::error_code& ec) {
  return append(body, ec);
}

std::size_t update_reply_parser::on_chunk_body_impl(uint64_t, boost::beast::string_view body,
                                                    boost::system::error_code& ec) {
  return append(body, ec);
}

std::size_t update_reply_parser::append(boost::beast::string_view piece,
                                        boost::system::error_code& ec) {
  if (piece.size() > most_body_bytes_ - body_bytes_) {
    ec = body_too_long_;
    return 0;
  }
  body_.commit(boost::asio::buffer_copy(body_.prepare(piece.size()),
                                        boost::asio::buffer(piece.data(), piece.size())));
  body_bytes_ += piece.size();
  return piece.size();
}
