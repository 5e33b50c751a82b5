#pragma once
// One report's trip to its collector: resolve the host, connect, write one
// HTTP/1.0 request, read the status line, log the outcome, remove itself
// from its collection. Used through `http_report`.
//
// Request bytes (method POST, body B, host H, path P):
//   "POST" [" " ["/"] P] " HTTP/1.0\r\n"       (no target at all when P is empty;
//                                                "/" only when P lacks it)
//   "Host: " H "\r\n"                          (as given, never with a port)
//   "Accept: */*\r\n"
//   "User-Agent: C/1.0\r\n"
//   "Connection: close\r\n"
//   when B is not empty:
//     "Content-Type: application/json; charset=utf-8 \r\n"   (note the blank)
//     "Content-Length: " <decimal size of B> "\r\n"
//   "\r\n" B
//
// Only the answer's status line is read; headers and body never are. The
// read holds at most `max_status_line` bytes, and the whole trip is bounded
// by `timeout`: a collector that never ends its first line, or never answers,
// costs one log line and nothing more.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

namespace deruvir {

// First field of every submission log line.
inline constexpr const char* analytics_log_subject = "analytics event";

// The method code of a report request; POST is the only one in use.
inline constexpr int method_post = 2;

// Where and how long a submitter may try.
struct submitter_options {
  uint16_t port = 80;  // the collector's TCP port; the Host header never shows it
  std::chrono::milliseconds timeout{30000};
  std::size_t max_status_line = 8192;  // bytes read while waiting for "\r\n"
};

// An HTTP response record; the submitter keeps one per request but takes the
// status only from the raw status line.
struct response {
  int version = 11;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

class report_submitter;

// The owner of submitters in flight.
class submitter_collection {
 public:
  virtual ~submitter_collection() = default;
  // Drops every reference the collection holds to `submitter` (which may
  // destroy it); true when one was held.
  virtual bool remove(report_submitter* submitter) = 0;
};

// Parses the first line of an answer, given with its line end, the way a
// stream reads it: a word (the version), an unsigned number (the status) and
// the rest of the line. Returns the status, or nothing when the line does not
// read that way or the version does not begin with "HTTP/".
std::optional<unsigned> parse_status_line(std::string_view line);

// Writes the request bytes above into `out`.
void build_request_text(std::string& out, int method, const std::string& body,
                        const std::string& host, const std::string& path);

// Always created with std::make_shared. Every pending operation holds a
// reference to the submitter (its buffers stay valid until the operation
// completes, cancelled or not); the collection holds one more until the trip
// ends. Completions run on `io`; `send` may be called from any thread, once.
// A collection that goes away first calls `abandon` on each submitter it
// still holds.
class report_submitter : public std::enable_shared_from_this<report_submitter> {
 public:
  report_submitter(boost::asio::io_context& io, submitter_collection* collection,
                   submitter_options options);
  ~report_submitter();

  report_submitter(const report_submitter&) = delete;
  report_submitter& operator=(const report_submitter&) = delete;

  // Builds the request and starts the trip on the io context. `url` is not
  // used. Called once per submitter.
  void send(const std::string& url, int method, const std::string& body, const std::string& host,
            const std::string& path);

  // Ends the trip silently and forgets the collection: pending operations
  // complete as cancelled and do nothing. Call it while no thread runs `io`'s
  // completions, or on that thread.
  void abandon();

  // True once `send` was called (read on the thread that called it).
  bool started() const { return started_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  // The request bytes, as built by `send`.
  std::string request_text() const;

 private:
  void start();
  void handle_resolve(const boost::system::error_code& error,
                      const boost::asio::ip::tcp::resolver::results_type& results);
  void connect(boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint);
  void handle_connect(const boost::system::error_code& error,
                      boost::asio::ip::tcp::resolver::results_type::const_iterator endpoint);
  void handle_write_request(const boost::system::error_code& error);
  void handle_read_status_line(const boost::system::error_code& error, std::size_t bytes);
  void handle_timeout(const boost::system::error_code& error);
  // Logs "<subject> <stage>: host H path P message M" at ERROR.
  void log_error(const char* stage, const boost::system::error_code& error);
  // Cancels what is pending; later completions do nothing.
  void stop();
  // Ends the trip: stops and removes this submitter from its collection (the
  // last thing it does).
  void finish();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  submitter_collection* collection_;
  const submitter_options options_;
  boost::asio::streambuf request_;
  boost::asio::streambuf response_buffer_;
  std::shared_ptr<response> response_;
  std::string path_;
  std::string host_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  const char* stage_ = "resolution";  // the step in progress, named in a time-out line
  bool started_ = false;
  bool finished_ = false;  // io thread only
};

}  // namespace deruvir
