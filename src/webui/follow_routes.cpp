#include "webui/follow_routes.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>

#include "varno/database.hpp"
#include "varno/global_defaults.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

}  // namespace

void follow_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "follows", this, &follow_routes::api_read_follows);
  router.add(http::verb::get, "follows/:id", this, &follow_routes::api_read_follow);
  router.add(http::verb::post, "follows", this, &follow_routes::api_create_follow);
  router.add(http::verb::put, "follows/:id", this, &follow_routes::api_update_follow);
  router.add(http::verb::delete_, "follows/:id", this, &follow_routes::api_delete_follow);
}

void follow_routes::api_create_follow(webui& server, const webui_session_ptr& s) {
  auto follow_body = read_route_body_or_refuse(server, s);
  if (!follow_body) return;
  boost::property_tree::ptree& follow = *follow_body;
  server.guarded(s, "api_create_follow.error", [&] {
    database& db = route_database(db_);
    // One follow per channel: following it again keeps its row, and names
    // the page learnt since (non-empty values) replace the stored ones.
    const db_row stored =
        db.find_follow(route_get(follow, "stream_key"), route_get(follow, "tracker_url"));
    if (!stored.empty()) {
      db_row row = stored;
      for (const char* column : {"username", "name", "note", "status"}) {
        const std::string value = route_get(follow, column);
        if (!value.empty()) row[column] = value;
      }
      if (row != stored)
        db.update_follow(row["id"], row["stream_key"], row["tracker_url"], row["username"],
                         row["name"], row["note"], row["status"]);
      webui::answer_json(s, http::status::ok, route_row_tree(row));
      return;
    }
    const int32_t id =
        db.create_follow(route_get(follow, "stream_key"), route_get(follow, "tracker_url"),
                         route_get(follow, "username"), route_get(follow, "name"),
                         route_get(follow, "note"), route_get(follow, "status"));
    route_set(follow, "id", std::to_string(id));
    webui::answer_json(s, http::status::created, follow);
    server.send_action("create_follow");
  });
}

void follow_routes::api_read_follows(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_read_follows.error",
                 [&] { answer_route_rows(s, route_database(db_).read_follows()); });
}

void follow_routes::api_read_follow(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_read_follow.error", [&] {
    const db_row row = route_database(db_).read_follow(s->route_param("id"));
    webui::answer_json(s, row.empty() ? http::status::not_found : http::status::ok,
                       route_row_tree(row));
  });
}

void follow_routes::api_update_follow(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_update_follow.error", [&] {
    database& db = route_database(db_);
    const std::string id = s->route_param("id");
    const db_row row = db.read_follow(id);
    if (row.empty()) {
      webui::answer_json(s, http::status::not_found, {});
      return;
    }
    boost::property_tree::ptree follow = read_route_body(s->request().body());
    route_set(follow, "id", id);
    auto value = [&](const std::string& key) {
      return route_get(follow, key, route_column(row, key));
    };
    db.update_follow(route_get(follow, "id"), value("stream_key"), value("tracker_url"),
                     value("username"), value("name"), value("note"), value("status"));
    route_keep_stored(follow, row);
    webui::answer_json(s, http::status::ok, follow);
  });
}

void follow_routes::api_delete_follow(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_delete_follow.error", [&] {
    database& db = route_database(db_);
    const std::string id = s->route_param("id");
    if (db.read_follow(id).empty()) {
      webui::answer_json(s, http::status::not_found, {});
      return;
    }
    db.delete_follow(id);
    webui::answer_json(s, http::status::ok, {});
  });
}
