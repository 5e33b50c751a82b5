// The settings, analytics, channel, follow, message, chat-server and tipping
// routes on a temporary database, driven with random methods, paths, queries
// and bodies through the server's request pipeline (token set, so every
// method reaches the routes). Input: one byte choosing the method, one
// choosing the route (or the fuzzed path as it stands), one of flags (a
// current viewer session; chat enabled), then "<path or id>\n<query>\n<body>".
// Every request must get exactly one HTTP/1.1 answer with a status the
// routes use.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/filesystem/operations.hpp>

#include "basis/log/Log.h"
#include "varno/database.hpp"
#include "webui/channel_routes.hpp"
#include "webui/follow_routes.hpp"
#include "webui/message_routes.hpp"
#include "webui/settings_routes.hpp"
#include "webui/tipping_routes.hpp"
#include "webui/webui.hpp"

namespace {

live::proto::ChatMessage RestFuzzMessage(const std::string& text) {
  live::proto::ChatMessage m;
  m.set_message(text);
  m.set_username("u");
  m.set_app_id("a");
  m.set_visible(true);
  return m;
}

void RestFuzzPop(std::deque<live::proto::ChatMessage>& queue,
                 std::deque<live::proto::ChatMessage>& out, int count) {
  if (count <= 0 || count > 50) abort();  // the routes never ask for all, nor more than they answer
  for (int i = 0; i < count && !queue.empty(); ++i) {
    out.push_back(queue.front());
    queue.pop_front();
  }
}

class RestFuzzStreamer final : public streamer_chat_end {
 public:
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    RestFuzzPop(queue, out, count);
  }
  bool is_chat_server_enabled() override { return enabled; }
  bool is_chat_server_listening() override { return enabled; }
  void set_chat_server_enabled(bool value) override { enabled = value; }
  void stop_chat_server() override {}
  void add_chat_server_block(const std::string&) override {}
  void send_chat_message(const live::proto::ChatMessage& message) override {
    if (message.message().empty()) abort();
  }
  void set_wallet_address(const std::string&, const std::string&) override {}

  std::deque<live::proto::ChatMessage> queue;
  bool enabled = true;
};

class RestFuzzViewer final : public viewer_chat_end {
 public:
  void pop_chat_messages(std::deque<live::proto::ChatMessage>& out, int count) override {
    RestFuzzPop(queue, out, count);
  }
  bool is_chat_connected() override { return true; }
  void send_chat_message(const live::proto::ChatMessage& message) override {
    if (message.kind() != 1 && message.message().empty()) abort();
  }
  std::string get_wallet_address() override { return "w"; }

  std::deque<live::proto::ChatMessage> queue;
};

class RestFuzzEnds final : public chat_ends {
 public:
  streamer_chat_end* streamer() override { return &streamer_end; }
  std::shared_ptr<viewer_chat_end> current_viewer() override {
    return viewer_on ? viewer : nullptr;
  }

  RestFuzzStreamer streamer_end;
  std::shared_ptr<RestFuzzViewer> viewer = std::make_shared<RestFuzzViewer>();
  bool viewer_on = false;
};

struct RestFuzzServer {
  RestFuzzServer() : messages(ends, page), tipping(ends, page) {
    basis::log::SetLogger(nullptr);
    // In memory where there is a tmpfs: every write commits (and syncs).
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/rest-routes-fuzz-XXXXXX"
                                                        : "/tmp/rest-routes-fuzz-XXXXXX";
    dir = mkdtemp(pattern.data());
    db = std::make_unique<database>(dir + "/varno.db");
    server = std::make_unique<webui>(io, dir, db.get(), nullptr, nullptr, nullptr, false,
                                     "https://chat.varno.invalid", "127.0.0.1", "varno.localhost");
    settings_routes_ = std::make_unique<settings_routes>(db.get(), page);
    channel_routes_ = std::make_unique<channel_routes>(db.get());
    follow_routes_ = std::make_unique<follow_routes>(db.get());
    server->set_route_groups(
        {settings_routes_.get(), channel_routes_.get(), follow_routes_.get(), &messages, &tipping});
    if (sqlite3_open((dir + "/varno.db").c_str(), &cleaner) != SQLITE_OK) abort();
  }

  // Keeps the tables small so that reading them stays fast.
  void trim() {
    if (++runs % 512 != 0) return;
    sqlite3_exec(cleaner, "delete from channels; delete from follows;", nullptr, nullptr, nullptr);
  }

  std::string dir;
  boost::asio::io_context io;
  std::unique_ptr<database> db;
  std::unique_ptr<webui> server;
  RestFuzzEnds ends;
  page_state page;
  message_routes messages;
  tipping_routes tipping;
  std::unique_ptr<settings_routes> settings_routes_;
  std::unique_ptr<channel_routes> channel_routes_;
  std::unique_ptr<follow_routes> follow_routes_;
  sqlite3* cleaner = nullptr;
  uint64_t runs = 0;
};

RestFuzzServer& TheRestFuzzServer() {
  static RestFuzzServer* server = [] {
    auto* made = new RestFuzzServer();  // lives for the process
    std::atexit([] {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(TheRestFuzzServer().dir, ignored);
    });
    return made;
  }();
  return *server;
}

// The routes' patterns; ":id" takes the fuzzed segment.
constexpr std::array<const char*, 14> kRestFuzzPaths = {"settings",
                                                        "analytics",
                                                        "channels",
                                                        "channels/:id",
                                                        "follows",
                                                        "follows/:id",
                                                        "messages",
                                                        "chat-server",
                                                        "chat-server/blocks",
                                                        "tip-transactions",
                                                        "tip-transactions/:id",
                                                        "enable-tipping",
                                                        "get-wallet",
                                                        "status"};

constexpr std::array<boost::beast::http::verb, 6> kRestFuzzVerbs = {
    boost::beast::http::verb::get,  boost::beast::http::verb::post,
    boost::beast::http::verb::put,  boost::beast::http::verb::delete_,
    boost::beast::http::verb::head, boost::beast::http::verb::patch};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  RestFuzzServer& f = TheRestFuzzServer();
  f.trim();
  const auto verb = kRestFuzzVerbs[data[0] % kRestFuzzVerbs.size()];
  const uint8_t route = data[1];
  f.ends.viewer_on = (data[2] & 1) != 0;
  f.ends.streamer_end.enabled = (data[2] & 2) != 0;
  const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t first = rest.find('\n');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : rest.find('\n', first + 1);
  const std::string segment = rest.substr(0, first);
  const std::string query =
      first == std::string::npos ? std::string() : rest.substr(first + 1, second - first - 1);
  const std::string body = second == std::string::npos ? std::string() : rest.substr(second + 1);

  std::string path;
  if (route < kRestFuzzPaths.size()) {
    path = kRestFuzzPaths[route];
    const std::size_t marker = path.find(":id");
    if (marker != std::string::npos) path.replace(marker, 3, segment);
  } else {
    path = segment;
  }
  // Targets hold no blanks or control bytes on the wire.
  std::string target = "/api/" + path + (query.empty() ? "" : "?" + query);
  for (char& c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) c = '_';

  for (int i = 0; i < 3; ++i) {
    if (f.ends.streamer_end.queue.size() < 60)
      f.ends.streamer_end.queue.push_back(RestFuzzMessage("s"));
    if (f.ends.viewer->queue.size() < 60) f.ends.viewer->queue.push_back(RestFuzzMessage("v"));
  }

  webui_session::request_type request;
  request.method(verb);
  request.target(target);
  request.version(11);
  request.set(boost::beast::http::field::host,
              "127.0.0.1:" + std::to_string(f.server->local_port()));
  request.set(boost::beast::http::field::authorization, "Bearer " + f.server->token());
  request.body() = body;
  request.prepare_payload();

  std::string answer;
  auto session = std::make_shared<webui_session>(*f.server, boost::asio::ip::tcp::socket(f.io));
  session->capture_answer(&answer);
  session->set_request(std::move(request));
  f.server->handle_request(session);
  if (!session->answered() || answer.compare(0, 9, "HTTP/1.1 ") != 0) abort();
  const std::string status = answer.substr(9, 3);
  // 405: a verb the page store does not take (HEAD, PATCH on /api/store/...).
  if (status != "200" && status != "201" && status != "400" && status != "404" && status != "405")
    abort();
  return 0;
}
