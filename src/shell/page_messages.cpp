#include "page_messages.hpp"

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "varno/json_depth.hpp"

bool is_strict_json(const std::string& text) {
  if (text.empty() || text.size() > max_page_message_bytes) return false;
  if (!is_valid_utf8(text)) return false;
  // The parser recurses per level; a bound keeps hostile nesting off the stack.
  if (json_nesting_depth(text, max_page_message_depth) > max_page_message_depth) return false;
  return nlohmann::json::accept(text, /*ignore_comments=*/false);
}

std::optional<page_request> parse_page_message(const std::string& text) {
  if (!is_strict_json(text)) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto event = value.find("event");
  if (event == value.end() || !event->is_string() ||
      event->get_ref<const std::string&>() != "open") {
    return std::nullopt;
  }
  page_request request;
  request.what = page_request::kind::open_url;
  const auto target = value.find("target");
  if (target != value.end() && target->is_string()) request.target = target->get<std::string>();
  return request;
}
