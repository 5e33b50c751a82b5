// The route table, the dispatcher, and the token, status, services, gundb and
// context routes.
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "varno/app_settings.hpp"
#include "varno/database.hpp"
#include "varno/platform_api.hpp"
#include "webui/api_routing.hpp"
#include "webui/json_body.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

constexpr uint32_t routes_delete = static_cast<uint32_t>(http::verb::delete_);
constexpr uint32_t routes_get = static_cast<uint32_t>(http::verb::get);
constexpr uint32_t routes_post = static_cast<uint32_t>(http::verb::post);
constexpr uint32_t routes_put = static_cast<uint32_t>(http::verb::put);

static_assert(routes_delete == 1 && routes_get == 2 && routes_post == 4 && routes_put == 5,
              "route methods are numbered as Beast numbers its verbs");

// A member of a JSON answer: the key is taken literally, never as a path.
void routes_put_member(boost::property_tree::ptree& tree, const std::string& key,
                       const std::string& value) {
  tree.push_back({key, boost::property_tree::ptree(value)});
}

}  // namespace

const std::array<webui::api_route, 29> webui::route_table = {{
    {routes_get, "token", &webui::api_token},
    {routes_get, "status", &webui::api_status},
    {routes_get, "stream/:stream_key", &webui::api_stream},
    {routes_get, "stream/:stream_key/status", &webui::api_read_stream_status},
    {routes_delete, "stream/:stream_key", &webui::api_delete_stream},
    {routes_get, "channels", &webui::api_read_channels},
    {routes_get, "channels/:id", &webui::api_read_channel},
    {routes_post, "channels", &webui::api_create_channel},
    {routes_put, "channels/:id", &webui::api_update_channel},
    {routes_get, "messages", &webui::api_read_messages},
    {routes_post, "messages", &webui::api_create_message},
    {routes_get, "settings", &webui::api_read_settings},
    {routes_put, "settings", &webui::api_update_settings},
    {routes_put, "chat-server", &webui::api_update_chat_server},
    {routes_post, "chat-server/blocks", &webui::api_create_chat_server_blocks},
    {routes_get, "tip-transactions/:id", &webui::api_read_tip_transaction},
    {routes_get, "tip-transactions", &webui::api_read_tip_transactions},
    {routes_post, "enable-tipping", &webui::api_enable_tipping},
    {routes_get, "get-wallet", &webui::api_get_wallet},
    {routes_put, "analytics", &webui::update_analytics},
    {routes_get, "services", &webui::api_read_services},
    {routes_get, "gundb", &webui::api_read_gundb},
    {routes_get, "follows", &webui::api_read_follows},
    {routes_get, "follows/:id", &webui::api_read_follow},
    {routes_post, "follows", &webui::api_create_follow},
    {routes_put, "follows/:id", &webui::api_update_follow},
    {routes_delete, "follows/:id", &webui::api_delete_follow},
    {routes_put, "context", &webui::api_update_context},
    {routes_get, "context", &webui::api_read_context},
}};

void webui::dispatch_api(webui& server, const session_ptr& s) {
  std::string_view path = webui_view(s->request().target()).substr(5);
  path = path.substr(0, path.find('?'));
  const auto method = static_cast<uint32_t>(s->request().method());
  for (const auto& row : route_table) {
    // The pattern is tested first: a path that fits a row of another method
    // goes on to the later rows.
    if (match_route(path, row.pattern) && method == row.method) {
      parse_route_params(s->route_params(), path, row.pattern);
      row.handler(server, s);
      return;
    }
  }
  answer_not_found(s);
}

void webui::api_token(webui& server, const session_ptr& s) {
  BASIS_LOG(basis::log::kDebug, "webui::api_token invoked");
  if (server.db_ == nullptr) throw std::runtime_error("no database");
  const ui_store_entry uid = server.db_->read_ui_store("/uid");
  boost::property_tree::ptree tree;
  routes_put_member(tree, "token", server.token_);
  routes_put_member(tree, "app_id", uid.data);
  answer_json(s, http::status::ok, tree);
}

void webui::api_status(webui&, const session_ptr& s) {
  boost::property_tree::ptree tree;
  routes_put_member(tree, "status", "ok");
  answer_json(s, http::status::ok, tree);
}

void webui::api_read_services(webui& server, const session_ptr& s) {
  boost::property_tree::ptree tree;
  routes_put_member(tree, "chat_url", server.chat_url_);
  answer_json(s, http::status::ok, tree);
}

void webui::api_read_gundb(webui& server, const session_ptr& s) {
  boost::property_tree::ptree tree;
  routes_put_member(tree, "gundb_metadata_url", gundb_metadata_url);
  routes_put_member(tree, "gundb_chat_url", server.chat_url_);
  answer_json(s, http::status::ok, tree);
}

void webui::api_update_context(webui& server, const session_ptr& s) {
  // A body that is not a JSON object, or one without a text "stream_key",
  // throws here: the server answers 400 and nothing reaches the page.
  boost::property_tree::ptree tree = read_json_body(s->request().body());
  const auto key = tree.find("stream_key");
  if (key == tree.not_found()) throw std::runtime_error("No such node (stream_key)");
  if (!key->second.empty()) throw std::runtime_error("stream_key must be a text");
  stream_context context;
  context.kind = 0;
  context.stream_key = key->second.data();
  tree.erase("stream_key");
  context.values = std::move(tree);
  if (server.platform_ != nullptr) server.platform_->post_web_message(context.to_json());
  auto& response = s->response();
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.body() = "{}";
  s->send_response();
}

void webui::api_read_context(webui& server, const session_ptr& s) {
  // The texts are the program's own JSON (watch links handed over); one
  // that does not parse is dropped rather than passed on. A bounded number
  // per answer; the rest wait for the next request.
  static constexpr int max_texts_per_answer = 100;
  nlohmann::json texts = nlohmann::json::array();
  std::string text;
  for (int i = 0; i < max_texts_per_answer && server.platform_ != nullptr &&
                  server.platform_->take_page_message(text);
       ++i) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_object()) texts.push_back(std::move(value));
  }
  auto& response = s->response();
  response.result(http::status::ok);
  response.set(http::field::content_type, "application/json");
  response.body() = nlohmann::json{{"data", std::move(texts)}}.dump();
  s->send_response();
}

// Rows whose handlers live in the route groups.
#define WEBUI_GROUP_ROUTE(group, name)                    \
  void webui::name(webui& server, const session_ptr& s) { \
    if (auto* handlers = server.groups_.group)            \
      handlers->name(server, s);                          \
    else                                                  \
      answer_not_found(s);                                \
  }

WEBUI_GROUP_ROUTE(stream, api_stream)
WEBUI_GROUP_ROUTE(stream, api_read_stream_status)
WEBUI_GROUP_ROUTE(stream, api_delete_stream)
WEBUI_GROUP_ROUTE(settings, api_read_settings)
WEBUI_GROUP_ROUTE(settings, api_update_settings)
WEBUI_GROUP_ROUTE(settings, update_analytics)
WEBUI_GROUP_ROUTE(channels, api_read_channels)
WEBUI_GROUP_ROUTE(channels, api_read_channel)
WEBUI_GROUP_ROUTE(channels, api_create_channel)
WEBUI_GROUP_ROUTE(channels, api_update_channel)
WEBUI_GROUP_ROUTE(follows, api_read_follows)
WEBUI_GROUP_ROUTE(follows, api_read_follow)
WEBUI_GROUP_ROUTE(follows, api_create_follow)
WEBUI_GROUP_ROUTE(follows, api_update_follow)
WEBUI_GROUP_ROUTE(follows, api_delete_follow)
WEBUI_GROUP_ROUTE(messages, api_read_messages)
WEBUI_GROUP_ROUTE(messages, api_create_message)
WEBUI_GROUP_ROUTE(messages, api_update_chat_server)
WEBUI_GROUP_ROUTE(messages, api_create_chat_server_blocks)
WEBUI_GROUP_ROUTE(tipping, api_read_tip_transaction)
WEBUI_GROUP_ROUTE(tipping, api_read_tip_transactions)
WEBUI_GROUP_ROUTE(tipping, api_enable_tipping)
WEBUI_GROUP_ROUTE(tipping, api_get_wallet)

#undef WEBUI_GROUP_ROUTE
