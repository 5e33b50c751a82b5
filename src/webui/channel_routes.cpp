#include "webui/channel_routes.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sodium.h>

#include "varno/database.hpp"
#include "varno/global_defaults.hpp"
#include "varno/stream_keys.hpp"
#include "webui/api_routing.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

}  // namespace

void channel_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "channels", this, &channel_routes::api_read_channels);
  router.add(http::verb::get, "channels/:id", this, &channel_routes::api_read_channel);
  router.add(http::verb::post, "channels", this, &channel_routes::api_create_channel);
  router.add(http::verb::put, "channels/:id", this, &channel_routes::api_update_channel);
}

void channel_routes::api_create_channel(webui& server, const webui_session_ptr& s) {
  auto channel_body = read_route_body_or_refuse(server, s);
  if (!channel_body) return;
  boost::property_tree::ptree& channel = *channel_body;
  stream_keys keys;
  std::array<uint8_t, 32> seed{};
  if (!make_stream_keys(keys, seed.data(), seed.size(), true)) {
    server.answer_failure(s, "stream keys could not be made", "api_create_channel.error");
    return;
  }
  route_set(channel, "stream_key", stream_key_to_hex(keys));
  route_set(channel, "created", utc_timestamp());
  if (!route_has(channel, "tracker_url")) route_set(channel, "tracker_url", server.tracker());
  server.guarded(s, "api_create_channel.error", [&] {
    const int32_t id = route_database(db_).create_channel(
        route_get(channel, "tracker_url"), route_get(channel, "name"),
        route_get(channel, "username"), route_get(channel, "about"), seed,
        route_get(channel, "stream_key"), route_get(channel, "created"),
        route_get(channel, "wallet_address"));
    route_set(channel, "id", std::to_string(id));
    webui::answer_json(s, http::status::created, channel);
    server.send_action("create_channel");
  });
  // The seed lives on in the database only.
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(keys.seed.data(), keys.seed.size());
}

void channel_routes::api_read_channels(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_read_channels.error",
                 [&] { answer_route_rows(s, route_database(db_).read_channels()); });
}

void channel_routes::api_read_channel(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_read_channel.error", [&] {
    const db_row row = route_database(db_).read_channel(s->route_param("id"));
    webui::answer_json(s, row.empty() ? http::status::not_found : http::status::ok,
                       route_row_tree(row));
  });
}

void channel_routes::api_update_channel(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_update_channel.error", [&] {
    database& db = route_database(db_);
    const std::string id = s->route_param("id");
    const db_row row = db.read_channel(id);
    if (row.empty()) {
      webui::answer_json(s, http::status::not_found, {});
      return;
    }
    boost::property_tree::ptree channel = read_route_body(s->request().body());
    route_set(channel, "id", id);
    route_set(channel, "updated", utc_timestamp());
    auto value = [&](const std::string& key) {
      return route_get(channel, key, route_column(row, key));
    };
    // The stream key, the seed, the creation time, schedule and keywords
    // never change here.
    db.update_channel(route_get(channel, "id"), value("tracker_url"), value("name"),
                      value("username"), value("about"), value("wallet_address"),
                      route_get(channel, "updated"));
    route_keep_stored(channel, row);
    webui::answer_json(s, http::status::ok, channel);
  });
}
