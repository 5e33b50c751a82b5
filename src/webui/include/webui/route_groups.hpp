#pragma once
// The handlers of the REST API that live outside the server core come in
// route groups: the stream routes (player, status, delete), the settings and
// analytics routes, channels, follows, chat messages and the chat server, and
// tipping. Each group registers its own routes with the server's router
// (webui::set_route_groups); the group outlives its registration. A route
// whose group is not registered answers 404 "Not Found", like a route that
// does not exist.
//
// Every handler runs on the server's thread and answers through the session
// exactly once: set the response and call webui_session::send_response, or
// take the socket over with webui_session::release_socket. The request maps
// are filled before the call. A standard exception that escapes a handler is
// answered 400 {"message": <text>} by the server (no analytics event); use
// webui::guarded for the failure form with the route's analytics action.
//
// Adding a route: one `router.add(...)` line in the group's register_routes
// and the handler beside the group's others.
#include <memory>
#include <vector>

#include "webui/api_router.hpp"

class webui;
class webui_session;

using webui_session_ptr = std::shared_ptr<webui_session>;

class webui_route_group {
 public:
  // Adds the group's routes (api_router::add).
  virtual void register_routes(api_router& router) = 0;

 protected:
  ~webui_route_group() = default;
};

// Not owned.
using webui_route_groups = std::vector<webui_route_group*>;
