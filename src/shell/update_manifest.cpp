#include "update_manifest.hpp"

#include <nlohmann/json.hpp>

bool parse_update_manifest(std::string_view text, update_manifest& manifest, std::string& error) {
  manifest = update_manifest{};
  if (text.size() > max_manifest_bytes) {
    error = "manifest longer than " + std::to_string(max_manifest_bytes) + " bytes";
    return false;
  }
  // Depth 0 is the top-level value, 1 its members; anything deeper is dropped
  // as it is parsed (a member whose value is an object or array stays, empty).
  const nlohmann::json::parser_callback_t keep_shallow =
      [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth < 2; };
  nlohmann::json root =
      nlohmann::json::parse(text.begin(), text.end(), keep_shallow, /*allow_exceptions=*/false);
  if (root.is_discarded()) {
    error = "manifest is not valid JSON";
    return false;
  }
  if (!root.is_object()) return true;
  const auto version = root.find("new_version");
  if (version != root.end()) {
    if (!version->is_string()) {
      error = "new_version is not a text";
      return false;
    }
    manifest.new_version = version->get<std::string>();
  }
  const auto update = root.find("update");
  if (update != root.end()) {
    const bool is_zero = update->is_number() && update->get<double>() == 0.0;
    manifest.update_offered = !is_zero;
  }
  return true;
}
