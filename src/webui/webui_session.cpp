#include "webui/webui_session.hpp"

#include <chrono>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "basis/log/Log.h"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

// A request must arrive whole within this time; a client that sends nothing
// (or trickles) cannot hold a connection for ever.
constexpr std::chrono::seconds session_read_timeout{30};
// After the answer the connection is half-closed and what the client still
// sends is read and dropped, so that the close does not reset the connection
// (a reset can discard the answer before the client has read it). Bounded in
// time and bytes.
constexpr std::chrono::seconds session_linger_timeout{2};
constexpr std::size_t session_linger_bytes = 64 * 1024;

}  // namespace

webui_session::webui_session(webui& server, boost::asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), server_(&server), timer_(server.io_context()) {
  response_.result(http::status::ok);
  response_.version(11);
  response_.set(http::field::server, server_name);
}

webui_session::~webui_session() {
  if (listed_) server_->connection_gone(*this);
}

std::string webui_session::query(const std::string& name, const std::string& fallback) const {
  const auto it = query_params_.find(name);
  return it == query_params_.end() ? fallback : it->second;
}

std::string webui_session::route_param(const std::string& name, const std::string& fallback) const {
  const auto it = route_params_.find(name);
  return it == route_params_.end() ? fallback : it->second;
}

void webui_session::start_read() {
  parser_.emplace();
  parser_->header_limit(header_limit);
  parser_->body_limit(body_limit);
  timer_.expires_after(session_read_timeout);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) {
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    }
  });
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                     self->on_read_done(error);
                   });
}

void webui_session::on_read_done(boost::system::error_code error) {
  // The timer has fired when its expiry lies in the past and the read was
  // cancelled: say so instead of "Operation canceled".
  if (error == boost::asio::error::operation_aborted &&
      timer_.expiry() <= std::chrono::steady_clock::now())
    error = boost::beast::error::timeout;
  timer_.cancel();
  if (!error) request_ = parser_->release();
  parser_.reset();
  if (ended_) return;
  if (listed_) server_->connection_active(*this);
  server_->on_read(shared_from_this(), error);
}

void webui_session::send_response() {
  if (answered_) return;
  answered_ = true;
  const unsigned status = response_.result_int();
  // Keep-alive is never honoured; HTTP/1.1 clients must be told.
  response_.set(http::field::connection, "close");
  if (status == 204 || status == 304 || status / 100 == 1) {
    // These answers carry no body and no length.
    response_.body().clear();
  } else {
    response_.content_length(response_.body().size());
    // The answer to HEAD has the length of the body it does not carry.
    if (request_.method() == http::verb::head) response_.body().clear();
  }
  BASIS_LOG(basis::log::kDebug, "webui answer: {} {} {}", std::string(request_.method_string()),
            std::string(request_.target()), status);
  if (capture_ != nullptr) {
    std::ostringstream out;
    out << response_;
    capture_->append(out.str());
    return;
  }
  http::async_write(socket_, response_,
                    [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                      self->on_write_done(error);
                    });
}

void webui_session::on_write_done(boost::system::error_code error) {
  if (error || ended_) return;
  if (listed_) server_->connection_active(*this);
  close_after_answer();
}

void webui_session::end_connection() {
  ended_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

void webui_session::close_after_answer() {
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  timer_.expires_after(session_linger_timeout);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    }
  });
  drain();
}

void webui_session::drain() {
  socket_.async_read_some(
      boost::asio::buffer(drain_buffer_),
      [self = shared_from_this()](boost::system::error_code error, std::size_t n) {
        self->drained_ += n;
        if (!error && self->drained_ < session_linger_bytes) {
          self->drain();
          return;
        }
        self->timer_.cancel();
      });
}

std::optional<webui_session::request_type> webui_session::parse_request(
    std::string_view bytes, boost::system::error_code& error) {
  boost::beast::flat_buffer buffer;
  auto space = buffer.prepare(bytes.size());
  boost::asio::buffer_copy(space, boost::asio::buffer(bytes.data(), bytes.size()));
  buffer.commit(bytes.size());
  http::request_parser<http::string_body> parser;
  parser.header_limit(header_limit);
  parser.body_limit(body_limit);
  parser.eager(true);
  error = {};
  while (!parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error == http::error::need_more || (!error && used == 0)) {
      // Everything there was has been offered: the peer has closed.
      error = {};
      parser.put_eof(error);
      if (!error && !parser.is_done()) error = http::error::partial_message;
      break;
    }
    if (error) break;
  }
  if (error) return std::nullopt;
  return parser.release();
}

boost::asio::ip::tcp::socket webui_session::release_socket() {
  answered_ = true;
  timer_.cancel();
  // The connection is no longer the server's to count or end.
  if (listed_) server_->connection_gone(*this);
  return std::move(socket_);
}
