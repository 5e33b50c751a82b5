#pragma once
// GET "settings" and PUT "settings": the user's one settings row (locale,
// viewer name, dark mode); PUT "analytics": the bitrate the page measures for
// the stream it plays, which the viewer-session reset report carries.
//
// Threads: the web server's thread only.
#include "webui/route_groups.hpp"

class database;

class settings_routes final : public settings_routes_api {
 public:
  // The settings row lives in `db` (not owned; null answers every route
  // 400 {"message": "no database"}).
  explicit settings_routes(database* db) : db_(db) {}

  void api_read_settings(webui& server, const webui_session_ptr& session) override;
  void api_update_settings(webui& server, const webui_session_ptr& session) override;
  void update_analytics(webui& server, const webui_session_ptr& session) override;

 private:
  database* const db_;
};
