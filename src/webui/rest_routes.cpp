#include "webui/rest_routes.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "varno/global_defaults.hpp"
#include "webui/json_body.hpp"
#include "webui/webui.hpp"

namespace {

// True when a node with keyed members names one of them twice. Array
// elements have empty keys and are not compared.
bool rest_routes_repeats_key(const boost::property_tree::ptree& tree) {
  std::unordered_set<std::string_view> keys;
  for (const auto& child : tree) {
    if (!child.first.empty() && !keys.insert(child.first).second) return true;
    if (rest_routes_repeats_key(child.second)) return true;
  }
  return false;
}

bool rest_routes_has_long_text(const boost::property_tree::ptree& tree) {
  if (tree.data().size() > max_route_text_bytes) return true;
  for (const auto& child : tree) {
    if (child.first.size() > max_route_text_bytes) return true;
    if (rest_routes_has_long_text(child.second)) return true;
  }
  return false;
}

bool rest_routes_has_zero(const boost::property_tree::ptree& tree) {
  if (tree.data().find('\0') != std::string::npos) return true;
  for (const auto& child : tree) {
    if (child.first.find('\0') != std::string::npos) return true;
    if (rest_routes_has_zero(child.second)) return true;
  }
  return false;
}

// The tree cannot tell an object whose members are all named "" from an
// array, so repeated empty member names are found in the text: per open
// object, the members named by the two bytes "" are counted.
bool rest_routes_repeats_empty_key(const std::string& text) {
  struct frame {
    bool object;
    int empty_keys;
  };
  std::vector<frame> stack;
  bool expect_key = false;  // the next text opens a member name
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (expect_key && i == start + 1 && !stack.empty() && ++stack.back().empty_keys > 1)
        return true;
      expect_key = false;
    } else if (c == '{' || c == '[') {
      stack.push_back({c == '{', 0});
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      expect_key = false;
    } else if (c == ',') {
      expect_key = !stack.empty() && stack.back().object;
    }
  }
  return false;
}

// Appends `text` escaped as the property-tree JSON writer escapes it: '"',
// '\\' and '/' get a backslash, backspace, form feed, newline, carriage
// return and tab their letters, other bytes below 0x20 \u00XX (upper-case
// hex); every other byte, 0x7F and UTF-8 sequences included, stays.
void rest_routes_append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '/' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += "\\/"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text, plain, std::string_view::npos);
}

}  // namespace

void refuse_long_route_texts(const boost::property_tree::ptree& tree) {
  if (rest_routes_has_long_text(tree))
    throw std::runtime_error("JSON body holds a text over " +
                             std::to_string(max_route_text_bytes) + " bytes");
}

boost::property_tree::ptree read_route_body(const std::string& body) {
  if (body.find('\0') != std::string::npos) throw std::runtime_error("JSON body holds a zero byte");
  boost::property_tree::ptree tree = read_json_body(body);
  if (rest_routes_has_zero(tree)) throw std::runtime_error("JSON body holds a zero byte");
  refuse_long_route_texts(tree);
  if (rest_routes_repeats_key(tree) || rest_routes_repeats_empty_key(body))
    throw std::runtime_error("JSON body repeats a key");
  return tree;
}

std::optional<boost::property_tree::ptree> read_route_body_or_refuse(webui& server,
                                                                     const webui_session_ptr& s) {
  try {
    return read_route_body(s->request().body());
  } catch (const std::exception& e) {
    server.answer_failure(s, e.what(), std::string());
    return std::nullopt;
  }
}

int32_t route_stoi(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first_digit = i;
  // The magnitude is kept within 2^31 + 1 so it never overflows.
  int64_t magnitude = 0;
  bool too_large = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!too_large) {
      magnitude = magnitude * 10 + (text[i] - '0');
      if (magnitude > int64_t{2147483648}) too_large = true;
    }
  }
  if (i == first_digit) throw std::invalid_argument("invalid stoi argument");
  if (too_large || magnitude > (negative ? int64_t{2147483648} : int64_t{2147483647}))
    throw std::out_of_range("stoi argument out of range");
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

void route_put(boost::property_tree::ptree& tree, const std::string& key,
               const std::string& value) {
  tree.push_back({key, boost::property_tree::ptree(value)});
}

void route_set(boost::property_tree::ptree& tree, const std::string& key,
               const std::string& value) {
  const auto found = tree.find(key);
  if (found == tree.not_found()) {
    route_put(tree, key, value);
    return;
  }
  // A member that was an object or an array becomes a plain text.
  found->second = boost::property_tree::ptree(value);
}

std::string route_get(const boost::property_tree::ptree& tree, const std::string& key,
                      const std::string& fallback) {
  const auto found = tree.find(key);
  return found == tree.not_found() ? fallback : found->second.data();
}

bool route_has(const boost::property_tree::ptree& tree, const std::string& key) {
  return tree.find(key) != tree.not_found();
}

boost::property_tree::ptree route_row_tree(const std::map<std::string, std::string>& row) {
  boost::property_tree::ptree tree;
  for (const auto& [key, value] : row) route_put(tree, key, value);
  return tree;
}

boost::property_tree::ptree route_row_tree(
    const std::unordered_map<std::string, std::string>& row) {
  return route_row_tree(std::map<std::string, std::string>(row.begin(), row.end()));
}

void answer_route_rows(const webui_session_ptr& s,
                       const std::vector<std::unordered_map<std::string, std::string>>& rows) {
  boost::property_tree::ptree answer;
  if (rows.empty()) {
    route_put(answer, "data", "");
    webui::answer_json(s, boost::beast::http::status::not_found, answer);
    return;
  }
  webui::answer_json_text(s, boost::beast::http::status::ok, route_rows_json(rows));
}

std::string route_rows_json(const std::vector<std::unordered_map<std::string, std::string>>& rows) {
  // The layout of the indented writer: the object at the top, "data" one
  // level in (4 blanks), the array's rows two (8), their members three (12).
  std::size_t bytes = 32;
  for (const auto& row : rows) {
    bytes += 32;
    for (const auto& [key, value] : row) bytes += 20 + key.size() + value.size();
  }
  std::string out;
  out.reserve(bytes + bytes / 16);  // room for a few escapes
  out += "{\n    \"data\": [\n";
  std::vector<const std::pair<const std::string, std::string>*> members;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    members.clear();
    for (const auto& member : rows[r]) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    const char* const after = r + 1 < rows.size() ? ",\n" : "\n";
    if (members.empty()) {
      // The tree writer takes a node without children for an empty text.
      out += "        \"\"";
      out += after;
      continue;
    }
    out += "        {\n";
    for (std::size_t m = 0; m < members.size(); ++m) {
      out += "            \"";
      rest_routes_append_escaped(out, members[m]->first);
      out += "\": \"";
      rest_routes_append_escaped(out, members[m]->second);
      out += m + 1 < members.size() ? "\",\n" : "\"\n";
    }
    out += "        }";
    out += after;
  }
  out += "    ]\n}\n";
  return out;
}

std::string route_column(const std::map<std::string, std::string>& row, const std::string& column) {
  const auto found = row.find(column);
  return found == row.end() ? std::string() : found->second;
}

void route_keep_stored(boost::property_tree::ptree& tree,
                       const std::map<std::string, std::string>& row) {
  for (const auto& [column, stored] : row) {
    if (route_get(tree, column, node_not_found) == node_not_found) route_set(tree, column, stored);
  }
}

database& route_database(database* db) {
  if (db == nullptr) throw std::runtime_error("no database");
  return *db;
}
