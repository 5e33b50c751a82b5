#pragma once
// The user's own channels: POST "channels" (a new channel with a fresh key
// pair), GET "channels", GET "channels/:id", PUT "channels/:id". The key
// pair's 32-byte seed is stored beside the channel and never answered; the
// stream key (the public key as 64 lowercase hex digits) is.
//
// Threads: the web server's thread only.
#include "webui/route_groups.hpp"

class database;

class channel_routes final : public webui_route_group {
 public:
  // `db` is not owned (null answers every route 400 {"message": "no database"}).
  explicit channel_routes(database* db) : db_(db) {}

  void register_routes(api_router& router) override;

  void api_read_channels(webui& server, const webui_session_ptr& session);
  void api_read_channel(webui& server, const webui_session_ptr& session);
  void api_create_channel(webui& server, const webui_session_ptr& session);
  void api_update_channel(webui& server, const webui_session_ptr& session);

 private:
  database* const db_;
};
