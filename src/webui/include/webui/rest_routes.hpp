#pragma once
// Helpers shared by the REST route groups of the settings, channels, follows,
// chat messages and tipping rows: the strict reading of request bodies, the
// text-to-integer conversion whose failure texts the page knows, and the
// building of answer trees.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "webui/route_groups.hpp"

class database;

// The longest text (member name or value, in bytes once unescaped) a route
// body may hold: ample for names, about texts, notes and addresses, and it
// keeps every stored row, and so every listing, bounded.
constexpr std::size_t max_route_text_bytes = 64 * 1024;

// Reads a request body that must be one JSON object (read_json_body: the
// reader's own error text for malformed JSON, the refusal of other roots and
// of deep nesting), and refuses besides, with a std::runtime_error:
//   "JSON body holds a zero byte"   a raw zero byte, or "\u0000" in a text;
//   "JSON body repeats a key"       one object naming a member twice;
//   "JSON body holds a text over 65536 bytes"   see max_route_text_bytes.
// Such bodies would otherwise be stored cut short or lose a member silently.
boost::property_tree::ptree read_route_body(const std::string& body);
// The text check of read_route_body alone: throws std::runtime_error("JSON
// body holds a text over 65536 bytes") when a member name or value of `tree`
// is longer than max_route_text_bytes.
void refuse_long_route_texts(const boost::property_tree::ptree& tree);
// read_route_body on the session's request body; a refused body is answered
// 400 {"message": <reason>} (no analytics event) and gives no value.
std::optional<boost::property_tree::ptree> read_route_body_or_refuse(webui& server,
                                                                     const webui_session_ptr& s);

// A base-10 text to a 32-bit signed integer: leading white space, one sign,
// then digits; conversion stops at the first other character. Throws
// std::invalid_argument("invalid stoi argument") without any digit and
// std::out_of_range("stoi argument out of range") beyond 32 bits.
int32_t route_stoi(std::string_view text);

// Appends `key` = `value` (the key taken literally, never as a path).
void route_put(boost::property_tree::ptree& tree, const std::string& key, const std::string& value);
// Sets `key` = `value`: replaces the first member of that name in place, or
// appends one when there is none.
void route_set(boost::property_tree::ptree& tree, const std::string& key, const std::string& value);
// The value of member `key` (a leaf's text; an object's or array's own text,
// which is empty), or `fallback` when there is no such member.
std::string route_get(const boost::property_tree::ptree& tree, const std::string& key,
                      const std::string& fallback = {});
// True when the tree has a member `key`.
bool route_has(const boost::property_tree::ptree& tree, const std::string& key);

// A database row as a tree, in ascending key order.
boost::property_tree::ptree route_row_tree(const std::map<std::string, std::string>& row);
boost::property_tree::ptree route_row_tree(const std::unordered_map<std::string, std::string>& row);

// The rows of a whole table as the answer of its GET: 200 {"data": [row, ...]},
// or 404 {"data": ""} when there are none.
void answer_route_rows(const webui_session_ptr& s,
                       const std::vector<std::unordered_map<std::string, std::string>>& rows);
// The body of that 200 answer, written straight from the rows: the very bytes
// write_json_text gives for {"data": [route_row_tree(row), ...]}, without
// building the tree (which costs several copies of every text, and a table's
// texts add up to megabytes). `rows` must not be empty, and no column name
// empty (a database's never is).
std::string route_rows_json(const std::vector<std::unordered_map<std::string, std::string>>& rows);
// The stored value of `column` in a row, or "" when the row has no such column.
std::string route_column(const std::map<std::string, std::string>& row, const std::string& column);
// Sets each column of `row` that `tree` does not name, so an update answers the whole row.
void route_keep_stored(boost::property_tree::ptree& tree,
                       const std::map<std::string, std::string>& row);

// The database a route group was given; std::runtime_error("no database") without one.
database& route_database(database* db);
