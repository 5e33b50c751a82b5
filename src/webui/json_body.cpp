#include "webui/json_body.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

namespace {

// The deepest nesting of objects and arrays in `text`, counted outside
// strings; stops counting once `limit` is passed.
std::size_t json_body_depth(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

boost::property_tree::ptree read_json_body(const std::string& body) {
  if (json_body_depth(body, max_json_body_depth) > max_json_body_depth)
    throw std::runtime_error("JSON body nests too deeply");
  boost::property_tree::ptree tree;
  std::istringstream in(body);
  boost::property_tree::read_json(in, tree);
  // The reader accepts any value at the top; the routes read members.
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || body[first] != '{')
    throw std::runtime_error("JSON body must be an object");
  return tree;
}

std::string write_json_text(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}
