#include "webui/message_routes.hpp"

#include <stdexcept>
#include <string>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>

#include "webui/api_routing.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

streamer_chat_end& message_routes_streamer(chat_ends& ends) {
  streamer_chat_end* streamer = ends.streamer();
  if (streamer == nullptr) throw std::runtime_error("No streamer session");
  return *streamer;
}

}  // namespace

void message_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "messages", this, &message_routes::api_read_messages,
             api_effects::some);
  router.add(http::verb::post, "messages", this, &message_routes::api_create_message);
  router.add(http::verb::put, "chat-server", this, &message_routes::api_update_chat_server);
  router.add(http::verb::post, "chat-server/blocks", this,
             &message_routes::api_create_chat_server_blocks);
}

void message_routes::api_read_messages(webui& server, const webui_session_ptr& s) {
  const std::string sender = s->query("sender");
  int count = max_messages_per_read;
  const auto limit_param = s->query_params().find("limit");
  if (limit_param != s->query_params().end()) {
    // A limit that holds no number, or one beyond 32 bits, is refused.
    int32_t limit = 0;
    try {
      limit = route_stoi(limit_param->second);
    } catch (const std::exception& e) {
      server.answer_failure(s, e.what(), std::string());
      return;
    }
    // Only what will be written leaves the queue, so nothing is lost.
    if (limit >= 0 && limit < count) count = limit;
  }
  bool connected = false;
  const char* enabled = nullptr;  // the streamer's only
  std::deque<live::proto::ChatMessage> messages;
  if (sender == "viewer") {
    if (const auto viewer = ends_.current_viewer()) {
      if (count > 0) viewer->pop_chat_messages(messages, count);
      connected = viewer->is_chat_connected();
    }
  } else if (sender == "streamer") {
    if (streamer_chat_end* streamer = ends_.streamer()) {
      if (count > 0) streamer->pop_chat_messages(messages, count);
      // Chat switched on reaches no one while no server listens (offline,
      // or no port was free).
      const bool on = streamer->is_chat_server_enabled();
      connected = on && streamer->is_chat_server_listening();
      enabled = on ? "true" : "false";
    }
  }
  const std::string timestamp = utc_timestamp();
  boost::property_tree::ptree answer;
  route_put(answer, "connected", connected ? "true" : "false");
  if (messages.empty()) {
    route_put(answer, "data", "");
  } else {
    boost::property_tree::ptree data;
    for (const auto& message : messages) {
      boost::property_tree::ptree item;
      route_put(item, "message", message.message());
      route_put(item, "username", message.username());
      route_put(item, "app_id", message.app_id());
      route_put(item, "timestamp", timestamp);
      route_put(item, "visible", message.visible() ? "true" : "false");
      data.push_back({"", std::move(item)});
    }
    answer.push_back({"data", std::move(data)});
  }
  if (enabled) route_put(answer, "enabled", enabled);
  webui::answer_json(s, http::status::ok, answer);
}

void message_routes::api_create_message(webui& server, const webui_session_ptr& s) {
  const std::string sender = s->query("sender");
  auto request_body = read_route_body_or_refuse(server, s);
  if (!request_body) return;
  boost::property_tree::ptree& request = *request_body;
  server.guarded(s, "api_create_message.error", [&] {
    const std::string app_id = route_get(request, "app_id");
    const std::string text = route_get(request, "message");
    const std::string username = route_get(request, "username");
    // The tip route names its sender after the page's last chat message.
    page_.kept_chat_app_id = app_id;
    page_.kept_chat_user_name = username;
    if (!text.empty()) {
      live::proto::ChatMessage message;
      message.set_username(username);
      message.set_message(text);
      message.set_app_id(app_id);
      message.set_visible(true);
      if (sender == "viewer") {
        if (const auto viewer = ends_.current_viewer()) viewer->send_chat_message(message);
      } else if (sender == "streamer") {
        if (streamer_chat_end* streamer = ends_.streamer()) streamer->send_chat_message(message);
      }
    }
    webui::answer_json(s, http::status::created, request);
  });
}

void message_routes::api_update_chat_server(webui& server, const webui_session_ptr& s) {
  server.guarded(s, "api_update_chat_server.error", [&] {
    const boost::property_tree::ptree request = read_route_body(s->request().body());
    if (route_get(request, "disabled") == "true") {
      streamer_chat_end& streamer = message_routes_streamer(ends_);
      streamer.stop_chat_server();
      streamer.set_chat_server_enabled(false);
    }
    webui::answer_json(s, http::status::ok, request);
  });
}

void message_routes::api_create_chat_server_blocks(webui& server, const webui_session_ptr& s) {
  auto request_body = read_route_body_or_refuse(server, s);
  if (!request_body) return;
  boost::property_tree::ptree& request = *request_body;
  server.guarded(s, "api_create_chat_server_blocks.error", [&] {
    message_routes_streamer(ends_).add_chat_server_block(route_get(request, "app_id"));
    webui::answer_json(s, http::status::ok, request);
  });
}
