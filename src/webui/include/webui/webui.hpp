#pragma once
// The program's local HTTP/1.1 server on 127.0.0.1 (a port the system picks).
// It serves the web UI's files under "/gui/", the page's key-value store under
// "/api/store/" and the REST API under "/api/", one request per connection.
//
// Before any routing, every request passes these checks, in this order:
// version (HTTP/1.1 only, else 505), Host (exactly one header, "127.0.0.1:<port>"
// or the bare UI host, else 403), Origin (absent, empty or an allowed origin,
// else 403; an "/api/" request whose Sec-Fetch-Site is anything but
// "same-origin", "none" or "same-site" exactly, or that carries the header
// twice, is refused the same way, and so is a "same-site" GET of a route with
// effects), the API token for every method but GET and HEAD (else 401), and
// the CORS preflight (204).
//
// Threading: construct and destroy on one thread while the I/O context is not
// running; everything else runs on the I/O context's one thread, so nothing
// here takes a lock.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "webui/api_router.hpp"
#include "webui/route_groups.hpp"
#include "webui/webui_events.hpp"
#include "webui/webui_session.hpp"

class database;
class platform_api;
class analytics_api;

class webui {
 public:
  using session = webui_session;
  using session_ptr = std::shared_ptr<webui_session>;

  // The parameter marker of route patterns.
  static constexpr char parameter_marker = ':';
  // The fixed address of the gun metadata service, answered by GET "gundb".
  static const std::string gundb_metadata_url;

  // Opens the listening socket (throws boost::system::system_error named
  // "open", "set_option", "bind", "listen" or "local_endpoint"), makes the
  // token and the allowed origins. `db`, `platform` and `analytics` are not
  // owned and must outlive the server; `analytics` may be null (no events).
  webui(boost::asio::io_context& io, boost::filesystem::path ui_dir, database* db,
        platform_api* platform, analytics_api* analytics, std::function<void(int)> completion,
        bool enable_chat_server, std::string chat_url, std::string tracker, std::string ui_host);
  // Calls the completion callback with 0 (when one is set).
  ~webui();
  webui(const webui&) = delete;
  webui& operator=(const webui&) = delete;

  // Starts accepting connections. Call once, on the I/O context's thread.
  void start();
  // Stops accepting for good: the pending accept ends with
  // operation_aborted and the listening socket is closed (local_port then
  // throws). Connections already accepted are still answered.
  void stop_accepting();
  uint16_t local_port() const;

  // Open connections are capped so that idle or slow clients cannot take
  // every descriptor and lock the page out: at most a quarter of the
  // process's descriptor limit at construction, between 16 and 256. When a
  // new connection would pass the cap (or an accept finds no descriptor
  // left), the connection idle longest is ended: the one whose last accept,
  // read request or written answer lies furthest back. A socket handed to a
  // viewer session no longer counts.
  static constexpr std::size_t min_connection_cap = 16;
  static constexpr std::size_t max_connection_cap = 256;
  std::size_t connection_cap() const { return connection_cap_; }
  std::size_t open_connections() const { return connections_.size(); }
  // Bookkeeping calls of the sessions: activity moves a connection to the
  // back of the idle order; a connection that goes leaves it.
  void connection_active(webui_session& s);
  void connection_gone(webui_session& s);

  const std::string& token() const { return token_; }
  // Where the UI store keeps the id that GET "token" answers as "app_id"
  // ("/uid" unless the session sets its instance's path; see
  // session_uid_path). Set before the server starts.
  void set_app_id_path(std::string path) { app_id_path_ = std::move(path); }
  // The origins this server accepts: the program's fixed list followed by
  // "http://127.0.0.1:<port>" and "http://<ui host>". Each server keeps its
  // own copy.
  const std::vector<std::string>& allowed_origins() const { return allowed_origins_; }

  boost::asio::io_context& io_context() { return io_; }
  const boost::filesystem::path& ui_dir() const { return ui_dir_; }
  database* db() const { return db_; }
  platform_api* platform() const { return platform_; }
  analytics_api* analytics() const { return analytics_; }
  bool enable_chat_server() const { return enable_chat_server_; }
  const std::string& chat_url() const { return chat_url_; }
  const std::string& tracker() const { return tracker_; }
  const std::string& ui_host() const { return ui_host_; }

  // Replaces the route groups: the router keeps the server's own routes
  // (token, status, services, gundb, context) and gets each group's
  // registrations, in the order given. Each group must outlive its
  // registration (until the next call or the server's end). A group whose
  // routes overlap registered ones throws std::logic_error (see api_router).
  void set_route_groups(const webui_route_groups& groups);
  const api_router& router() const { return router_; }
  // Where the routes' analytics events go; by default the analytics facade
  // given to the constructor. Not owned.
  void set_event_sink(webui_event_sink* sink) { events_ = sink; }
  webui_event_sink* event_sink() const { return events_; }

  // Completion of an accept.
  void on_accept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
  // Completion of a request read: the checks and the routing.
  void on_read(const session_ptr& s, boost::system::error_code error);
  // The checks and the routing of a request that has been read. Never
  // throws; an exception that escapes a route is answered 400.
  void handle_request(const session_ptr& s);

  // True when `api_path` (the target after "/api/", without the query) is
  // answered by a GET route registered with effects (api_effects::some: the
  // stream route, "messages", "tip-transactions/:id", "context"). A page of
  // the same site on another port may not reach them (see above).
  bool get_has_effects(std::string_view api_path) const;

  // The most the UI key-value store holds, paths, content types and data
  // together: a write that would take it past this is refused with 400 and
  // {"message": ...}, and stores nothing.
  static constexpr uint64_t max_ui_store_bytes = 16u << 20;

  // UI key-value store (the response is set here and sent by the caller).
  void api_store_get(const std::string& key, const session_ptr& s);
  void api_store_put(const std::string& key, const session_ptr& s);

  // Answer helpers of the REST handlers.
  static void answer_json(const session_ptr& s, boost::beast::http::status status,
                          const boost::property_tree::ptree& tree);
  // answer_json with the JSON text already written (write_json_text's form).
  static void answer_json_text(const session_ptr& s, boost::beast::http::status status,
                               std::string text);
  static void answer_text(const session_ptr& s, boost::beast::http::status status,
                          const std::string& body);
  static void answer_not_found(const session_ptr& s);
  // 400 {"message": message}, then the analytics action (none when empty).
  void answer_failure(const session_ptr& s, const std::string& message, const std::string& action);
  // Runs `work`; a standard exception it throws is answered by
  // answer_failure with `action`.
  template <typename Work>
  void guarded(const session_ptr& s, const std::string& action, Work&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      answer_failure(s, e.what(), action);
    }
  }
  // analytics send_event("r2erude_client", action, "", "").
  void send_action(const std::string& action);

 private:
  // The server's own routes (`server` is this server).
  void api_token(webui& server, const session_ptr& s);
  void api_status(webui& server, const session_ptr& s);
  void api_read_services(webui& server, const session_ptr& s);
  void api_read_gundb(webui& server, const session_ptr& s);
  void api_update_context(webui& server, const session_ptr& s);
  // GET "context": for a page that fetches its texts itself (the browser's
  // page while the program has no window), the newest text waiting, as
  // {"data": [text]} ({"data": []} when none waits). Every waiting text is
  // taken off the platform's queue: the older ones are links the newest
  // replaces.
  void api_read_context(webui& server, const session_ptr& s);

  void arm_accept();
  void track_connection(webui_session& s);
  void end_idlest_connection();
  void check_and_route(const session_ptr& s);
  void route_target(const session_ptr& s);
  void register_own_routes();
  void dispatch_api(const session_ptr& s);
  bool token_matches(std::string_view authorization) const;

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Paces accepting again after an accept error other than cancellation
  // (e.g. no descriptors left).
  boost::asio::steady_timer accept_retry_;
  std::string token_;
  std::string app_id_path_ = "/uid";
  boost::filesystem::path ui_dir_;
  database* db_;
  analytics_api* analytics_;
  platform_api* platform_;
  std::function<void(int)> completion_;
  bool enable_chat_server_;
  std::string chat_url_;
  std::string tracker_;
  std::string ui_host_;
  std::string port_text_;
  std::vector<std::string> allowed_origins_;
  api_router router_;
  facade_event_sink facade_events_;
  webui_event_sink* events_;
  // Open connections, idle longest first (not owned: each session removes
  // itself when it goes).
  std::list<webui_session*> connections_;
  std::size_t connection_cap_;
  std::size_t connections_ended_ = 0;
};
