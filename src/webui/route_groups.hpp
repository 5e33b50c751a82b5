#pragma once
// The handlers of the route table that live outside the server core: the
// stream routes (player, status, delete), the settings and analytics routes,
// channels, follows, chat messages and the chat server, and tipping. Each
// group is an interface; the object that implements it is given to
// webui::set_route_groups and outlives the server. A route whose group is not
// set answers 404 "Not Found", like a route that does not exist.
//
// Every handler runs on the server's thread and answers through the session
// exactly once: set the response and call webui_session::send_response, or
// take the socket over with webui_session::release_socket. The request maps
// are filled before the call. A standard exception that escapes a handler is
// answered 400 {"message": <text>} by the server (no analytics event); use
// webui::guarded for the failure form with the route's analytics action.
#include <memory>

class webui;
class webui_session;

using webui_session_ptr = std::shared_ptr<webui_session>;

// GET "stream/:stream_key", GET "stream/:stream_key/status",
// DELETE "stream/:stream_key".
class stream_routes_api {
 public:
  virtual void api_stream(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_read_stream_status(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_delete_stream(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~stream_routes_api() = default;
};

// GET "settings", PUT "settings", PUT "analytics".
class settings_routes_api {
 public:
  virtual void api_read_settings(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_update_settings(webui& server, const webui_session_ptr& session) = 0;
  virtual void update_analytics(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~settings_routes_api() = default;
};

// GET "channels", GET "channels/:id", POST "channels", PUT "channels/:id".
class channel_routes_api {
 public:
  virtual void api_read_channels(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_read_channel(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_create_channel(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_update_channel(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~channel_routes_api() = default;
};

// GET "follows", GET/PUT/DELETE "follows/:id", POST "follows".
class follow_routes_api {
 public:
  virtual void api_read_follows(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_read_follow(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_create_follow(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_update_follow(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_delete_follow(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~follow_routes_api() = default;
};

// GET/POST "messages", PUT "chat-server", POST "chat-server/blocks".
class message_routes_api {
 public:
  virtual void api_read_messages(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_create_message(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_update_chat_server(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_create_chat_server_blocks(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~message_routes_api() = default;
};

// GET "tip-transactions/:id", GET "tip-transactions", POST "enable-tipping",
// GET "get-wallet".
class tipping_routes_api {
 public:
  virtual void api_read_tip_transaction(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_read_tip_transactions(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_enable_tipping(webui& server, const webui_session_ptr& session) = 0;
  virtual void api_get_wallet(webui& server, const webui_session_ptr& session) = 0;

 protected:
  ~tipping_routes_api() = default;
};

// Not owned; any of them may be null.
struct webui_route_groups {
  stream_routes_api* stream = nullptr;
  settings_routes_api* settings = nullptr;
  channel_routes_api* channels = nullptr;
  follow_routes_api* follows = nullptr;
  message_routes_api* messages = nullptr;
  tipping_routes_api* tipping = nullptr;
};
