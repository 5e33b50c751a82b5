#pragma once
// One accepted connection of the local web server: it reads one request,
// carries the request maps the router fills, and writes one answer. Routes
// answer through `response()` and exactly one `send_response()`; a route that
// streams its own reply (the player's stream) takes the socket over with
// `release_socket()` instead.
//
// Lifetime: held by shared pointers; a pending read, write or route keeps it
// alive. After the answer is written the session closes the connection
// gracefully (see close_after_answer in the source) and is released. The
// server keeps a list of its open connections (not owning them) to end the
// one idle longest when too many are open; a session leaves that list when it
// goes or hands its socket over.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

class webui;

// Beast's text views as standard ones.
inline std::string_view webui_view(boost::beast::string_view text) {
  return {text.data(), text.size()};
}

class webui_session : public std::enable_shared_from_this<webui_session> {
 public:
  using request_type = boost::beast::http::request<boost::beast::http::string_body>;
  using response_type = boost::beast::http::response<boost::beast::http::string_body>;
  using param_map = std::map<std::string, std::string>;

  // The server's name in every answer. The literal is fixed for the page
  // whatever Beast version the program is built with.
  static constexpr const char* server_name = "Boost.Beast/277";
  static constexpr std::size_t header_limit = 8192;
  static constexpr std::size_t body_limit = 1048576;

  webui_session(webui& server, boost::asio::ip::tcp::socket socket);
  ~webui_session();
  webui_session(const webui_session&) = delete;
  webui_session& operator=(const webui_session&) = delete;

  webui& server() { return *server_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  request_type& request() { return request_; }
  const request_type& request() const { return request_; }
  response_type& response() { return response_; }
  param_map& route_params() { return route_params_; }
  param_map& query_params() { return query_params_; }

  // Value of a query or route parameter, or `fallback` when absent.
  std::string query(const std::string& name, const std::string& fallback = {}) const;
  std::string route_param(const std::string& name, const std::string& fallback = {}) const;

  // Completes the response (Content-Length = body size, never chunked; none
  // on a 204, which carries no body) and writes it asynchronously. A second
  // call, or a call after the socket was taken over, does nothing.
  void send_response();

  // True once an answer was sent or the socket was taken over.
  bool answered() const { return answered_; }

  // Hands the connection to the caller, who writes its own reply on it; the
  // session answers nothing afterwards.
  boost::asio::ip::tcp::socket release_socket();

  // Runs the request pipeline without a connection (fuzzing and tests): the
  // answer's bytes are appended to `*sink` instead of being written. `sink`
  // must outlive the session's answer.
  void capture_answer(std::string* sink) { capture_ = sink; }

  // Reads one request (header at most header_limit bytes, body at most
  // body_limit bytes, the whole request within read_timeout) and hands the
  // session to webui::on_read.
  void start_read();

  // Ends the connection at once, whatever it is doing: the pending read,
  // write or linger completes with an error and the session goes without a
  // word in the log. The server uses it on the connection idle longest.
  void end_connection();

  // Fills the request from already parsed bytes (fuzzing and tests).
  void set_request(request_type request) { request_ = std::move(request); }

  // Parses one whole request from `bytes` with the limits of a connection
  // (the bytes pass through a Beast buffer as a read would leave them).
  // Bytes after the request are ignored; the end of `bytes` counts as the
  // peer closing. No value, and `error` set, when the read would fail.
  static std::optional<request_type> parse_request(std::string_view bytes,
                                                   boost::system::error_code& error);

 private:
  void on_read_done(boost::system::error_code error);
  void on_write_done(boost::system::error_code error);
  void close_after_answer();
  void drain();

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  request_type request_;
  param_map route_params_;
  param_map query_params_;
  response_type response_;
  webui* server_;
  boost::asio::steady_timer timer_;
  bool answered_ = false;
  std::string* capture_ = nullptr;
  std::size_t drained_ = 0;
  bool ended_ = false;
  // The session's place in the server's connection list, while `listed_`.
  friend class webui;
  std::list<webui_session*>::iterator connection_entry_;
  bool listed_ = false;
  char drain_buffer_[4096];
};
