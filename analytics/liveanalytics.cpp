#include "analytics/liveanalytics.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <sstream>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"

namespace deruvir {

std::optional<unsigned> parse_status_line(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string version;
  unsigned status = 0;
  std::string reason;
  in >> version >> status;
  std::getline(in, reason);
  if (!in || version.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  return status;
}

void build_request_text(std::string& out, int method, const std::string& body,
                        const std::string& host, const std::string& path) {
  out.clear();
  out.reserve(160 + host.size() + path.size() + body.size());
  out += method == method_post ? "POST" : "GET";
  if (!path.empty()) {
    out += ' ';
    if (path.front() != '/') out += '/';
    out += path;
  }
  out += " HTTP/1.0\r\n";
  out += "Host: ";
  out += host;
  out += "\r\n";
  out += "Accept: */*\r\n";
  out += "User-Agent: C/1.0\r\n";
  out += "Connection: close\r\n";
  if (!body.empty()) {
    out += "Content-Type: application/json; charset=utf-8 \r\n";
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
}

report_submitter::report_submitter(boost::asio::io_context& io, submitter_collection* collection,
                                   submitter_options options)
    : io_(io),
      resolver_(io),
      socket_(io),
      timer_(io),
      collection_(collection),
      options_(options),
      response_buffer_(options.max_status_line) {}

report_submitter::~report_submitter() = default;

void report_submitter::send(const std::string& /*url*/, int method, const std::string& body,
                            const std::string& host, const std::string& path) {
  response_ = std::make_shared<response>();
  path_ = path;
  host_ = host;
  std::string text;
  build_request_text(text, method, body, host, path);
  request_.sputn(text.data(), static_cast<std::streamsize>(text.size()));
  started_ = true;
  // The trip itself starts on the io thread, so every member it touches is
  // only ever used there. Each pending operation holds the submitter: the
  // operations use its buffers until they complete, even when cancelled.
  boost::asio::post(io_, [self = shared_from_this()] { self->start(); });
}

std::string report_submitter::request_text() const {
  const auto data = request_.data();
  return std::string(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
}

void report_submitter::start() {
  if (finished_) return;
  auto self = shared_from_this();
  timer_.expires_after(options_.timeout);
  timer_.async_wait(
      [self](const boost::system::error_code& error) { self->handle_timeout(error); });
  stage_ = "resolution";
  resolver_.async_resolve(host_, std::to_string(options_.port),
                          [self](const boost::system::error_code& error,
                                 const boost::asio::ip::tcp::resolver::results_type& results) {
                            self->handle_resolve(error, results);
                          });
}

void report_submitter::handle_resolve(const boost::system::error_code& error,
                                      const boost::asio::ip::tcp::resolver::results_type& results) {
  if (finished_) return;
  if (error || results.empty()) {
    log_error("resolution", error ? error : boost::asio::error::host_not_found);
    finish();
    return;
  }
  endpoints_ = results;
  connect(endpoints_.begin());
}

void report_submitter::connect(
    boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint) {
  stage_ = "connection";
  // Opened here rather than by the connect, so that it is close-on-exec.
  boost::system::error_code error;
  if (!socket_.is_open()) socket_.open(endpoint->endpoint().protocol(), error);
  if (error) {
    log_error("connection", error);
    finish();
    return;
  }
  basis::net::SetCloseOnExec(socket_.native_handle());
  socket_.async_connect(endpoint->endpoint(), [self = shared_from_this(),
                                               endpoint](const boost::system::error_code& error) {
    self->handle_connect(error, endpoint);
  });
}

void report_submitter::handle_connect(
    const boost::system::error_code& error,
    boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint) {
  if (finished_) return;
  if (error) {
    // A failed endpoint is not logged when another one is left to try.
    if (++endpoint != endpoints_.end()) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      connect(endpoint);
      return;
    }
    log_error("connection", error);
    finish();
    return;
  }
  stage_ = "request";
  boost::asio::async_write(
      socket_, request_,
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
        self->handle_write_request(e);
      });
}

void report_submitter::handle_write_request(const boost::system::error_code& error) {
  if (finished_) return;
  if (error) {
    log_error("request", error);
    finish();
    return;
  }
  stage_ = "response";
  // The buffer's ceiling bounds this read: a first line longer than
  // `max_status_line` ends it with "not found".
  boost::asio::async_read_until(
      socket_, response_buffer_, "\r\n",
      [self = shared_from_this()](const boost::system::error_code& e, std::size_t bytes) {
        self->handle_read_status_line(e, bytes);
      });
}

void report_submitter::handle_read_status_line(const boost::system::error_code& error,
                                               std::size_t bytes) {
  if (finished_) return;
  if (error) {
    log_error("response", error);
    finish();
    return;
  }
  const auto data = response_buffer_.data();
  const std::string line(boost::asio::buffers_begin(data),
                         boost::asio::buffers_begin(data) + bytes);
  const auto status = parse_status_line(line);
  if (!status) {
    BASIS_LOG(basis::log::kError, "{} {}: host {} path {} message {}", analytics_log_subject,
              "response", host_, path_, "invalid");
  } else if (*status == 200) {
    BASIS_LOG(basis::log::kDebug, "{} submission ok", analytics_log_subject);
  } else {
    BASIS_LOG(basis::log::kError, "{} {}: host {} path {} status {}", analytics_log_subject,
              "response", host_, path_, *status);
  }
  finish();
}

void report_submitter::handle_timeout(const boost::system::error_code& error) {
  if (error || finished_) return;
  log_error(stage_, boost::asio::error::timed_out);
  finish();
}

void report_submitter::log_error(const char* stage, const boost::system::error_code& error) {
  BASIS_LOG(basis::log::kError, "{} {}: host {} path {} message {}", analytics_log_subject, stage,
            host_, path_, error.message());
}

void report_submitter::stop() {
  finished_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  resolver_.cancel();
  socket_.close(ignored);
}

void report_submitter::finish() {
  stop();
  // Releases the collection's reference; the completion running this holds
  // another until it returns.
  collection_->remove(this);
}

void report_submitter::abandon() {
  stop();
  collection_ = nullptr;
}

}  // namespace deruvir
