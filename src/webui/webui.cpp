#include "webui/webui.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/system_error.hpp>

#include "basis/log/Log.h"
#include "basis/net/Socket.h"
#include "varno/database.hpp"
#include "varno/global_defaults.hpp"
#include "webui/api_routing.hpp"
#include "webui/gui_files.hpp"
#include "webui/json_body.hpp"

namespace {

namespace http = boost::beast::http;

// How long accepting pauses after an accept error other than cancellation
// (typically no descriptor left): long enough not to spin, short enough that
// the page hardly notices.
constexpr std::chrono::milliseconds webui_accept_retry_delay{100};

bool webui_starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The connection cap: a quarter of the descriptor limit, so that the rest of
// the program (players, chat, RTMP, the database, logs) keeps the larger part.
std::size_t webui_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return webui::max_connection_cap;
  return std::clamp<std::size_t>(std::size_t(limit.rlim_cur / 4), webui::min_connection_cap,
                                 webui::max_connection_cap);
}

// Four 32-bit draws of the system's random source as 32 lowercase hex digits.
std::string webui_make_token() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    token += part;
  }
  return token;
}

void webui_throw_if(const boost::system::error_code& error, const char* what) {
  if (error) throw boost::system::system_error(error, what);
}

// Where a browser says a request comes from (Sec-Fetch-Site).
enum class webui_fetch_site {
  own,        // no header (not a browser, or an old one), "same-origin" or "none"
  same_site,  // "same-site": another port or name of the same site
  other,      // "cross-site", and anything a browser does not send: another
              // letter case, a list, an unknown value, the header twice
};

webui_fetch_site webui_classify_fetch_site(const webui_session::request_type& request) {
  const auto [first, last] = request.equal_range("Sec-Fetch-Site");
  if (first == last) return webui_fetch_site::own;
  if (std::next(first) != last) return webui_fetch_site::other;
  const auto value = first->value();
  if (value == "same-origin" || value == "none") return webui_fetch_site::own;
  if (value == "same-site") return webui_fetch_site::same_site;
  return webui_fetch_site::other;
}

}  // namespace

const std::string webui::gundb_metadata_url = "http://gun.varno.invalid:8765/gun";

webui::webui(boost::asio::io_context& io, boost::filesystem::path ui_dir, database* db,
             platform_api* platform, analytics_api* analytics, std::function<void(int)> completion,
             bool enable_chat_server, std::string chat_url, std::string tracker,
             std::string ui_host)
    : io_(io),
      acceptor_(io),
      accept_retry_(io),
      ui_dir_(std::move(ui_dir)),
      db_(db),
      analytics_(analytics),
      platform_(platform),
      completion_(std::move(completion)),
      enable_chat_server_(enable_chat_server),
      chat_url_(std::move(chat_url)),
      tracker_(std::move(tracker)),
      ui_host_(std::move(ui_host)),
      facade_events_(analytics),
      events_(&facade_events_),
      connection_cap_(webui_connection_cap()) {
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol(), error);
  webui_throw_if(error, "open");
  basis::net::SetCloseOnExec(acceptor_.native_handle());
  acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  webui_throw_if(error, "set_option");
  acceptor_.bind(endpoint, error);
  webui_throw_if(error, "bind");
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  webui_throw_if(error, "listen");

  token_ = webui_make_token();
  port_text_ = std::to_string(local_port());
  // A copy per server: a second server in the same process starts from the
  // program's list, not from the first server's additions.
  allowed_origins_ = ::allowed_origins;
  allowed_origins_.push_back("http://127.0.0.1:" + port_text_);
  allowed_origins_.push_back("http://" + ui_host_);
  events_->reset_counters();
  register_own_routes();
}

webui::~webui() {
  BASIS_LOG(basis::log::kDebug, "webui:::~webui called");
  // Sessions still held by the I/O context's handlers go after the server.
  for (webui_session* connection : connections_) connection->listed_ = false;
  connections_.clear();
  if (completion_) completion_(0);
}

void webui::start() {
  BASIS_LOG(basis::log::kDebug, "webui::start() called");
  arm_accept();
}

void webui::stop_accepting() {
  boost::system::error_code ignored;
  accept_retry_.cancel();
  acceptor_.cancel(ignored);
  acceptor_.close(ignored);
}

uint16_t webui::local_port() const {
  boost::system::error_code error;
  const auto endpoint = acceptor_.local_endpoint(error);
  webui_throw_if(error, "local_endpoint");
  return endpoint.port();
}

void webui::arm_accept() {
  acceptor_.async_accept(
      io_, [this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
        on_accept(error, std::move(socket));
      });
}

bool webui::get_has_effects(std::string_view api_path) const {
  const api_router::route* route = router_.find(http::verb::get, api_path);
  return route != nullptr && route->effects == api_effects::some;
}

void webui::on_accept(boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
  if (error) {
    // Only the shutdown ends accepting (the pending accept is cancelled: no
    // fault); anything else (no descriptors left, a connection aborted in
    // the queue) is logged, pauses and accepts again.
    if (error == boost::asio::error::operation_aborted || !acceptor_.is_open()) {
      BASIS_LOG(basis::log::kDebug, "webui: accepting ended: {}", error.message());
      return;
    }
    BASIS_LOG(basis::log::kError, "Error in webui::on_accept, error: {}", error.message());
    // Out of descriptors: the connection idle longest makes room for the
    // next one.
    if (error == boost::asio::error::no_descriptors || error.value() == ENFILE)
      end_idlest_connection();
    accept_retry_.expires_after(webui_accept_retry_delay);
    accept_retry_.async_wait([this](boost::system::error_code wait_error) {
      if (!wait_error && acceptor_.is_open()) arm_accept();
    });
    return;
  }
  arm_accept();
  basis::net::SetCloseOnExec(socket.native_handle());
  auto s = std::make_shared<webui_session>(*this, std::move(socket));
  track_connection(*s);
  s->start_read();
}

void webui::track_connection(webui_session& s) {
  s.connection_entry_ = connections_.insert(connections_.end(), &s);
  s.listed_ = true;
  while (connections_.size() > connection_cap_) end_idlest_connection();
}

void webui::end_idlest_connection() {
  if (connections_.empty()) return;
  webui_session* idlest = connections_.front();
  connections_.pop_front();
  idlest->listed_ = false;
  idlest->end_connection();
  ++connections_ended_;
  // Once at the first, the tenth, the hundredth... so a flood of
  // connections does not flood the log.
  std::size_t mark = 1;
  while (mark < connections_ended_ && mark <= connections_ended_ / 10) mark *= 10;
  if (mark == connections_ended_)
    BASIS_LOG(basis::log::kWarning,
              "webui: {} connections open at most; ended the one idle longest ({} so far)",
              connection_cap_, connections_ended_);
}

void webui::connection_active(webui_session& s) {
  if (s.listed_) connections_.splice(connections_.end(), connections_, s.connection_entry_);
}

void webui::connection_gone(webui_session& s) {
  if (!s.listed_) return;
  connections_.erase(s.connection_entry_);
  s.listed_ = false;
}

void webui::on_read(const session_ptr& s, boost::system::error_code error) {
  if (error) {
    BASIS_LOG(basis::log::kError, "Error in webui::on_read, error: {}", error.message());
    return;
  }
  handle_request(s);
}

void webui::handle_request(const session_ptr& s) {
  std::string failure;
  try {
    check_and_route(s);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  BASIS_LOG(basis::log::kError, "webui: request {} failed: {}", std::string(s->request().target()),
            failure);
  if (s->answered()) return;
  try {
    answer_failure(s, failure, std::string());
  } catch (...) {
    // Building the answer failed too (memory): the connection closes unanswered.
  }
}

bool webui::token_matches(std::string_view authorization) const {
  const std::size_t blank = authorization.find(' ');
  const std::string_view credential =
      blank == std::string_view::npos ? authorization : authorization.substr(blank + 1);
  // Constant time in the credential's content: every byte of the token is
  // compared whatever differs first.
  std::size_t difference = credential.size() ^ token_.size();
  for (std::size_t i = 0; i < token_.size(); ++i) {
    const unsigned char offered =
        i < credential.size() ? static_cast<unsigned char>(credential[i]) : 0;
    difference |= offered ^ static_cast<unsigned char>(token_[i]);
  }
  return difference == 0;
}

void webui::check_and_route(const session_ptr& s) {
  const auto& request = s->request();
  auto& response = s->response();
  response.set("Accept-Version", "2.3.0.49");
  response.set("Api-Port", port_text_);
  parse_query(s->query_params(), webui_view(request.target()));

  if (request.version() != 11) {
    answer_text(s, http::status::http_version_not_supported, "Only HTTP/1.1 is supported");
    return;
  }

  const std::string loopback_host = "127.0.0.1:" + port_text_;
  const auto host = request.find(http::field::host);
  // A second Host header is refused too: what another reader of the request
  // takes for the host must not differ from what was checked here.
  if (host == request.end() || request.count(http::field::host) != 1 ||
      (host->value() != loopback_host && host->value() != ui_host_)) {
    answer_text(s, http::status::forbidden, "Host must be " + loopback_host);
    return;
  }

  response.set(http::field::vary, "Origin");
  const auto origin = request.find(http::field::origin);
  const bool has_origin = origin != request.end() && !origin->value().empty();
  if (has_origin) {
    bool allowed = false;
    for (const auto& candidate : allowed_origins_)
      allowed = allowed || origin->value() == candidate;
    if (!allowed) {
      answer_text(s, http::status::forbidden, "Unknown origin");
      return;
    }
  }
  // Browsers send no Origin with a no-cors GET, so any web page could
  // trigger the API's GET routes; they do say in Sec-Fetch-Site where the
  // request comes from. Other sites are refused the whole API; a page of the
  // same site on another port (http://127.0.0.1:8000) or another name below
  // the same domain may still read, but not use a GET route with effects.
  const std::string_view target = webui_view(request.target());
  if (webui_starts_with(target, "/api/")) {
    const webui_fetch_site site = webui_classify_fetch_site(request);
    if (site == webui_fetch_site::other ||
        (site == webui_fetch_site::same_site && request.method() == http::verb::get &&
         get_has_effects(api_path_of(target)))) {
      answer_text(s, http::status::forbidden, "Unknown origin");
      return;
    }
  }
  if (has_origin) response.set(http::field::access_control_allow_origin, origin->value());

  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    const auto authorization = request.find(http::field::authorization);
    if (!token_matches(authorization == request.end() ? std::string_view()
                                                      : webui_view(authorization->value()))) {
      boost::property_tree::ptree tree;
      tree.push_back({"message", boost::property_tree::ptree("Unauthorized")});
      answer_json(s, http::status::unauthorized, tree);
      return;
    }
  }

  if (request.method() == http::verb::options && origin != request.end() &&
      request.find(http::field::access_control_request_method) != request.end()) {
    response.result(http::status::no_content);
    response.set(http::field::access_control_allow_methods, "*");
    response.body().clear();
    s->send_response();
    return;
  }

  route_target(s);
}

void webui::route_target(const session_ptr& s) {
  const auto& request = s->request();
  auto& response = s->response();
  const std::string_view target = webui_view(request.target());

  if (webui_starts_with(target, "/gui/")) {
    if (request.method() != http::verb::get) {
      response.result(http::status::method_not_allowed);
      s->send_response();
      return;
    }
    std::string_view path = target.substr(5);
    path = path.substr(0, path.find('?'));
    const std::string path_text(path);
    BASIS_LOGF(basis::log::kDebug, "static_path: (%s)", path_text);
    std::string content = load_webui_file(ui_dir_, path_text);
    if (!content.empty()) {
      response.result(http::status::ok);
      if (const auto type = mime_type(path))
        response.set(http::field::content_type,
                     boost::beast::string_view(type->data(), type->size()));
      response.body() = std::move(content);
      s->send_response();
      return;
    }
    answer_not_found(s);
    return;
  }

  if (webui_starts_with(target, "/api/")) {
    const std::string_view rest = api_path_of(target);
    if (webui_starts_with(rest, "store/")) {
      const std::string key(rest.substr(6));
      switch (request.method()) {
        case http::verb::delete_:
          if (db_ == nullptr) throw std::runtime_error("no database");
          db_->delete_ui_store(key);
          response.result(http::status::ok);
          break;
        case http::verb::get:
          api_store_get(key, s);
          break;
        case http::verb::post:
        case http::verb::put:
          api_store_put(key, s);
          break;
        default:
          response.result(http::status::method_not_allowed);
          break;
      }
      s->send_response();
      return;
    }
    dispatch_api(s);
    return;
  }

  answer_not_found(s);
}

void webui::api_store_get(const std::string& key, const session_ptr& s) {
  if (db_ == nullptr) throw std::runtime_error("no database");
  ui_store_entry entry = db_->read_ui_store(key);
  auto& response = s->response();
  if (entry.data.empty()) {
    response.result(http::status::not_found);
    return;
  }
  if (!entry.content_type.empty()) response.set(http::field::content_type, entry.content_type);
  response.body() = std::move(entry.data);
  response.result(http::status::ok);
}

void webui::api_store_put(const std::string& key, const session_ptr& s) {
  if (db_ == nullptr) throw std::runtime_error("no database");
  const auto& request = s->request();
  const auto type = request.find(http::field::content_type);
  const std::string content_type =
      type == request.end() ? std::string() : std::string(type->value());
  // The entry this write replaces does not count.
  const uint64_t others = db_->ui_store_bytes(key);
  const uint64_t entry = key.size() + content_type.size() + request.body().size();
  if (others + entry > max_ui_store_bytes) {
    boost::property_tree::ptree tree;
    tree.push_back(
        {"message", boost::property_tree::ptree("The store is full: it holds at most " +
                                                std::to_string(max_ui_store_bytes) + " bytes")});
    auto& response = s->response();
    response.result(http::status::bad_request);
    response.set(http::field::content_type, "application/json");
    response.body() = write_json_text(tree);
    return;
  }
  db_->write_ui_store(key, content_type, request.body());
  s->response().result(http::status::ok);
}

void webui::answer_json(const session_ptr& s, http::status status,
                        const boost::property_tree::ptree& tree) {
  answer_json_text(s, status, write_json_text(tree));
}

void webui::answer_json_text(const session_ptr& s, http::status status, std::string text) {
  auto& response = s->response();
  response.result(status);
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(text);
  s->send_response();
}

void webui::answer_text(const session_ptr& s, http::status status, const std::string& body) {
  auto& response = s->response();
  response.result(status);
  response.set(http::field::content_type, "text/plain");
  response.body() = body;
  s->send_response();
}

void webui::answer_not_found(const session_ptr& s) {
  answer_text(s, http::status::not_found, "Not Found");
}

void webui::answer_failure(const session_ptr& s, const std::string& message,
                           const std::string& action) {
  boost::property_tree::ptree tree;
  tree.push_back({"message", boost::property_tree::ptree(message)});
  answer_json(s, http::status::bad_request, tree);
  if (!action.empty()) send_action(action);
}

void webui::send_action(const std::string& action) {
  if (events_ != nullptr)
    events_->send_event("r2erude_client", action, std::string(), std::string());
}
