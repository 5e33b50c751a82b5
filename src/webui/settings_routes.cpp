#include "webui/settings_routes.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>

#include "basis/log/Log.h"
#include "varno/database.hpp"
#include "varno/global_defaults.hpp"
#include "webui/api_routing.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

// Lower case byte by byte; "0" and "1" stand for false and true.
std::string settings_routes_darkmode(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "0") return "false";
  if (text == "1") return "true";
  return text;
}

}  // namespace

void settings_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "settings", this, &settings_routes::api_read_settings);
  router.add(http::verb::put, "settings", this, &settings_routes::api_update_settings);
  router.add(http::verb::put, "analytics", this, &settings_routes::update_analytics);
}

void settings_routes::api_read_settings(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_read_settings.error", [&] {
    const db_row row = route_database(db_).read_settings();
    webui::answer_json(s, row.empty() ? http::status::not_found : http::status::ok,
                       route_row_tree(row));
  });
}

void settings_routes::api_update_settings(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_update_settings.error", [&] {
    database& db = route_database(db_);
    const db_row row = db.read_settings();
    if (row.empty()) {
      webui::answer_json(s, http::status::not_found, {});
      return;
    }
    boost::property_tree::ptree request = read_route_body(s->request().body());
    const std::string row_locale = route_column(row, "locale");
    const std::string locale = route_get(request, "locale", row_locale);
    const std::string darkmode =
        settings_routes_darkmode(route_get(request, "darkmode", route_column(row, "darkmode")));
    if (supported_languages.count(locale) == 0 || (darkmode != "true" && darkmode != "false")) {
      // The request comes back as it was sent; nothing is stored.
      webui::answer_json(s, http::status::bad_request, request);
      return;
    }
    const std::string row_id = route_column(row, "id");
    route_set(request, "id", row_id);
    route_set(request, "updated", utc_timestamp());
    route_set(request, "darkmode", darkmode);
    const std::string row_viewer_name = route_column(row, "viewer_name");
    // The database always writes row 1, whatever "id" says.
    db.update_settings(route_get(request, "locale", row_locale),
                       route_get(request, "viewer_name", row_viewer_name),
                       route_get(request, "darkmode"), route_get(request, "updated"));
    route_keep_stored(request, row);
    webui::answer_json(s, http::status::ok, request);
  });
}

void settings_routes::update_analytics(webui& server, const webui_session_ptr& s) {
  auto request_body = read_route_body_or_refuse(server, s);
  if (!request_body) return;
  boost::property_tree::ptree& request = *request_body;
  const std::string text = route_get(request, "streamer_bitrate");
  if (!page_.streamer_view && !text.empty()) {
    try {
      page_.streamer_bitrate = route_stoi(text);
    } catch (const std::exception& e) {
      server.answer_failure(s, e.what(), std::string());
      return;
    }
    BASIS_LOGF(basis::log::kDebug, "webui::update_analytics() setting streamer_bitrate: %i",
               page_.streamer_bitrate);
  }
  s->response().result(http::status::ok);
  s->send_response();
}
