#pragma once
// The REST API's routes: a method and a path pattern (after "/api/", in
// api_routing.hpp's form) to a handler. The web server registers its own
// routes (token, status, services, gundb, context); each route group
// registers its own (route_groups.hpp). A request no route answers is
// answered 404 "Not Found".
//
//   router.add(http::verb::get, "channels/:id", this, &channel_routes::api_read_channel);
//
// At most one route answers any request: a registration whose pattern could
// match a path that a route of the same method already matches is refused,
// so the order of registration never matters.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/verb.hpp>

class webui;
class webui_session;

// Runs on the server's thread and answers through the session exactly once
// (see route_groups.hpp).
using api_handler = std::function<void(webui&, const std::shared_ptr<webui_session>&)>;

// Whether a GET route changes something (starts a session, takes a queue,
// keeps a reply): pages of the same site on another port may not use those
// (webui::get_has_effects).
enum class api_effects { none, some };

class api_router {
 public:
  struct route {
    boost::beast::http::verb method;
    std::string pattern;
    api_handler handler;
    api_effects effects = api_effects::none;
  };

  // Adds a route. Throws std::logic_error when a route of the same method
  // has a pattern of as many segments whose every segment is equal to this
  // one's or a parameter on either side (both could answer one path).
  void add(boost::beast::http::verb method, std::string pattern, api_handler handler,
           api_effects effects = api_effects::none);
  // A member function of a group as the handler; `group` must outlive the
  // registration.
  template <typename Group>
  void add(boost::beast::http::verb method, std::string pattern, Group* group,
           void (Group::*handler)(webui&, const std::shared_ptr<webui_session>&),
           api_effects effects = api_effects::none) {
    add(
        method, std::move(pattern),
        [group, handler](webui& server, const std::shared_ptr<webui_session>& session) {
          (group->*handler)(server, session);
        },
        effects);
  }

  // The route that answers `method` on `path` (after "/api/", without the
  // query), or null.
  const route* find(boost::beast::http::verb method, std::string_view path) const;
  // Every route, in the order of registration.
  const std::vector<route>& routes() const { return routes_; }
  void clear() { routes_.clear(); }

 private:
  std::vector<route> routes_;
};
