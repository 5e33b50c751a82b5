#pragma once
// GET "settings" and PUT "settings": the user's one settings row (locale,
// viewer name, dark mode); PUT "analytics": the bitrate the page measures for
// the stream it plays, which the viewer-session reset report carries.
//
// Threads: the web server's thread only.
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"

class database;

class settings_routes final : public webui_route_group {
 public:
  // The settings row lives in `db` (not owned; null answers every route
  // 400 {"message": "no database"}). PUT "analytics" keeps the bitrate in
  // `page` unless the page shows the streamer's preview. Neither is owned;
  // both must outlive the routes.
  settings_routes(database* db, page_state& page) : db_(db), page_(page) {}

  void register_routes(api_router& router) override;

  void api_read_settings(webui& server, const webui_session_ptr& session);
  void api_update_settings(webui& server, const webui_session_ptr& session);
  void update_analytics(webui& server, const webui_session_ptr& session);

 private:
  database* const db_;
  page_state& page_;
};
