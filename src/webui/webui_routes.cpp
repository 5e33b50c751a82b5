// The router's filling (the server's own routes, then the route groups'),
// the dispatcher, and the token, status, services, gundb and context routes.
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "varno/app_settings.hpp"
#include "varno/database.hpp"
#include "varno/platform_api.hpp"
#include "webui/api_routing.hpp"
#include "webui/json_body.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

// A member of a JSON answer: the key is taken literally, never as a path.
void routes_put_member(boost::property_tree::ptree& tree, const std::string& key,
                       const std::string& value) {
  tree.push_back({key, boost::property_tree::ptree(value)});
}

}  // namespace

void webui::register_own_routes() {
  router_.add(http::verb::get, "token", this, &webui::api_token);
  router_.add(http::verb::get, "status", this, &webui::api_status);
  router_.add(http::verb::get, "services", this, &webui::api_read_services);
  router_.add(http::verb::get, "gundb", this, &webui::api_read_gundb);
  router_.add(http::verb::put, "context", this, &webui::api_update_context);
  router_.add(http::verb::get, "context", this, &webui::api_read_context, api_effects::some);
}

void webui::set_route_groups(const webui_route_groups& groups) {
  router_.clear();
  register_own_routes();
  for (webui_route_group* group : groups) group->register_routes(router_);
}

void webui::dispatch_api(const session_ptr& s) {
  const std::string_view path = api_path_of(webui_view(s->request().target()));
  const api_router::route* route = router_.find(s->request().method(), path);
  if (route == nullptr) {
    answer_not_found(s);
    return;
  }
  parse_route_params(s->route_params(), path, route->pattern);
  route->handler(*this, s);
}

void webui::api_token(webui& server, const session_ptr& s) {
  BASIS_LOG(basis::log::kDebug, "webui::api_token invoked");
  if (server.db_ == nullptr) throw std::runtime_error("no database");
  const ui_store_entry uid = server.db_->read_ui_store(server.app_id_path_);
  boost::property_tree::ptree tree;
  routes_put_member(tree, "token", server.token_);
  routes_put_member(tree, "app_id", uid.data);
  // The instance's name ("-cn"), empty for the default instance: a named
  // instance shares the settings with the others, and its page keeps what is
  // its own (its name in chat) apart.
  static const std::string named_prefix = "/uid/";
  const std::string& path = server.app_id_path_;
  routes_put_member(tree, "instance",
                    path.rfind(named_prefix, 0) == 0 ? path.substr(named_prefix.size()) : "");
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
  // A body that is not a JSON object, one without a text "stream_key", or
  // one with a text over the routes' cap throws here: the server answers 400
  // and nothing reaches the page.
  boost::property_tree::ptree tree = read_json_body(s->request().body());
  refuse_long_route_texts(tree);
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
  // The texts are the program's own JSON: watch links handed over. The page
  // watches one stream at a time and each link handed over replaces the one
  // before, so only the newest waiting text is answered; the older ones are
  // taken off the queue with it, so a page that opens late does not replay
  // every link handed over meanwhile. A text that does not parse is passed
  // over. The queue is bounded (count and bytes), and so is this loop.
  std::vector<std::string> waiting;
  std::string text;
  while (server.platform_ != nullptr && server.platform_->take_page_message(text))
    waiting.push_back(std::move(text));
  nlohmann::json texts = nlohmann::json::array();
  for (auto newest = waiting.rbegin(); newest != waiting.rend(); ++newest) {
    nlohmann::json value = nlohmann::json::parse(*newest, nullptr, false);
    if (value.is_object()) {
      texts.push_back(std::move(value));
      break;
    }
  }
  answer_json_text(s, http::status::ok, nlohmann::json{{"data", std::move(texts)}}.dump());
}
