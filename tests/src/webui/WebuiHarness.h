#pragma once
// A web server on a temporary database for tests, with recording fakes for
// the page messages, the analytics events and the route groups. Requests run
// either through the request pipeline without a connection (answer()) or over
// real loopback connections once run() has started the server's thread.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/verb.hpp>

#include "support/TempDir.h"
#include "varno/database.hpp"
#include "varno/platform_api.hpp"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"
#include "webui/webui.hpp"

namespace webui_test {

class RecordingPlatform final : public platform_api {
 public:
  void open_url(const std::string&) override {}
  void show_notification(const std::string&, const std::string&) override {}
  bool remove_tray_icon() override { return true; }
  void post_web_message(const std::string& json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(json);
    waiting_.push_back(json);
  }
  // The page's own fetch (GET "context") takes the posted texts, oldest
  // first; messages() keeps every text posted.
  bool take_page_message(std::string& json) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) return false;
    json = waiting_.front();
    waiting_.pop_front();
    return true;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::deque<std::string> waiting_;
};

class RecordingEvents final : public webui_event_sink {
 public:
  void send_event(const std::string& event_name, const std::string& action,
                  const std::string& label_key, const std::string& label_value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event_name + "|" + action + "|" + label_key + "|" + label_value);
  }
  void reset_counters() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int resets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int resets_ = 0;
};

// Every route group at once: each handler records its name and the request
// maps and answers 200 with its name as a text body.
class RecordingRouteGroups final : public webui_route_group {
 public:
  struct call {
    std::string name;
    std::map<std::string, std::string> route_params;
    std::map<std::string, std::string> query_params;
  };

  webui_route_groups groups() { return {this}; }
  const std::vector<call>& calls() const { return calls_; }

  // The routes of the program's groups, each recorded under its handler's
  // name.
  void register_routes(api_router& router) override {
    namespace http = boost::beast::http;
    const struct {
      http::verb method;
      const char* pattern;
      const char* name;
    } routes[] = {
        {http::verb::get, "stream/:stream_key", "api_stream"},
        {http::verb::get, "stream/:stream_key/status", "api_read_stream_status"},
        {http::verb::delete_, "stream/:stream_key", "api_delete_stream"},
        {http::verb::get, "settings", "api_read_settings"},
        {http::verb::put, "settings", "api_update_settings"},
        {http::verb::put, "analytics", "update_analytics"},
        {http::verb::get, "channels", "api_read_channels"},
        {http::verb::get, "channels/:id", "api_read_channel"},
        {http::verb::post, "channels", "api_create_channel"},
        {http::verb::put, "channels/:id", "api_update_channel"},
        {http::verb::get, "follows", "api_read_follows"},
        {http::verb::get, "follows/:id", "api_read_follow"},
        {http::verb::post, "follows", "api_create_follow"},
        {http::verb::put, "follows/:id", "api_update_follow"},
        {http::verb::delete_, "follows/:id", "api_delete_follow"},
        {http::verb::get, "messages", "api_read_messages"},
        {http::verb::post, "messages", "api_create_message"},
        {http::verb::put, "chat-server", "api_update_chat_server"},
        {http::verb::post, "chat-server/blocks", "api_create_chat_server_blocks"},
        {http::verb::get, "tip-transactions/:id", "api_read_tip_transaction"},
        {http::verb::get, "tip-transactions", "api_read_tip_transactions"},
        {http::verb::post, "enable-tipping", "api_enable_tipping"},
        {http::verb::get, "get-wallet", "api_get_wallet"},
    };
    for (const auto& route : routes) {
      const char* name = route.name;
      router.add(route.method, route.pattern,
                 [this, name](webui&, const webui_session_ptr& s) { record(name, s); });
    }
  }

 private:
  void record(const char* name, const webui_session_ptr& s) {
    calls_.push_back({name, s->route_params(), s->query_params()});
    webui::answer_text(s, boost::beast::http::status::ok, name);
  }
  std::vector<call> calls_;
};

// One parsed answer.
struct Answer {
  int status = 0;
  std::string head;  // status line and header lines, up to the blank line
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
  bool has(const std::string& name) const { return header(name) != "<none>"; }
  // The header names in order, joined by ','.
  std::string order() const {
    std::string names;
    for (const auto& h : headers) names += (names.empty() ? "" : ",") + h.first;
    return names;
  }
};

inline Answer ParseAnswer(const std::string& bytes) {
  Answer a;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (bytes.size() < 12 || end == std::string::npos) return a;
  a.head = bytes.substr(0, end);
  a.body = bytes.substr(end + 4);
  a.status = std::stoi(bytes.substr(9, 3));
  std::size_t line = a.head.find("\r\n");
  while (line != std::string::npos) {
    const std::size_t next = a.head.find("\r\n", line + 2);
    const std::string text =
        a.head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    const std::size_t colon = text.find(": ");
    a.headers.emplace_back(text.substr(0, colon),
                           colon == std::string::npos ? "" : text.substr(colon + 2));
    line = next;
  }
  return a;
}

class Harness {
 public:
  Harness() {
    if (!dir.ok()) throw std::runtime_error("no temporary folder");
    db = std::make_unique<database>(dir.file("varno.db"));
    server = std::make_unique<webui>(
        io, dir.path(), db.get(), &platform, nullptr, [this](int code) { completed = code; }, false,
        "https://chat.varno.invalid:443/a", "127.0.0.1", "varno.localhost");
    server->set_event_sink(&events);
    server->set_route_groups(groups.groups());
    port_ = server->local_port();
  }
  ~Harness() { stop(); }

  // Read once: client threads ask for it while the server's thread runs.
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& token() const { return server->token(); }

  // The answer bytes of `raw` run through the pipeline without a connection;
  // empty when the request would not be read.
  std::string answerBytes(const std::string& raw) {
    boost::system::error_code error;
    auto request = webui_session::parse_request(raw, error);
    if (!request) return {};
    std::string out;
    auto s = std::make_shared<webui_session>(*server, boost::asio::ip::tcp::socket(io));
    s->capture_answer(&out);
    s->set_request(std::move(*request));
    server->handle_request(s);
    return out;
  }
  Answer answer(const std::string& raw) { return ParseAnswer(answerBytes(raw)); }

  // "<method> <target> HTTP/1.1" with the loopback Host, `extra` header lines
  // (each ending in CRLF) and a body with its length.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra = {}, const std::string& body = {}) const {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra;
    if (!body.empty() || method == "PUT" || method == "POST")
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }
  std::string auth() const { return "Authorization: Bearer " + token() + "\r\n"; }

  // Starts accepting on a thread of its own.
  void run() {
    boost::asio::post(io, [this] { server->start(); });
    thread_ = std::thread([this] { io.run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    boost::asio::post(io, [this] { server->stop_accepting(); });
    io.stop();
    thread_.join();
  }

  varno::test::TempDir dir{"webui-test"};
  std::unique_ptr<database> db;
  boost::asio::io_context io;
  RecordingPlatform platform;
  RecordingEvents events;
  RecordingRouteGroups groups;
  // The page state the route groups made by the tests share.
  page_state page;
  int completed = -1;
  std::unique_ptr<webui> server;

 private:
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace webui_test
