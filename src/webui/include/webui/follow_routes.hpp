#pragma once
// Channels of other broadcasters that the user follows: POST "follows",
// GET "follows", GET/PUT/DELETE "follows/:id". Only the page gives the rows
// meaning; nothing else in the program reads them.
//
// A POST of a stream key and tracker that a follow already has makes no
// second row: it answers 200 with that follow, whose username, name, note
// and status take the POST's non-empty values.
//
// Threads: the web server's thread only.
#include "webui/route_groups.hpp"

class database;

class follow_routes final : public webui_route_group {
 public:
  // `db` is not owned (null answers every route 400 {"message": "no database"}).
  explicit follow_routes(database* db) : db_(db) {}

  void register_routes(api_router& router) override;

  void api_read_follows(webui& server, const webui_session_ptr& session);
  void api_read_follow(webui& server, const webui_session_ptr& session);
  void api_create_follow(webui& server, const webui_session_ptr& session);
  void api_update_follow(webui& server, const webui_session_ptr& session);
  void api_delete_follow(webui& server, const webui_session_ptr& session);

 private:
  database* const db_;
};
