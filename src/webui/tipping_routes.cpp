#include "webui/tipping_routes.hpp"

#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "basis/log/Log.h"
#include "varno/json_depth.hpp"
#include "webui/json_body.hpp"
#include "webui/rest_routes.hpp"
#include "webui/webui.hpp"

namespace {

namespace http = boost::beast::http;

// The maker token's identifier as the wallet service writes it: the
// character codes of the asset number's digits in hexadecimal, quoted.
std::string tipping_routes_token_identifier() {
  static const char digits[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char* c = maker_token_asset_number; *c != '\0'; ++c) {
    const auto code = static_cast<unsigned char>(*c);
    text += digits[code >> 4];
    text += digits[code & 0x0f];
  }
  return text + "\"";
}

// Deeper replies are read as they stand (the parser recurses per level).
constexpr std::size_t tipping_routes_max_depth = 64;

// The reply in the one spelling the text rules read: JSON written back
// compactly with its members in their order.
std::string tipping_routes_compact(const std::string& reply) {
  if (json_nesting_depth(reply, tipping_routes_max_depth) > tipping_routes_max_depth) return reply;
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(reply, nullptr, false);
  if (value.is_discarded()) return reply;
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

bool tip_result_succeeded(const std::string& reply) {
  if (reply.empty()) return false;
  try {
    // The reply arrives from the page; its nesting is bounded before the
    // reader, which recurses per level, sees it.
    const boost::property_tree::ptree tree = read_json_body(reply);
    const auto found = tree.find("result");
    if (found == tree.not_found()) return false;
    const boost::optional<bool> result = found->second.get_value_optional<bool>();
    return result.value_or(false);
  } catch (const std::exception&) {
    return false;
  }
}

std::string create_tip_message(const std::string& given) {
  if (basis::log::Enabled(basis::log::kDebug))
    BASIS_LOGF(basis::log::kDebug, "create_tip_message: (%s)", given.c_str());
  const std::string reply = tipping_routes_compact(given);
  static const std::string amount_key = "\"amount\":";
  const std::size_t a = reply.find(amount_key);
  if (a == std::string::npos) return {};
  const std::size_t b = reply.find(',', a);
  if (b == std::string::npos) return {};
  const std::string raw = reply.substr(a + amount_key.size(), b - a - amount_key.size());
  for (const char c : raw) {
    if (c < '0' || c > '9') throw std::invalid_argument("Tip amount must be decimal digits");
  }
  std::string amount;
  if (raw.size() <= 6) {
    amount = "0." + std::string(6 - raw.size(), '0') + raw;
  } else {
    amount = raw.substr(0, raw.size() - 6) + "." + raw.substr(raw.size() - 6);
  }
  static const std::string asset_key = "\"asset_name\"";
  static const std::string token_identifier = tipping_routes_token_identifier();
  if (reply.find(asset_key, b) == std::string::npos) return amount + " ZOL";
  if (reply.find(token_identifier, b) != std::string::npos) return amount + " XMQ";
  return amount;
}

std::string tip_url_decode(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::length_error("text too long to decode");
  if (text.empty()) return {};
  char* decoded = curl_unescape(text.data(), static_cast<int>(text.size()));
  if (decoded == nullptr) throw std::bad_alloc();
  std::string result(decoded);  // up to the first zero byte
  curl_free(decoded);
  return result;
}

void tipping_routes::register_routes(api_router& router) {
  router.add(http::verb::get, "tip-transactions/:id", this,
             &tipping_routes::api_read_tip_transaction, api_effects::some);
  router.add(http::verb::get, "tip-transactions", this, &tipping_routes::api_read_tip_transactions);
  router.add(http::verb::post, "enable-tipping", this, &tipping_routes::api_enable_tipping);
  router.add(http::verb::get, "get-wallet", this, &tipping_routes::api_get_wallet);
}

void tipping_routes::api_enable_tipping(webui& server, const webui_session_ptr& s) {
  BASIS_LOG(basis::log::kDebug, "webui::api_enable_tipping called");
  auto request_body = read_route_body_or_refuse(server, s);
  if (!request_body) return;
  boost::property_tree::ptree& request = *request_body;
  try {
    streamer_chat_end* streamer = ends_.streamer();
    if (streamer == nullptr) throw std::runtime_error("No streamer session");
    // "stream_key" (the page's channel) keeps the address to that channel's
    // broadcast; without it every broadcast announces it.
    streamer->set_wallet_address(route_get(request, "wallet_address"),
                                 route_get(request, "stream_key"));
  } catch (const std::exception& e) {
    server.answer_failure(s, e.what(), std::string());
    return;
  }
  webui::answer_json(s, http::status::ok, request);
}

void tipping_routes::api_get_wallet(webui&, const webui_session_ptr& s) {
  boost::property_tree::ptree answer;
  if (s->query("sender") == "viewer") {
    if (const auto viewer = ends_.current_viewer())
      route_put(answer, "wallet_address", viewer->get_wallet_address());
  }
  webui::answer_json(s, http::status::ok, answer);
}

void tipping_routes::api_read_tip_transactions(webui&, const webui_session_ptr& s) {
  webui::answer_json_text(s, http::status::ok,
                          page_.kept_tip_reply.substr(0, page_.kept_tip_reply.find('\0')));
}

void tipping_routes::api_read_tip_transaction(webui& server, const webui_session_ptr& s) {
  const std::string reply = tip_url_decode(s->query("body"));
  std::optional<live::proto::ChatMessage> tip;
  if (tip_result_succeeded(reply)) {
    std::string text;
    try {
      text = create_tip_message(reply);
    } catch (const std::exception& e) {
      // A reply whose amount is no number is refused whole: not kept, not sent.
      server.answer_failure(s, e.what(), std::string());
      return;
    }
    tip.emplace();
    tip->set_app_id(page_.kept_chat_app_id);
    tip->set_username(page_.kept_chat_user_name);
    tip->set_message(text);
    tip->set_visible(true);
    tip->set_kind(1);
  }
  page_.kept_tip_reply = reply;
  if (tip) {
    if (const auto viewer = ends_.current_viewer()) viewer->send_chat_message(*tip);
  }
  s->response().result(http::status::ok);
  s->send_response();
}
