#pragma once
// The settings, channel, follow, message and tipping route groups of one
// web server, wired to the program's streamer session and to the stream
// routes' current viewer session. The session makes one after its stream
// routes and hands `groups()` (with its stream group added) to
// webui::set_route_groups:
//
//   session_routes routes(&db, streamer.get(), stream_routes.get(), page);
//   webui_route_groups groups = routes.groups();
//   groups.push_back(stream_routes.get());
//   web.set_route_groups(groups);
//
// Nothing is owned; the database, the streamer session, the stream routes
// and the page state must outlive this object (and the server must not
// route after it goes).
// Threads: the web server's thread only.
#include <memory>

#include "webui/channel_routes.hpp"
#include "webui/follow_routes.hpp"
#include "webui/message_routes.hpp"
#include "webui/page_state.hpp"
#include "webui/route_groups.hpp"
#include "webui/settings_routes.hpp"
#include "webui/tipping_routes.hpp"

class database;
class streamer_session;
class stream_routes;

class session_routes final : private chat_ends {
 public:
  // `streamer` and `streams` may be null (no streamer end; no viewer end).
  session_routes(database* db, streamer_session* streamer, stream_routes* streams,
                 page_state& page);
  ~session_routes();
  session_routes(const session_routes&) = delete;
  session_routes& operator=(const session_routes&) = delete;

  // Every group but the stream group.
  webui_route_groups groups();

 private:
  class streamer_end;

  streamer_chat_end* streamer() override;
  std::shared_ptr<viewer_chat_end> current_viewer() override;

  std::unique_ptr<streamer_end> streamer_;
  stream_routes* const streams_;
  settings_routes settings_;
  channel_routes channels_;
  follow_routes follows_;
  message_routes messages_;
  tipping_routes tipping_;
};
